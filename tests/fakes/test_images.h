#pragma once
// Task images for the container tests, built locally from a scratch base with one static
// program (no registry is reachable), reproducibly: the same program gives the same digest.
#include <chrono>
#include <set>
#include <string>

#include "base/error.h"

namespace q::test {

// Points podman at the project's containers.conf and storage.conf (for this process and the
// programs it starts).
void useProjectContainerConf();
// The podman command line, or "" when none is installed.
std::string podmanPath();

// The prefix of every runtime object the tests make (the node's QUORLIN_RUNTIME_PREFIX in
// the tests and the nodes they start), and the folder of their images' names.
inline constexpr const char* kTestRuntimePrefix = "quorlin-test";
// "localhost/quorlin-test/": the start of every test image's name.
std::string testImageRepos();

struct TestImage {
  std::string repo;    // "localhost/quorlin-test/<name>"
  std::string digest;  // "sha256:..."
  std::string ref() const { return repo + "@" + digest; }
};

// Held by a test that drives the runtime: such tests run one at a time, also across test
// processes, since they share one image store whose lock would make them wait anyway.
class RuntimeLock {
 public:
  RuntimeLock();
  ~RuntimeLock();
  RuntimeLock(const RuntimeLock&) = delete;
  RuntimeLock& operator=(const RuntimeLock&) = delete;
  // Notes the tests' containers and drops the port-forwarding rules that those of them which
  // no longer run left behind; also run as the lock is taken and let go. A test that removes
  // a container it made with a published port calls it first.
  void sweepPortRules();

 private:
  int fd_ = -1;
  std::chrono::steady_clock::time_point since_;  // when this lock was taken
  std::set<std::string> ours_;  // ids of the tests' containers seen while this lock is held
};

// The runtime's temporary folder: $TMPDIR, else /var/tmp, as podman picks it.
std::string runtimeTempDir();
// The files there that are podman's saved copies of a stream given on its standard input
// (`cp -`): regular files named by digits alone, as Go names temporary files, holding a tar.
// Matched this narrowly because other programs write that folder at the same time.
std::set<std::string> runtimeStreamCopies();

// Builds (once) the image holding the static program `program` of the build as its command.
Result<TestImage> testImage(const std::string& program);

}  // namespace q::test
