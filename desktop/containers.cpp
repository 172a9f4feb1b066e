/*
 * Runs task jobs in containers through the docker or podman command line, and finds out which of
 * the two works here. Check picks a runtime and stores its path, environment and kind under mu_;
 * run reads them, so before a good Check its commands fail with "no container runtime". Pull
 * fetches an allowed image. Run makes a container, copies the job folder in, starts it attached,
 * polls its progress file and copies the results out, then removes container and folder.
 * cleanLeftovers removes containers that an earlier process left behind, and Prune removes pulled
 * images that are no longer wanted.
 */
#include "containers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/task.h"
#include "base/util.h"
#include "enginecheck.h"
#include "isolation.h"
#include "rocm.h"

namespace q {

// Build settings: the maker's registry and the accounts whose images task jobs may run.
#ifndef QUORLIN_MAKER_REGISTRY
#define QUORLIN_MAKER_REGISTRY "cr.quorlin.net"
#endif
#ifndef QUORLIN_IMAGE_ACCOUNT
#define QUORLIN_IMAGE_ACCOUNT "quorlin"
#endif

// Compared with normalized names in imageAllowed. The closing "/" matters: with the account
// "quorlin", "ghcr.io/quorlin/x" passes and "ghcr.io/quorlin-x/y" does not.
const std::vector<std::string> defaultImagePrefixes = {
    std::string(kDefaultRegistry) + "/" QUORLIN_IMAGE_ACCOUNT "/",
    QUORLIN_MAKER_REGISTRY "/",
    "ghcr.io/" QUORLIN_IMAGE_ACCOUNT "/",
};

namespace {

constexpr size_t kCmdOutputMax = 8u << 20;  // a runtime that floods its answer is cut here
constexpr size_t kStdoutMax = 1u << 20;
constexpr size_t kStderrMax = 64u << 10;
// The file limits refuse a larger file instead of cutting it, since cut JSON would not parse. The
// two stream limits above keep the tail of the text.
constexpr int64_t kProgressMax = 64 << 10;
constexpr int64_t kOutputMax = 16 << 20;
constexpr int64_t kFailedOutputMax = 1 << 20;

std::string quoteOut(std::string_view out, size_t n) { return cutTail(trim(out), n); }

std::string errText(const CmdResult& r) { return r.err ? r.err->msg : "<nil>"; }

Error cmdError(const std::string& what, const CmdResult& r, size_t n) {
  return Error(fmt::format("{}: {} {}", what, errText(r), quoteOut(r.out, n)));
}

// Task output may hold any bytes; results and errors travel as JSON text.
std::string utf8Clean(const std::string& s) {
  // Writing the string as JSON and reading it back yields text that both dumpJSON and the parser
  // accept.
  json j = s;
  return json::parse(dumpJSON(j)).get<std::string>();
}

// A child of the container command line with pipes from its standard output and error; its
// standard input is empty.
struct Piped {
  pid_t pid = -1;
  int out = -1, err = -1;
};

// On success the caller owns the pid and the read ends: it must close them and reap the child.
// With mergeErr the child's standard error goes into the same pipe and err stays -1. On failure
// nothing is left open.
Result<Piped> spawnPiped(const std::string& bin, const std::vector<std::string>& args, const Env& env,
                         bool mergeErr) {
  int outP[2] = {-1, -1}, errP[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outP, errP})
      for (int i = 0; i < 2; i++)
        if (p[i] >= 0) ::close(p[i]);
  };
  // O_CLOEXEC keeps these ends out of children that other threads start meanwhile. The copies that
  // dup2 makes on 1 and 2 lose the flag, so this child keeps exactly those.
  if (::pipe2(outP, O_CLOEXEC) != 0 || (!mergeErr && ::pipe2(errP, O_CLOEXEC) != 0)) {
    Error e("pipe: " + sysText(errno));
    closeAll();
    return e;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  posix_spawn_file_actions_adddup2(&fa, mergeErr ? outP[1] : errP[1], 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // The child leads a process group of its own, numbered like its pid, so killGroup also reaches
  // the helpers it starts. The empty signal mask keeps it from inheriting signals this thread
  // blocks.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&at, &none);
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envs = env.entries();
  std::vector<char*> av, ev;
  // The pointers lead into argv and envs, which must stay unchanged until posix_spawn returns;
  // that is why both are filled completely first.
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  Piped p;
  int rc = posix_spawn(&p.pid, bin.c_str(), &fa, &at, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) {
    closeAll();
    return Error("fork/exec " + bin + ": " + sysText(rc));
  }
  ::close(outP[1]);
  // With the parent's write end closed, a read reports the end once the child's side has closed
  // its copies; a write end left open here would hold that back for good.
  p.out = outP[0];
  if (!mergeErr) {
    ::close(errP[1]);
    p.err = errP[0];
  }
  return p;
}

// The exit status goes into both the text and the code: status 125 gives "exit status 125" with
// code 125. Success gives no error.
std::optional<Error> exitError(int st) {
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return std::nullopt;
    return Error(fmt::format("exit status {}", WEXITSTATUS(st)), WEXITSTATUS(st));
  }
  if (WIFSIGNALED(st)) return Error(signalText(WTERMSIG(st)));
  return Error("exit status unknown");
}

// The negative pid addresses the whole group that spawnPiped set up. Call this before the child is
// reaped, because afterwards the number may belong to another process.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int reap(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return st;
}

// Reads a piped child's combined output until it ends, the time-out passes or ctx ends.
CmdResult collect(const Ctx& ctx, Piped p, Duration timeout) {
  CmdResult r;
  // A time-out of zero or less means no deadline; ctx can still end the wait.
  auto deadline = timeout.count() > 0 ? Clock::now() + timeout : Clock::time_point::max();
  bool ended = false;
  char buf[65536];
  for (;;) {
    if (ctx.done() || Clock::now() >= deadline) {
      ended = true;
      break;
    }
    pollfd pf{p.out, POLLIN, 0};
    // Waits at most 100 ms at a time, so a cancelled ctx or a passed deadline is noticed even
    // while the child prints nothing.
    int n = ::poll(&pf, 1, 100);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t k = ::read(p.out, buf, sizeof buf);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    // Bytes past the limit are still read and then dropped. If reading stopped, the child would
    // block on a full pipe and not finish.
    if (r.out.size() < kCmdOutputMax) r.out.append(buf, std::min(size_t(k), kCmdOutputMax - r.out.size()));
  }
  ::close(p.out);
  // The kill has to come before reap, which would otherwise wait for a child that is still
  // running.
  if (ended) killGroup(p.pid);
  int st = reap(p.pid);
  // Cancelling and the deadline both carry the kind "timeout"; only the text differs. A limit of
  // 1500 reads "1500ms", one of 20000 reads "20s".
  if (ended)
    r.err = Error(ctx.done()               ? ctx.err()
                  : timeout.count() % 1000 ? fmt::format("no answer within {}ms", timeout.count())
                                           : fmt::format("no answer within {}s", timeout.count() / 1000),
                  0, "timeout");
  else r.err = exitError(st);
  return r;
}

