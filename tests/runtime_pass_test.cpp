// A test pass leaves the container runtime as it found it. Every runtime object a test makes
// carries the tests' own prefix (the node's QUORLIN_RUNTIME_PREFIX, set in main); what must
// outlive one test (the egress proxy, its network, the test images, their jobs' cache volumes)
// goes once the pass is done. ctest runs Before ahead of the runtime tests and After once they
// are done, also when some failed. Before puts stand-ins for a member's own node (its proxy,
// network and a cache volume, under the product's names) where there are none; After removes
// what carries the tests' prefix and nothing else, so the stand-ins must still be there. No job
// leaves a copy of its data in the runtime's temporary folder either: After finds none there
// that Before did not.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <stdexcept>

#include "base/files.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/util.h"
#include "fakes/test_images.h"
#include "isolation.h"

using namespace q;
using namespace std::chrono_literals;

namespace {

std::string stateFile() { return (std::filesystem::current_path() / "runtime-before.json").string(); }
// The stand-in proxy's root: an empty folder, so that it needs no image.
std::string standinRoot() { return (std::filesystem::current_path() / "runtime-standin-root").string(); }

RunResult podman(const std::vector<std::string>& args) {
  std::vector<std::string> argv{test::podmanPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, 120s, RunOptions{.mergeStderr = true});
}

// The runtime's objects of each kind by name (images by repository and tag; a container with
// its image), and the command that removes one. Containers go first: a network, volume or
// image in use cannot be removed.
struct Kind {
  const char* key;
  std::vector<std::string> list, remove;
};
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> k = {
      {"containers", {"ps", "-a", "--format", "{{.Names}} {{.Image}}"}, {"rm", "-f", "-t", "5"}},
      {"networks", {"network", "ls", "--format", "{{.Name}}"}, {"network", "rm"}},
      {"volumes", {"volume", "ls", "--format", "{{.Name}}"}, {"volume", "rm"}},
      {"images", {"images", "--format", "{{.Repository}}:{{.Tag}}"}, {"rmi"}},
  };
  return k;
}

const Kind& kindOf(std::string_view key) {
  for (auto& k : kinds())
    if (key == k.key) return k;
  throw std::out_of_range(std::string(key));
}

// A container of a test image is a test's whatever its name: no member's node runs one.
bool ours(const Kind& k, const std::string& name, const std::string& image) {
  if (std::string_view(k.key) == "images") return startsWith(name, test::testImageRepos());
  return startsWith(name, std::string(test::kTestRuntimePrefix) + "-") ||
         startsWith(image, test::testImageRepos());
}

Result<json> inventory() {
  json out = json::object();
  for (auto& k : kinds()) {
    RunResult r = podman(k.list);
    if (r.exitCode != 0) return Error(join(k.list, " ") + ": " + cutTail(r.out, 400));
    json names = json::object();
    for (auto& line : split(r.out, '\n')) {
      std::string t = trim(line);
      if (t.empty() || t == "<none>:<none>") continue;
      size_t sp = t.find(' ');
      names[t.substr(0, sp)] = sp == std::string::npos ? "" : trim(t.substr(sp));
    }
    out[k.key] = names;
  }
  return out;
}

bool has(const json& inv, const char* kind, const std::string& name) {
  auto it = inv.find(kind);
  return it != inv.end() && it->is_object() && it->contains(name);
}

// A member's node under the product's names, made as that node makes them.
struct Standin {
  const char* kind;
  std::string name;
  std::vector<std::string> create;
};
std::vector<Standin> standins() {
  const std::string product = kRuntimePrefix;
  return {
      {"containers",
       product + "-egress",
       {"create", "--name", product + "-egress", "--label", "quorlin=1", "--rootfs", standinRoot(),
        "/proxy"}},
      {"networks",
       product + "-net",
       {"network", "create", "--internal", "--disable-dns", "--subnet", isolationSubnet(product), "--label",
        "quorlin=1", product + "-net"}},
      {"volumes", product + "-cache-members-model", {"volume", "create", product + "-cache-members-model"}},
  };
}

}  // namespace

