// Keep-awake on Linux: a sleep inhibitor of the login manager (logind's Inhibit over the
// system bus). The login manager keeps the inhibitor while the file descriptor it hands out
// stays open, and drops it when the descriptor closes, also when this process ends. Without
// libdbus the same inhibitor is taken by systemd-inhibit, which holds it for as long as its
// child runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "awake.h"
#include "base/proc.h"
#include "base/task.h"
#include "base/util.h"
#include "dbus_linux.h"

extern char** environ;

namespace q {

namespace {

// An answer no sooner than this is taken as no answer: the call runs under the keep-awake lock.
constexpr int kInhibitTimeoutMs = 5000;

// Errors that mean no system bus or no login manager on it.
bool noLoginManager(const std::string& name) {
  for (const char* n : {DBUS_ERROR_FILE_NOT_FOUND, DBUS_ERROR_NO_SERVER, DBUS_ERROR_SERVICE_UNKNOWN,
                        DBUS_ERROR_NAME_HAS_NO_OWNER, "org.freedesktop.DBus.Error.NotSupported"})
    if (name == n) return true;
  return false;
}

std::string systemBus() {
  // libdbus reads the system bus address once per process; it is read here at each request.
  std::string addr = getenvStr("DBUS_SYSTEM_BUS_ADDRESS");
  return addr.empty() ? "unix:path=/run/dbus/system_bus_socket" : addr;
}

Result<SleepBlock> inhibitOverDBus() {
  const DBusLib& d = dbusLib();
  DBusConn conn;
  std::string name;
  if (Status s = conn.connect(systemBus(), &name); !s.ok()) {
    if (noLoginManager(name)) return SleepBlock{[] {}, ""};
    return Error("system bus: " + s.error().msg);
  }
  DBusMessage* m = d.newCall("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                             "Inhibit");
  if (!m) return Error("login manager: out of memory");
  const char* what = "sleep";
  const char* who = "Quorlin";
  const char* why = "Sharing or training";
  const char* mode = "block";
  DBusError e;
  d.errorInit(&e);
  DBusMessage* reply = nullptr;
  if (d.appendArgs(m, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who, DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode,
                   DBUS_TYPE_INVALID))
    reply = d.call(conn.get(), m, kInhibitTimeoutMs, &e);
  d.messageUnref(m);
  if (!reply) {
    if (!d.errorIsSet(&e)) return Error("login manager: no answer");
    bool none = noLoginManager(e.name ? e.name : "");
    std::string text = trim(e.message ? e.message : "no answer");
    d.errorFree(&e);
    if (none) return SleepBlock{[] {}, ""};
    return Error("login manager: " + text);
  }
  int fd = -1;
  Result<SleepBlock> res = Error("login manager: no answer");
  if (!d.getArgs(reply, &e, DBUS_TYPE_UNIX_FD, &fd, DBUS_TYPE_INVALID)) {
    std::string text = trim(e.message ? e.message : "not a file descriptor");
    d.errorFree(&e);
    res = Error("login manager: unexpected answer: " + text);
  } else {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    res = SleepBlock{[fd] { ::close(fd); }, "login manager"};
  }
  d.messageUnref(reply);
  return res;
}

// What systemd-inhibit prints when there is no login manager to ask.
bool noLoginManagerText(const std::string& out) {
  for (const char* t : {"Failed to connect to bus", "was not provided by any", "org.freedesktop.login1 not found",
                        "ServiceUnknown", "NameHasNoOwner"})
    if (out.find(t) != std::string::npos) return true;
  return false;
}

}  // namespace

// systemd-inhibit runs cat on one end of a socket pair once the inhibitor is granted: a byte
// sent comes back only then. Closing our end (also by this process ending) ends cat, and with
// it systemd-inhibit and the inhibitor.
Result<SleepBlock> inhibitByCommand(const std::string& program) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Error("socketpair: " + sysText(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int to : {0, 1, 2}) posix_spawn_file_actions_adddup2(&fa, sv[1], to);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  std::vector<std::string> args = {program, "--what=sleep", "--who=Quorlin", "--why=Sharing or training",
                                   "--mode=block", "cat"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), &fa, &at, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(sv[1]);
  int fd = sv[0];
  if (rc != 0) {
    ::close(fd);
    return Error(program + ": " + sysText(rc));
  }
  auto reap = [pid] {
    auto started = go([pid] {
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    });
    int st;
    if (!started.ok()) (void)::waitpid(pid, &st, WNOHANG);  // at worst one zombie until the process ends
  };
  const char mark = '\x01';
  (void)::send(fd, &mark, 1, MSG_NOSIGNAL);
  std::string out;
  auto until = Clock::now() + Duration(kInhibitTimeoutMs);
  bool granted = false, ended = false;
  while (!granted && !ended && out.size() < 4096) {
    auto left = std::chrono::duration_cast<Duration>(until - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, int(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    char b[512];
    ssize_t got = ::recv(fd, b, sizeof b, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = true;
      break;
    }
    out.append(b, size_t(got));
    granted = out.back() == mark;
  }
  if (granted) {
    return SleepBlock{[fd, reap] {
                        ::close(fd);
                        reap();
                      },
                      "login manager"};
  }
  ::close(fd);
  if (!ended) ::kill(pid, SIGKILL);
  reap();
  std::string text = trim(out);
  if (ended && noLoginManagerText(text)) return SleepBlock{[] {}, ""};
  if (startsWith(text, "Failed to inhibit: ")) text = text.substr(std::strlen("Failed to inhibit: "));
  if (!ended) return Error("login manager: no answer");
  return Error("login manager: " + (text.empty() ? std::string("systemd-inhibit ended") : (text.size() > 200 ? cutTail(text, 200) : text)));
}

Result<SleepBlock> preventSleep() {
  if (dbusLib().ok) return inhibitOverDBus();
  std::string cmd = lookPath("systemd-inhibit");
  if (!cmd.empty()) return inhibitByCommand(cmd);
  return SleepBlock{[] {}, ""};
}

}  // namespace q
