#include "fakes/test_images.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"

#ifndef QUORLIN_STANDINS
#define QUORLIN_STANDINS ""
#endif
#ifndef QUORLIN_SOURCE_DIR
#define QUORLIN_SOURCE_DIR ""
#endif

namespace q::test {

void useProjectContainerConf() {
  std::string dir = std::string(QUORLIN_SOURCE_DIR) + "/scripts/containers";
  ::setenv("CONTAINERS_CONF", (dir + "/containers.conf").c_str(), 1);
  ::setenv("CONTAINERS_STORAGE_CONF", (dir + "/storage.conf").c_str(), 1);
}

namespace {

// Podman now and then leaves the forwarding rule of a published port behind when the container
// goes (seen with the egress proxy's 127.0.0.1 port). The port is free again, so a fake that
// binds it later has its connections sent to the gone container's address, which never
// answers. Rules whose container no longer runs are dropped around every runtime test.
void dropStalePortRules() {
  static const std::string iptables = lookPath("iptables");
  std::string podman = podmanPath();
  if (::geteuid() != 0 || iptables.empty() || podman.empty()) return;
  RunResult rules = runCommand({iptables, "-t", "nat", "-S", "NETAVARK-HOSTPORT-DNAT"}, 20000ms);
  if (rules.exitCode != 0) return;
  // Running containers of the tests' store and of the machine's own one: only rules that
  // neither knows are dropped.
  std::set<std::string> running;
  Env own = Env::current();
  own.unset("CONTAINERS_STORAGE_CONF");
  for (const std::optional<Env>& env : {std::optional<Env>(), std::optional<Env>(own)}) {
    RunResult live = runCommand({podman, "ps", "-q", "--no-trunc"}, 60000ms, RunOptions{.env = env});
    if (live.exitCode != 0) return;
    for (auto& id : split(live.out, '\n'))
      if (!trim(id).empty()) running.insert(trim(id));
  }
  for (auto& line : split(rules.out, '\n')) {
    // -A NETAVARK-HOSTPORT-DNAT -p tcp -m tcp --dport 33607 -m comment --comment "dnat name: podman id: <id>" -j <chain>
    const std::string idAt = "podman id: ";
    size_t dport = line.find("--dport "), id = line.find(idAt), jump = line.find("\" -j ");
    if (!startsWith(line, "-A NETAVARK-HOSTPORT-DNAT -p tcp ") || dport == std::string::npos ||
        id == std::string::npos || jump == std::string::npos || jump < id)
      continue;
    std::string port = line.substr(dport + 8, line.find(' ', dport + 8) - dport - 8);
    std::string cid = line.substr(id + idAt.size(), jump - id - idAt.size());
    std::string chain = trim(line.substr(jump + 5));
    if (running.count(cid)) continue;
    std::string comment = line.substr(line.find("--comment \"") + 11, jump - line.find("--comment \"") - 11);
    (void)runCommand({iptables, "-t", "nat", "-D", "NETAVARK-HOSTPORT-DNAT", "-p", "tcp", "-m", "tcp", "--dport", port,
                      "-m", "comment", "--comment", comment, "-j", chain},
                     20000ms);
  }
}

}  // namespace

namespace {
constexpr const char* kRuntimeLock = "/tmp/quorlin-runtime-tests.lock";
}  // namespace

// The holder removes the lock file as it lets go, so no pass leaves it behind. A waiter that
// then wins the lock of the removed file holds nothing and tries again on the path's new file.
RuntimeLock::RuntimeLock() {
  for (;;) {
    fd_ = ::open(kRuntimeLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) break;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat held {}, named {};
    if (::fstat(fd_, &held) == 0 && ::stat(kRuntimeLock, &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev)
      break;
    ::close(fd_);
  }
  useProjectContainerConf();
  dropStalePortRules();
}

RuntimeLock::~RuntimeLock() {
  dropStalePortRules();
  if (fd_ >= 0) {
    ::unlink(kRuntimeLock);
    ::close(fd_);
  }
}

std::string podmanPath() { return lookPath("podman"); }

std::string runtimeTempDir() {
  std::string t = getenvStr("TMPDIR");
  return t.empty() ? "/var/tmp" : t;
}

std::set<std::string> runtimeStreamCopies() {
  std::set<std::string> out;
  std::string dir = runtimeTempDir();
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string path = joinPath(dir, n);
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    char head[262] = {};
    bool tar = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
               ::pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) &&
               std::string_view(head + 257, 5) == "ustar";
    ::close(fd);
    if (tar) out.insert(n);
  }
  return out;
}

std::string testImageRepos() { return std::string("localhost/") + kTestRuntimePrefix + "/"; }

Result<TestImage> testImage(const std::string& program) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  useProjectContainerConf();
  std::string bin = podmanPath();
  if (bin.empty()) return Error("podman is not installed");
  std::string prog = std::string(QUORLIN_STANDINS) + "/static/" + program;
  auto h = fileSHA256(prog);
  if (!h.ok()) return h.error();
  TestImage img;
  img.repo = testImageRepos() + lower(program);
  std::string tagged = img.repo + ":" + h->substr(0, 16);
  auto digestOf = [&]() -> std::string {
    RunResult r = runCommand({bin, "image", "inspect", "--format", "{{.Digest}}", tagged}, 60000ms);
    return r.exitCode == 0 ? trim(r.out) : "";
  };
  img.digest = digestOf();
  if (img.digest.empty()) {
    char tmpl[] = "/tmp/quorlin-image-XXXXXX";
    std::string ctx = ::mkdtemp(tmpl);
    std::string body = readFile(prog, 64 << 20).valueOr("");
    Status w = writeFile(joinPath(ctx, "prog"), body, 0755);
    Status c = writeFile(joinPath(ctx, "Containerfile"),
                         "FROM scratch\nCOPY prog /prog\nCMD [\"/prog\"]\n", 0644);
    RunResult r = runCommand({bin, "build", "-q", "--timestamp", "0", "-t", tagged, ctx}, 300000ms,
                             RunOptions{.mergeStderr = true});
    (void)removeAll(ctx);
    if (!w.ok() || !c.ok() || r.exitCode != 0) return Error("podman build: " + cutTail(r.out, 400));
    img.digest = digestOf();
  }
  if (img.digest.empty()) return Error("podman build: no digest for " + tagged);
  return img;
}

}  // namespace q::test
