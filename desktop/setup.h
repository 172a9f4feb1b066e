#pragma once
// Container-runtime set-up: the command the UI starts, its output lines and its step, and
// the set-up itself, which runs as root.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace q {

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

// The setup-system sub-command (as root) for the member named by user; the exit code.
int runSetupSystem(const std::string& user);

}  // namespace q
