#pragma once
// The browser app window, the tray, desktop notifications and start-at-login.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "autostart.h"
#include "base/error.h"

namespace q {

// Opens a web or mail link with the member's own program; any other link is refused.
Status openExternal(const std::string& link);
// http, https and mailto links without spaces or control characters.
bool externalLinkAllowed(std::string_view link);

// The browsers tried for the app window, in order: each one's full path, only those present.
std::vector<std::string> chromiumCandidates();
// The program that opens an address in the member's default browser.
std::string defaultOpener();
// The browser's arguments after its path: the app window on the profile folder.
std::vector<std::string> windowArgs(const std::string& url, const std::string& profile);
// Launch tokens fit for the browser's environment: only the two known names, control
// characters removed, at most kLaunchTokenMax bytes, empty ones dropped.
std::map<std::string, std::string> cleanLaunchTokens(const std::map<std::string, std::string>& tokens);
inline constexpr size_t kLaunchTokenMax = 512;
// The names of the desktop's launch tokens, which a second start hands over to the first.
inline constexpr const char* kLaunchTokenNames[] = {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"};
// The launch tokens that are set in the environment.
std::map<std::string, std::string> launchTokens();

// The app window on the node's page at addr (with a fragment such as "#community", or ""),
// its browser profile in the data folder, started with a launch's tokens.
void openAppWindow(const std::string& addr, const std::string& dataDir,
                   const std::map<std::string, std::string>& tokens, const std::string& fragment);

}  // namespace q
