#pragma once
// The command line's sub-commands (login, logout, status, setup, setup-system), the
// sharing choices given as flags, and the status line of headless mode.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace q {

class App;
class Store;

// Runs a sub-command when the first argument names one and returns its exit code (0 done,
// 1 failed, 2 malformed flags or an unknown command); nullopt when the arguments are the
// full node's flags.
std::optional<int> runCommand(const std::vector<std::string>& args);

// QUORLIN_UI_PORT when set, else "47321".
std::string uiPortStr();

// The password sign-in of the command line: like signIn of App, without reloading.
Status signInOnly(App& app, const std::string& mode, const std::string& email, const std::string& password);

// --share and --storage-gb: an empty share text and a size of 0 change nothing.
void applyShare(Store& store, const std::string& share, int64_t storageGB);

// Headless mode: log lines also go to the terminal, and a status line every `every`.
inline constexpr Duration kStatusEvery{60000};
void headlessLoop(App& app, const Ctx& ctx, Duration every = kStatusEvery);

// The status document of headless mode, shaped like the local UI's state.
json headlessStatus(App& app);
// "[quorlin] <status> | served <bytes> B, ..." with a line end, values printed as Go's %v.
std::string statusLine(const json& doc);
void printStatus(const json& doc);

}  // namespace q
