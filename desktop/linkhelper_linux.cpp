/*
 * Starts the link helper as a child process and reports on its life. The child gets an empty stdin
 * and stdout, a pipe as stderr and one end of a socket pair as descriptor 3; the parent keeps the
 * other ends. The remaining functions tie a process's life to its parent's and put a wait status
 * into words.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/proc.h"
#include "base/util.h"
#include "linkhelper.h"

extern char** environ;

namespace q {

namespace {

// Above the three standard ones and the socket's place, so that no dup2 below lands on itself
// (which would keep the close-on-exec flag).
int highFd(int fd) {
  if (fd < 0 || fd >= 10) return fd;
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return h;
}

}  // namespace

Result<HelperProc> spawnHelper(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("no helper program");
  int sp[2] = {-1, -1}, ep[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return sysError("socketpair", "");
  if (::pipe2(ep, O_CLOEXEC) != 0) {
    ::close(sp[0]);
    ::close(sp[1]);
    return sysError("pipe", "");
  }
  int theirs = highFd(sp[1]), errW = highFd(ep[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, errW, 2);
  posix_spawn_file_actions_adddup2(&fa, theirs, 3);
  // Must come last: it also closes the high copies that the two dup2 steps read from.
  posix_spawn_file_actions_addclosefrom_np(&fa, 4);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  // Ignored signals stay ignored across exec, and main ignores SIGPIPE; the helper starts with
  // defaults and nothing blocked.
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> av;
  // These pointers borrow argv's strings, which outlive the spawn call.
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the result, not in errno, and argv[0] is not looked up in PATH.
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, &at, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(theirs);
  ::close(errW);
  if (rc != 0) {
    ::close(sp[0]);
    ::close(ep[0]);
    return Error("could not start the link helper: " + sysText(rc));
  }
  return HelperProc{pid, sp[0], ep[0]};
}

bool dieWithParent(pid_t parent) {
  // Linux sends this when the thread that created the process ends, even if its process lives on.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return false;
  return ::getppid() == parent;  // the parent may have gone before the call
}

std::string endText(int st) {
  if (WIFSIGNALED(st)) {
    // Null for numbers without a name, such as real-time signals: 9 gives "SIGKILL", 40 gives
    // "signal 40".
    const char* abbrev = ::sigabbrev_np(WTERMSIG(st));
    return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(WTERMSIG(st));
  }
  if (WIFEXITED(st)) return "exit code " + std::to_string(WEXITSTATUS(st));
  return "ended";
}

}  // namespace q
