/*
 * Installs a Python of its own with pinned training packages, and runs each fine-tuning job as a
 * child process of that Python. installTrainer builds the tree beside its final folder, tests it
 * there and renames it into place; runTrainer starts the installed script in a fresh temporary
 * folder. Parent and script exchange files in that folder: input.json goes in, progress.json is
 * polled while the job runs, and output.json carries the result or the error. Two reader threads
 * collect the output streams and a third waits for the exit, while a cancelled or expired context
 * kills the whole process group.
 */
#include "trainer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "archive.h"
#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/task.h"
#include "base/util.h"
#include "containers.h"
#include "disk.h"
#include "download.h"
#include "plan.h"
#include "rocm.h"

extern char** environ;

namespace q {

namespace {

constexpr Duration kInstallLimit{90 * 60 * 1000};
// How long drainStreams waits for the output streams to close once the trainer itself has been
// reaped.
constexpr Duration kStreamGrace{10000};
constexpr size_t kStdoutKeep = 1u << 20;
constexpr size_t kStderrKeep = 64u << 10;
constexpr size_t kProgressMax = 64u << 10;
constexpr size_t kOutputMax = 16u << 20;
constexpr size_t kErrorOutputMax = 1u << 20;
constexpr const char* kNoRow = "the trainer is for Apple Silicon Macs and AMD GPUs on Linux";

// The direct pins of both requirement sets. The wheel digests of their releases, and the pins
// of the packages they pull in, are not known here: the install refuses these texts rather
// than let pip fetch code it cannot check.
const char* const kDirect =
    "accelerate==1.14.0\n"
    "cryptography==50.0.2\n"
    "huggingface-hub==1.20.1\n"
    "numpy==2.4.6\n"
    "peft==0.21.3\n"
    "safetensors==0.8.0\n"
    "tokenizers==0.22.2\n"
    "transformers==5.12.1\n";

std::string trimmedTail(const std::string& s, size_t n) {
  std::string t = trim(s);
  return t.size() > n ? cutTail(t, n) : t;
}

// Go's duration text for whole seconds: 1h0m0s, 1m30s, 10s.
std::string goDuration(int64_t sec) {
  if (sec < 60) return std::to_string(sec) + "s";
  if (sec < 3600) return std::to_string(sec / 60) + "m" + std::to_string(sec % 60) + "s";
  // 5400 seconds give 5400 / 3600 = 1 hour, 5400 % 3600 / 60 = 30 minutes and 0 seconds:
  // "1h30m0s".
  return std::to_string(sec / 3600) + "h" + std::to_string(sec % 3600 / 60) + "m" + std::to_string(sec % 60) + "s";
}

// The end of both output streams, which a grandchild may hold open after the process ended.
struct StreamsDone {
  // Guards ended, which each reader raises once when its stream is over; 2 means both are
  // finished.
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
};

// One trainer process with its two output streams kept in bounded buffers.
struct TrainerProc {
  // Also the number of the child's process group, so a signal to -pid reaches the processes it
  // started in that group. It is -1 while there is no child.
  pid_t pid = -1;
  std::shared_ptr<limitedBuf> out = std::make_shared<limitedBuf>(kStdoutKeep);
  std::shared_ptr<limitedBuf> err = std::make_shared<limitedBuf>(kStderrKeep);
  std::shared_ptr<StreamsDone> streams = std::make_shared<StreamsDone>();
  std::shared_ptr<Queue<int>> exited = std::make_shared<Queue<int>>(1);  // the wait status
  std::thread waiter;

