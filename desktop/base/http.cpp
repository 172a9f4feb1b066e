/*
 * Keeps HTTP header fields as an ordered list of name and value pairs, and holds the text rules
 * that go with them. Names compare without regard to case, and a name may occur more than once.
 * Storing a field checks nothing; badHeader is the separate pass that applies httpToken and
 * httpFieldValue to a whole list. The rest turns status codes into text and converts
 * percent-escapes both ways.
 */
#include "base/http.h"

#include <array>
#include <cctype>

#include "base/util.h"

namespace q {

// Returns the first match in list order. An absent field and one with an empty value both give an
// empty string; has() tells them apart.
std::string Headers::get(std::string_view name) const {
  for (auto& [k, v] : v_)
    if (iequals(k, name)) return v;
  return {};
}

bool Headers::has(std::string_view name) const {
  for (auto& e : v_)
    if (iequals(e.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : v_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

// Drops every field of that name, then appends, so a replaced field moves to the end of the list.
// The name is moved from only after del has read it.
void Headers::set(std::string name, std::string value) {
  del(name);
  v_.emplace_back(std::move(name), std::move(value));
}

void Headers::add(std::string name, std::string value) { v_.emplace_back(std::move(name), std::move(value)); }

void Headers::del(std::string_view name) {
  std::erase_if(v_, [&](const Entry& e) { return iequals(e.first, name); });
}

namespace {

// Built at compile time with one entry per byte value, so an unsigned char index is always in
// range.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = true;
  for (int c = 'a'; c <= 'z'; c++) t[c] = t[c - 'a' + 'A'] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[(unsigned char)c] = true;
  return t;
}();

}  // namespace

// An empty name is no token, which the loop alone would let through.
bool httpToken(std::string_view s) {
  bool ok = !s.empty();
  for (unsigned char c : s) ok &= kTokenChars[c];
  return ok;
}

bool httpFieldValue(std::string_view v) {
  // Without an early exit the loop is vectorised: values are checked on every request.
  bool bad = false;
  // Tab is the one control character allowed; CR, LF and NUL are refused, while bytes from 0x80 up
  // pass. The unsigned type matters, as a signed char would make those negative and so below 0x20.
  for (unsigned char c : v) bad |= (c < 0x20 && c != '\t') | (c == 0x7f);
  return !bad;
}

// Reports the first offending field in list order; an empty result means that all are valid.
std::string badHeader(const Headers& h) {
  for (auto& [k, v] : h.entries()) {
    // The name is only quoted once it is known to hold nothing that could break a line.
    if (!httpToken(k)) return "invalid header field name";
    if (!httpFieldValue(v)) return "invalid header field value for \"" + k + "\"";
  }
  return {};
}

namespace {
const char* reason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
  }
  return nullptr;
}

// Gives -1 for a character that is no hex digit, since 0 is a valid digit value.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// For example 404 gives "404 Not Found", and 299, which the table lacks, gives "299 status code
// 299".
std::string statusText(int code) {
  const char* r = reason(code);
  // Unknown codes read as Go writes them.
  return std::to_string(code) + " " + (r ? std::string(r) : "status code " + std::to_string(code));
}

// out is cleared first, so in must not be a view into it. On false, out holds what was decoded
// before the bad escape.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: %4 at the end fails, while %41 gives 4 * 16 + 1 =
      // 65, the letter A.
      if (i + 2 >= in.size()) return false;
      int h = hexVal(in[i + 1]), l = hexVal(in[i + 2]);
      if (h < 0 || l < 0) return false;
      out.push_back(char(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes. The slash is escaped too
// (%2F), which suits a single component and not a whole path. Space becomes %20 and plus becomes
// %2B, so percentDecode restores the text with either setting of plusIsSpace.
std::string percentEncode(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace q
