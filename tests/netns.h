#pragma once
// Network namespaces for tests that need a network of their own. Making them needs root;
// tests skip where it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/proc.h"
#include "base/util.h"

namespace q::test {

inline int sh(const std::vector<std::string>& argv) {
  auto r = runCommand(argv, std::chrono::seconds(20), {.mergeStderr = true});
  return r.started && !r.timedOut ? r.exitCode : -1;
}

// Runs the steps in order; the first that fails is named in err.
inline bool shAll(const std::vector<std::vector<std::string>>& steps, std::string& err) {
  for (auto& s : steps)
    if (sh(s) != 0) {
      err = "`" + join(s, " ") + "` failed";
      return false;
    }
  return true;
}

// Runs fn on a thread inside the named namespace ("" = this one); sockets it opens and
// processes it starts stay there.
template <class F>
void inNetns(const std::string& ns, F fn) {
  std::thread t([&] {
    if (!ns.empty()) {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool in = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) ::close(fd);
      if (!in) {
        ADD_FAILURE() << "setns " << ns;
        return;
      }
    }
    fn();
  });
  t.join();
}

// A namespace with only its loopback, up; removed with the object.
struct LoopNetns {
  std::string name, err;
  bool ok = false;
  explicit LoopNetns(const std::string& prefix) : name(prefix + std::to_string(::getpid() % 100000)) {
    ok = shAll({{"ip", "netns", "add", name}, {"ip", "-n", name, "link", "set", "lo", "up"}}, err);
  }
  ~LoopNetns() { sh({"ip", "netns", "del", name}); }
  LoopNetns(const LoopNetns&) = delete;
  LoopNetns& operator=(const LoopNetns&) = delete;
};

}  // namespace q::test