  // Destroying a joinable std::thread would end the app. The join blocks until the trainer has
  // been reaped, so a path that leaves early has to see the process killed first.
  ~TrainerProc() {
    if (waiter.joinable()) waiter.join();
  }
};

// Takes shared pointers rather than the TrainerProc because no handle to this thread is kept: when
// a grandchild holds the pipe open, the reader can outlive the object that started it. It owns fd
// and closes it.
void pump(int fd, std::shared_ptr<limitedBuf> buf, std::shared_ptr<StreamsDone> done) {
  char b[65536];
  for (;;) {
    ssize_t n = ::read(fd, b, sizeof b);
    // A read of 0 means that every write end is closed. A real error ends the loop in the same
    // way, so the stream still counts as ended.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf->Write(std::string_view(b, size_t(n)));
  }
  ::close(fd);
  std::lock_guard lk(done->mu);
  done->ended++;
  done->cv.notify_all();
}

// On success p holds a running child, its two readers and its waiter. On failure no child is left
// running and the pipe ends have been closed or handed to a reader that ends by itself.
Status startProc(TrainerProc& p, const ChildOptions& o) {
  int outp[2], errp[2];
  // Close-on-exec keeps these ends out of other children the app starts at the same time; a stray
  // copy of a write end would hold back the end of file that pump waits for. The dup2 copies on 1
  // and 2 stay open in the trainer.
  if (::pipe2(outp, O_CLOEXEC) != 0) return Error("pipe: " + sysText(errno));
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    ::close(outp[0]);
    ::close(outp[1]);
    return Error("pipe: " + sysText(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is empty, so a library that asks a question gets end of file instead of
  // waiting.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  // Group 0 puts the child into a new group numbered after its own pid. Killing that group takes
  // worker processes along and leaves the app's own group alone.
  posix_spawnattr_setpgroup(&at, 0);
  // envp and argv hold pointers into these strings, so envs has to live until posix_spawn has
  // returned. Both arrays end with a null pointer.
  std::vector<std::string> envs = o.env ? o.env->entries() : Env::current().entries();
  std::vector<char*> argv, envp;
  for (auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int rc = posix_spawn(&p.pid, o.argv[0].c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(outp[1]);
  ::close(errp[1]);
  // The parent's copies of the write ends have to be closed by this point, or the readers would
  // never see end of file. posix_spawn returns the error number itself, so rc is used and not
  // errno.
  if (rc != 0) {
    ::close(outp[0]);
    ::close(errp[0]);
    return Error("fork/exec " + o.argv[0] + ": " + sysText(rc));
  }
  // Tracks who owns each read end. An entry turns to -1 once a reader has taken the descriptor, so
  // the failure path below closes just the ones nobody took and none is closed twice.
  int unread[2] = {outp[0], errp[0]};
  Status th = go([fd = outp[0], out = p.out, streams = p.streams] { pump(fd, out, streams); });
  if (th.ok()) {
    unread[0] = -1;
    th = go([fd = errp[0], err = p.err, streams = p.streams] { pump(fd, err, streams); });
  }
  if (th.ok()) {
    unread[1] = -1;
    // The waiter captures the pid and the queue by value and makes the one waitpid call for this
    // child. It starts last, so if it cannot start, the child is still unreaped and its pid is
    // still valid for the kill below.
    th = startThread(p.waiter, [pid = p.pid, q = p.exited] {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      q->push(st);
    });
  }
  if (!th.ok()) {
    // The trainer goes at once, reaped here; a started reader ends with its pipe.
    for (int fd : unread)
      if (fd >= 0) ::close(fd);
    ::kill(-p.pid, SIGKILL);
    int st = 0;
    while (::waitpid(p.pid, &st, 0) < 0 && errno == EINTR) {
    }
    // The number is free for reuse after the reaping, so it is dropped to keep later code from
    // signalling a stranger.
    p.pid = -1;
    return Error("no thread to run the trainer: " + th.error().msg);
  }
  return {};
}

// Call it after the exit, since the last lines may still sit in the pipes. It returns after the
// grace period even if a stream is open, and the caller then works with what has arrived.
void drainStreams(TrainerProc& p) {
  std::unique_lock lk(p.streams->mu);
  p.streams->cv.wait_for(lk, kStreamGrace, [&] { return p.streams->ended == 2; });
}

// Exit code 1 gives "exit status 1"; a trainer ended by SIGKILL gives "signal: Killed".
std::string exitText(int st) {
  if (WIFEXITED(st)) return "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return std::string("signal: ") + (strsignal(WTERMSIG(st)) ? strsignal(WTERMSIG(st)) : "?");
  return "exit status unknown";
}

}  // namespace

std::optional<artifact> trainerPython(const std::string& platform) {
  // Standalone CPython builds of 2026-10-26; their digests are not known here, so the row
  // carries none and its download is refused before a byte is fetched.
  const std::string base = "https://github.com/astral-sh/python-build-standalone/releases/download/20261026/";
  // The last figure is the archive's size in MiB, which is how installTrainer turns it into a read
  // limit. No value at all means that the platform has no trainer.
  if (platform == "darwin/arm64")
    return artifact{base + "cpython-3.12.16+20261026-aarch64-apple-darwin-install_only.tar.gz", "", 25};
  if (platform == "linux/amd64")
    return artifact{base + "cpython-3.12.16+20261026-x86_64-unknown-linux-gnu-install_only.tar.gz", "", 68};
  return std::nullopt;
}

// An unlisted platform gets an empty text, which requirementsPinned turns down for having no
// packages.
std::string trainerRequirements(const std::string& platform) {
  if (platform == "darwin/arm64") return std::string(kDirect) + "torch==2.12.1\n";
  if (platform == "linux/amd64")
    return "--index-url https://pypi.org/simple\n"
           "--extra-index-url https://download.pytorch.org/whl/rocm7.2\n"
           "# direct requirements: accelerate, cryptography, huggingface-hub, numpy, peft, safetensors,\n"
           "# tokenizers, transformers, torch\n" +
           std::string(kDirect) + "torch==2.14.1+rocm7.2\n";
  return "";
}

// Keep the platforms in step with trainerPython and trainerRequirements. The 0 for others makes
// the free space check in installTrainer pass.
int trainerDiskGB(const std::string& platform) {
  if (platform == "darwin/arm64") return 3;
  if (platform == "linux/amd64") return 25;
  return 0;
}

// Starts from an empty environment instead of the app's own, so variables set for the app do not
// reach pip or the training script. A variable the trainer needs has to be added here or in
// trainerCmd.
Env trainerEnv(const std::string& pipCache) {
  Env e;
  e.set("PATH", "/usr/bin:/bin:/usr/sbin:/sbin");
  e.set("HOME", homeDir());
  e.set("TMPDIR", tempDir());
  e.set("LANG", "en_US.UTF-8");
  e.set("PYTHONUNBUFFERED", "1");
  e.set("PYTHONDONTWRITEBYTECODE", "1");
  e.set("PYTHONNOUSERSITE", "1");
  e.set("HF_HUB_DISABLE_TELEMETRY", "1");
  e.set("TOKENIZERS_PARALLELISM", "false");
  e.set("DO_NOT_TRACK", "1");
  // Operators that Metal lacks run on the CPU instead of raising an error in the middle of a job.
  e.set("PYTORCH_ENABLE_MPS_FALLBACK", "1");
  // Set for the pip step of the install; the self-check and the jobs pass an empty path.
  if (!pipCache.empty()) e.set("PIP_CACHE_DIR", pipCache);
  return e;
}

// Decides whether pip may see a requirements text at all. It accepts a narrow subset: blank lines,
// comments, https index options, and name==version followed by at least one SHA-256 digest.
// "numpy==2.4.6" with a digest passes, "numpy>=2" fails for want of "==", and the first bad line
// ends the check.
Status requirementsPinned(const std::string& text) {
  // Continued lines ("\" at the end) are one requirement.
  std::vector<std::string> lines;
  std::string cur;
  for (auto& raw : split(text, '\n')) {
    std::string l = raw;
    // The carriage return goes first; otherwise a text with Windows line ends would hide the
    // backslash that continues a line.
    if (!l.empty() && l.back() == '\r') l.pop_back();
    bool more = !l.empty() && l.back() == '\\';
    if (more) l.pop_back();
    // The added space stands where the line break was, so a version and the digest on the next
    // line stay separate words.
    cur += l + " ";
    if (!more) {
      lines.push_back(cur);
      cur.clear();
    }
  }
  // A text whose last line ends in a backslash leaves its requirement in cur. Without this line
  // that requirement would go to pip unchecked.
  if (!cur.empty()) lines.push_back(cur);
  // Brackets are not in the set, so a name with extras, such as name[extra], is refused.
  auto isName = [](std::string_view n) {
    if (n.empty() || !std::isalnum(static_cast<unsigned char>(n[0]))) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; });
  };
  // Neither "*" nor "=" is in the set, so "==2.*" and "===2.0" are refused: each version has to be
  // a single literal one.
  auto isVersion = [](std::string_view v) {
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '!' || c == '_' || c == '-';
    });
  };
  // The prefix has 14 characters, so a digest word is exactly 14 + 64 = 78 characters long. Other
  // hash algorithms are refused.
  auto isHash = [](std::string_view h) {
    constexpr std::string_view pre = "--hash=sha256:";
    if (h.substr(0, pre.size()) != pre || h.size() != pre.size() + 64) return false;
    return std::all_of(h.begin() + pre.size(), h.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  };
  int packages = 0;
  for (auto& line : lines) {
    std::string l = line;
    // A "#" opens a comment only at the start of a line or after white space; one inside a word,
    // such as a URL fragment, stays part of it.
    if (auto hash = l.find('#'); hash != std::string::npos && (hash == 0 || std::isspace(static_cast<unsigned char>(l[hash - 1]))))
      l.erase(hash);
    std::vector<std::string> words;
    // Only spaces separate words. A tab between two of them leaves one joined word, which then
    // fails the checks below rather than slipping through.
    for (auto& w : split(l, ' '))
      if (!trim(w).empty()) words.push_back(trim(w));
    if (words.empty()) continue;
    if (words[0] == "--index-url" || words[0] == "--extra-index-url") {
      if (words.size() != 2 || !startsWith(words[1], "https://"))
        return Error("requirements: package indexes must be one https address: " + trim(line));
      continue;
    }
    // This turns down options such as -r, -e and --find-links, which would let packages come from
    // places this check has not looked at.
    if (startsWith(words[0], "-")) return Error("requirements: option not allowed: " + words[0]);
    auto eq = words[0].find("==");
    std::string name = eq == std::string::npos ? words[0] : words[0].substr(0, eq);
    if (eq == std::string::npos || !isName(name) || !isVersion(words[0].substr(eq + 2)) ||
        words[0].find("==", eq + 2) != std::string::npos)
      return Error("requirements: " + words[0] + " is not pinned to one version");
    if (words.size() < 2) return Error("requirements: " + words[0] + " carries no SHA-256 digest");
    // Each further word has to be a digest, so an environment marker or a second package on the
    // same line is an error too.
    for (size_t i = 1; i < words.size(); i++)
      if (!isHash(words[i])) return Error("requirements: " + words[0] + ": not a SHA-256 digest: " + words[i]);
    packages++;
  }
  // Index options alone do not count as packages, so a text holding nothing else is refused.
  if (packages == 0) return Error("requirements: no packages");
  return {};
}

std::string trainerPythonBin(const Engines& eng) { return joinPath(eng.engineDir("trainer"), "python/bin/python3"); }

// JOB_DIR and HF_HOME are the two locations the script reads from its environment. The working
// directory is left for the caller to set.
ChildOptions trainerCmd(const Engines& eng, const std::string& jobDir, const std::string& hfHome) {
  ChildOptions o;
  // -s leaves the user's own site-packages out and -E makes Python ignore PYTHON* variables, so
  // imports resolve within the installed tree.
  o.argv = {trainerPythonBin(eng), "-s", "-E", joinPath(eng.engineDir("trainer"), "train.py")};
  Env e = trainerEnv("");
  e.set("JOB_DIR", jobDir);
  e.set("HF_HOME", hfHome);
  o.env = e;
  return o;
}

// The cheap refusals (platform, GPU, disk space, requirements) come before the download. An
// existing install stays untouched until the new tree has passed its self-check; the swap happens
// at the very end. The fields of o replace the built-in sources where they are set.
Status installTrainer(const Ctx& ctx, Engines& eng, const TrainerInstall& o) {
  std::string platform = o.platform.empty() ? platformKey() : o.platform;
  std::optional<artifact> py = o.python ? o.python : trainerPython(platform);
  if (!py) return Error(kNoRow);
  if (platform == "linux/amd64") {
    // An empty reason means that the GPU can be used.
    std::string reason = o.rocmReason ? o.rocmReason() : (rocmInfo().ok ? "" : rocmInfo().reason);
    if (!reason.empty()) return Error("fine-tuning needs an AMD GPU PyTorch can use: " + reason);
  }
  std::string data = eng.dataDir();
  int need = trainerDiskGB(platform);
  int64_t free = o.diskFree ? o.diskFree(data) : diskFreeGB(data);
  // A free figure of 0 or less skips the check rather than refusing the install.
  if (free > 0 && free < need) return Error(fmt::format("the trainer needs {} GB free disk space ({} GB free)", need, free));
  // pip would take any file of an unpinned package from the index and run its code.
  std::string requirements = o.requirements ? *o.requirements : trainerRequirements(platform);
  if (Status s = requirementsPinned(requirements); !s.ok()) return Error("install refused: " + s.error().msg);

  std::string folder = eng.engineDir("trainer");
  // A sibling of the final folder, so the later rename normally stays within one file system.
  // Leftovers of an interrupted install are cleared first.
  std::string build = folder + ".tmp";
  (void)removeAll(build);
  if (auto s = makeDirs(build, 0755); !s.ok()) return s;
  // The steps run inside a lambda so that each early return reaches the one cleanup below it.
  Status res = [&]() -> Status {
    std::string dl = folder + ".download";
    if (auto s = downloadVerified(ctx, py->URL, py->SHA, py->Size, dl, o.download); !s.ok()) return s;
    // The limit leaves 64 MiB of slack: a listed size of 68 allows 132 MiB. The archive is deleted
    // before the result is looked at, so it goes whether or not the read worked.
    auto bytes = readFile(dl, size_t(py->Size + 64) << 20);
    (void)removeAll(dl);
    if (!bytes.ok()) return bytes.error();
    if (auto s = untgzTree(*bytes, build); !s.ok()) return s;
    std::string req = joinPath(build, "requirements.txt");
    if (auto s = writeFile(req, requirements, 0644); !s.ok()) return s;
    // One limit of 90 minutes covers pip and the self-check together, since each gets what remains
    // of it. The download came earlier and does not use it up.
    Ctx limit = Ctx::withTimeout(ctx, kInstallLimit);
    std::string bin = joinPath(build, "python/bin/python3");
    RunOptions ro;
    // The cache lies outside the build folder, so packages fetched by a failed attempt are still
    // there for the next one.
    ro.env = trainerEnv(joinPath(data, "pip-cache"));
    ro.mergeStderr = true;
    // --require-hashes makes pip refuse any package without a digest, dependencies included.
    // --only-binary keeps out source packages, which would run their own build code during the
    // install. --no-input stops pip from waiting for an answer.
    auto pip = runCommand({bin, "-s", "-E", "-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                           "--require-hashes", "--only-binary=:all:", "--no-warn-script-location", "-r", req},
                          limit.remaining(kInstallLimit), ro, limit);
    if (pip.exitCode != 0) {
      std::string why = !pip.started ? pip.startError : pip.timedOut ? "killed" : "exit status " + std::to_string(pip.exitCode);
      return Error("installing the training packages: " + why + " " + trimmedTail(pip.out, 400));
    }
    if (auto s = writeFile(joinPath(build, "train.py"), trainerScript(), 0644); !s.ok()) return s;
    // The self-check gets the environment without the pip cache, close to what a job will see.
    // Importing the packages shows that their native libraries load on this machine, which a
    // successful pip run does not prove.
    ro.env = trainerEnv("");
    auto check = runCommand({bin, "-s", "-E", "-c",
                             "import torch, transformers, peft, cryptography; print(torch.backends.mps.is_available())"},
                            limit.remaining(kInstallLimit), ro, limit);
    if (check.exitCode != 0) {
      std::string why =
          !check.started ? check.startError : check.timedOut ? "killed" : "exit status " + std::to_string(check.exitCode);
      return Error("trainer self-check: " + why + " " + trimmedTail(check.out, 300));
    }
    if (platform == "darwin/arm64" && trim(check.out) != "True")
      return Error("PyTorch can't use this Mac's GPU (Metal); macOS 14 or newer is needed");
    (void)removeAll(folder);
    // The old folder has just been removed because rename cannot replace a directory that still
    // has files in it. From there until the rename succeeds there is no installed trainer.
    if (::rename(build.c_str(), folder.c_str()) != 0) return sysError("rename", build);
    // The marker is written last, so a folder without it is an install that did not finish.
    return writeFile(joinPath(folder, ".ok"), "", 0644);
  }();
  if (!res.ok()) (void)removeAll(build);
  return res;
}

// Reads a file the trainer wrote. A missing, oversized, unreadable or malformed file and JSON that
// is not an object all give no value, and callers cannot tell these apart. lstat does not follow
// links, so a link, directory or pipe is turned down before it is opened; opening a pipe could
// block the polling loop.
std::optional<json> readJobJSON(const std::string& path, size_t limit) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || size_t(st.st_size) > limit) return std::nullopt;
  auto text = readFile(path, limit);
  if (!text.ok()) return std::nullopt;
  auto j = parseJSON(*text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return *j;
}

Status copyRegularFile(const std::string& src, const std::string& dst) {
  struct stat st;
  if (::lstat(src.c_str(), &st) != 0) return sysError("lstat", src);
  if (!S_ISREG(st.st_mode)) return Error(src + ": not a regular file");
  // O_NOFOLLOW makes the open fail if the path has become a link since the lstat above.
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return sysError("open", src);
  // The mode 0600 applies when the file is created; one that already exists is emptied and keeps
  // its own mode.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // The error is built before the close, which could change errno.
    Error e = sysError("open", dst);
    ::close(in);
    return e;
  }
  char buf[1 << 16];
  Status res;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      res = sysError("read", src);
      break;
    }
    if (n == 0) break;
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next round starts
    // at offset 40000 with 25536 left.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        res = sysError("write", dst);
        break;
      }
      off += w;
    }
    // The break after a failed write leaves just the inner loop; this one ends the copy.
    if (!res.ok()) break;
  }
  ::close(in);
  // Some file systems report a failed write only on close. An earlier error is kept, since it is
  // nearer to the cause.
  if (::close(out) != 0 && res.ok()) res = sysError("close", dst);
  return res;
}

