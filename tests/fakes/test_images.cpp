#include "fakes/test_images.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "base/files.h"
#include "base/json.h"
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

// A published port's forwarding rule: its network, its container and the arguments that
// delete it.
struct PortRule {
  std::string net, id;
  std::vector<std::string> del;
};

std::vector<PortRule> portRules(const std::string& iptables) {
  RunResult rules = runCommand({iptables, "-t", "nat", "-S", "NETAVARK-HOSTPORT-DNAT"}, 20000ms);
  std::vector<PortRule> out;
  if (rules.exitCode != 0) return out;
  for (auto& line : split(rules.out, '\n')) {
    // -A NETAVARK-HOSTPORT-DNAT -p tcp -m tcp --dport 33607 -m comment --comment "dnat name: <network> id: <id>" -j <chain>
    const std::string commentAt = "--comment \"", nameAt = "dnat name: ", idAt = " id: ";
    size_t dport = line.find("--dport "), comment = line.find(commentAt + nameAt), jump = line.find("\" -j ");
    if (!startsWith(line, "-A NETAVARK-HOSTPORT-DNAT -p tcp ") || dport == std::string::npos ||
        comment == std::string::npos || jump == std::string::npos || jump < comment)
      continue;
    size_t netAt = comment + commentAt.size() + nameAt.size(), id = line.find(idAt, netAt);
    if (id == std::string::npos || id > jump) continue;
    std::string port = line.substr(dport + 8, line.find(' ', dport + 8) - dport - 8);
    std::string text = line.substr(comment + commentAt.size(), jump - comment - commentAt.size());
    out.push_back({line.substr(netAt, id - netAt), line.substr(id + idAt.size(), jump - id - idAt.size()),
                   {iptables, "-t", "nat", "-D", "NETAVARK-HOSTPORT-DNAT", "-p", "tcp", "-m", "tcp", "--dport", port,
                    "-m", "comment", "--comment", text, "-j", trim(line.substr(jump + 5))}});
  }
  return out;
}

}  // namespace

// Podman now and then leaves the forwarding rule of a published port behind when the container
// goes (seen with the egress proxy's 127.0.0.1 port). The port is free again, so a fake that
// binds it later has its connections sent to the gone container's address, which never
// answers. Such a rule is dropped only when it is the tests' own: its network is one of the
// tests' (named under their prefix), or its container was one of the tests' containers (under
// the tests' prefix or from a test image) made while this lock was held, as the runtime's
// events tell, which also know a container made and removed between two sweeps (a node's
// egress proxy). Rules of other users and stores of the machine stay, stale or not; so does
// the rule of any container still running.
void RuntimeLock::sweepPortRules() {
  static const std::string iptables = lookPath("iptables");
  std::string podman = podmanPath();
  if (::geteuid() != 0 || iptables.empty() || podman.empty()) return;
  auto rules = portRules(iptables);
  if (rules.empty()) return;
  auto testsOwn = [](const std::string& name, const std::string& image) {
    return startsWith(name, std::string(kTestRuntimePrefix) + "-") || startsWith(image, testImageRepos());
  };
  // JSON, since the template's state is a phrase ("Up 4 minutes ago").
  RunResult ps = runCommand({podman, "ps", "-a", "--no-trunc", "--format", "json"}, 60000ms);
  json listed = parseJSON(ps.out).valueOr(json());
  if (ps.exitCode != 0 || !listed.is_array()) return;
  std::set<std::string> running;
  for (auto& c : listed) {
    if (!c.is_object()) continue;
    std::string id = jstr(c, "Id"), image = jstr(c, "Image");
    if (jstr(c, "State") == "running") running.insert(id);
    auto names = jstrs(c, "Names");
    if (testsOwn(names.empty() ? "" : names[0], image)) ours_.insert(id);
  }
  auto held = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since_);
  RunResult made = runCommand({podman, "events", "--stream=false", "--since", std::to_string(held.count() + 5) + "s",
                               "--filter", "type=container", "--filter", "event=create", "--format",
                               "{{.ID}} {{.Name}} {{.Image}}"},
                              60000ms);
  if (made.exitCode == 0)
    for (auto& line : split(made.out, '\n')) {
      auto f = split(trim(line), ' ');
      if (f.size() >= 3 && testsOwn(f[1], f[2])) ours_.insert(f[0]);
    }
  for (auto& r : rules)
    if ((ours_.count(r.id) || startsWith(r.net, std::string(kTestRuntimePrefix) + "-")) && !running.count(r.id))
      (void)runCommand(r.del, 20000ms);
}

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
  since_ = std::chrono::steady_clock::now();
  useProjectContainerConf();
  sweepPortRules();
}

RuntimeLock::~RuntimeLock() {
  sweepPortRules();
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
