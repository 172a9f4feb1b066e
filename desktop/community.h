#pragma once
// The community view: tickets and names through the community site, and the microphone
// grant in the app window's browser profile.
#include <functional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"

namespace q {

class Router;

struct CommunityHooks {
  std::function<std::string()> session;  // the member's session; empty when signed out
  std::string dataDir;
  std::string addr;  // the local UI's host and port, which gets the microphone too
  bool headless = false;
  // Closes the app windows of a browser profile, and opens the app window at a page fragment.
  std::function<void(const std::string& profile)> closeWindows;
  std::function<void(const std::string& fragment)> openWindowAt;
};

// The community view's routes. The microphone grant after its answer runs on a task that is
// cut short and waited for before the view ends.
class CommunityView {
 public:
  explicit CommunityView(CommunityHooks h) : h_(std::move(h)) {}
  ~CommunityView();
  CommunityView(const CommunityView&) = delete;
  CommunityView& operator=(const CommunityView&) = delete;

  void routes(Router& m);
  // Waits for the grant's tasks (tests).
  void wait() { tasks_.wait(); }

 private:
  CommunityHooks h_;
  Ctx life_ = Ctx::withCancel(Ctx::background());
  TaskGroup tasks_;
};

struct communityAnswer {
  int status = 0;
  json body = json::object();  // an answer that is no JSON object reads as empty
  bool tooLarge = false;       // more than 64 KiB came: body is empty
};

// One JSON POST to the community site under the community base; only a failed call is an error.
Result<communityAnswer> communityCall(const std::string& path, const std::string& bearer, const json* body);

// Grants the microphone to the origins in the browser profile's Default/Preferences, written
// whole through a temporary neighbour; nothing is written when every origin holds it already.
Status allowMicInProfile(const std::string& profile, const std::vector<std::string>& origins, int64_t nowUnixMicros);

// The system's microphone privacy settings (platform layer).
Status openMicSettings();

}  // namespace q