// Runs one job from input text to result and blocks until it is over. The order of the locals
// matters: they are destroyed in reverse, so the waiter thread is joined first, then the temporary
// folder goes, and the hold is released last.
Result<json> runTrainer(const Ctx& ctx, const TrainerRun& r, const std::string& jobID, const TaskSpec& spec,
                        const std::string& input, const ProgressFn& progress) {
  if (!r.engines || r.engines->Status("trainer") != "ready") return Error(kTrainerNotInstalled);
  auto arts = parseArtifacts(input);
  if (!arts.ok()) return arts.error();
  if (arts->any() && !r.files) return Error("this app can't move job files");
  std::function<void()> release = r.hold ? r.hold("fine-tune " + jobID) : nullptr;
  // Releases the hold on each way out, early errors included. With no hold set, f is empty and
  // nothing is called.
  struct OnExit {
    std::function<void()> f;
    ~OnExit() {
      if (f) f();
    }
  } releaseHold{release};

  char tmpl[4096];
  // mkdtemp replaces the six X with a unique name and creates the folder for this user alone, so
  // jobs that run side by side do not meet.
  std::snprintf(tmpl, sizeof tmpl, "%s/quorlin-train-XXXXXX", tempDir().c_str());
  if (!::mkdtemp(tmpl)) return sysError("mkdtemp", tmpl);
  std::string tmp = tmpl;
  // The folder holds input.json with the dataset key, so it is removed on failures as well as on
  // success.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)removeAll(dir); }
  } cleanup{tmp};
  // The script works in "job"; the outputs to upload are later staged in "out" beside it, apart
  // from the script's own files.
  std::string jobDir = joinPath(tmp, "job");
  if (::mkdir(jobDir.c_str(), 0700) != 0) return sysError("mkdir", jobDir);
  std::string in = trim(input);
  // The script insists on a JSON object, so empty or null input becomes "{}". Anything else is
  // written exactly as it came, without the trimming.
  if (auto s = writeFile(joinPath(jobDir, "input.json"), in.empty() || in == "null" ? "{}" : input, 0600); !s.ok())
    return s.error();
  if (arts->any() && !arts->in.empty())
    if (auto s = r.files->fetchInputs(ctx, jobID, *arts, jobDir, progress); !s.ok()) return s.error();

  // The larger value wins: a task that asks for 60 seconds under a minimum of 3600 gets 3600. The
  // clock starts here, after the inputs have been fetched, so a slow download does not eat into
  // the training time.
  int64_t limitSec = std::max<int64_t>(spec.timeoutSec, r.minTimeoutSec);
  Ctx run = Ctx::withTimeout(ctx, Duration(limitSec * 1000));
  // The model cache sits in the data folder, not in the temporary one, so a later job with the
  // same base model can reuse the download.
  ChildOptions cmd = trainerCmd(*r.engines, jobDir, joinPath(r.dataDir, "hf-cache"));
  cmd.cwd = tmp;
  TrainerProc p;
  if (auto s = startProc(p, cmd); !s.ok()) return s.error();
  std::optional<int> status;
  {
    // Only until the trainer is reaped: after that its group's number may go to another process.
    CancelHook kill(run, [pid = p.pid] { ::kill(-pid, SIGKILL); });
    progress({{"stage", "running"}});
    auto last = Clock::now();
    while (!status) {
      // The wait is both the exit notice and the polling interval. It uses the background context
      // on purpose: a cancelled run is killed by the hook, and the loop then ends through the exit
      // status like any other. Leaving earlier would drop the hook with the child still running.
      status = p.exited->pop(Ctx::background(), r.progressEvery);
      if (status) break;
      // The file is passed on at each poll, changed or not. While it cannot be read, a plain
      // "running" goes out once aliveEvery has passed since the last message.
      if (auto pj = readJobJSON(joinPath(jobDir, "progress.json"), kProgressMax)) {
        progress(*pj);
        last = Clock::now();
      } else if (Clock::now() - last > r.aliveEvery) {
        progress({{"stage", "running"}});
        last = Clock::now();
      }
    }
  }
  if (p.waiter.joinable()) p.waiter.join();
  drainStreams(p);
  // Checked before the exit status, because a kill at the deadline would otherwise look like a
  // crash. ctx is asked first: run also ends when its parent does, so only this order tells a stop
  // from a timeout. A trainer that finished just as time ran out is reported as timed out.
  if (run.done()) {
    if (ctx.done()) return Error("stopped");
    return Error("timed out after " + goDuration(limitSec));
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    json uploaded;
    if (!arts->out.empty()) {
      // Uploads run under ctx and not under run, so the training limit cannot cut them off.
      auto sent = r.files->sendOutputs(
          ctx, jobID, *arts, joinPath(tmp, "out"),
          [&](const std::string& name, const std::string& local) {
            // Output names come from the job's input, so each goes through safeJoin and then
            // through copyRegularFile, which refuses links. A refused name fails that output
            // instead of reading elsewhere.
            auto srcPath = safeJoin(jobDir, name);
            if (!srcPath.ok()) return Status(srcPath.error());
            return copyRegularFile(*srcPath, local);
          },
          progress);
      if (!sent.ok()) return sent.error();
      uploaded = *sent;
    }
    // Without a usable output.json the captured standard output becomes the result, as {"stdout":
    // text}. Both forms are objects, which the next line depends on.
    json result = readJobJSON(joinPath(jobDir, "output.json"), kOutputMax).value_or(json{{"stdout", p.out->String()}});
    // An "artifacts" entry written by the trainer itself is kept; the upload's list fills the
    // place only when there is none.
    if (!uploaded.is_null() && !result.contains("artifacts")) result["artifacts"] = uploaded;
    return result;
  }
  // The script's own error text is preferred, since it names the cause. The input goes to
  // redactSecrets along with the text because a message may repeat values from it, such as the
  // key.
  if (auto o = readJobJSON(joinPath(jobDir, "output.json"), kErrorOutputMax)) {
    auto it = o->find("error");
    if (it != o->end() && it->is_string() && !trim(it->get<std::string>()).empty())
      return Error("task failed: " + redactSecrets(trimmedTail(it->get<std::string>(), 500), input));
  }
  // With no error text, the end of standard error explains the failure, or of standard output when
  // that is empty. A trainer killed by the system ends up here, as it had no chance to write an
  // error.
  std::string text = trim(p.err->String());
  if (text.empty()) text = trim(p.out->String());
  return Error(redactSecrets("task exited: " + exitText(*status) + " " + trimmedTail(text, 500), input));
}

