#pragma once
// Small text, encoding and crypto helpers shared by every component.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace q {

std::string trim(std::string_view s);
std::string lower(std::string_view s);
bool startsWith(std::string_view s, std::string_view p);
bool endsWith(std::string_view s, std::string_view p);
bool iequals(std::string_view a, std::string_view b);
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& v, std::string_view sep);
// Keeps the last n bytes behind a leading "…" (outside programs' texts).
std::string cutTail(std::string_view s, size_t n);
// Keeps the first n bytes and ends in "…" (status texts in reports).
std::string cutHead(std::string_view s, size_t n);

std::string hexEncode(std::string_view bytes);
Result<std::string> hexDecode(std::string_view hex);
std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view b64);
std::string sha256Hex(std::string_view data);

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* p, size_t n);
  std::string hex();  // finishes
 private:
  void* ctx_;
};

// Cryptographically random bytes; aborts the process if the system source fails.
std::string randomBytes(size_t n);
// 16 random bytes as 32 lower-case hexadecimal characters.
std::string randToken();

// A path or URL with query values masked, for logs.
std::string maskURL(std::string_view url);
// s with each byte that is not part of valid UTF-8 replaced by bad (U+FFFD unless given):
// outside bytes made fit for JSON texts.
std::string validUTF8(std::string_view s, std::string_view bad = "\xEF\xBF\xBD");
// Control characters escaped ("\n", "\x1b", C1 ones as "\u009b") and bad UTF-8 replaced:
// no outside text can end a log line, forge one or drive a terminal.
std::string escapeControls(std::string_view s);
// The one rule for an outside value in a log line: URL query values masked, then
// escapeControls. The logger applies escapeControls to every line as well.
std::string logSafe(std::string_view s);
// The last element of a URL's path, before any query or fragment, as Go's path.Base reads
// it: trailing "/" dropped, "." when nothing is left ("https://h/a/b.gguf?x=1" -> "b.gguf").
std::string urlBase(std::string_view url);
// Is s a safe id or name for a path segment or argument: letters, digits, "._-",
// no leading dot, 1..maxLen bytes.
bool safeName(std::string_view s, size_t maxLen = 128);

int64_t unixNow();

}  // namespace q
