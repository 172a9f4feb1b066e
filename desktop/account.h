#pragma once
// The service API client for account calls, and the sign-in steps built on it.
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace q {

inline constexpr const char* kUnreachable = "Can't reach Quorlin. Check your internet connection.";

// A failed service call, as an Error with kind "api": code is the HTTP status (0 when
// unreachable) and msg the text for the member.
struct apiError {
  int Status = 0;
  std::string Msg;
  Error toError() const { return Error(Msg, Status, "api"); }
  static std::optional<apiError> from(const Error& e) {
    if (e.kind != "api") return std::nullopt;
    return apiError{e.code, e.msg};
  }
};

// One service call: the body (when given) as JSON, the answer decoded into *answer
// (when given). The address is apiBase() + path.
Status callAPI(const std::string& method, const std::string& path, const std::string& bearer,
               const json* body, json* answer);

// "Quorlin Desktop 0.6.43 (linux/amd64)"
std::string nodeDescription();
std::string goOS();
std::string goArch();

}  // namespace q
