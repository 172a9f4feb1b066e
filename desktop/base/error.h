#pragma once
// Errors are values: lower-case texts wrapped with the step's context.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace q {

struct Error {
  std::string msg;
  int code = 0;  // optional numeric detail (HTTP status, errno) for callers that branch on it
  std::string kind;  // optional tag ("api", "canceled", "timeout"...) for callers that branch on it

  Error() = default;
  explicit Error(std::string m, int c = 0, std::string k = {}) : msg(std::move(m)), code(c), kind(std::move(k)) {}
  const std::string& what() const { return msg; }
};

// Prefix an error with the step that failed: wrap("pins.json", e) -> "pins.json: <e>".
inline Error wrap(const std::string& step, Error e) {
  e.msg = step + ": " + e.msg;
  return e;
}

// The system's text for an errno value as Go gives it: the first letter lower-case
// ("no such file or directory").
inline std::string sysText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// "<what> <path>: <system text>" with the errno value as its code: "open /x: permission denied".
inline Error sysError(const std::string& what, const std::string& path, int e = errno) {
  return Error(what + " " + path + ": " + sysText(e), e);
}

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::move(v)) {}
  Result(Error e) : v_(std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  T valueOr(T d) const { return ok() ? value() : std::move(d); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : e_(std::move(e)) {}
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;
inline Status okStatus() { return {}; }

}  // namespace q
