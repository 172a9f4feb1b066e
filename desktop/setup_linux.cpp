// Container-runtime set-up on Linux: podman and runc from the distribution's archive, the
// podman socket where systemd runs, and a check that podman works for the member. The UI
// starts it through pkexec; `quorlin setup` through sudo.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "setup.h"

// posix_spawn takes the environment as an argument; handing it this one gives the child the same
// variables as this process.
extern char** environ;

namespace q {

namespace {

// A user name as the system's tools accept it; anything else never reaches a command.
bool validUserName(const std::string& u) {
  // The first character must be a lower-case letter or "_", so a name such as "-x" fails here and
  // can't be read as an option by a command.
  if (u.empty() || u.size() > 32) return false;
  if (!(std::islower((unsigned char)u[0]) || u[0] == '_')) return false;
  for (char c : u)
    if (!(std::islower((unsigned char)c) || std::isdigit((unsigned char)c) || c == '_' || c == '-' || c == '.'))
      return false;
  return true;
}

// Falls back to the passwd entry of the real user id when USER is unset; "" when neither is known,
// which validUserName then refuses.
std::string thisUser() {
  std::string u = getenvStr("USER");
  if (!u.empty()) return u;
  if (passwd* pw = ::getpwuid(::getuid())) return pw->pw_name;
  return "";
}

// setupStep looks for the "»" mark. The flush matters because output to a pipe is buffered in
// blocks, and the UI would see the steps late.
void say(const std::string& step) {
  std::printf("» %s\n", step.c_str());
  std::fflush(stdout);
}

// Flushes standard output first, so in a pipe shared with standard error the reason comes after
// the steps before it. The 1 is the exit code for the caller to return.
int fail(const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr, "setup failed: %s\n", why.c_str());
  return 1;
}

std::string exitText(const RunResult& r) {
  if (!r.started) return r.startError;
  if (r.timedOut) return "timed out";
  if (r.signal) return "signal: " + std::to_string(r.signal);
  return "exit status " + std::to_string(r.exitCode);
}

// The tail of a command's output, for the member to see why it failed.
void showTail(const RunResult& r) {
  std::string out = trim(r.out);
  if (out.size() > 2000) out = "…" + out.substr(out.size() - 2000);
  if (!out.empty()) std::printf("%s\n", out.c_str());
  std::fflush(stdout);
}

}  // namespace

// The user goes along as an argument because the command behind pkexec runs as root and could not
// tell from its own user id who asked.
Result<std::vector<std::string>> setupCommand() {
  auto exe = selfExe();
  if (!exe.ok()) return exe.error();
  std::string user = thisUser();
  if (!validUserName(user)) return Error("can't tell which user this is; run `quorlin setup` in a terminal instead");
  if (lookPath("pkexec").empty())
    return Error("The password prompt (pkexec) isn't installed: run `quorlin setup` in a terminal instead.");
  return std::vector<std::string>{"pkexec", *exe, "setup-system", "--user", user};
}

Result<PipedChild> startPiped(const std::vector<std::string>& argv) {
  // Looked up before the pipe is made, so a missing program leaves nothing to close.
  std::string prog = argv.empty() ? "" : lookPath(argv[0]);
  if (prog.empty()) return Error("exec: \"" + (argv.empty() ? "" : argv[0]) + "\": executable file not found");
  int p[2];
  // Both ends close on exec; the copies dup2 makes on 1 and 2 lose that flag, so the child keeps
  // just those two.
  if (::pipe2(p, O_CLOEXEC) != 0) return Error("pipe: " + sysText(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A signal mask and ignored signals survive exec, so the child is given an empty mask and
  // default handling.
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  // Group 0 makes the child the leader of a new process group, so a signal to the group reaches
  // what it starts as well.
  posix_spawnattr_setpgroup(&at, 0);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &at, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return Error("fork/exec " + prog + ": " + sysText(rc));
  }
  // The caller owns the read end and must reap pid with waitPiped. The write end is closed here by
  // now; otherwise a reader would never see the end of the output.
  return PipedChild{pid, p[0]};
}

// An interrupted wait is repeated. A child killed by SIGKILL (9) gives 137.
int waitPiped(pid_t pid) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return 127;
  }
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return 1;
}

