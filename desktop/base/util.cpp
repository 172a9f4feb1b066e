#include "base/util.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

namespace q {

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace((unsigned char)s[a])) a++;
  while (b > a && std::isspace((unsigned char)s[b - 1])) b--;
  return std::string(s.substr(a, b - a));
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = char(std::tolower((unsigned char)c));
  return o;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string o;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) o += sep;
    o += v[i];
  }
  return o;
}

std::string cutTail(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t start = s.size() - n;
  // do not start inside a UTF-8 sequence
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start++;
  return "…" + std::string(s.substr(start));
}

std::string cutHead(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end--;
  return std::string(s.substr(0, end)) + "…";
}

std::string hexEncode(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string o;
  o.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    o += d[c >> 4];
    o += d[c & 15];
  }
  return o;
}

Result<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2) return Error("odd length hex string");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string o;
  o.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int a = val(hex[i]), b = val(hex[i + 1]);
    if (a < 0 || b < 0) return Error("invalid hex byte");
    o += char(a * 16 + b);
  }
  return o;
}

std::string base64Encode(std::string_view bytes) {
  std::string o(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(o.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), int(bytes.size()));
  o.resize(size_t(n));
  return o;
}

Result<std::string> base64Decode(std::string_view b64) {
  std::string in;
  in.reserve(b64.size());
  for (char c : b64)
    if (!std::isspace((unsigned char)c)) in += c;
  if (in.size() % 4) return Error("illegal base64 data: length");
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    bool ok = std::isalnum((unsigned char)c) || c == '+' || c == '/' ||
              (c == '=' && i >= in.size() - 2 && (i == in.size() - 1 || in.back() == '='));
    if (!ok) return Error("illegal base64 data at input byte " + std::to_string(i));
  }
  std::string o(3 * in.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(o.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  if (n < 0) return Error("illegal base64 data");
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') pad++;
  if (in.size() > 1 && in[in.size() - 2] == '=') pad++;
  o.resize(size_t(n) - pad);  // EVP_DecodeBlock keeps the padding bytes
  return o;
}

Sha256::Sha256() {
  auto* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  ctx_ = c;
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const void* p, size_t n) { EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p, n); }
std::string Sha256::hex() {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &len);
  return hexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex();
}

std::string randomBytes(size_t n) {
  // The kernel's source directly: it needs no library state, which keeps start-up light.
  std::string o(n, '\0');
  size_t off = 0;
  while (off < n) {
    ssize_t k = ::getrandom(o.data() + off, n - off, 0);
    if (k < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    off += size_t(k);
  }
  return o;
}

std::string randToken() { return hexEncode(randomBytes(16)); }

std::string urlBase(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return ".";
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::string maskURL(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  auto frag = url.find('#', q);
  std::string_view query = url.substr(q + 1, frag == std::string_view::npos ? std::string_view::npos : frag - q - 1);
  bool first = true;
  for (auto& kv : split(query, '&')) {
    if (!first) out += '&';
    first = false;
    auto eq = kv.find('=');
    out += eq == std::string::npos ? kv : kv.substr(0, eq) + "=***";
  }
  return out;
}

bool safeName(std::string_view s, size_t maxLen) {
  if (s.empty() || s.size() > maxLen || s[0] == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum((unsigned char)c) || c == '.' || c == '_' || c == '-';
  });
}

int64_t unixNow() { return int64_t(std::time(nullptr)); }

}  // namespace q
