#pragma once
// Device-link sign-in: the node gets a one-time code from the service, the member opens
// the link on any phone or computer and approves, and the node polls until a session
// token arrives. The local UI drives it through three routes; the command line uses the
// same two steps.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"

namespace q {

inline constexpr const char* kDeviceExpired = "the sign-in link expired; start again";

// The service's answer to a start.
struct deviceStart {
  std::string deviceCode;  // secret: polled with, never shown
  std::string userCode;
  std::string verifyUrl;
  int64_t interval = 0;  // seconds between polls
  int64_t expiresIn = 0;
};

struct DeviceToken {
  std::string token;
  std::string email;
};

// What a device-link sign-in asks of the rest of the node: open the link for the member,
// take the session it brought, and what follows a sign-in (the components reload).
struct DeviceLoginHooks {
  std::function<Status(const std::string& url)> openLink;
  std::function<Status(const std::string& token, const std::string& email)> useSession;
  std::function<void()> afterSignIn;
};

// The one device-link sign-in the UI tracks.
struct DeviceLogin {
  std::mutex mu;
  std::string status;  // "", "waiting", "done", "expired" or "error"
  std::string code;
  std::string url;
  std::string errMsg;
  std::function<void()> cancel;
  uint64_t attempt = 0;  // raised by every start and cancel: a waiter acts only while its own is current

  DeviceLoginHooks hooks;
  // The length of one of the service's seconds; tests shorten it.
  Duration second{1000};
  std::atomic<int> waiters{0};  // waiter tasks still running
};

// POST /v1/auth/device. An interval below 2 becomes 3; an answer without a device code or
// with a link that is not http or https is refused.
Result<deviceStart> startDeviceSignIn();
// The service's answers to a start and to a poll (none until a token came).
Result<deviceStart> readDeviceStart(const json& ans);
std::optional<DeviceToken> readDeviceToken(const json& ans);
// Polls until the member approves (the token), refuses (the service's 403 error), the code
// expires (kDeviceExpired, kind "expired") or ctx ends (kind "canceled").
Result<DeviceToken> waitDeviceSignIn(const Ctx& ctx, const deviceStart& ds, Duration second = Duration(1000));

// The state document: status, code, url and error, always all four.
json deviceStateDoc(DeviceLogin& d);

// POST /api/auth/device, GET /api/auth/device, POST /api/auth/device/cancel.
void apiDeviceStart(DeviceLogin& d, ServerRequest& req, ResponseWriter& w);
void apiDeviceState(DeviceLogin& d, ServerRequest& req, ResponseWriter& w);
void apiDeviceCancel(DeviceLogin& d, ServerRequest& req, ResponseWriter& w);

}  // namespace q
