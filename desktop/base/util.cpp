/*
 * Works on strings and bytes for the rest of the program: trimming, splitting and cutting, hex and
 * base64, SHA-256, random tokens, and making text fit for logs. Most functions take a view and
 * return a fresh string, and they share no mutable state. Sha256 alone carries state from call to
 * call, from construction through update to hex. Log text passes from logSafe through maskURL,
 * when it holds a "?", to escapeControls, which relies on utf8At to tell valid sequences from
 * stray bytes.
 */
#include "base/util.h"

#include <fmt/format.h>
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
  // The cast matters: a negative char passed to tolower is undefined behaviour.
  for (auto& c : o) c = char(std::tolower((unsigned char)c));
  return o;
}

// substr stops at the end of s, so an s shorter than p simply compares unequal. endsWith needs its
// size check, because there the subtraction would wrap.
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

// Gives one part more than there are separators: "a//b" yields "a", "" and "b", and an empty
// string yields one empty part. Callers can count on at least one element.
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

// Counts in bytes and may keep fewer than n: the four bytes of "aéb" with n = 2 start inside the
// "é", move on one and give "…b". The ellipsis comes on top of n.
std::string cutTail(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t start = s.size() - n;
  // do not start inside a UTF-8 sequence
  while (start < s.size() && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start++;
  return "…" + std::string(s.substr(start));
}

std::string cutHead(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // s[end] is the first byte left out; if it continues a sequence, the whole character goes. "aéb"
  // with n = 2 becomes "a…".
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

// Accepts both cases and refuses the whole input at the first bad digit. An empty string decodes
// to an empty one.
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
  // Four characters for each started group of three bytes: 4 bytes need 8. EVP_EncodeBlock also
  // writes a closing NUL, which lands on the string's own terminator.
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
  // Checked after white space is dropped, so wrapped text passes, while base64 without its padding
  // is refused unless its length happens to be a multiple of four.
  if (in.size() % 4) return Error("illegal base64 data: length");
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    // "=" may stand last, or last but one when another follows it. The length is at least 4 here,
    // so size - 2 cannot wrap. The position in the error counts without white space.
    bool ok = std::isalnum((unsigned char)c) || c == '+' || c == '/' ||
              (c == '=' && i >= in.size() - 2 && (i == in.size() - 1 || in.back() == '='));
    if (!ok) return Error("illegal base64 data at input byte " + std::to_string(i));
  }
  std::string o(3 * in.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(o.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), int(in.size()));
  if (n < 0) return Error("illegal base64 data");
  // "QQ==" decodes to three bytes, of which two are padding, leaving the single byte "A".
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
// Finishes the digest, so neither update nor a second hex may follow on the same object. The 32
// bytes become 64 hex digits.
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
  // getrandom may deliver fewer bytes than asked, so the loop goes on from off. A signal means
  // another try; another failure aborts, since returning would hand out zero bytes as random ones.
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

// 16 random bytes, written as 32 hex digits.
std::string randToken() { return hexEncode(randomBytes(16)); }

// "/a/b/?x=1" gives "b": the query goes first, then the trailing slashes. An empty path or "/"
// alone gives ".".
std::string urlBase(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.empty()) return ".";
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

// Hides the values of a query and keeps its keys: "p?a=1&b&c=2" becomes "p?a=***&b&c=***". A part
// without "=" stays as it is, and a fragment after the query is dropped.
std::string maskURL(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out;
  out.reserve(url.size() + 8);
  out.append(url.substr(0, q + 1));
  auto frag = url.find('#', q);
  std::string_view query = url.substr(q + 1, frag == std::string_view::npos ? std::string_view::npos : frag - q - 1);
  for (size_t at = 0;;) {
    size_t amp = query.find('&', at);
    std::string_view kv = query.substr(at, amp == std::string_view::npos ? std::string_view::npos : amp - at);
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) out.append(kv);
    else out.append(kv.substr(0, eq)).append("=***");
    if (amp == std::string_view::npos) break;
    out += '&';
    at = amp + 1;
  }
  return out;
}

namespace {
// The length of the valid UTF-8 sequence at s[i], or 0 when it is not one.
size_t utf8At(std::string_view s, size_t i) {
  // i must lie inside s, since the first byte is read unchecked.
  auto b = [&](size_t k) { return (unsigned char)s[i + k]; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  // The lead byte sets the length. 0x80 to 0xC1 and 0xF5 upwards cannot start a valid sequence and
  // give 0.
  size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++)
    if ((b(k) & 0xC0) != 0x80) return 0;
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF.
  if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F) || (c == 0xF0 && b(1) < 0x90) ||
      (c == 0xF4 && b(1) > 0x8F))
    return 0;
  return n;
}

// False for tabs, line ends and DEL too, so true means escapeControls has nothing to change.
bool plainASCII(std::string_view s) {
  for (char c : s)
    if ((unsigned char)c < 0x20 || (unsigned char)c >= 0x7F) return false;
  return true;
}
}  // namespace

std::string validUTF8(std::string_view s, std::string_view bad) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8At(s, i);
    if (n == 0) {
      // One replacement per bad byte, then a fresh try at the next one: a three-byte character cut
      // after two bytes yields two. An empty bad drops them.
      out += bad;
      i++;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::string escapeControls(std::string_view s) {
  if (plainASCII(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    // ESC comes out as "\x1b". A backslash already in the text is not doubled, so the result
    // cannot be turned back exactly.
    if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += fmt::format("\\x{:02x}", c);
      }
      i++;
      continue;
    }
    size_t n = utf8At(s, i);
    if (n == 2 && c == 0xC2 && (unsigned char)s[i + 1] < 0xA0) {  // C1 controls: terminal escapes too
      out += fmt::format("\\u{:04x}", (unsigned char)s[i + 1]);
      i += 2;
      continue;
    }
    if (n == 0) {
      // U+FFFD, the replacement character, once for each invalid byte.
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

// Text with a "?" is treated as a URL even when it is a sentence: "what? a=b" is logged as "what?
// a=***".
std::string logSafe(std::string_view s) {
  if (s.find('?') == std::string_view::npos) return escapeControls(s);
  return escapeControls(maskURL(s));
}

bool safeName(std::string_view s, size_t maxLen) {
  // Refusing a leading dot rules out "." and ".." as well as hidden names; slashes fail the
  // character test below. maxLen counts bytes.
  if (s.empty() || s.size() > maxLen || s[0] == '.') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum((unsigned char)c) || c == '.' || c == '_' || c == '-';
  });
}

int64_t unixNow() { return int64_t(std::time(nullptr)); }

}  // namespace q
