#pragma once
// The service API client for account calls, and the sign-in steps built on it.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ctx.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/router.h"
#include "config.h"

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

// The same call with the answer's body kept as sent; an answer that is not JSON is an error.
Status callAPIRaw(const std::string& method, const std::string& path, const std::string& bearer, std::string& raw);
inline constexpr const char* kUnexpectedAnswer = "unexpected answer from Quorlin";

// "Quorlin Desktop 0.6.43 (linux/amd64)"
std::string nodeDescription();


// The network-quality reply of GET /api/quality: kept 60 s; one service call at a time,
// whose outcome every request that waited for it answers.
struct QualityCache {
  std::mutex mu;
  std::condition_variable cv;
  std::string body;
  Clock::time_point at{};
  bool has = false;
  bool busy = false;
  uint64_t round = 0;  // calls finished
  int lastStatus = 0;  // the last call's answer: 200 and its body, or a status and an error
  std::string lastText;
  Duration wait{15000};  // how long a request waits for a call in flight
};
inline constexpr Duration kQualityLife{60000};
inline constexpr Duration kQualityTimeout{40000};

// A settings request: each field that was present.
struct settingsChange {
  std::optional<bool> enabled, autostart, gpu, cpu, storage, idleOnly, split, keepAwake, autoUpdate, earlyUpdates,
      pauseForGames;
  std::optional<int64_t> storageGB;
};
Result<settingsChange> parseSettingsChange(std::string_view body);
// Applies the change as the settings page means it (consent gate, inversions, clamps).
void applySettingsChange(const settingsChange& c, Settings& s);
// The components a change between two settings reloads, in order: "node", "planner",
// "worker", "storage", "split".
std::vector<std::string> settingsReloads(const Settings& before, const Settings& after);

// Links the UI may open without a notice: mail, and https on the maker's and the share
// services' hosts, with no port and no user information.
bool shareURLAllowed(std::string_view url);

// What the account needs of the rest of the node.
struct AccountHooks {
  Store* store = nullptr;
  // After a sign-in, a sign-out or a consent: every component reloads its settings.
  std::function<void()> reloadAll;
  // The service refused this computer's registration.
  std::function<void()> blocked;
  // One component by name after a settings change (the names of settingsReloads).
  std::function<void(const std::string&)> reload;
  std::function<void(bool)> keepAwake;
  // Early updates were just turned on: the next update check need not wait.
  std::function<void()> checkUpdateSoon;
  // The platform's start-at-login entry and link opener.
  std::function<Status(bool)> startAtLogin;
  std::function<Status(const std::string&)> openLink;
  // Whether a notice carries this link (such links open without the allow-list).
  std::function<bool(const std::string&)> noticeLink;
};

// The member's account on this node: sign-in and registration, and the local API's account,
// settings and link routes.
class Account {
 public:
  explicit Account(AccountHooks h);
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // signInOnly does not reload the components (the command line's partial node); signOut
  // says whether a session was removed.
  Status signIn(const std::string& mode, const std::string& email, const std::string& password,
                const std::string& ref);
  Status signInOnly(const std::string& mode, const std::string& email, const std::string& password,
                    const std::string& ref = {});
  Status useSession(const std::string& token, const std::string& email);
  // On any failure the stored identity stays as it was.
  Status registerNode();
  // Whether a session was removed; an error when the settings could not be saved, and then
  // the member is still signed in.
  Result<bool> signOut();

  void apiMe(ServerRequest& req, ResponseWriter& w);
  void apiReferrals(ServerRequest& req, ResponseWriter& w);
  void apiReferrer(ServerRequest& req, ResponseWriter& w);
  void apiAuth(ServerRequest& req, ResponseWriter& w);
  void apiLogout(ServerRequest& req, ResponseWriter& w);
  void apiConsent(ServerRequest& req, ResponseWriter& w);
  void apiSettings(ServerRequest& req, ResponseWriter& w);
  void apiQuality(ServerRequest& req, ResponseWriter& w);
  void apiOpen(ServerRequest& req, ResponseWriter& w);

  shortCache meCache{kMeCacheLife};  // the account reply of GET /api/me
  QualityCache quality;              // the network-quality reply of GET /api/quality

 private:
  // A failed account call: a 401 means the session is gone, so the member is signed out.
  void failure(ResponseWriter& w, const Error& e, bool keepClientStatus);

  AccountHooks h_;
};

}  // namespace q
