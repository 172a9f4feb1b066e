/*
 * Starts outside programs through one spawn helper and follows them to their end in two ways.
 * runCommand reads the pipes on the calling thread until they close, the deadline passes or ctx is
 * done, then reaps the process itself. Child::start returns while the program runs: a reaper
 * thread waits for it and, with a buffer, a pump thread copies its output, both sharing a State
 * with the handle under that State's mutex. A weak list of these States lets stopLiveChildren end
 * what is left, with process trees read from /proc.
 */
#include "base/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/task.h"
#include "base/util.h"

extern char** environ;

namespace q {

Env Env::current() {
  Env e;
  for (char** p = environ; p && *p; ++p) {
    std::string kv = *p;
    auto eq = kv.find('=');
    // Entries without a name or without "=" are skipped; of a repeated name the last value stays,
    // at the first one's place.
    if (eq == std::string::npos || eq == 0) continue;
    e.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return e;
}

void Env::set(const std::string& name, const std::string& value) {
  for (auto& [k, v] : v_)
    if (k == name) {
      v = value;
      return;
    }
  v_.emplace_back(name, value);
}

void Env::unset(const std::string& name) {
  std::erase_if(v_, [&](auto& kv) { return kv.first == name; });
}

std::optional<std::string> Env::get(const std::string& name) const {
  for (auto& [k, v] : v_)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> Env::entries() const {
  std::vector<std::string> out;
  out.reserve(v_.size());
  for (auto& [k, v] : v_) out.push_back(k + "=" + v);
  return out;
}

std::string getenvStr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<std::chrono::milliseconds> envSeconds(const char* name) {
  std::string v = trim(getenvStr(name));
  if (v.empty()) return std::nullopt;
  char* end = nullptr;
  double s = std::strtod(v.c_str(), &end);
  // Trailing text ("5s") is refused, as is anything under one millisecond: "0.5" gives 500 ms,
  // while "0.0004" gives 0.4 and is nullopt. The upper bound keeps the product well inside
  // int64_t.
  if (*end != 0 || !std::isfinite(s) || s * 1000 < 1 || s > 1e9) return std::nullopt;
  return std::chrono::milliseconds(int64_t(s * 1000));
}

Env libEnv(const std::vector<std::string>& folders) {
  Env env = Env::current();
  if (folders.empty()) return env;
  std::string path = join(folders, ":");
  // An empty old value is not joined on: the loader reads an empty entry after the colon as the
  // current directory.
  if (auto old = env.get("LD_LIBRARY_PATH"); old && !old->empty()) path += ":" + *old;
  env.set("LD_LIBRARY_PATH", path);
  return env;
}

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  for (auto& dir : split(getenvStr("PATH"), ':')) {
    // An empty PATH entry stands for the current directory.
    std::string p = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    // Directories can pass the X_OK test too, so the file type is checked as well.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

namespace {

// On failure pid is -1 and error says why. On success the descriptors are the parent's ends, -1
// where no pipe was asked for, and the caller must close them.
struct Spawned {
  pid_t pid = -1;
  int outFd = -1, errFd = -1, inFd = -1;
  std::string error;
};

// posix_spawn keeps the child free of anything but async-signal-safe steps, which
// matters in a threaded process.
Spawned spawn(const std::vector<std::string>& argv, const std::optional<Env>& env, const std::string& cwd,
              bool pipeOut, bool pipeErr, bool mergeErr, bool pipeIn, const std::string& logPath,
              bool ownGroup) {
  Spawned s;
  if (argv.empty()) {
    s.error = "empty command";
    return s;
  }
  // A path is started as given, so that a refusal reads as one (permission denied) and not
  // as a program that is not there.
  std::string prog = argv[0].find('/') != std::string::npos ? argv[0] : lookPath(argv[0]);
  if (prog.empty()) {
    s.error = "exec: \"" + argv[0] + "\": executable file not found";
    return s;
  }
  int outP[2] = {-1, -1}, errP[2] = {-1, -1}, inP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {outP[0], outP[1], errP[0], errP[1], inP[0], inP[1]})
      if (fd >= 0) ::close(fd);
  };
  // Close-on-exec keeps these ends out of a program another thread starts meanwhile; the copies
  // dup2 makes for this child lose the flag.
  if ((pipeOut && ::pipe2(outP, O_CLOEXEC) != 0) || (pipeErr && !mergeErr && ::pipe2(errP, O_CLOEXEC) != 0) ||
      (pipeIn && ::pipe2(inP, O_CLOEXEC) != 0)) {
    s.error = "pipe: " + sysText(errno);
    closeAll();
    return s;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipeIn) posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!logPath.empty()) {
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Copies descriptor 1 once the log is open on it, so both streams append through one open
    // file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  } else {
    if (pipeOut) posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (mergeErr && pipeOut) posix_spawn_file_actions_adddup2(&fa, outP[1], 2);
    else if (pipeErr) posix_spawn_file_actions_adddup2(&fa, errP[1], 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Not every library opens its descriptors close-on-exec (asio's sockets do not): a child
  // must never hold the hub session or a listener open after the node closed or left it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // The actions run in the order they were added, so a relative log path is resolved from this
  // process's directory, but a relative program path from cwd.
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group numbered as the child's own pid, which is why kill(-pid) reaches
    // the whole group later.
    posix_spawnattr_setpgroup(&at, 0);
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals would otherwise pass through exec, and a child that inherited them
  // could miss the SIGTERM meant to stop it.
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setflags(&at, flags);

  std::vector<std::string> envs = env ? env->entries() : Env::current().entries();
  // These arrays only borrow the strings of argv and envs, which must stay unchanged until
  // posix_spawn returns.
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  // The error number is the return value; errno is not used here.
  int rc = posix_spawn(&s.pid, prog.c_str(), &fa, &at, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  // The child's ends must be closed here: while this process held a write end, reading the output
  // would never reach its end. Setting them to -1 keeps closeAll from closing them twice.
  for (int* fd : {&outP[1], &errP[1], &inP[0]})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  if (rc != 0) {
    s.pid = -1;
    s.error = "fork/exec " + argv[0] + ": " + sysText(rc);
    closeAll();
    return s;
  }
  s.outFd = outP[0];
  s.errFd = errP[0];
  s.inFd = inP[1];
  return s;
}

// Folds both kinds of end into one number as a shell does: exit 3 gives 3, SIGKILL (9) gives 137.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

namespace {

// pid and its descendants, parents first, found through /proc so that orphans re-parented
// to init are not missed.
std::vector<pid_t> treeOf(pid_t pid) {
  std::multimap<pid_t, pid_t> kids;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      pid_t p = pid_t(std::atoi(e->d_name));
      // Names that are not numbers read as 0 and are passed over.
      if (p <= 0) continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string line;
      if (!std::getline(f, line)) continue;
      // The name in parentheses may itself hold spaces and ")", so the last ")" is the one that
      // counts. In "12 (a) b) S 7" the scan starts at "S 7", skips the state and reads parent 7.
      auto rp = line.rfind(')');
      if (rp == std::string::npos || rp + 4 > line.size()) continue;
      pid_t ppid = 0;
      if (std::sscanf(line.c_str() + rp + 2, "%*c %d", &ppid) == 1) kids.emplace(ppid, p);
    }
    ::closedir(d);
  }
  std::vector<pid_t> order{pid};
  // The list grows while it is walked, level by level, so it is indexed: push_back would
  // invalidate iterators. pid itself is always first, even when it has no children.
  for (size_t i = 0; i < order.size(); i++) {
    auto [a, b] = kids.equal_range(order[i]);
    for (auto it = a; it != b; ++it) order.push_back(it->second);
  }
  return order;
}

}  // namespace

void killTree(pid_t pid) {
  // kill gives 0 and negative numbers a wider meaning: 0 is the caller's own group and -1 nearly
  // every process.
  if (pid <= 0) return;
  // The whole tree is listed before the first kill, since children of a dead parent get a new one
  // and could no longer be found from pid.
  for (pid_t p : treeOf(pid)) ::kill(p, SIGKILL);
}

bool pidAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 only probes; EPERM means the process exists but belongs to another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (std::getline(f, line)) {
    auto rp = line.rfind(')');
    // A zombie still answers the probe although it has ended, so state Z counts as not alive.
    if (rp != std::string::npos && rp + 2 < line.size() && line[rp + 2] == 'Z') return false;
  }
  return true;
}

namespace {

// A child whose helper thread could not be had: stopped and reaped here, so that none is
// left behind unreaped and nobody waits for it.
void abandon(Spawned& s, bool ownGroup) {
  for (int fd : {s.inFd, s.outFd, s.errFd})
    if (fd >= 0) ::close(fd);
  // Both kills come before waitpid: until it is reaped, the child keeps its number and no other
  // process can get it. The group covers orphans, the tree covers descendants that left the group.
  if (ownGroup) ::kill(-s.pid, SIGKILL);
  killTree(s.pid);
  int st = 0;
  while (::waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

RunResult runCommand(const std::vector<std::string>& argv, Duration timeout, const RunOptions& o,
                     const Ctx& ctx) {
  RunResult r;
  Spawned s = spawn(argv, o.env, o.cwd, true, !o.mergeStderr, o.mergeStderr, !o.input.empty(), "", true);
  if (s.pid < 0) {
    r.startError = s.error;
    return r;
  }
  if (s.inFd >= 0) {
    // Small inputs only: written before reading, the pipe buffer holds them.
    auto w = go([fd = s.inFd, in = o.input] {
      // Runs beside the reading loop below, with its own copy of the input. This thread alone owns
      // the descriptor; closing it is how the child sees the end of its input.
      size_t off = 0;
      while (off < in.size()) {
        ssize_t n = ::write(fd, in.data() + off, in.size() - off);
        if (n <= 0) break;
        off += size_t(n);
      }
      ::close(fd);
    });
    if (!w.ok()) {
      abandon(s, true);
      r.startError = "no thread to write the command's input: " + w.error().msg;
      return r;
    }
  }
  r.started = true;
  auto deadline = Clock::now() + timeout;
  std::vector<pollfd> fds;
  if (s.outFd >= 0) fds.push_back({s.outFd, POLLIN, 0});
  if (s.errFd >= 0) fds.push_back({s.errFd, POLLIN, 0});
  char buf[65536];
  // Goes on until each pipe has reached its end, which can be later than the child's exit when a
  // descendant still holds one open.
  while (!fds.empty()) {
    auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now()).count();
    if (left <= 0 || ctx.done()) {
      // A cancelled ctx is reported as a time-out too.
      r.timedOut = true;
      break;
    }
    // Waits at most 100 ms at a time, so that a cancelled ctx is noticed soon even when the
    // program is silent.
    int n = ::poll(fds.data(), fds.size(), int(std::min<long long>(left, 100)));
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; i < fds.size();) {
      // A hang-up counts as well as data: read first returns what is left in the pipe, then 0.
      if (fds[i].revents) {
        ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
        if (k > 0) {
          std::string& dst = fds[i].fd == s.outFd ? r.out : r.err;
          // Gets each piece whole, including bytes the kept copy drops for its limit.
          if (o.onOut && fds[i].fd == s.outFd) o.onOut(std::string_view(buf, size_t(k)));
          if (o.keepTail) {
            dst.append(buf, size_t(k));
            // Cut only past twice the limit, so that not every read moves the whole text. With
            // maxOutput 100, the text may grow to 200, and at 201 bytes it falls back to the last
            // 100; the cut after the loop settles the final size.
            if (dst.size() > 2 * o.maxOutput) dst.erase(0, dst.size() - o.maxOutput);
          } else if (dst.size() < o.maxOutput) {
            // Past the limit the output is still read and thrown away, or the program would block
            // on a full pipe.
            dst.append(buf, std::min(size_t(k), o.maxOutput - dst.size()));
          }
          i++;
          continue;
        }
        ::close(fds[i].fd);
        // The next entry slides into place i, so i stays as it is.
        fds.erase(fds.begin() + long(i));
        continue;
      }
      i++;
    }
  }
  for (auto& f : fds) ::close(f.fd);
  if (r.timedOut) {
    ::kill(-s.pid, SIGKILL);
    killTree(s.pid);
  }
  // Reaped after the kills above, while the number still belonged to this child.
  int st = 0;
  while (::waitpid(s.pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  for (auto* out : {&r.out, &r.err})
    if (o.keepTail && out->size() > o.maxOutput) out->erase(0, out->size() - o.maxOutput);
  return r;
}

std::string run(const std::vector<std::string>& argv, Duration timeout) {
  RunResult r = runCommand(argv, timeout);
  if (!r.started || r.timedOut || r.exitCode != 0) return "";
  return trim(r.out);
}

// With cap 4 and "abc" held, writing "de" leaves "bcde"; writing "123456" replaces everything with
// "3456". total_ counts dropped bytes too.
void RingBuf::write(std::string_view s) {
  std::lock_guard lk(mu_);
  total_ += s.size();
  if (s.size() >= cap_) {
    buf_.assign(s.substr(s.size() - cap_));
    return;
  }
  buf_.append(s);
  if (buf_.size() > cap_) buf_.erase(0, buf_.size() - cap_);
}

std::string RingBuf::text() const {
  std::lock_guard lk(mu_);
  return buf_;
}

size_t RingBuf::total() const {
  std::lock_guard lk(mu_);
  return total_;
}

// Held by the handle, the reaper and the pump together, so it outlives whichever goes first. mu
// guards the fields that change after the start, and cv is notified when drained or exited turns
// true.
struct Child::State {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;
  bool drained = true;  // the output pipe, when buffered, has reached its end
  int code = -1;
  procEnd end;
  pid_t pid = -1;
  bool ownGroup = true;
  bool outlives = false;
  std::string program;
};

namespace {

// The children still to stop when the node ends; an entry lapses once its reaper let go.
std::mutex liveMu;
std::vector<std::weak_ptr<Child::State>>& liveChildren() {
  // Never freed, so the list can still be used while static objects are being destroyed at exit.
  static auto* v = new std::vector<std::weak_ptr<Child::State>>();
  return *v;
}

void track(const std::shared_ptr<Child::State>& st) {
  std::lock_guard lk(liveMu);
  auto& v = liveChildren();
  // Lapsed entries are cleared at each start, which keeps the list from growing with every program
  // ever run.
  std::erase_if(v, [](const std::weak_ptr<Child::State>& w) { return w.expired(); });
  v.push_back(st);
}

}  // namespace

std::vector<std::string> stopLiveChildren(Duration grace) {
  std::vector<std::shared_ptr<Child::State>> live;
  {
    // Takes strong references and lets go of the list before any waiting, so that starting a child
    // is not held up meanwhile.
    std::lock_guard lk(liveMu);
    for (auto& w : liveChildren())
      if (auto st = w.lock()) live.push_back(st);
  }
  // The trees of children marked to outlive the node are collected before any signal goes out, so
  // that the sweep over all descendants below can spare them.
  std::set<pid_t> keep;
  for (auto& st : live) {
    std::lock_guard lk(st->mu);
    if (st->outlives && !st->exited)
      for (pid_t p : treeOf(st->pid)) keep.insert(p);
  }
  std::erase_if(live, [](const std::shared_ptr<Child::State>& st) {
    std::lock_guard lk(st->mu);
    return st->exited || st->outlives;
  });
  for (auto& st : live) ::kill(st->ownGroup ? -st->pid : st->pid, SIGTERM);
  // Whatever else still descends from this process: commands that were running, and what
  // the children started.
  std::vector<pid_t> rest = treeOf(::getpid());
  // The first entry is this process itself.
  rest.erase(rest.begin());
  std::erase_if(rest, [&](pid_t p) { return keep.count(p) > 0; });
  for (pid_t p : rest) ::kill(p, SIGTERM);

  // One deadline for all: the children share the grace instead of each getting its own.
  auto until = std::chrono::steady_clock::now() + grace;
  std::vector<std::string> killed;
  for (auto& st : live) {
    std::unique_lock lk(st->mu);
    if (st->cv.wait_until(lk, until, [&] { return st->exited; })) continue;
    // The reaper needs this mutex to record the end, so it is not held during the kills.
    lk.unlock();
    killTree(st->pid);
    if (st->ownGroup) ::kill(-st->pid, SIGKILL);
    killed.push_back(st->program + " (pid " + std::to_string(st->pid) + ")");
  }
  for (pid_t p : rest) {
    while (pidAlive(p) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (!pidAlive(p)) continue;
    std::string comm;
    // Read before the kill, as the name goes away with the process.
    std::getline(std::ifstream("/proc/" + std::to_string(p) + "/comm"), comm);
    ::kill(p, SIGKILL);
    killed.push_back(comm + " (pid " + std::to_string(p) + ")");
  }
  for (auto& st : live) {
    std::unique_lock lk(st->mu);
    // Gives the reapers a bounded time to record the ends of what was just killed.
    st->cv.wait_for(lk, 2000ms, [&] { return st->exited; });
  }
  return killed;
}

Result<std::unique_ptr<Child>> Child::start(const ChildOptions& o) {
  // A log path wins over a buffer; with neither, the output goes to /dev/null. Standard error
  // joins standard output in every case.
  bool buffered = o.logPath.empty() && o.buffer;
  Spawned s = spawn(o.argv, o.env, o.cwd, buffered, false, true, false, o.logPath, o.ownGroup);
  if (s.pid < 0) return Error(s.error);
  std::unique_ptr<Child> c(new Child());
  c->pid_ = s.pid;
  c->ownGroup_ = o.ownGroup;
  c->st_ = std::make_shared<State>();
  c->st_->pid = s.pid;
  c->st_->ownGroup = o.ownGroup;
  c->st_->program = o.argv.empty() ? std::string() : o.argv[0];
  if (buffered && s.outFd >= 0) {
    // Set before the reaper exists, which would otherwise take the output as complete at once.
    c->st_->drained = false;
    // Holds the buffer and the State by shared pointer, so it can run on after the Child is gone.
    auto p = go([fd = s.outFd, buf = o.buffer, st = c->st_] {
      char b[16384];
      for (;;) {
        ssize_t n = ::read(fd, b, sizeof b);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        buf->write(std::string_view(b, size_t(n)));
      }
      ::close(fd);
      std::lock_guard lk(st->mu);
      st->drained = true;
      st->cv.notify_all();
    });
    if (!p.ok()) {
      abandon(s, o.ownGroup);
      return Error("no thread to read the program's output: " + p.error().msg);
    }
    s.outFd = -1;  // the pump's now
  }
  // The reaper owns the wait, so liveness never sees a zombie of ours as alive.
  auto r = go([pid = s.pid, st = c->st_] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::unique_lock lk(st->mu);
    // Callers read the buffer once the end is seen, so let the last output land first; a
    // grandchild that keeps the pipe open only delays this by the bound.
    st->cv.wait_for(lk, 500ms, [&] { return st->drained; });
    // The end and its status are stored under one lock, so whoever sees exited also sees the right
    // code.
    st->exited = true;
    st->code = decodeStatus(status);
    if (WIFEXITED(status)) st->end = procEnd{WEXITSTATUS(status), 0};
    else if (WIFSIGNALED(status)) st->end = procEnd{-1, WTERMSIG(status)};
    st->cv.notify_all();
  });
  if (!r.ok()) {
    abandon(s, o.ownGroup);  // the pump, if any, ends with the pipe
    return Error("no thread to wait for the program: " + r.error().msg);
  }
  track(c->st_);
  return c;
}

// Dropping the handle does not stop the program: the reaper keeps the State until the end, and
// stopLiveChildren can still find it there.
Child::~Child() = default;

bool Child::alive() const {
  std::lock_guard lk(st_->mu);
  return !st_->exited;
}

std::optional<int> Child::wait(Duration d) {
  std::unique_lock lk(st_->mu);
  if (!st_->cv.wait_for(lk, d, [&] { return st_->exited; })) return std::nullopt;
  return st_->code;
}

std::optional<int> Child::exitCode() const {
  std::lock_guard lk(st_->mu);
  if (!st_->exited) return std::nullopt;
  return st_->code;
}

std::optional<procEnd> Child::ended() const {
  std::lock_guard lk(st_->mu);
  if (!st_->exited) return std::nullopt;
  return st_->end;
}

void Child::stop(Duration grace) {
  // After the reaper has run, the number may belong to another process, so nothing is signalled.
  if (!alive()) return;
  if (ownGroup_) ::kill(-pid_, SIGTERM);
  else ::kill(pid_, SIGTERM);
  // Tests for nullopt, not for the code: an exit with 0 is still an end.
  if (!wait(grace)) kill();
}

void Child::outliveNode() {
  std::lock_guard lk(st_->mu);
  // Only stopLiveChildren looks at this mark; stop and kill work on such a child as before.
  st_->outlives = true;
}

void Child::kill() {
  {
    std::lock_guard lk(st_->mu);
    if (st_->exited) {
      // The leader is gone, but its group may still hold children. While it does, the kernel
      // gives its number to no other process; once a process holds that number, the group is
      // gone and the number names someone else's.
      if (ownGroup_ && ::kill(pid_, 0) != 0 && errno == ESRCH) ::kill(-pid_, SIGKILL);
      return;
    }
  }
  // The lock is released by now, since the reaper needs it to record the end. The tree goes first,
  // while parent links still lead to descendants in other groups; the group kill then catches
  // orphans that stayed in it.
  killTree(pid_);
  if (ownGroup_) ::kill(-pid_, SIGKILL);
  wait(2000ms);
}

Result<std::string> selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return sysError("readlink", "/proc/self/exe");
  // readlink adds no terminator, so the length must come from n.
  return std::string(buf, size_t(n));
}

}  // namespace q
