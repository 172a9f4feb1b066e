#pragma once
// Proving installed engine files and reading failed starts: the file manifest kept in an
// engine's ".ok" marker, the sorting of start errors into removed / blocked / other, and the
// texts that describe how an engine process ended.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/proc.h"

namespace q {

// One file of an engine manifest: its size at install time, and the digest of a key executable.
struct manifestFile {
  int64_t size = 0;
  std::string sha;
};

// "exit code 3"; a status with a known reason in words gets it in parentheses.
std::string codeReason(uint32_t status);
// "signal: killed" and the like: the one table of signal names for every engine.
std::string signalText(int sig);
// codeReason of the exit code, or the signal's text ("killed" gets a hint); "unknown exit".
std::string exitReason(const std::optional<procEnd>& state);
// "<name> exited (<reason>): <output tail>".
Error exitError(const std::string& name, const std::optional<procEnd>& state, std::string_view output);
// The trimmed last 2048 bytes of an output behind "…"; "(no output)" when empty.
std::string outputTail(std::string_view output);

// An engine's output while it is tested: keeps the newest n bytes of everything written to
// it, in at most about 2n of memory, for the writer's and the reader's threads alike.
class ringBuf {
 public:
  explicit ringBuf(size_t n) : n_(n) {}
  ringBuf(const ringBuf&) = delete;
  ringBuf& operator=(const ringBuf&) = delete;
  size_t Write(std::string_view p);
  // The newest n bytes, with every invalid UTF-8 sequence dropped.
  std::string String() const;

 private:
  mutable std::mutex mu_;
  size_t n_;
  std::string b_;
};

enum : int { startOther = 0, startRemoved = 1, startBlocked = 2 };
// Sorts a failed start by its words: blocked by a policy, removed, or other.
int classifyStart(const std::optional<Error>& err);

// The top-level regular files of folder (names not beginning with "."), with digests of
// the engine's key executables.
Result<std::map<std::string, manifestFile>> buildManifest(const std::string& engine, const std::string& folder);
// Writes the manifest of folder into folder/.ok (compact JSON, 0644).
Status writeManifest(const std::string& engine, const std::string& folder);

// Starts a prepared process; every engine start test goes through it, so tests can fail one.
extern std::function<Result<std::unique_ptr<Child>>(const ChildOptions&)> startCommand;

}  // namespace q
