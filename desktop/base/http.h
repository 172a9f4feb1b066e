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

// "200 OK" for 200, as Go's status lines read.
std::string statusText(int code);
// Percent-decoding of a path; false on an invalid escape.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace = false);
std::string percentEncode(std::string_view in);

}  // namespace q
