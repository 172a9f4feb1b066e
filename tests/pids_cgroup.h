#pragma once
// A pids cgroup with a task limit of its own, as a login session has: a process moved into it
// gets no thread past the limit, the way a flood would meet it. The pids controller of cgroup
// v2 where the root enables it, else that of v1. Removed with the test, processes left in it
// moved out first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/files.h"

namespace q::test {

class PidsCgroup {
 public:
  explicit PidsCgroup(int max) {
    std::string name = "quorlin-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count());
    std::string v2 = "/sys/fs/cgroup";
    if (readFile(v2 + "/cgroup.controllers").valueOr("").find("pids") != std::string::npos) {
      if (readFile(v2 + "/cgroup.subtree_control").valueOr("").find("pids") == std::string::npos)
        (void)put(v2 + "/cgroup.subtree_control", "+pids");
      parent_ = v2;
    } else {
      parent_ = "/sys/fs/cgroup/pids";
    }
    std::string dir = parent_ + "/" + name;
    if (::mkdir(dir.c_str(), 0755) != 0) {
      err = "cannot make " + dir;
      return;
    }
    if (!put(dir + "/pids.max", std::to_string(max))) {
      ::rmdir(dir.c_str());
      err = "no pids.max in " + dir;
      return;
    }
    dir_ = dir;
  }
  ~PidsCgroup() {
    if (dir_.empty()) return;
    std::string procs = readFile(dir_ + "/cgroup.procs").valueOr("");
    for (size_t at = 0; at < procs.size();) {
      size_t end = procs.find('\n', at);
      if (end == std::string::npos) end = procs.size();
      if (end > at) (void)put(parent_ + "/cgroup.procs", procs.substr(at, end - at));
      at = end + 1;
    }
    ::rmdir(dir_.c_str());
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  bool ok() const { return !dir_.empty(); }
  // Moves the process, all its threads with it.
  bool add(pid_t pid) { return ok() && put(dir_ + "/cgroup.procs", std::to_string(pid)); }
  long current() const { return number(readFile(dir_ + "/pids.current").valueOr("-1")); }
  // Thread or process starts refused at the limit ("max N" in pids.events).
  long refused() const {
    std::string ev = readFile(dir_ + "/pids.events").valueOr("");
    auto at = ev.find("max ");
    return at == std::string::npos ? -1 : number(ev.substr(at + 4));
  }

  std::string err;

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  static long number(const std::string& s) { return std::strtol(s.c_str(), nullptr, 10); }
  // A control file takes one write of its whole value.
  static bool put(const std::string& path, const std::string& value) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, value.data(), value.size()) == ssize_t(value.size());
    ::close(fd);
    return ok;
  }
  std::string parent_, dir_;
};

}  // namespace q::test
