#pragma once
// Service and local notices shown in the UI.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/http_server.h"
#include "base/json.h"
#include "config.h"

namespace q {

// One banner: the service's or the node's own ("local-lead-…", "local-selftest-…").
struct notice {
  std::string id, text, link, level;
};
json toJSON(const notice& n);
// The service's answer {"notices": [...]}.
Result<std::vector<notice>> parseNotices(std::string_view body);

inline constexpr size_t kNoticeIdsKept = 100;
inline constexpr size_t kNoticesCap = 1u << 20;
inline constexpr Duration kNoticesTimeout{20000};
inline constexpr int64_t kRoleQuiet = 6 * 3600;  // seconds between two actions on one role
inline constexpr const char* kLeadText =
    "Your computer was picked to lead an AI chain! It holds the first part of a model and runs it together with "
    "the other members of its chain. Every job it finishes earns points for the whole chain. Keep Quorlin open to "
    "earn more.";

struct NoticesOptions {
  Duration firstWait{10000};
  Duration afterSuccess{600000};
  Duration afterFailure{60000};
};

struct NoticesHooks {
  Store* store = nullptr;
  // An event for the companion ("notice", "leader", "partner"); unset where there is none.
  std::function<void(const std::string& kind, const std::string& text)> tell{};
};

class Notices {
 public:
  explicit Notices(NoticesHooks h);
  Notices(const Notices&) = delete;
  Notices& operator=(const Notices&) = delete;
  void loop(const Ctx& ctx);
  // One fetch; true when an answer was received and decoded.
  bool fetch();
  void Role(const std::string& role);

  // Local notices first, then the service's, without the dismissed ones.
  std::vector<notice> Visible(const Settings& s) const;
  json VisibleJSON(const Settings& s) const;
  // Whether link is the link of a notice shown now ("" never is).
  bool HasLink(const std::string& link) const;
  // A notice of the node's own (a failed self-test).
  void AddLocal(notice n);
  // The same, unless a local notice with its id is listed already.
  void AddLocalOnce(notice n);
  // POST /api/notices/dismiss
  void apiDismiss(ServerRequest& req, ResponseWriter& w);

  q::Wake kick;
  NoticesOptions o;

 private:
  NoticesHooks h_;
  mutable std::mutex mu_;
  std::vector<notice> list_;
  std::vector<notice> local_;
  std::map<std::string, int64_t> roles_;
};

}  // namespace q
