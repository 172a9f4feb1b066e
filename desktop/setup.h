#pragma once
// Container-runtime set-up: the command the UI starts, its output lines and its step, and
// the set-up itself, which runs as root.
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace q {

class Containers;

// Output lines kept beyond the newest one.
inline constexpr size_t kSetupLinesKept = 400;
// Longer output lines are cut into pieces of this size.
inline constexpr size_t kSetupLineMax = 65536;
// What an exit code 126 or 127 of the password prompt means.
inline constexpr const char* kSetupDialogClosed = "the password dialog was closed";

// Appends an output line as the set-up keeps them: trimmed, empty ones skipped, the oldest
// dropped first once more than kSetupLinesKept are held. False when the line was skipped.
bool addSetupLine(std::vector<std::string>& lines, std::string_view line);
// The last line that begins with "»", without the mark and trimmed; "" when there is none.
std::string setupStep(const std::vector<std::string>& lines);
// The result of the set-up command from its exit code (128 + signal when killed).
Status setupExit(int code);

// The UI's set-up command for this user: the set-up through the desktop's password prompt.
Result<std::vector<std::string>> setupCommand();
// A started command whose standard output and error share one pipe.
struct PipedChild {
  pid_t pid = -1;
  int fd = -1;
};
Result<PipedChild> startPiped(const std::vector<std::string>& argv);
// Waits for the end; the exit code, or 128 + the signal that ended it.
int waitPiped(pid_t pid);

// What the runtime set-up needs from the rest of the node; start-up wires them to the App.
struct SetupHooks {
  Containers* containers = nullptr;
  // The runtime may work now: the planner beats again and the worker offers what it can.
  std::function<void()> runtimeChanged;
  // Runs a task that the node waits for before it ends; an error when no thread can be had.
  std::function<Status(std::function<void()>)> spawn;
  std::function<void()> readSettings;
};

// The container-runtime set-up the member asks for, and its state shown by the UI.
struct SystemSetup {
  explicit SystemSetup(SetupHooks h) : h_(std::move(h)) {}

  std::mutex mu;
  bool running = false;
  bool done = false;
  std::string err;
  std::vector<std::string> lines;

  // Starts the set-up command unless one runs (then nothing happens and no error is returned).
  Status run(const std::vector<std::string>& argv);
  void finish(const Status& result);
  // running, done, error and step.
  json State();

  // The set-up through the password prompt, then the wait for a working runtime; an error
  // when it cannot start.
  Status start();
  // The state document's set-up object: the command's state, whether a set-up is needed and
  // why, and the runtime's status.
  json setupState();
  std::pair<bool, std::string> needed();
  void waitForRuntime();
  void autoSetup();

 private:
  SetupHooks h_;
  std::atomic<bool> probing_{false};  // a refresh of the runtime's verdict runs for the state document
};

// The setup-system sub-command (as root) for the member named by user; the exit code.
int runSetupSystem(const std::string& user);

}  // namespace q
