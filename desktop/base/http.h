#pragma once
// Header lists shared by the HTTP client and server: names compared without regard to case.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  // First value of name, or "".
  std::string get(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> values(std::string_view name) const;
  // Replaces every value of name.
  void set(std::string name, std::string value);
  void add(std::string name, std::string value);
  void del(std::string_view name);
  const std::vector<Entry>& entries() const { return v_; }
  bool empty() const { return v_.empty(); }
  size_t size() const { return v_.size(); }

 private:
  std::vector<Entry> v_;
};

// RFC 9110 field names and methods: one or more token characters.
bool httpToken(std::string_view s);
// A field value that cannot end its line or the head: no control byte but horizontal tab.
bool httpFieldValue(std::string_view v);
// Why a header list cannot go on the wire ("invalid header field name", "invalid header field
// value for \"Name\""), or "" when every name and value can.
std::string badHeader(const Headers& h);

// "200 OK" for 200, as Go's status lines read.
std::string statusText(int code);
// Percent-decoding of a path; false on an invalid escape.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace = false);
std::string percentEncode(std::string_view in);

}  // namespace q