// In the script, bad input raises Bad, and fail turns it into output.json with an "error" plus
// exit code 1, the pair runTrainer looks for. write_json writes a temporary file and renames it,
// so the parent's polling never sees half a file. The dataset is a 12-byte nonce followed by
// AES-GCM data with a 16-byte tag, hence the minimum of 28 bytes; adapter.enc is packed the same
// way under the same key. Stale output.json and adapter.enc files are removed at the start.
const std::string& trainerScript() {
  // Label -100 marks tokens that earn no loss: in chats only assistant turns are learned, unless
  // the template rewrites earlier turns, when the whole text is. Rows with nothing to learn are
  // skipped and counted. With 100 examples, batch 4 and 3 epochs there are 25 steps per epoch and
  // 75 in all; the warm-up is 75 // 20 = 3 steps, at 1/3, 2/3 and 3/3 of the rate, which then
  // falls in a line towards 0. The text must not contain the closing mark of this raw string.
  static const std::string s = R"PY(# Fine-tunes a LoRA adapter for a causal language model from the job folder's input.json and
# encrypted dataset; writes progress.json, adapter.enc and output.json there.
import base64, hashlib, io, json, math, os, random, re, sys, tarfile, tempfile, time

JOB = os.environ.get("JOB_DIR") or "/job"
os.environ["HF_HOME"] = os.environ.get("HF_HOME") or "/cache/hf"
os.environ.setdefault("TOKENIZERS_PARALLELISM", "false")
os.environ.setdefault("HF_HUB_DISABLE_TELEMETRY", "1")
os.environ["CUBLAS_WORKSPACE_CONFIG"] = ":4096:8"
KEY_TEXT = None


class Bad(Exception):
    pass


def log(msg):
    print("[train] " + msg, flush=True)


def redact(text):
    text = str(text)
    if KEY_TEXT:
        text = text.replace(KEY_TEXT, "[redacted]")
    return text


def write_json(name, obj):
    path = os.path.join(JOB, name)
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        json.dump(obj, f)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def is_num(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and math.isfinite(v)


def num(p, name, lo, hi, default, integer):
    v = p.get(name, default)
    if not is_num(v) or (integer and float(v) != int(v)) or not (lo <= v <= hi):
        kind = "an integer" if integer else "a number"
        raise Bad("params.%s must be %s from %s to %s" % (name, kind, lo, hi))
    return int(v) if integer else float(v)


NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]*$")
MODULE = re.compile(r"^[A-Za-z0-9_.-]+$")


def read_input():
    global KEY_TEXT
    try:
        with open(os.path.join(JOB, "input.json")) as f:
            inp = json.load(f)
    except Exception:
        raise Bad("input.json must be a JSON object")
    if not isinstance(inp, dict):
        raise Bad("input.json must be a JSON object")
    key = inp.get("key")
    if not isinstance(key, str):
        raise Bad("key must be the Base64 of 32 bytes")
    KEY_TEXT = key
    try:
        raw = base64.b64decode(key, validate=True)
    except Exception:
        raise Bad("key must be the Base64 of 32 bytes")
    if len(raw) != 32:
        raise Bad("key must be the Base64 of 32 bytes")
    base = inp.get("base")
    parts = base.split("/") if isinstance(base, str) else []
    if len(parts) != 2 or not all(NAME.match(x) for x in parts):
        raise Bad("base must be a model id org/name")
    p = inp.get("params") or {}
    if not isinstance(p, dict):
        raise Bad("params must be an object")
    cfg = {
        "epochs": num(p, "epochs", 1, 1000, 3, True),
        "lr": num(p, "lr", 1e-7, 1.0, 2e-4, False),
        "rank": num(p, "rank", 1, 512, 8, True),
        "alpha": num(p, "alpha", 0.001, 4096, 16, False),
        "maxLen": num(p, "maxLen", 8, 32768, 512, True),
        "batch": num(p, "batch", 1, 1024, 4, True),
        "seed": num(p, "seed", 0, 2**32 - 1, 42, True),
    }
    targets = p.get("targets", ["q_proj", "v_proj"])
    if not isinstance(targets, list) or not targets or not all(isinstance(t, str) and MODULE.match(t) for t in targets):
        raise Bad("params.targets must be a non-empty list of module names")
    cfg["targets"] = targets
    ds = inp.get("dataset") or {}
    if not isinstance(ds, dict):
        raise Bad("dataset must be an object")
    fname = ds.get("file", "dataset.enc")
    if not isinstance(fname, str) or not NAME.match(fname) or fname in (".", ".."):
        raise Bad("dataset.file must be a plain file name")
    sha = ds.get("sha256")
    if not isinstance(sha, str) or not re.match(r"^[0-9a-fA-F]{64}$", sha):
        raise Bad("dataset.sha256 must be 64 hexadecimal characters")
    return raw, base, cfg, fname, sha.lower()


def read_rows(key, fname, sha):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    with open(os.path.join(JOB, fname), "rb") as f:
        blob = f.read()
    if hashlib.sha256(blob).hexdigest() != sha:
        raise Bad("the dataset does not match dataset.sha256")
    if len(blob) < 28:
        raise Bad("the dataset is too short")
    try:
        text = AESGCM(key).decrypt(blob[:12], blob[12:], None).decode("utf-8")
    except Exception:
        raise Bad("the dataset cannot be decrypted with the job key")
    rows = []
    for n, line in enumerate(text.split("\n"), 1):
        if not line.strip():
            continue
        try:
            r = json.loads(line)
        except Exception:
            raise Bad("dataset line %d is not JSON" % n)
        if not isinstance(r, dict):
            raise Bad("dataset line %d is not an object" % n)
        if "messages" in r:
            m = r["messages"]
            ok = isinstance(m, list) and m and all(
                isinstance(t, dict) and t.get("role") in ("system", "user", "assistant") and isinstance(t.get("content"), str)
                for t in m) and any(t["role"] == "assistant" for t in m)
            if not ok:
                raise Bad("dataset line %d: messages must be a list of turns with an assistant turn" % n)
            rows.append(("chat", [{"role": t["role"], "content": t["content"]} for t in m]))
        elif "prompt" in r or "response" in r:
            if not isinstance(r.get("prompt"), str) or not isinstance(r.get("response"), str):
                raise Bad("dataset line %d: prompt and response must be texts" % n)
            m = []
            if "system" in r:
                if not isinstance(r["system"], str) or not r["system"]:
                    raise Bad("dataset line %d: system must be a non-empty text" % n)
                m.append({"role": "system", "content": r["system"]})
            m += [{"role": "user", "content": r["prompt"]}, {"role": "assistant", "content": r["response"]}]
            rows.append(("chat", m))
        elif "text" in r:
            if not isinstance(r["text"], str) or not r["text"]:
                raise Bad("dataset line %d: text must be a non-empty text" % n)
            rows.append(("text", r["text"]))
        else:
            raise Bad("dataset line %d has no messages, prompt or text" % n)
    if not rows:
        raise Bad("the dataset has no rows")
    return rows


def encode(tok, row, max_len):
    kind, body = row
    if kind == "text":
        ids = tok(body, add_special_tokens=True)["input_ids"] + ([tok.eos_token_id] if tok.eos_token_id is not None else [])
        labels = list(ids)
    else:
        ids, labels = [], []
        prev = []
        stable = True
        for i in range(len(body)):
            cur = tok.apply_chat_template(body[: i + 1], tokenize=True)
            if cur[: len(prev)] != prev:
                stable = False
                break
            piece = cur[len(prev):]
            ids += piece
            labels += piece if body[i]["role"] == "assistant" else [-100] * len(piece)
            prev = cur
        if not stable:
            ids = tok.apply_chat_template(body, tokenize=True)
            labels = list(ids)
    ids, labels = ids[:max_len], labels[:max_len]
    if all(l == -100 for l in labels[1:]):
        return None
    return ids, labels


def main():
    t0 = time.time()
    for stale in ("output.json", "adapter.enc"):
        try:
            os.remove(os.path.join(JOB, stale))
        except FileNotFoundError:
            pass
    key, base, cfg, fname, sha = read_input()
    rows = read_rows(key, fname, sha)
    write_json("progress.json", {"stage": "loading", "progress": 0, "step": 0, "steps": 0, "epoch": 0, "loss": None})
    import numpy as np
    import torch
    from peft import LoraConfig, get_peft_model
    from transformers import AutoModelForCausalLM, AutoTokenizer

    random.seed(cfg["seed"])
    np.random.seed(cfg["seed"])
    torch.manual_seed(cfg["seed"])
    torch.use_deterministic_algorithms(True, warn_only=True)
    if torch.cuda.is_available():
        device = "cuda"
    elif getattr(torch.backends, "mps", None) and torch.backends.mps.is_available():
        device = "mps"
    else:
        device = "cpu"
    tok = AutoTokenizer.from_pretrained(base, use_fast=True)
    model = AutoModelForCausalLM.from_pretrained(base, torch_dtype=torch.float32).to(device)
    model = get_peft_model(model, LoraConfig(r=cfg["rank"], lora_alpha=cfg["alpha"], lora_dropout=0.0, bias="none",
                                             target_modules=cfg["targets"], task_type="CAUSAL_LM"))
    examples, skipped = [], 0
    for r in rows:
        e = encode(tok, r, cfg["maxLen"])
        if e is None:
            skipped += 1
        else:
            examples.append(e)
    if not examples:
        raise Bad("no example has a token to learn from")
    use_bf16 = device == "cuda" and torch.cuda.is_bf16_supported()
    amp = device == "cuda"
    scaler = torch.cuda.amp.GradScaler() if amp and not use_bf16 else None
    pad = tok.pad_token_id if tok.pad_token_id is not None else (tok.eos_token_id or 0)

    def batch_of(items):
        n = max(len(i) for i, _ in items)
        ids = torch.full((len(items), n), pad, dtype=torch.long)
        lab = torch.full((len(items), n), -100, dtype=torch.long)
        att = torch.zeros((len(items), n), dtype=torch.long)
        for k, (i, l) in enumerate(items):
            ids[k, : len(i)] = torch.tensor(i)
            lab[k, : len(l)] = torch.tensor(l)
            att[k, : len(i)] = 1
        return ids.to(device), lab.to(device), att.to(device)

    def loss_of(items):
        ids, lab, att = batch_of(items)
        ctx = torch.autocast("cuda", dtype=torch.bfloat16 if use_bf16 else torch.float16) if amp else torch.autocast("cpu", enabled=False)
        with ctx:
            logits = model(input_ids=ids, attention_mask=att).logits.float()
        shift, tgt = logits[:, :-1], lab[:, 1:]
        tokens = (tgt != -100).sum()
        loss = torch.nn.functional.cross_entropy(shift.reshape(-1, shift.size(-1)), tgt.reshape(-1), ignore_index=-100, reduction="sum")
        return loss, tokens

    def measure():
        model.eval()
        total, count = 0.0, 0
        with torch.no_grad():
            for e in examples[:64]:
                l, t = loss_of([e])
                total += float(l)
                count += int(t)
        model.train()
        return total / max(count, 1)

    steps_per_epoch = math.ceil(len(examples) / cfg["batch"])
    steps = steps_per_epoch * cfg["epochs"]
    warm = min(max(1, steps // 20), 100)
    opt = torch.optim.AdamW([p for p in model.parameters() if p.requires_grad], lr=cfg["lr"], weight_decay=0.0)
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda s: (s + 1) / warm if s < warm else max(0.0, (steps - s) / max(1, steps - warm)))
    start_loss = measure()
    smooth = start_loss
    write_json("progress.json", {"stage": "training", "progress": 0, "step": 0, "steps": steps, "epoch": 0, "loss": start_loss})
    step, last = 0, 0.0
    for epoch in range(1, cfg["epochs"] + 1):
        order = list(range(len(examples)))
        random.shuffle(order)
        for b in range(0, len(order), cfg["batch"]):
            l, t = loss_of([examples[i] for i in order[b: b + cfg["batch"]]])
            loss = l / t.clamp(min=1)
            opt.zero_grad()
            if scaler:
                scaler.scale(loss).backward()
                scaler.unscale_(opt)
            else:
                loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            if scaler:
                scaler.step(opt)
                scaler.update()
            else:
                opt.step()
            sched.step()
            step += 1
            smooth = 0.8 * smooth + 0.2 * float(loss)
            if time.time() - last >= 1 or step == steps:
                last = time.time()
                write_json("progress.json", {"stage": "training", "progress": round(min(step / steps, 0.99), 4),
                                             "step": step, "steps": steps, "epoch": epoch, "loss": smooth})
    end_loss = measure()
    write_json("progress.json", {"stage": "packaging", "progress": 0.99, "step": step, "steps": steps, "epoch": cfg["epochs"], "loss": end_loss})
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    shm = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(dir=shm) as tmp:
        model.save_pretrained(tmp)
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w:gz") as tar:
            for name in ("adapter_config.json", "adapter_model.safetensors"):
                tar.add(os.path.join(tmp, name), arcname=name)
    nonce = os.urandom(12)
    blob = nonce + AESGCM(key).encrypt(nonce, buf.getvalue(), None)
    with open(os.path.join(JOB, "adapter.enc"), "wb") as f:
        f.write(blob)
    out = {"ok": True, "base": base, "steps": steps, "examples": len(examples), "skipped": skipped,
           "loss": {"start": start_loss, "end": end_loss}, "seconds": round(time.time() - t0, 1),
           "adapter": {"file": "adapter.enc", "sha256": hashlib.sha256(blob).hexdigest(), "bytes": len(blob)},
           "device": device}
    if device != "cpu":
        name = torch.cuda.get_device_name(0) if device == "cuda" else "Apple GPU"
        peak = torch.cuda.max_memory_allocated() // (1 << 20) if device == "cuda" else 0
        out["gpu"] = {"name": name, "peakMB": int(peak)}
    write_json("output.json", out)
    write_json("progress.json", {"stage": "done", "progress": 1, "step": step, "steps": steps, "epoch": cfg["epochs"], "loss": end_loss})
    log("done in %.1f s" % (time.time() - t0))


def fail(text):
    text = redact(text)[:500]
    try:
        write_json("output.json", {"ok": False, "error": text})
    except Exception:
        pass
    print("[train] FAILED: " + text, file=sys.stderr, flush=True)
    sys.exit(1)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        fail("interrupted")
    except Bad as e:
        fail(str(e))
    except Exception as e:
        if "out of memory" in str(e).lower():
            fail("out of memory; lower params.batch or params.maxLen")
        fail(type(e).__name__ + ": " + str(e))
)PY";
  // The string is static, so the reference stays valid. Jobs run the train.py that installTrainer
  // wrote from it, so an edit to the script takes effect through a new install.
  return s;
}

}  // namespace q