// lstat does not follow links, so a symbolic link that a task left under the expected name fails
// the test and its target is not read. size is set only on success.
bool regularAtMost(const std::string& path, int64_t max, int64_t* size = nullptr) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max) return false;
  if (size) *size = st.st_size;
  return true;
}

// 5400 gives "1h30m0s", 90 gives "1m30s" and 45 gives "45s".
std::string durationText(int64_t sec) {
  int64_t h = sec / 3600, m = sec % 3600 / 60, s = sec % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace

// ---- small pieces ----

size_t limitedBuf::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  // Only the last max_ bytes stay. With max_ 10 and 8 bytes held, 5 more make 13 and the oldest 3
  // go; a piece of 10 or more replaces everything.
  if (p.size() >= max_) {
    b_.assign(p.substr(p.size() - max_));
  } else {
    b_.append(p);
    if (b_.size() > max_) b_.erase(0, b_.size() - max_);
  }
  // The full length is returned even when part of it was dropped, so a writer sees its piece as
  // taken.
  return p.size();
}

std::string limitedBuf::String() const {
  std::lock_guard lk(mu_);
  return b_;
}

// Standard error is merged into the output, so the runtime's own complaint is in out, where Prune
// and Run look for known phrases.
CmdResult exec(const Ctx& ctx, const std::string& bin, const Env& env, Duration timeout,
               const std::vector<std::string>& args) {
  auto p = spawnPiped(bin, args, env, true);
  if (!p.ok()) return CmdResult{"", p.error()};
  return collect(ctx, *p, timeout);
}

// The order is the preference, since Check takes the first one that answers; removing duplicates
// keeps it. QUORLIN_CONTAINER_CLI replaces the whole list and has to be a path, because Check
// tests it with stat and does not search PATH.
std::vector<std::string> runtimeCandidates() {
  std::vector<std::string> out;
  if (std::string cli = getenvStr("QUORLIN_CONTAINER_CLI"); !cli.empty()) return {cli};
  for (const char* name : {"docker", "podman"})
    if (std::string p = lookPath(name); !p.empty()) out.push_back(p);
  // The usual install places, for a PATH that misses them.
  for (const char* p : {"/usr/bin/docker", "/usr/local/bin/docker", "/usr/bin/podman", "/usr/local/bin/podman"})
    out.push_back(p);
  std::vector<std::string> uniq;
  for (auto& c : out)
    if (std::find(uniq.begin(), uniq.end(), c) == uniq.end()) uniq.push_back(c);
  return uniq;
}

// Argument lists are written for podman and adapted here for docker; for another kind they pass
// unchanged. Docker loses "--disable-dns" when a network is created, and a container that joins
// the isolation network gets a DNS server named explicitly.
std::vector<std::string> forRuntime(const std::string& kind, std::vector<std::string> a) {
  if (kind != "docker" || a.empty()) return a;
  if (a.size() >= 2 && a[0] == "network" && a[1] == "create") std::erase(a, std::string("--disable-dns"));
  if (a[0] != "run" && a[0] != "create") return a;
  for (size_t i = 1; i + 1 < a.size(); i++) {
    if (a[i] == "-e" || a[i] == "--label" || a[i] == "-v") {
      i++;  // a value, never a flag of ours
    } else if (a[i] == "--network") {
      // The pair goes in right behind the network's name: "--network", N becomes "--network", N,
      // "--dns", IP. The loop must stop after this, as the list has shifted.
      if (a[i + 1] == isolationNet()) a.insert(a.begin() + std::ptrdiff_t(i) + 2, {"--dns", egressIP()});
      break;
    }
  }
  return a;
}

// Any value but "rocm", the empty one included, takes the NVIDIA way. An AMD card needs its device
// nodes, the groups that may open them, and the variables of rocmEnv.
std::vector<std::string> gpuArgs(const std::string& accel) {
  if (accel == "rocm") {
    std::vector<std::string> a = {"--device=/dev/kfd", "--device=/dev/dri", "--group-add", "video",
                                  "--group-add", "render"};
    for (auto& e : rocmEnv()) {
      a.push_back("-e");
      a.push_back(e);
    }
    return a;
  }
  // Podman passes NVIDIA GPUs through the container device interface when its spec exists.
  for (const char* d : {"/etc/cdi/nvidia.yaml", "/var/run/cdi/nvidia.yaml", "/etc/cdi/nvidia.json"})
    if (fileExists(d)) return {"--device", "nvidia.com/gpu=all"};
  return {"--gpus", "all"};
}

// Gives one full spelling, so that prefixes can be compared: "python" becomes the default registry
// plus "/library/python:latest", "a/b" gets the registry and ":latest", and "ghcr.io/a/b:1" stays
// as it is. A reference with a digest gets no tag added.
std::string normalizeImage(std::string_view refIn) {
  std::string ref = trim(refIn);
  std::string name = ref, digest;
  if (auto at = ref.find('@'); at != std::string::npos) {
    name = ref.substr(0, at);
    digest = ref.substr(at + 1);
  }
  auto slash = name.find('/');
  if (slash == std::string::npos) {
    name = std::string(kDefaultRegistry) + "/library/" + name;
  } else {
    std::string first = name.substr(0, slash);
    // The first part is a registry only if it has a dot or a colon or is "localhost"; otherwise it
    // is an account at the default registry.
    if (first.find('.') == std::string::npos && first.find(':') == std::string::npos && first != "localhost")
      name = std::string(kDefaultRegistry) + "/" + name;
  }
  // Only the part after the last slash is searched for a tag, or the port in "host:5000/app" would
  // pass for one.
  std::string last = name.substr(name.rfind('/') + 1);
  if (last.find(':') == std::string::npos && digest.empty()) name += ":latest";
  return digest.empty() ? name : name + "@" + digest;
}

