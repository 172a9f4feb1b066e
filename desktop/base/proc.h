#pragma once
// Outside programs: short commands run whole with a time-out, and supervised children.
// Commands are argument vectors; no shell ever runs a command built from outside values.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace q {

// How a process ended: its exit code, or the signal that ended it.
struct procEnd {
  int code = -1;
  int signal = 0;
};

// An environment built by name: a later set of a name replaces the earlier one.
class Env {
 public:
  static Env current();  // this process's environment
  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> entries() const;  // "NAME=value"
  size_t size() const { return v_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> v_;
};

std::string getenvStr(const char* name);  // "" when unset
// A positive number of seconds (fractions allowed) in the variable; nullopt when unset or not one.
std::optional<std::chrono::milliseconds> envSeconds(const char* name);
// This process's environment with the folders first on the library search path
// (LD_LIBRARY_PATH): libraries a program ships with win over the system's.
Env libEnv(const std::vector<std::string>& folders);

struct RunOptions {
  std::optional<Env> env{};  // default: this process's
  std::string cwd{};
  std::string input{};       // written to standard input
  bool mergeStderr = false;  // standard error into the output
  size_t maxOutput = 16u << 20;
  bool keepTail = false;  // keep the last maxOutput bytes instead of the first
  // Sees standard output (and error when merged) as it arrives, beside the kept copy.
  std::function<void(std::string_view)> onOut{};
};

struct RunResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;   // -1 when killed by a signal or not started
  int signal = 0;      // the signal that ended it, 0 when it exited
  std::string out;     // standard output (and error when merged)
  std::string err;
  std::string startError;
};

// Runs argv to completion or until the time-out (then kills it and its group).
RunResult runCommand(const std::vector<std::string>& argv, Duration timeout, const RunOptions& o = {},
                     const Ctx& ctx = Ctx::background());
// The outside program's trimmed standard output, or "" on any failure (not started,
// non-zero exit, time-out).
std::string run(const std::vector<std::string>& argv, Duration timeout);
// Finds a program on PATH (or returns it when it holds a "/" and is executable); "" if absent.
std::string lookPath(const std::string& name);

// A bounded buffer that keeps the last cap bytes of a stream.
class RingBuf {
 public:
  explicit RingBuf(size_t cap) : cap_(cap) {}
  void write(std::string_view s);
  std::string text() const;
  size_t total() const;

 private:
  mutable std::mutex mu_;
  size_t cap_;
  std::string buf_;
  size_t total_ = 0;
};

struct ChildOptions {
  std::vector<std::string> argv{};
  std::optional<Env> env{};
  std::string cwd{};
  std::string logPath{};              // append standard output and error here (created 0644)
  std::shared_ptr<RingBuf> buffer{};  // or keep them in a bounded buffer
  bool ownGroup = true;  // a process group of its own, so the whole tree can be killed
};

class Child {
 public:
  static Result<std::unique_ptr<Child>> start(const ChildOptions& o);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool alive() const;
  // Waits for the end up to d; the exit code (128+signal when killed), or nullopt while running.
  std::optional<int> wait(Duration d);
  std::optional<int> exitCode() const;
  // The end as the wait status gave it: an exit code and a signal are never confused, where
  // 128+signal would make exits 129-255 look like signals.
  std::optional<procEnd> ended() const;
  // SIGTERM to the tree, then SIGKILL after grace.
  void stop(Duration grace = 2000ms);
  // SIGKILL to the whole tree at once.
  void kill();
  // The member's own program (a browser): left running when the node ends.
  void outliveNode();

  struct State;  // shared with its reaper and the list of children to stop at the end

 private:
  Child() = default;
  pid_t pid_ = -1;
  bool ownGroup_ = true;
  std::shared_ptr<State> st_;
};

// Every child started here that is still running and not the member's own: SIGTERM to each
// (its tree when it has a group), SIGKILL to the tree of those still alive after grace.
// Returns "<program> (pid N)" for each one that had to be killed.
std::vector<std::string> stopLiveChildren(Duration grace);

bool pidAlive(pid_t pid);
// This program's path with links resolved.
Result<std::string> selfExe();
// Kills pid and every descendant (found through /proc).
void killTree(pid_t pid);

}  // namespace q