int runSetupSystem(const std::string& userFlag) {
  if (::geteuid() != 0) return fail("setup-system must run as root: use `quorlin setup`, or Finish setup in the app");
  std::string user = userFlag;
  // The flag wins, then the user sudo was called by, then root.
  if (user.empty()) user = getenvStr("SUDO_USER");
  if (user.empty()) user = "root";
  if (!validUserName(user)) return fail("not a user name: " + user);
  passwd* pw = ::getpwnam(user.c_str());
  if (!pw) return fail("no such user: " + user);
  // Copied at once, since pw points to static storage that a later passwd lookup may overwrite.
  uid_t uid = pw->pw_uid;
  std::string home = pw->pw_dir ? pw->pw_dir : "";

  say("Checking for podman and runc…");
  std::vector<std::string> missing;
  // With both programs present apt-get is not called, so the set-up then needs no archive.
  for (const char* p : {"podman", "runc"})
    if (lookPath(p).empty()) missing.push_back(p);
  if (!missing.empty()) {
    if (lookPath("apt-get").empty())
      return fail(join(missing, " and ") + (missing.size() > 1 ? " are" : " is") +
                  " missing, and apt-get isn't here to install them: install them with your distribution's package manager");
    say("Installing " + join(missing, " and ") + " from the distribution's archive…");
    RunOptions o;
    o.env = Env::current();
    // Keeps package scripts from asking questions nobody could answer here.
    o.env->set("DEBIAN_FRONTEND", "noninteractive");
    o.mergeStderr = true;
    o.keepTail = true;
    o.maxOutput = 64 << 10;
    RunResult r = runCommand({"apt-get", "update"}, 600s, o);
    if (!r.started || r.exitCode != 0) {
      showTail(r);
      return fail("apt-get update: " + exitText(r));
    }
    // The archive's signatures are checked by apt itself; nothing here lets it skip them.
    std::vector<std::string> install{"apt-get", "install", "-y", "--no-install-recommends"};
    install.insert(install.end(), missing.begin(), missing.end());
    r = runCommand(install, 1800s, o);
    if (!r.started || r.exitCode != 0) {
      showTail(r);
      return fail("apt-get install: " + exitText(r));
    }
    for (auto& p : missing)
      if (lookPath(p).empty()) return fail(p + " is still missing after apt-get install");
  }

  // This folder exists only where systemd is the running init; elsewhere the step is skipped. A
  // failure is reported but does not end the set-up.
  if (isDir("/run/systemd/system") && !lookPath("systemctl").empty()) {
    say("Enabling the podman socket…");
    RunOptions o;
    o.mergeStderr = true;
    RunResult r = runCommand({"systemctl", "enable", "--now", "podman.socket"}, 120s, o);
    if (!r.started || r.exitCode != 0)
      say("The podman socket could not be enabled (" + exitText(r) + "); podman works without it");
  }

  say("Checking podman as " + user + "…");
  std::vector<std::string> check{"podman", "info"};
  RunOptions o;
  o.mergeStderr = true;
  o.keepTail = true;
  o.maxOutput = 64 << 10;
  if (uid != 0) {
    // For a user "dev" the command becomes "runuser -u dev -- podman info"; root needs no password
    // for it.
    check.insert(check.begin(), {"runuser", "-u", user, "--"});
    o.env = Env::current();
    // The environment is still root's. Rootless podman finds its storage and configuration through
    // these variables, so without them the check would look in root's folders.
    o.env->set("HOME", home);
    o.env->set("USER", user);
    o.env->set("LOGNAME", user);
    std::string runtime = "/run/user/" + std::to_string(uid);
    // The folder may be missing when the user has no login session; then the variable is removed,
    // so no other user's folder is passed on.
    if (isDir(runtime)) o.env->set("XDG_RUNTIME_DIR", runtime);
    else o.env->unset("XDG_RUNTIME_DIR");
  }
  RunResult r = runCommand(check, 300s, o);
  if (!r.started || r.exitCode != 0) {
    showTail(r);
    return fail("podman info as " + user + ": " + exitText(r));
  }
  say("Podman works for " + user + ": container workloads can run");
  return 0;
}

}  // namespace q