// QUORLIN_IMAGE_PREFIXES replaces the default list and does not add to it. Its entries meet a
// normalized name, so each must start with the registry. Empty entries are skipped, as an empty
// prefix would match every image.
bool imageAllowed(std::string_view ref) {
  std::vector<std::string> prefixes = defaultImagePrefixes;
  if (std::string env = getenvStr("QUORLIN_IMAGE_PREFIXES"); !env.empty()) prefixes = split(env, ',');
  std::string n = normalizeImage(ref);
  for (auto& p : prefixes) {
    std::string t = trim(p);
    if (!t.empty() && startsWith(n, t)) return true;
  }
  return false;
}

// Only the spec's own digest field counts as a pin; a digest written inside the image text does
// not. Pull and Run both ask this, so a changed setting also applies to images that are already
// here.
bool specAllowed(const TaskSpec& spec) {
  if (!imageAllowed(spec.image)) return false;
  return !spec.digest.empty() || getenvStr("QUORLIN_ALLOW_UNPINNED") == "1";
}

// Programs differ in which spelling of the proxy variables they read, so both are set. The proxy's
// own host and the local addresses are excepted, or requests to them would go through the proxy
// too.
void appendEgressArgs(std::vector<std::string>& a) {
  const std::string proxy = "http://" + std::string(kEgressHost) + ":3128";
  const std::string noProxy = std::string(kEgressHost) + ",localhost,127.0.0.1";
  a.insert(a.end(), {"--network", isolationNet(), "--add-host", egressHostEntry()});
  for (const char* k : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"})
    a.insert(a.end(), {"-e", std::string(k) + "=" + proxy});
  for (const char* k : {"NO_PROXY", "no_proxy"}) a.insert(a.end(), {"-e", std::string(k) + "=" + noProxy});
}

namespace {

// glibc's list of variables that a privileged program drops (UNSECURE_ENVVARS): each changes
// what a C program among the runtime's helpers (conmon, the OCI runtime) loads, resolves or writes.
constexpr const char* kGlibcUnsafe[] = {
    "GCONV_PATH",    "GETCONF_DIR",      "GLIBC_TUNABLES",   "HOSTALIASES",
    "LD_AUDIT",      "LD_DEBUG",         "LD_DEBUG_OUTPUT",  "LD_DYNAMIC_WEAK",
    "LD_HWCAP_MASK", "LD_LIBRARY_PATH",  "LD_ORIGIN_PATH",   "LD_PRELOAD",
    "LD_PROFILE",    "LD_SHOW_AUXV",     "LD_USE_LOAD_BIAS", "LD_PREFER_MAP_32BIT_EXEC",
    "LOCALDOMAIN",   "LOCPATH",          "MALLOC_TRACE",     "NIS_PATH",
    "NLSPATH",       "RESOLV_HOST_CONF", "RES_OPTIONS",      "TMPDIR",
    "TZDIR"};

// Whether a task variable can travel in the runtime's environment, its value off the command
// line: only a plain name (a letter, then letters, digits and "_") that neither the runtime, its
// helpers nor the loader reads there, so setting it changes only the container. Names with a
// leading "_" are the runtime's own switches (podman's re-exec state) and never pass.
bool envByName(std::string_view k) {
  // Tests for ASCII letters only; isalpha would depend on the locale.
  auto letter = [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (k.empty() || k.size() > 128 || !letter((unsigned char)k[0])) return false;
  for (unsigned char c : k)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  // The lists below are in capitals, so comparing the upper-cased name refuses "http_proxy" along
  // with "HTTP_PROXY".
  std::string u(k);
  for (char& c : u) c = char(std::toupper((unsigned char)c));
  for (const char* n : kGlibcUnsafe)
    if (u == n) return false;
  for (const char* n : {"PATH",       "HOME",        "USER",        "LOGNAME",  "SHELL",         "PWD",
                        "TERM",       "LANG",        "LANGUAGE",    "TZ",       "NOTIFY_SOCKET", "LISTEN_FDS",
                        "LISTEN_PID", "HTTP_PROXY",  "HTTPS_PROXY", "NO_PROXY", "ALL_PROXY",     "FTP_PROXY",
                        "GODEBUG",    "GOTRACEBACK", "GOMAXPROCS",  "GOGC",     "GOMEMLIMIT"})
    if (u == n) return false;
  // These families steer the runtime itself: DOCKER_HOST, for one, would point the docker command
  // at another daemon.
  for (const char* p : {"LD_", "LC_", "XDG_", "DBUS_", "SYSTEMD_", "DOCKER_", "CONTAINER", "PODMAN_", "BUILDAH_",
                        "STORAGE_", "REGISTRY_", "CNI_", "NETAVARK_", "CONMON_", "OCI_", "SSL_", "GLIBC_", "MALLOC_",
                        "QUORLIN_"})
    if (startsWith(u, p)) return false;
  return true;
}

}  // namespace

// A bare "-e NAME" makes the runtime take the value from its own environment: TOKEN becomes "-e
// TOKEN", while PATH becomes "-e PATH=value". taskEnvValues must choose by the same envByName
// test, or a name would go out here with no value behind it.
void appendTaskEnv(std::vector<std::string>& a, const TaskSpec& t) {
  for (auto& [k, v] : t.env) a.insert(a.end(), {"-e", envByName(k) ? k : k + "=" + v});
}

// Run hands these pairs to run as extra environment for the create command, which is the one that
// reads them.
std::vector<std::pair<std::string, std::string>> taskEnvValues(const TaskSpec& t) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& [k, v] : t.env)
    if (envByName(k)) out.emplace_back(k, v);
  return out;
}

// With a digest the tag is dropped: "ghcr.io/a/b:1" and the digest D give "ghcr.io/a/b@D". A
// digest already in the image text gives way to the spec's. The result is also the key of pulled_,
// pulling_, readyRefs_ and rootImages_.
std::string runRef(const TaskSpec& spec) {
  std::string n = normalizeImage(spec.image);
  if (spec.digest.empty()) return n;
  n = n.substr(0, n.find('@'));
  size_t slash = n.rfind('/');
  size_t colon = n.rfind(':');
  // A colon is a tag only after the last slash; in "host:5000/app" it belongs to the port and
  // stays.
  if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) n = n.substr(0, colon);
  return n + "@" + spec.digest;
}

