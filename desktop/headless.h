#pragma once
// The command line's sub-commands (login, logout, status, setup, setup-system), the
// sharing choices given as flags, and the status line of headless mode.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"

namespace q {

class Store;
struct Settings;

// What the sub-commands ask of the rest of the node, which does not run for them.
struct CommandHooks {
  std::string addr;  // the local UI's address, where a running node answers
  // One call to the local UI, marked as its own; an answer of any status is a success.
  std::function<Result<ClientResponse>(const std::string& method, const std::string& path, const std::string& body,
                                       Duration timeout)>
      localUI;
  // Sign-in and sign-out over the settings of a node that is not running; a sign-in gives
  // the settings it leaves, a sign-out whether a session was removed.
  std::function<Result<Settings>(std::unique_ptr<Store>, const std::string& mode, const std::string& email,
                                 const std::string& password)>
      signIn;
  std::function<Result<Settings>(std::unique_ptr<Store>, const std::string& token, const std::string& email)>
      useSession;
  std::function<Result<bool>(std::unique_ptr<Store>)> signOut;
  // The container-runtime set-up itself for a member; its exit code.
  std::function<int(const std::string& user)> setupSystem;
};

// Runs a sub-command when the first argument names one and returns its exit code (0 done,
// 1 failed, 2 malformed flags or an unknown command); nullopt when the arguments are the
// full node's flags. self is the program as it was run, for the hints it prints.
std::optional<int> runCommand(const std::vector<std::string>& args, const std::string& self, const CommandHooks& h);
// The usage lines and the sub-commands, one line each.
std::string commandsHelp(const std::string& self);

// The words --share takes; checkShare refuses any other, naming these.
inline constexpr const char* kShareWords[] = {"all", "bandwidth", "cpu", "gpu", "storage", "split"};
Status checkShare(const std::string& share);
// --share and --storage-gb: an empty share text and a size of 0 change nothing.
void applyShare(Store& store, const std::string& share, int64_t storageGB);

// What the status line reads of the running node.
struct StatusHooks {
  struct Storage {
    std::string status;
    int64_t usedBytes = 0;
    int64_t pins = 0;
  };
  std::function<std::string()> hubStatus;
  std::function<json()> stats;  // served bytes, requests and open tunnels
  std::function<std::pair<int64_t, int64_t>()> jobsDone;  // GPU and CPU jobs
  std::function<Storage()> storage;
};
// The "store" object of the status and state documents.
json storageJSON(const StatusHooks::Storage& s);

struct HeadlessHooks {
  Store* store = nullptr;
  std::string program;  // as the member ran it, for the sign-in hint
  StatusHooks status;
};

// Headless mode: log lines also go to the terminal, and a status line every `every`.
inline constexpr Duration kStatusEvery{60000};
void headlessLoop(const HeadlessHooks& h, const Ctx& ctx, Duration every = kStatusEvery);

// The status document of headless mode, shaped like the local UI's state.
json headlessStatus(const StatusHooks& h);
// "[quorlin] <status> | served <bytes> B, ..." with a line end, values printed as Go's %v.
std::string statusLine(const json& doc);
void printStatus(const json& doc);

}  // namespace q
