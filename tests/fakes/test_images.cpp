#include "fakes/test_images.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <mutex>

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

RuntimeLock::RuntimeLock() {
  fd_ = ::open("/tmp/quorlin-runtime-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ >= 0)
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
}

RuntimeLock::~RuntimeLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::string podmanPath() { return lookPath("podman"); }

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
  img.repo = "localhost/quorlin-test/" + lower(program);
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