// Takes the job's own "key" value out of text that goes into an error. Input that is no JSON
// object or has no such string leaves the text unchanged.
std::string redactSecrets(const std::string& text, std::string_view input) {
  auto j = parseJSON(input);
  if (!j.ok() || !j->is_object()) return text;
  auto it = j->find("key");
  if (it == j->end() || !it->is_string()) return text;
  std::string key = it->get<std::string>();
  // A very short key would also match pieces of ordinary words and blank them.
  if (key.size() < 16) return text;
  std::string out = text;
  for (size_t at = 0; (at = out.find(key, at)) != std::string::npos;) {
    out.replace(at, key.size(), "[key removed]");
    // 13 is the length of "[key removed]", so the search goes on behind the inserted text; the two
    // must change together.
    at += 13;
  }
  return out;
}

// "task:whisper.v1" becomes runtimeName("cache-whisper-v1"). The same model gives the same volume
// each time, so its downloads outlast the single job.
std::string cacheVolume(std::string model) {
  if (startsWith(model, "task:")) model = model.substr(5);
  for (char& c : model)
    if (c == ':' || c == '/' || c == '.') c = '-';
  return runtimeName("cache-" + model);
}

std::vector<std::string> jobCreateArgs(const std::string& name, const std::string& jobID,
                                       const std::string& nodeID, const std::string& model,
                                       const TaskSpec& t, int cpus) {
  // Keeps the share between 0.1 and the machine's cores: 8 wanted on 4 cores gives "4.00", and 0
  // gives "0.10".
  double c = std::max(0.1, std::min(t.cpus, double(std::max(cpus, 1))));
  std::string mem = std::to_string(std::max<int64_t>(64, t.memMB)) + "m";
  // Equal values for memory and memory-swap leave the task no swap. The node label is what
  // cleanLeftovers later filters by, and the name lets Run address the container before any id is
  // known.
  std::vector<std::string> a = {
      "create", "--name", name, "--label", "quorlin.job=" + jobID, "--label", "quorlin.node=" + nodeID,
      "--cpus", fmt::format("{:.2f}", c), "--memory", mem, "--memory-swap", mem,
      "--pids-limit", t.gpu ? "4096" : "1024", "--cap-drop", "ALL", "--security-opt", "no-new-privileges",
      // An init as PID 1 passes the stop signal on, so a kill or rm ends the task at once.
      "--init", "-e", "QUORLIN_JOB_ID=" + jobID};
  if (t.network && !model.empty())
    a.insert(a.end(), {"-v", cacheVolume(model) + ":/cache", "-e", "QUORLIN_CACHE=/cache", "-e", "HF_HOME=/cache/hf"});
  appendTaskEnv(a, t);
  if (t.network) {
    appendEgressArgs(a);
  } else {
    a.insert(a.end(), {"--network", "none"});
  }
  if (t.gpu) {
    auto g = gpuArgs(t.accel);
    a.insert(a.end(), g.begin(), g.end());
    a.insert(a.end(), {"--shm-size", "1g"});
  }
  // The image must come last: the runtime takes whatever follows it as the container's command,
  // and Run inserts "--user" directly before the last element.
  a.push_back(runRef(t));
  return a;
}

// ---- the driver ----

Containers::Containers(std::string dataDir, ContainersOptions o) : dir_(std::move(dataDir)), o_(std::move(o)) {
  if (!o_.facts) o_.facts = [d = dir_] { return detectResources(d); };
  // Job folders live under the data folder, so that those of a node that was killed go at its
  // next start without touching another program's temporary files.
  (void)removeAll(jobsDir());
  // Images pulled by an earlier process are remembered here, so that Prune can still remove them.
  // A missing or unreadable file just leaves the list empty.
  auto b = readFile(stateFile(), 4 << 20);
  if (b.ok())
    if (auto j = parseJSON(*b); j.ok() && j->is_object())
      for (auto& [k, v] : j->items())
        if (v.is_string()) pulled_[k] = v.get<std::string>();
}

Containers::~Containers() {
  // The thread must be joined before the object goes, as destroying a joinable std::thread ends
  // the program; cancelling life_ first tells it to stop.
  life_.cancel();
  if (setup_.joinable()) setup_.join();
}

std::string Containers::stateFile() const { return joinPath(dir_, "task-images.json"); }

void Containers::save() {
  // The caller holds mu_, as Pull and Prune do. A failed write is ignored: the list in memory
  // stays right, and only a restart would lose the change.
  json j = json::object();
  for (auto& [k, v] : pulled_) j[k] = v;
  (void)writeFile(stateFile(), dumpJSON(j), 0600);
}

void Containers::setCheck(std::string bin, Env env, std::string kind, bool installed, bool ok, bool gpu,
                          std::string lastErr) {
  // The path and its environment change under one lock, so run can't pair one with the other of an
  // earlier check. The time is set for bad results too, so a failure is also remembered for
  // checkEvery.
  std::lock_guard lk(mu_);
  bin_ = std::move(bin);
  env_ = std::move(env);
  kind_ = std::move(kind);
  installed_ = installed;
  ok_ = ok;
  gpu_ = gpu;
  lastErr_ = std::move(lastErr);
  checked_ = Clock::now();
}

bool Containers::Due() const {
  std::lock_guard lk(mu_);
  return !checked_ || Clock::now() - *checked_ >= o_.checkEvery;
}

