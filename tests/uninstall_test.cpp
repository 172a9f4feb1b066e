// The uninstaller: its plan, the safe removal, and a whole uninstall in a temporary home.
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "desktop_proc.h"
#include "legacy.h"
#include "uninstall.h"

using namespace q;
using namespace q::desk;

namespace {

void touch(const std::string& p, const std::string& text = "x") {
  ASSERT_TRUE(makeDirs(dirName(p), 0755).ok());
  ASSERT_TRUE(writeFile(p, text, 0644).ok());
}

bool lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Live processes that have arg among their arguments.
// Programs running with arg, each counted once: a shell's fork that has not yet run its
// command still shows the shell's arguments, and is its parent's, not another program.
int processesWith(const std::string& arg) {
  std::map<int, int> parentOf;  // pid -> parent pid, of the processes with arg
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (!pidAlive(std::atoi(name.c_str()))) continue;
    auto args = split(readFile(e.path().string() + "/cmdline").valueOr(""), '\0');
    if (std::find(args.begin(), args.end(), arg) == args.end()) continue;
    // stat: "pid (comm) state ppid ...", comm may hold spaces and parentheses.
    std::string st = readFile(e.path().string() + "/stat").valueOr("");
    auto close = st.rfind(')');
    int ppid = close == std::string::npos ? 0 : std::atoi(st.c_str() + std::min(st.size(), close + 4));
    parentOf[std::atoi(name.c_str())] = ppid;
  }
  int n = 0;
  for (auto& [pid, ppid] : parentOf)
    if (!parentOf.count(ppid)) n++;
  return n;
}

}  // namespace

TEST(UninstallPlan, OnlyOwnedPathsOnceEach) {
  TempDir d;
  std::string home = d.path + "/home/bob", share = home + "/.local/share";
  std::string exe = share + "/Quorlin/bin/quorlin";
  touch(exe);
  touch(exe + ".old-2");
  touch(exe + ".old-1");
  touch(exe + ".new");
  touch(exe + ".oldish");  // still matches the .old* pattern
  installPaths p{.os = "linux", .home = home, .configDir = home + "/.config", .xdgData = share, .exe = exe,
                 .data = home + "/.config/Quorlin"};
  uninstallPlan keep = buildUninstallPlan(false, p);
  EXPECT_EQ(keep.remove, (std::vector<std::string>{home + "/.config/autostart/quorlin.desktop",
                                                   share + "/applications/quorlin.desktop", exe, exe + ".old-1",
                                                   exe + ".old-2", exe + ".oldish", exe + ".new",
                                                   home + "/.config/Quorlin/icon.png"}));
  EXPECT_EQ(keep.dirs, (std::vector<std::string>{share + "/Quorlin/bin", share + "/Quorlin"}));
  EXPECT_TRUE(keep.skipped.empty());

  // With data deletion the data folder goes, unless its path is not the node's.
  EXPECT_EQ(buildUninstallPlan(true, p).remove.back(), home + "/.config/Quorlin");
  installPaths moved = p;
  moved.data = home + "/Documents/node-data";
  uninstallPlan m = buildUninstallPlan(true, moved);
  EXPECT_EQ(m.skipped, std::vector<std::string>{home + "/Documents/node-data"});
  // A program that isn't product-named is never a candidate, nor are its copies.
  installPaths other = p;
  other.exe = home + "/bin/helper";
  touch(other.exe);
  touch(other.exe + ".old");
  for (auto& r : buildUninstallPlan(false, other).remove) EXPECT_EQ(r.find("/bin/helper"), std::string::npos) << r;
  // Home folders with the product word in their own name are not owned for it.
  installPaths fan = p;
  fan.home = d.path + "/home/quorlinfan";
  fan.data = fan.home + "/Documents";
  fan.exe = "";
  EXPECT_EQ(buildUninstallPlan(true, fan).skipped, std::vector<std::string>{fan.home + "/Documents"});
}

