#pragma once
// Sub-commands of the command line and the headless status loop.
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"

namespace q {

class App;
class Store;

// Runs a sub-command when args name one; the exit code, or nullopt when none was named.
std::optional<int> runCommand(const std::vector<std::string>& args);
void headlessLoop(App& app, const Ctx& ctx);
// Applies --share and --storage-gb to the settings.
void applyShare(Store& store, const std::string& share, int64_t storageGB);

}  // namespace q
