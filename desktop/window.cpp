#include "window.h"

#include "community.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/files.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/router.h"
#include "base/task.h"
#include "base/util.h"

namespace q {

std::map<std::string, std::string> launchTokens() {
  std::map<std::string, std::string> m;
  for (const char* k : kLaunchTokenNames) {
    if (const char* v = std::getenv(k)) m[k] = v;
  }
  return m;
}

std::map<std::string, std::string> cleanLaunchTokens(const std::map<std::string, std::string>& tokens) {
  std::map<std::string, std::string> out;
  for (const char* k : kLaunchTokenNames) {
    auto it = tokens.find(k);
    if (it == tokens.end()) continue;
    std::string v;
    for (unsigned char c : it->second) {
      if (c < 0x20 || c == 0x7f) continue;
      if (v.size() == kLaunchTokenMax) break;
      v += char(c);
    }
    if (!v.empty()) out[k] = v;
  }
  return out;
}

std::vector<std::string> windowArgs(const std::string& url, const std::string& profile) {
  return {"--app=" + url,
          "--window-size=1120,740",
          "--user-data-dir=" + profile,
          "--no-first-run",
          "--no-default-browser-check",
          "--disable-extensions",
          "--disable-sync",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-features=Translate,MediaRouter",
          "--disable-default-apps",
          "--no-pings"};
}

void openAppWindow(const std::string& addr, const std::string& dataDir,
                   const std::map<std::string, std::string>& tokens, const std::string& fragment) {
  std::string url = "http://" + addr + "/" + fragment;
  std::string profile = joinPath(dataDir, "window");
  int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Voice rooms of the community page need the microphone without a prompt in the app window.
  if (Status st = allowMicInProfile(profile, {"http://" + addr, communityOrigin()}, micros); !st.ok())
    logf("community: allowing the microphone: {}", st.error().msg);
  // A token names one launch: the node's own must not travel with another start's window.
  Env env = Env::current();
  for (const char* k : kLaunchTokenNames) env.unset(k);
  for (auto& [k, v] : cleanLaunchTokens(tokens)) env.set(k, v);
  // The browser is the member's own program: it stays when the node ends, and the child's
  // reaper collects it when it closes.
  for (const std::string& exe : chromiumCandidates()) {
    std::vector<std::string> argv{exe};
    for (auto& a : windowArgs(url, profile)) argv.push_back(a);
    if (auto c = Child::start(ChildOptions{.argv = argv, .env = env, .ownGroup = false}); c.ok()) {
      (*c)->outliveNode();
      return;
    }
  }
  auto c = Child::start(ChildOptions{.argv = {defaultOpener(), url}, .env = env, .ownGroup = false});
  if (!c.ok()) logf("open window: {} (open {} yourself)", c.error().msg, url);
  else (*c)->outliveNode();
}


bool externalLinkAllowed(std::string_view link) {
  // The browser gets web links and the mail program "mailto:" ones; no other scheme names a
  // program or a file that a link should reach.
  std::string head = lower(link.substr(0, 8));
  if (!(startsWith(head, "https://") || startsWith(head, "http://") || startsWith(head, "mailto:"))) return false;
  return link.size() <= 8192 &&
         std::none_of(link.begin(), link.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

Status openExternal(const std::string& link) {
  if (!externalLinkAllowed(link)) return Error("refusing to open " + maskURL(link));
  auto c = Child::start(ChildOptions{.argv = {"xdg-open", link}, .ownGroup = false});
  if (!c.ok()) return c.error();
  (*c)->outliveNode();
  // Without a thread the opener is not waited for; it ends on its own.
  static DropLog drops;
  if (Status st = go([c = std::shared_ptr<Child>(std::move(c.value()))] { c->wait(60s); }); !st.ok())
    drops.note("open link: the opener not waited for (it ends on its own): " + st.error().msg);
  return {};
}

}  // namespace q