std::pair<bool, bool> Containers::Check() {
  // Held through the whole probe: a second caller waits and then finds the fresh result below. mu_
  // is taken only briefly, so Status and the other readers don't wait for a slow runtime.
  std::lock_guard probe(checkMu_);
  {
    std::lock_guard lk(mu_);
    if (checked_ && Clock::now() - *checked_ < o_.checkEvery) return {ok_, gpu_};
  }
  auto onDisk = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
  };
  // Turned off still reports whether a runtime is on disk, so Installed stays true to the machine.
  if (!getenvStr("QUORLIN_NO_CONTAINERS").empty()) {
    auto c = runtimeCandidates();
    setCheck("", Env(), "", std::any_of(c.begin(), c.end(), onDisk), false, false,
             "containers turned off (QUORLIN_NO_CONTAINERS)");
    sayVerdict(false, "containers: containers turned off (QUORLIN_NO_CONTAINERS)");
    return {false, false};
  }
  std::vector<std::string> notes;
  bool tried = false;
  for (auto& cand : runtimeCandidates()) {
    if (!onDisk(cand)) continue;
    tried = true;
    Env env = Env::current();
    // The runtime's own folder goes first, so that helper programs installed beside it are found
    // even when PATH lacks that folder.
    env.set("PATH", dirName(cand) + ":" + getenvStr("PATH"));
    std::string kind = lower(baseName(cand)).find("podman") != std::string::npos ? "podman" : "docker";
    // "info" has to reach the engine itself, so an installed docker whose daemon is not running
    // fails here, and the next candidate gets its turn.
    CmdResult r = exec(Ctx(), cand, env, Duration(20000), {"info", "--format", "{{json .}}"});
    auto info = r.ok() ? parseJSON(trim(r.out)) : Result<json>(Error(""));
    if (r.ok() && (!info.ok() || !info->is_object())) {
      notes.push_back(baseName(cand) + ": " + baseName(cand) +
                      " info answered no JSON: " + quoteOut(r.out, 160));
      continue;
    }
    // Podman answers under a docker name where it stands in for docker; its flags are its own.
    if (r.ok() && info->contains("host") && (*info)["host"].is_object() && info->contains("store"))
      kind = "podman";
    if (r.ok()) {
      Resources res = o_.facts();
      std::string lo = lower(r.out);
      // The first listed card must be NVIDIA. For docker that is enough; podman must also mention
      // an "nvidia" runtime or an "nvidia.com/gpu" device in its answer.
      bool gpu = !res.gpus.empty() && res.gpus[0].vendor == "NVIDIA" &&
                 (lo.find("\"nvidia\"") != std::string::npos || kind == "docker" ||
                  (kind == "podman" && lo.find("nvidia.com/gpu") != std::string::npos));
      setCheck(cand, env, kind, true, true, gpu, "");
      {
        std::lock_guard lk(mu_);
        gpuAMD_ = false;
      }
      sayVerdict(true, fmt::format("containers: {} works (gpu {}, amd gpu {})", cand, gpu, false));
      return {true, gpu};
    }
    notes.push_back(baseName(cand) + ": " + quoteOut(r.out + " " + errText(r), 160));
  }
  // tried separates "nothing installed" from "installed but failing"; in the second case the notes
  // of each candidate make up the message.
  std::string why = !tried ? "no container runtime found — install Docker Desktop (Windows/Mac) or Docker/Podman (Linux)"
                           : "container runtime not usable: " + join(notes, "; ");
  setCheck("", Env(), "", tried, false, false, why);
  sayVerdict(false, "containers: " + why);
  return {false, false};
}

void Containers::sayVerdict(bool works, const std::string& line) {
  // A runtime that was never found is nothing new; one that stops working is.
  if (line == said_ || (!works && said_.empty())) return;
  // An unchanged verdict stays out of the log, though Check repeats. said_ needs no lock of its
  // own, since Check holds checkMu_ here.
  said_ = line;
  logf("{}", line);
}

bool Containers::Installed() const {
  std::lock_guard lk(mu_);
  return installed_;
}

// Only the time is forgotten: the next Check probes again, and until then the last verdict stays
// in force.
void Containers::Reset() {
  std::lock_guard lk(mu_);
  checked_.reset();
}

json Containers::Status() const {
  std::lock_guard lk(mu_);
  return {{"ok", ok_}, {"gpu", gpu_}, {"runtime", bin_}, {"error", lastErr_}};
}

bool Containers::AMDGPU() const {
  std::lock_guard lk(mu_);
  return ok_ && gpuAMD_;
}

std::string Containers::cli() const {
  std::lock_guard lk(mu_);
  return baseName(bin_);
}

std::string Containers::kind() const {
  std::lock_guard lk(mu_);
  return kind_;
}

// Copies what it needs under mu_ and runs the command without the lock, so a long pull doesn't
// block other calls. kind() locks mu_ itself and must stay outside the block. The values in extra
// go into the runtime's environment and not on its command line.
CmdResult Containers::run(const Ctx& ctx, Duration timeout, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& extra) const {
  std::string bin;
  Env env;
  {
    std::lock_guard lk(mu_);
    bin = bin_;
    env = env_;
  }
  for (auto& [k, v] : extra) env.set(k, v);
  if (bin.empty()) return CmdResult{"", Error("no container runtime")};
  CmdResult r = exec(ctx, bin, env, timeout, forRuntime(kind(), args));
  if (r.err) {
    // "podman network create: exit status 125": which runtime said no, to which command.
    std::string what = baseName(bin);
    // At most three leading words, ending at the first flag: "image inspect --format ..." is
    // reported as "docker image inspect".
    for (size_t i = 0; i < args.size() && i < 3 && !startsWith(args[i], "-"); i++) what += " " + args[i];
    r.err->msg = what + ": " + r.err->msg;
  }
  return r;
}

// A yes is remembered for readyFor; a no is not, so an image that has just arrived is seen at the
// next call.
bool Containers::Ready(const TaskSpec& spec) {
  std::string ref = runRef(spec);
  {
    std::lock_guard lk(mu_);
    auto it = readyRefs_.find(ref);
    if (it != readyRefs_.end() && Clock::now() - it->second < o_.readyFor) return true;
  }
  CmdResult r = run(Ctx(), Duration(20000), {"image", "inspect", "--format", "{{.Id}}", ref});
  if (!r.ok()) return false;
  std::lock_guard lk(mu_);
  readyRefs_[ref] = Clock::now();
  return true;
}

bool Containers::Pulling(const TaskSpec& spec) const {
  std::lock_guard lk(mu_);
  return pulling_.count(runRef(spec)) > 0;
}

Status Containers::Pull(const Ctx& ctx, const TaskSpec& spec) {
  if (!specAllowed(spec))
    return Error(fmt::format("image {} is not from an allowed registry or not pinned to a digest", spec.image));
  if (Ready(spec)) return okStatus();
  std::string ref = runRef(spec);
  {
    std::lock_guard lk(mu_);
    // The insert is test and claim in one step under the lock, so two callers can't both pull the
    // same image; the second gets this error.
    if (!pulling_.insert(ref).second) return Error("still downloading");
  }
  // Gives up the claim on every way out. Without it a failed pull would read "still downloading"
  // until the process ends.
  struct Done {
    Containers* c;
    std::string ref;
    ~Done() {
      std::lock_guard lk(c->mu_);
      c->pulling_.erase(ref);
    }
  } done{this, ref};
  logf("containers: pulling {}", ref);
  CmdResult r = run(ctx, Duration(7200000), {"pull", ref});
  if (!r.ok()) return Error(fmt::format("pull {}: {} {}", ref, errText(r), quoteOut(r.out, 300)));
  // lk is declared after done and so is released first; the other way round, Done would lock mu_ a
  // second time and hang.
  std::lock_guard lk(mu_);
  // The value is the normalized name, tag included, because Prune compares that with its list
  // while the key is the pinned reference.
  pulled_[ref] = normalizeImage(spec.image);
  readyRefs_[ref] = Clock::now();
  save();
  return okStatus();
}