TEST(UninstallRemove, FilesLinksAndMarkedFoldersOnly) {
  TempDir d;
  std::string home = d.path + "/home %u 'q' $(touch pwned)";
  std::string outside = d.path + "/outside";
  touch(outside + "/keep.txt");
  std::string data = home + "/.config/Quorlin 100%";
  touch(data + "/" + kDataMarker);
  touch(data + "/deep/er/file");
  ASSERT_EQ(::symlink(outside.c_str(), (data + "/link-out").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep.txt").c_str(), (data + "/deep/file-link").c_str()), 0);
  std::string unmarked = home + "/Quorlin-notes";
  touch(unmarked + "/mine.txt");
  std::string linkToData = home + "/quorlin-link";
  ASSERT_EQ(::symlink(data.c_str(), linkToData.c_str()), 0);
  std::string file = home + "/.local/share/applications/quorlin.desktop";
  touch(file);

  EXPECT_TRUE(removeOwned(linkToData, home).ok());
  EXPECT_FALSE(lexists(linkToData));
  EXPECT_TRUE(fileExists(data + "/deep/er/file")) << "the link was followed";
  EXPECT_TRUE(removeOwned(file, home).ok());
  EXPECT_FALSE(lexists(file));
  EXPECT_TRUE(removeOwned(data, home).ok());
  EXPECT_FALSE(lexists(data));
  EXPECT_TRUE(fileExists(outside + "/keep.txt"));
  EXPECT_FALSE(lexists(d.path + "/pwned"));
  EXPECT_FALSE(lexists("pwned"));
  EXPECT_TRUE(removeOwned(home + "/gone-already", home).ok());

  struct Refused {
    std::string path;
    std::string why;
  } refused[] = {
      {unmarked, "not a folder Quorlin made"},
      {home, "the home folder or one above it"},
      {dirName(home), "the home folder or one above it"},
      {"/", "the home folder or one above it"},
      {"/proc", "a mount point"},
  };
  touch(home + "/" + kDataMarker);  // a marker does not make the home folder removable
  for (auto& r : refused) {
    Status st = removeOwned(r.path, home);
    ASSERT_FALSE(st.ok()) << r.path;
    EXPECT_NE(st.error().msg.find(r.why), std::string::npos) << st.error().msg;
  }
  EXPECT_TRUE(fileExists(unmarked + "/mine.txt"));
  EXPECT_TRUE(removeEmptyDir(unmarked).ok()) << "a folder with content stays, quietly";
  EXPECT_TRUE(isDir(unmarked));
}

namespace {

// A home with awkward names, this program copied into its per-user place, and the entries an
// install leaves.
struct Home {
  TempDir d;
  std::string home, exe, config, share, bin, browserLog;
  Home() {
    home = d.path + "/home %d 'q' $(touch pwned) b";
    config = home + "/.config";
    share = home + "/.local/share";
    exe = share + "/Quorlin/bin/quorlin";
    touch(exe + ".old");  // makes the folder
    std::filesystem::copy_file(QUORLIN_BIN, exe);
    touch(exe + ".prev");
    touch(config + "/autostart/quorlin.desktop", "[Desktop Entry]\nExec=\"" + exe + "\" --background\n");
    touch(share + "/applications/quorlin.desktop");
    touch(home + "/quorlin-decoy.txt");  // not in the plan: stays
    bin = d.path + "/bin";
    browserLog = d.path + "/browser";
    recordingProgram(bin + "/chromium", browserLog, "while :; do /bin/sleep 0.2; done\n");
  }
  Env env(int port, const std::string& data) {
    Env e = nodeEnv(data, port);
    if (data.empty()) e.unset("QUORLIN_DATA");
    e.set("HOME", home);
    e.unset("XDG_CONFIG_HOME");
    e.unset("XDG_DATA_HOME");
    e.set("PATH", bin);
    // An uninstall removes the machine's shared egress proxy and network, which other tests use.
    e.set("QUORLIN_NO_CONTAINERS", "1");
    return e;
  }
};

}  // namespace

// Window mode on the default data folder: everything the node owns goes, and the window
// that runs on its profile is closed; what is not the node's stays.
TEST(UninstallRun, RemovesExactlyTheOwnedPaths) {
  Home h;
  int port = freePort();
  NodeRun node({h.exe}, h.env(port, ""), port, h.d.path + "/out");
  ASSERT_TRUE(node.up());
  std::string data = h.config + "/Quorlin";
  ASSERT_TRUE(fileExists(data + "/" + kDataMarker));
  ASSERT_TRUE(eventually([&] { return recorded(h.browserLog, 1).has_value(); }));
  std::string want = "--user-data-dir=" + data + "/window";
  EXPECT_EQ(processesWith(want), 1);

  EXPECT_EQ(localCall(port, "POST", "/api/uninstall", R"({"deleteData": true, "pad": ")" + std::string(2048, 'x') + "\"}").status,
            413);
  EXPECT_EQ(stateOf(port)["install"]["uninstalling"], false);
  EXPECT_EQ(localCall(port, "POST", "/api/uninstall", "not json").status, 200);  // keeps the data
  ASSERT_TRUE(eventually([&] { return !node.child->alive(); }, 60s));
  EXPECT_EQ(node.child->exitCode(), 0);
  for (auto& gone : {h.exe, h.exe + ".old", h.exe + ".prev", h.config + "/autostart/quorlin.desktop",
                     h.share + "/applications/quorlin.desktop", h.share + "/Quorlin/bin", h.share + "/Quorlin"})
    EXPECT_FALSE(lexists(gone)) << gone;
  EXPECT_TRUE(fileExists(data + "/settings.json")) << "the data was kept";
  EXPECT_TRUE(fileExists(h.home + "/quorlin-decoy.txt"));
  EXPECT_FALSE(lexists(h.d.path + "/pwned"));
  EXPECT_TRUE(eventually([&] { return processesWith(want) == 0; })) << "the app window was left open";
  std::string log = readFile(data + "/quorlin.log").valueOr("");
  EXPECT_NE(log.find("uninstall: data false; trash []; remove [\"" + h.config + "/autostart/quorlin.desktop\""),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("uninstall: done, exiting"), std::string::npos) << log;
}

// With data deletion: the data folder goes when the node made it; a folder the member
// pointed QUORLIN_DATA at stays, and the page says what was left.
TEST(UninstallRun, DeletesOnlyDataTheNodeMade) {
  {
    Home h;
    int port = freePort();
    std::string data = h.home + "/QuorlinData";
    NodeRun node({h.exe, "--headless"}, h.env(port, data), port, h.d.path + "/out");
    ASSERT_TRUE(node.up());
    EXPECT_EQ(localCall(port, "POST", "/api/uninstall", R"({"DeleteData": true})").doc(), json({{"ok", true}}));
    ASSERT_TRUE(eventually([&] { return !node.child->alive(); }, 60s));
    EXPECT_EQ(node.child->exitCode(), 0);
    EXPECT_FALSE(lexists(data));
    EXPECT_FALSE(lexists(h.exe));
    EXPECT_TRUE(fileExists(h.home + "/quorlin-decoy.txt"));
  }
  Home h;
  int port = freePort();
  std::string data = h.home + "/QuorlinStuff";
  touch(data + "/my-own-notes.txt");
  NodeRun node({h.exe, "--headless"}, h.env(port, data), port, h.d.path + "/out");
  ASSERT_TRUE(node.up());
  EXPECT_EQ(localCall(port, "POST", "/api/uninstall", R"({"deleteData": true})").status, 200);
  ASSERT_TRUE(eventually([&] { return !stateOf(port)["install"]["uninstallError"].get<std::string>().empty(); }, 60s));
  std::string why = stateOf(port)["install"]["uninstallError"];
  EXPECT_NE(why.find(data + ": not a folder Quorlin made"), std::string::npos) << why;
  EXPECT_TRUE(node.child->alive()) << "a failed removal must not end as if it were done";
  EXPECT_TRUE(fileExists(data + "/my-own-notes.txt"));
  EXPECT_FALSE(lexists(h.exe)) << "what was the node's went all the same";
}
