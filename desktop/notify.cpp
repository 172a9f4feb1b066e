/*
 * Shows desktop notifications without making the caller wait for the notification service.
 * desktopNotify asks a limiter shared by the whole process, makes sure of the icon file, then
 * hands the sending to a task.
 */
#include "notify.h"

#include <string_view>
#include <utility>

#include "base/files.h"
#include "base/task.h"

namespace q {

extern const std::pair<std::string_view, std::string_view> kWebAssets[];

bool NotifyLimit::allow(const std::string& title, Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto it = shown_.find(title);
  // A refusal leaves the recorded time alone, so repeats do not prolong the silence: shown at 0 s,
  // refused at 59 s, allowed at 60 s.
  if (it != shown_.end() && now - it->second < kNotifySameTitle) return false;
  shown_[title] = now;
  return true;
}

std::string notifyIcon(const std::string& dataDir) {
  std::string path = joinPath(dataDir, "notify-icon.png");
  if (fileExists(path)) return path;
  // The table ends at an entry with an empty name.
  for (const auto* a = kWebAssets; !a->first.empty(); ++a)
    if (a->first == "/icons/icon128.png") (void)writeFile(path, a->second, 0644);
  return path;
}

std::string escapeMarkup(const std::string& s) {
  std::string out;
  // Each input character is handled once, so the ampersands added here are not escaped again.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void desktopNotify(const std::string& dataDir, const std::string& title, const std::string& body) {
  static NotifyLimit limit;
  if (!limit.allow(title)) return;
  std::string icon = notifyIcon(dataDir);
  // A notification lost (no desktop, no service, no thread) is not retried: the member sees the
  // state in the UI.
  static DropLog drops;
  if (Status st = go([title, body, icon] { (void)osNotify(title, body, icon); }); !st.ok())
    drops.note("notify: a notification dropped: " + st.error().msg);
}

}  // namespace q