// Looks only at images recorded in pulled_, so those the member fetched by other means stay. An
// empty list drops every recorded image, except one being pulled right now.
void Containers::Prune(const std::vector<std::string>& images) {
  std::set<std::string> wanted;
  for (auto& i : images) wanted.insert(normalizeImage(i));
  std::vector<std::string> drop;
  {
    std::lock_guard lk(mu_);
    for (auto& [ref, img] : pulled_)
      if (!wanted.count(img) && !pulling_.count(ref)) drop.push_back(ref);
  }
  for (auto& ref : drop) {
    CmdResult r = run(Ctx(), Duration(120000), {"rmi", ref});
    std::string lo = lower(r.out);
    // An image that is already gone counts as removed, or its entry would be tried again at every
    // call. After other failures, such as an image still in use, the entry stays for the next
    // Prune.
    if (r.ok() || lo.find("no such image") != std::string::npos || lo.find("image not known") != std::string::npos) {
      logf("containers: removed {} (task type disabled)", ref);
      std::lock_guard lk(mu_);
      pulled_.erase(ref);
      readyRefs_.erase(ref);
      save();
    } else {
      logf("containers: remove {}: {} {}", ref, errText(r), quoteOut(r.out, 200));
    }
  }
}

}  // namespace q

// ---- job containers ----

namespace q {

// True when a pinned image names no user; Run then adds "--user 0:0". A failed inspect answers
// false and is not remembered, so the next job asks again.
bool Containers::rootByDefault(const TaskSpec& task) {
  // Only a pinned image is the same image next time.
  if (task.digest.empty()) return false;
  std::string ref = runRef(task);
  {
    std::lock_guard lk(mu_);
    if (auto it = rootImages_.find(ref); it != rootImages_.end()) return it->second;
  }
  CmdResult r = run(Ctx(), Duration(20000), {"image", "inspect", "--format", "{{.Config.User}}", ref});
  if (!r.ok()) return false;
  // An image without a user of its own runs as root anyway. Naming root with its group spares
  // every copy into and out of the container the runtime's user and group look-ups, each a
  // helper process of its own.
  bool root = trim(r.out).empty();
  std::lock_guard lk(mu_);
  // Emptying the whole map keeps it bounded; the price is one more inspect per image.
  if (rootImages_.size() > 256) rootImages_.clear();
  rootImages_[ref] = root;
  return root;
}

std::string Containers::jobsDir() const { return joinPath(dir_, "jobs"); }

CmdResult Containers::copyIn(const Ctx& ctx, Duration timeout, const std::string& folder,
                             const std::string& container) {
  // The runtime reads the folder itself: a stream on its standard input would be saved by
  // podman (4.3) to a temporary file of its own that it never removes, a copy of every job's
  // input. What the task sees is set here: the folder 0777, its regular files 0666, and all of
  // them the moment of the copy as their time; nothing else goes in.
  struct timespec now[2];
  ::clock_gettime(CLOCK_REALTIME, &now[0]);
  now[1] = now[0];
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::string path = e.path().string();
    struct stat st;
    // lstat judges the entry itself, so a symbolic link is removed here and its target does not
    // travel into the container.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      (void)removeAll(path);
      continue;
    }
    ::chmod(path.c_str(), 0666);
    ::utimensat(AT_FDCWD, path.c_str(), now, AT_SYMLINK_NOFOLLOW);
  }
  if (ec) return CmdResult{"", Error("read " + folder + ": " + ec.message())};
  ::chmod(folder.c_str(), 0777);
  ::utimensat(AT_FDCWD, folder.c_str(), now, AT_SYMLINK_NOFOLLOW);
  // folder is named "job": copied to "/" it becomes /job.
  return run(ctx, timeout, {"cp", folder, container + ":/"});
}

// No value covers every failure, because a task that has not written progress yet is the ordinary
// case. The earlier local copy is deleted first, so a failed copy can't show old progress as new.
std::optional<json> Containers::readProgress(const std::string& container, const std::string& tmp) {
  std::string local = joinPath(tmp, "progress.json");
  (void)removeAll(local);
  if (!run(Ctx(), Duration(20000), {"cp", container + ":/job/progress.json", local}).ok()) return std::nullopt;
  if (!regularAtMost(local, kProgressMax)) return std::nullopt;
  auto b = readFile(local, size_t(kProgressMax));
  if (!b.ok()) return std::nullopt;
  auto j = parseJSON(trim(*b));
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return *j;
}

// Reads the "error" text that a failed task left in output.json; "" sends Run on to the task's
// streams. Copying works on a stopped container, but it must still exist, so this runs before
// Run's cleanup.
std::string Containers::taskError(const Ctx& ctx, const std::string& container, const std::string& tmp) {
  std::string local = joinPath(tmp, "failed-output.json");
  struct Gone {
    std::string p;
    ~Gone() { (void)removeAll(p); }
  } gone{local};
  if (!run(ctx, Duration(60000), {"cp", container + ":/job/output.json", local}).ok()) return "";
  if (!regularAtMost(local, kFailedOutputMax)) return "";
  auto b = readFile(local, size_t(kFailedOutputMax));
  if (!b.ok()) return "";
  auto j = parseJSON(*b);
  if (!j.ok() || !j->is_object()) return "";
  auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return "";
  return cutTail(trim(it->get<std::string>()), 500);
}

// Removes this node's containers that no Run of this process owns. Without a plain node id it does
// nothing, since the id is the filter that keeps other nodes' containers out.
void Containers::cleanLeftovers() {
  std::string node = nodeID ? nodeID() : "";
  if (node.empty() || !safeName(node) || !Check().first) return;
  CmdResult r = run(Ctx(), Duration(30000),
                    {"ps", "-a", "--filter", "label=quorlin.node=" + node, "--filter", "label=quorlin.job",
                     "--format", "{{.Names}}"});
  if (!r.ok()) {
    logf("containers: the leftover jobs could not be listed: {}", r.err->msg);
    return;
  }
  for (auto& line : split(r.out, '\n')) {
    std::string name = trim(line);
    if (!startsWith(name, runtimeName("job-")) || !safeName(name)) continue;
    {
      std::lock_guard lk(mu_);
      // Run enters the name in active_ before it creates the container, so a job in progress is
      // skipped here.
      if (active_.count(name)) continue;
    }
    if (run(Ctx(), Duration(60000), {"rm", "-f", name}).ok()) logf("containers: removed leftover {}", name);
  }
  removeUnrecorded();
}

