#pragma once
// Desktop notifications (game pause and resume): at most one a minute per title, shown by
// the desktop's notification service under the node's own identity.
#include <map>
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/error.h"

namespace q {

inline constexpr Duration kNotifySameTitle{60000};
inline constexpr const char* kNotifyName = "Quorlin";
inline constexpr const char* kNotifyIdentity = "Quorlin.App";
inline constexpr Duration kNotifyTimeout{15000};

// Titles shown and when; kept for the life of the process.
class NotifyLimit {
 public:
  // True, and the title recorded, when no notification with this title showed in the last minute.
  bool allow(const std::string& title, Clock::time_point now = Clock::now());

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> shown_;
};

// <data>/notify-icon.png, written from the embedded icon when it is missing (a failed write
// is ignored: the path is returned all the same).
std::string notifyIcon(const std::string& dataDir);

// One notification through the session bus's notification service; an error when there is
// no session bus or nobody answers there.
Status osNotify(const std::string& title, const std::string& text, const std::string& icon);

// One notification on a task of its own, unless one with this title showed in the last minute;
// the icon is written to the data folder.
void desktopNotify(const std::string& dataDir, const std::string& title, const std::string& body);

// What a notification service shows literally once its body markup is escaped.
std::string escapeMarkup(const std::string& s);

}  // namespace q
