// A test pass leaves the container runtime as it found it. The runtime tests share what must
// outlive one test (the egress proxy, its network, the test images, their jobs' cache
// volumes); ctest runs Before ahead of them and After once they are done, also when some
// failed, and After removes whatever the pass added.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/util.h"
#include "fakes/test_images.h"

using namespace q;
using namespace std::chrono_literals;

namespace {

std::string beforeFile() { return (std::filesystem::current_path() / "runtime-before.json").string(); }

// The runtime's objects of each kind by id (volumes by name, as they have none), and the
// command that removes one. Ids, since a test may replace an object that was there before
// with one of the same name.
struct Kind {
  const char* key;
  std::vector<std::string> list, remove;
};
const std::vector<Kind>& kinds() {
  // Containers go first: a network, volume or image in use cannot be removed.
  static const std::vector<Kind> k = {
      {"containers", {"ps", "-a", "-q", "--no-trunc"}, {"rm", "-f", "-t", "5"}},
      {"networks", {"network", "ls", "--no-trunc", "--format", "{{.ID}}"}, {"network", "rm"}},
      {"volumes", {"volume", "ls", "--format", "{{.Name}}"}, {"volume", "rm"}},
      {"images", {"images", "-q", "--no-trunc"}, {"rmi"}},
  };
  return k;
}

Result<json> inventory() {
  std::string podman = test::podmanPath();
  json out = json::object();
  for (auto& k : kinds()) {
    std::vector<std::string> argv{podman};
    argv.insert(argv.end(), k.list.begin(), k.list.end());
    RunResult r = runCommand(argv, 120s);
    if (r.exitCode != 0) return Error(join(argv, " ") + ": " + cutTail(r.out + r.err, 400));
    std::set<std::string> names;
    for (auto& n : split(r.out, '\n'))
      if (!trim(n).empty()) names.insert(trim(n));
    out[k.key] = names;
  }
  return out;
}

}  // namespace

TEST(RuntimePass, Before) {
  if (test::podmanPath().empty()) GTEST_SKIP() << "podman is not installed";
  test::RuntimeLock lock;
  auto now = inventory();
  ASSERT_TRUE(now.ok()) << now.error().msg;
  ASSERT_TRUE(writeFileAtomic(beforeFile(), now->dump(), 0644).ok());
}

TEST(RuntimePass, After) {
  if (test::podmanPath().empty()) GTEST_SKIP() << "podman is not installed";
  auto saved = readFile(beforeFile());
  if (!saved.ok()) GTEST_SKIP() << "no inventory from before the pass";
  json before = parseJSON(*saved).valueOr(json::object());
  test::RuntimeLock lock;
  auto now = inventory();
  ASSERT_TRUE(now.ok()) << now.error().msg;
  for (auto& k : kinds()) {
    std::set<std::string> had = before.value(k.key, json::array()).get<std::set<std::string>>();
    for (const std::string n : (*now)[k.key]) {
      if (had.count(n)) continue;
      std::vector<std::string> argv{test::podmanPath()};
      argv.insert(argv.end(), k.remove.begin(), k.remove.end());
      argv.push_back(n);
      RunResult r = runCommand(argv, 120s);
      EXPECT_EQ(r.exitCode, 0) << join(argv, " ") << ": " << r.out << r.err;
    }
  }
  auto left = inventory();
  ASSERT_TRUE(left.ok()) << left.error().msg;
  for (auto& k : kinds()) {
    std::set<std::string> had = before.value(k.key, json::array()).get<std::set<std::string>>();
    for (const std::string n : (*left)[k.key]) EXPECT_TRUE(had.count(n)) << k.key << " left behind: " << n;
  }
  (void)removeAll(beforeFile());
}