namespace {
// Containers the runtime keeps only in its image store, without a record of its own (podman
// lists them with --external, in state "storage"), named as this program names containers.
std::set<std::string> unrecordedOurs(const CmdResult& r) {
  std::set<std::string> out;
  if (!r.ok()) return out;
  for (auto& line : split(r.out, '\n')) {
    auto f = split(trim(line), ' ');
    // Each line is a name and a state. Lines that don't split into exactly two parts, or are in a
    // state other than "storage", are left alone.
    if (f.size() != 2 || lower(f[1]) != "storage" || !safeName(f[0])) continue;
    if (startsWith(f[0], runtimeName("job-")) || startsWith(f[0], runtimeName("serve-"))) out.insert(f[0]);
  }
  return out;
}
}  // namespace

void Containers::removeUnrecorded() {
  // A node killed while the runtime removed a container can leave its files after its record
  // went: no label finds it any more, only the runtime's list of its store. A runtime without
  // that list (docker) fails the command and keeps no such leftovers.
  const std::vector<std::string> list = {
      "ps", "-a", "--external", "--filter", "name=" + runtimeName(""), "--format", "{{.Names}} {{.State}}"};
  CmdResult listed = run(Ctx(), Duration(30000), list);
  // Docker has no such list; where podman fails to give it, the leftovers stay: say so.
  if (!listed.ok() && kind() == "podman") logf("containers: the runtime's store could not be listed: {}", listed.err->msg);
  auto first = unrecordedOurs(listed);
  if (first.empty()) return;
  // A container being made has its files a moment before its record: only one still without
  // it on a second look goes.
  auto again = unrecordedOurs(run(Ctx(), Duration(30000), list));
  // Only names present in both looks go. If the second listing fails its set is empty, and nothing
  // is removed.
  for (const auto& name : first) {
    if (!again.count(name)) continue;
    {
      std::lock_guard lk(mu_);
      if (active_.count(name)) continue;
    }
    if (run(Ctx(), Duration(60000), {"rm", "-f", name}).ok())
      logf("containers: removed leftover {} (the runtime had no record of it)", name);
  }
}