TEST(RuntimePass, Before) {
  if (test::podmanPath().empty()) GTEST_SKIP() << "podman is not installed";
  test::RuntimeLock lock;
  auto now = inventory();
  ASSERT_TRUE(now.ok()) << now.error().msg;
  json made = json::array();
  std::error_code ec;
  std::filesystem::create_directories(standinRoot(), ec);
  for (auto& s : standins()) {
    if (has(*now, s.kind, s.name)) continue;  // the member's own: left as it is
    RunResult r = podman(s.create);
    EXPECT_EQ(r.exitCode, 0) << join(s.create, " ") << ": " << r.out;
    if (r.exitCode == 0) made.push_back(s.name);
  }
  // Written even when a stand-in failed, so After removes the ones that were made.
  now = inventory();
  ASSERT_TRUE(now.ok()) << now.error().msg;
  json state = {{"had", *now}, {"made", made}, {"streamCopies", test::runtimeStreamCopies()}};
  ASSERT_TRUE(writeFileAtomic(stateFile(), state.dump(), 0644).ok());
}

TEST(RuntimePass, After) {
  if (test::podmanPath().empty()) GTEST_SKIP() << "podman is not installed";
  test::RuntimeLock lock;
  json saved = parseJSON(readFile(stateFile()).valueOr("")).valueOr(json::object());
  if (!saved.is_object()) saved = json::object();
  auto now = inventory();
  ASSERT_TRUE(now.ok()) << now.error().msg;
  for (auto& k : kinds())
    for (auto& [n, image] : (*now)[k.key].items()) {
      if (!ours(k, n, image)) continue;
      std::vector<std::string> argv = k.remove;
      argv.push_back(n);
      RunResult r = podman(argv);
      EXPECT_EQ(r.exitCode, 0) << join(argv, " ") << ": " << r.out;
    }
  auto left = inventory();
  ASSERT_TRUE(left.ok()) << left.error().msg;
  json had = saved.value("had", json());
  for (auto& k : kinds())
    for (auto& [n, image] : (*left)[k.key].items()) {
      EXPECT_FALSE(ours(k, n, image)) << k.key << " left behind: " << n;
      if (had.is_object()) {
        EXPECT_TRUE(has(had, k.key, n)) << k.key << " made under a name not the tests' own: " << n;
      }
    }
  // Only the stand-ins Before made go, and after the check: a member's own were there before.
  std::set<std::string> made = saved.value("made", json::array()).get<std::set<std::string>>();
  if (had.is_object()) {
    for (auto& s : standins()) EXPECT_TRUE(has(*left, s.kind, s.name)) << "the clean-up removed " << s.name;
  }
  for (auto& s : standins()) {
    if (!made.count(s.name)) continue;
    std::vector<std::string> argv = kindOf(s.kind).remove;
    argv.push_back(s.name);
    RunResult r = podman(argv);
    EXPECT_EQ(r.exitCode, 0) << join(argv, " ") << ": " << r.out;
  }
  // Copies of the jobs' input the runtime kept: reported, then removed, since they hold the
  // tests' data.
  if (saved.contains("streamCopies")) {
    auto before = saved.value("streamCopies", json::array()).get<std::set<std::string>>();
    std::vector<std::string> added;
    for (auto& n : test::runtimeStreamCopies())
      if (!before.count(n)) added.push_back(n);
    EXPECT_TRUE(added.empty()) << added.size() << " stream copies left in " << test::runtimeTempDir() << ": "
                               << join(added, " ");
    for (auto& n : added) (void)removeAll(joinPath(test::runtimeTempDir(), n));
  }
  (void)removeAll(standinRoot());
  (void)removeAll(stateFile());
}