// Checks that need no container come first, then the folder, the container, the run and the
// results. Each clean-up sits in the destructor of a local, so it happens on every return, in
// reverse order: threads joined, container removed, folder removed, hold released. Declaring those
// locals in another order changes that.
Result<json> Containers::Run(const Ctx& ctx, const std::string& jobID, const std::string& model,
                             const TaskSpec& task, const ProgressFn& progress, const std::string& input) {
  if (!specAllowed(task))
    return Error(fmt::format("image {} is not from an allowed registry or not pinned to a digest", task.image));
  // The id names the container and its folder.
  if (!safeName(jobID)) return Error("job id is not a plain name");
  auto arts = parseArtifacts(input);
  if (!arts.ok()) return arts.error();
  bool hasFiles = arts->any();
  if (hasFiles && !files) return Error("this app can't move job files");
  if (task.network)
    if (q::Status st = Isolated(ctx, gateway()); !st.ok()) return st.error();
  std::function<void()> release;
  if (hasFiles && hold) release = hold("job " + jobID);
  struct Release {
    std::function<void()>& f;
    ~Release() {
      if (f) f();
    }
  } rel{release};

  if (q::Status st = makeDirs(jobsDir(), 0700); !st.ok()) return st.error();
  std::string tmpl = joinPath(jobsDir(), "quorlin-task-XXXXXX");
  // mkdtemp writes the chosen name into its argument, so it needs a writable copy with a closing
  // zero.
  std::vector<char> tb(tmpl.begin(), tmpl.end());
  tb.push_back(0);
  if (!::mkdtemp(tb.data())) return sysError("mkdtemp", tmpl);
  std::string tmp = tb.data();
  struct Gone {
    std::string p;
    ~Gone() { (void)removeAll(p); }
  } gone{tmp};
  std::string jobDir = joinPath(tmp, "job");
  if (::mkdir(jobDir.c_str(), 0777) != 0) return sysError("mkdir", jobDir);
  std::string raw = trim(input);
  // The task finds an object in input.json even when the job came with no input or with null.
  if (raw.empty() || raw == "null") raw = "{}";
  if (q::Status st = writeFile(joinPath(jobDir, "input.json"), raw, 0666); !st.ok()) return st.error();
  ::chmod(jobDir.c_str(), 0777);
  ::chmod(joinPath(jobDir, "input.json").c_str(), 0666);
  if (hasFiles) {
    if (q::Status st = files->fetchInputs(ctx, jobID, *arts, jobDir, progress); !st.ok()) return st.error();
  }
  // Copying gets 15 minutes when the job moves files and 2 minutes otherwise; the same limit
  // serves the outputs later.
  Duration copyTimeout = hasFiles ? Duration(900000) : Duration(120000);

  std::string name = runtimeName("job-" + jobID);
  std::string node = nodeID ? nodeID() : "";
  {
    std::lock_guard lk(mu_);
    active_.insert(name);
  }
  struct Remove {
    Containers* c;
    std::string name;
    bool created = false;
    ~Remove() {
      // Uses a fresh Ctx, because the job's own may already be cancelled, which would stop the
      // removal too. The name leaves active_ only after the removal.
      if (created) (void)c->run(Ctx(), Duration(60000), {"rm", "-f", name});
      std::lock_guard lk(c->mu_);
      c->active_.erase(name);
    }
  } remove{this, name};
  int cpus = o_.facts().cores;
  // hardware_concurrency may report 0, hence the floor of one core.
  if (cpus <= 0) cpus = int(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::string> createArgs = jobCreateArgs(name, jobID, node, model, task, cpus);
  // end() - 1 is the image, so the flag lands just before it.
  if (rootByDefault(task)) createArgs.insert(createArgs.end() - 1, {"--user", "0:0"});
  auto envValues = taskEnvValues(task);
  CmdResult cr = run(ctx, Duration(120000), createArgs, envValues);
  if (!cr.ok() && lower(cr.out).find("already in use") != std::string::npos) {
    // A leftover of an earlier attempt under the same name goes; asking first would cost every
    // job a runtime call.
    (void)run(Ctx(), Duration(30000), {"rm", "-f", name});
    cr = run(ctx, Duration(120000), createArgs, envValues);
  }
  remove.created = true;  // a create that timed out may still have made it
  if (!cr.ok()) return cmdError("create container", cr, 300);
  if (CmdResult ci = copyIn(ctx, copyTimeout, jobDir, name); !ci.ok()) return cmdError("copy input", ci, 300);
  (void)removeAll(joinPath(jobDir, "input.json"));
  // The container has its own copies now, so the local ones need not take up disk space while the
  // task runs.
  for (auto& f : arts->in) (void)removeAll(joinPath(jobDir, f.name));

  std::string bin;
  Env env;
  {
    std::lock_guard lk(mu_);
    bin = bin_;
    env = env_;
  }
  // The attached client ends when the container does and passes on its exit status. run would
  // merge the two streams and return only at the end, so the process is started directly. The
  // task's variables were fixed at create and aren't needed again.
  auto p = spawnPiped(bin, {"start", "-a", name}, env, false);
  if (!p.ok()) return p.error();
  // The buffers and the queue below are declared before join, so they outlive the threads that
  // write to them.
  limitedBuf outBuf(kStdoutMax), errBuf(kStderrMax);
  // Each pump owns its descriptor and closes it at the end. It reads on when the buffer is full,
  // so a talkative task doesn't stall on its pipe.
  auto pump = [](int fd, limitedBuf& b) {
    char buf[65536];
    for (;;) {
      ssize_t k = ::read(fd, buf, sizeof buf);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      b.Write(std::string_view(buf, size_t(k)));
    }
    ::close(fd);
  };
  Queue<int> exited(1);
  pid_t pid = p->pid;
  std::thread outT, errT, waiter;
  struct Join {
    std::thread &a, &b, &c;
    ~Join() {
      for (std::thread* t : {&a, &b, &c})
        if (t->joinable()) t->join();
    }
  } join{waiter, outT, errT};
  // Marks the pipe ends that no reader owns yet. If the second thread can't start, the first end
  // belongs to its pump and only the other is closed here.
  int unread[2] = {p->out, p->err};
  q::Status th = startThread(outT, [&pump, &outBuf, fd = p->out] { pump(fd, outBuf); });
  if (th.ok()) {
    unread[0] = -1;
    th = startThread(errT, [&pump, &errBuf, fd = p->err] { pump(fd, errBuf); });
  }
  if (th.ok()) {
    unread[1] = -1;
    th = startThread(waiter, [pid, &exited] { exited.tryPush(reap(pid)); });
  }
  if (!th.ok()) {
    // The attached process goes (the container with it, below); the readers end with it.
    for (int fd : unread)
      if (fd >= 0) ::close(fd);
    killGroup(pid);
    (void)reap(pid);
    return Error("no thread to run the task: " + th.error().msg);
  }

  // A shorter limit is raised to the configured minimum, so a task with a limit of 0 gets that
  // minimum.
  int64_t limitSec = std::max<int64_t>(task.timeoutSec, o_.minTimeoutSec);
  Ctx limit = Ctx::withTimeout(ctx, std::chrono::seconds(limitSec));
  if (progress) progress({{"stage", "running"}});
  auto lastReport = Clock::now();
  std::optional<int> status;
  while (!status) {
    // Wakes on the exit, on the end of limit or after progressEvery. No value can mean either of
    // the last two, so limit is tested next.
    status = exited.pop(limit, o_.progressEvery);
    if (status) break;
    if (limit.done()) {
      (void)run(Ctx(), Duration(30000), {"kill", name});
      // A runtime that neither stops the container nor ends its attached process does not
      // hold the job: after a minute the attached process goes.
      if (!exited.pop(Ctx(), Duration(60000))) {
        killGroup(pid);
        (void)exited.pop(Ctx(), Duration(60000));
      }
      // limit ends with ctx as well as by time, so asking ctx tells a cancelled job from one that
      // ran too long.
      if (ctx.done()) return Error("stopped");
      return Error("timed out after " + durationText(limitSec));
    }
    if (auto pr = readProgress(name, tmp)) {
      if (progress) progress(*pr);
      // Real progress also restarts this clock, so the plain "running" sign appears only after
      // more than aliveEvery of silence.
      lastReport = Clock::now();
    } else if (Clock::now() - lastReport > o_.aliveEvery) {
      if (progress) progress({{"stage", "running"}});
      lastReport = Clock::now();
    }
  }
  if (auto bad = exitError(*status)) {
    // The readers end with the process; their buffers are complete once they are joined.
    outT.join();
    errT.join();
    // The task's own error text comes first, then standard error, then standard output; only the
    // last 500 bytes or so of a stream go into the message.
    if (std::string te = taskError(Ctx(), name, tmp); !te.empty()) return Error(utf8Clean("task failed: " + te));
    std::string text = trim(errBuf.String());
    if (text.empty()) text = trim(outBuf.String());
    text = redactSecrets(cutTail(trim(text), 500), input);
    return Error(utf8Clean("task exited: " + bad->msg + " " + text));
  }
  outT.join();
  errT.join();

  json uploaded = json::array();
  if (hasFiles) {
    // Fetches one file from the stopped container's /job folder. It uses the job's ctx, so
    // cancelling the job also ends a long copy.
    auto copyOut = [&](const std::string& file, const std::string& local) -> q::Status {
      CmdResult c = run(ctx, copyTimeout, {"cp", name + ":/job/" + file, local});
      if (!c.ok()) return *c.err;
      return okStatus();
    };
    auto up = files->sendOutputs(ctx, jobID, *arts, joinPath(tmp, "out"), copyOut, progress);
    if (!up.ok()) return up.error();
    uploaded = std::move(*up);
  }
  // The tail of standard output is the result only when no output.json can be copied. An
  // output.json that is there but too large, not a regular file or not valid JSON fails the job
  // and does not fall back to this.
  json result = {{"stdout", utf8Clean(outBuf.String())}};
  std::string outFile = joinPath(tmp, "output.json");
  if (run(Ctx(), Duration(120000), {"cp", name + ":/job/output.json", outFile}).ok()) {
    struct stat st;
    if (::lstat(outFile.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Error("output.json is not a file");
    if (st.st_size > kOutputMax) return Error("output.json is larger than 16 MB");
    auto b = readFile(outFile, size_t(kOutputMax));
    if (!b.ok()) return b.error();
    auto j = parseJSON(*b);
    if (!j.ok()) return Error("output.json is not valid JSON: " + j.error().msg);
    result = std::move(*j);
  }
  // A task that reports its own "artifacts" keeps them; a result that is no object, such as a
  // list, has no place for them.
  if (result.is_object() && !uploaded.empty() && !result.contains("artifacts")) result["artifacts"] = uploaded;
  return result;
}

}  // namespace q
