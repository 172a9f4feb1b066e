// The node's files in its data folder through bad luck: a full disk is answered as an error
// and what the node runs with is what the file holds; files it cannot use are kept aside and
// said; links planted in the places of its secret files are never followed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "base/files.h"
#include "base/log.h"
#include "buddy.h"
#include "config.h"
#include "desktop_proc.h"
#include "fakes/fake_service.h"
#include "gossip.h"
#include "mounts.h"
#include "testutil.h"
#include "uninstall.h"

namespace q {
namespace {

// A folder on a small tmpfs of its own, unmounted when the test ends, however it ends.
struct SmallDisk {
  std::string path;
  bool mounted = false;
  std::string why;
  SmallDisk(std::string p, const char* size) : path(std::move(p)) {
    ::mkdir(path.c_str(), 0700);
    std::string opts = std::string("size=") + size + ",mode=0700";
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, opts.c_str()) == 0)
      mounted = true;
    else
      why = sysText(errno);
  }
  ~SmallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  std::string filler() const { return path + "/filler"; }
  // Takes every byte left; true when the last write was refused for want of space.
  bool fill() const {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string chunk(65536, 'x');
    int e = 0;
    for (size_t step : {size_t(65536), size_t(1)}) {
      for (;;) {
        if (::write(fd, chunk.data(), step) < 0) {
          e = errno;
          break;
        }
      }
    }
    ::close(fd);
    return e == ENOSPC;
  }
};

BuddyHooks companionOn(Store* store) {
  BuddyHooks h;
  h.store = store;
  return h;
}

// A data folder for a node start, and the damaged settings its tests put there.
struct StartFolder {
  ::TempDir dir;
  std::string data = dir.path + "/data", path = data + "/settings.json";
  const std::string damaged = R"({"email":"m@q.net","session":"sess-1",)";
  StartFolder() { EXPECT_TRUE(makeDirs(data, 0700).ok()); }
};

std::string errorOf(const desk::Answer& a) { return jstr(a.doc(), "error"); }

bool stat0(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

}  // namespace

// With the data folder on a full disk every route that changes the settings answers why, and
// the node runs on with what the file holds; after a restart the values are the same, and
// once there is room a change is answered 200 and kept.
TEST(DataFolder, AFullDiskIsAnsweredAsAnErrorAndTheNodeRunsWithWhatTheFileHolds) {
  ::TempDir dir;
  SmallDisk disk(dir.path + "/data", "2m");
  if (!disk.mounted) GTEST_SKIP() << "can't mount a small tmpfs for the data folder here: " << disk.why;
  FakeService svc;
  svc.onJSON("POST /v1/auth/login", {{"token", "session-2"}, {"email", "other@q.net"}});
  svc.onJSON("POST /v1/nodes/register", {{"nodeId", "node-other"}, {"nodeToken", "node-token-2"}});
  ASSERT_TRUE(desk::seedSignedIn(disk.path, [](Settings& s) {
    s.email = "m@q.net";
    s.consent = 1;
  }));
  int port = desk::freePort();
  Env env = desk::nodeEnv(disk.path, port);
  env.set("QUORLIN_API", svc.url());
  int starts = 0;
  std::optional<desk::NodeRun> node;
  auto start = [&] {
    node.reset();
    node.emplace(std::vector<std::string>{QUORLIN_BIN, "--headless"}, env, port,
                 dir.path + "/out-" + std::to_string(++starts) + ".txt");
    return node->up();
  };
  auto out = [&] { return readFile(dir.path + "/out-" + std::to_string(starts) + ".txt").valueOr(""); };
  ASSERT_TRUE(start()) << out();
  ASSERT_TRUE(disk.fill());

  const std::string full = "couldn't save settings: no space left on device";
  for (int i = 0; i < 5; i++) {
    auto a = desk::localCall(port, "POST", "/api/settings", R"({"cpu": true, "storageGB": 50})");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(errorOf(a), full);
  }
  auto consent = desk::localCall(port, "POST", "/api/consent", R"({"cpu": true, "gpu": true})");
  EXPECT_EQ(consent.status, 500);
  EXPECT_EQ(errorOf(consent), full);
  auto logout = desk::localCall(port, "POST", "/api/logout", "{}");
  EXPECT_EQ(logout.status, 500);
  EXPECT_EQ(errorOf(logout), full);
  auto auth =
      desk::localCall(port, "POST", "/api/auth", R"({"email": "other@q.net", "password": "password-1"})");
  EXPECT_EQ(auth.status, 500);
  EXPECT_EQ(errorOf(auth), full);

  auto looksUnchanged = [&](const char* when) {
    json st = desk::stateOf(port);
    EXPECT_FALSE(jbool(st, "cpu")) << when;
    EXPECT_FALSE(jbool(st, "gpu")) << when;
    EXPECT_EQ(jint(st, "storageGB"), 20) << when;
    EXPECT_TRUE(jbool(st, "signedIn")) << when;
    EXPECT_EQ(jstr(st, "email"), "m@q.net") << when;
  };
  looksUnchanged("on the full disk");
  EXPECT_NE(
      out().find("settings: not saved: write " + disk.path + "/settings.json.tmp: no space left on device"),
      std::string::npos)
      << out();

  // Restarted on the same folder, still full: the same values.
  ASSERT_TRUE(start()) << out();
  looksUnchanged("after a restart");

  // With room again, a change is answered and kept across a restart.
  ASSERT_EQ(::unlink(disk.filler().c_str()), 0);
  auto a = desk::localCall(port, "POST", "/api/settings", R"({"cpu": true})");
  EXPECT_EQ(a.status, 200) << a.body;
  ASSERT_TRUE(start()) << out();
  EXPECT_TRUE(jbool(desk::stateOf(port), "cpu"));
  node.reset();
}

// Links planted where the node keeps its secrets: the node starts from the defaults, writes
// none of them, narrows no target's mode and says so.
TEST(DataFolder, LinksInTheSecretFilesPlacesAreNeverFollowed) {
  ::TempDir dir;
  std::string data = dir.path + "/data", outside = dir.path + "/outside";
  ASSERT_TRUE(makeDirs(data, 0700).ok());
  ASSERT_TRUE(makeDirs(outside, 0755).ok());
  struct Planted {
    const char* name;
    std::string content;
  } planted[] = {
      {"settings.json", R"({"session":"victim-session","nodeToken":"victim-token"})"},
      {"settings.json.tmp", "victim's temporary"},
      {"quorlin.log", ""},
      {"gossip-table.json", "[]"},
  };
  for (auto& p : planted) {
    ASSERT_TRUE(writeFile(outside + "/" + p.name, p.content, 0644).ok());
    ASSERT_EQ(::symlink((outside + "/" + p.name).c_str(), (data + "/" + p.name).c_str()), 0);
  }
  int port = desk::freePort();
  std::string outPath = dir.path + "/out.txt";
  {
    desk::NodeRun node({QUORLIN_BIN, "--headless"}, desk::nodeEnv(data, port), port, outPath);
    ASSERT_TRUE(node.up()) << readFile(outPath).valueOr("");
    EXPECT_FALSE(jbool(desk::stateOf(port), "signedIn"));
    // The node saves its settings at start (its gossip key): a file of its own now.
    ASSERT_TRUE(eventually([&] { return readOwnFile(data + "/settings.json", 1 << 20).ok(); }, scaled(10s)));
  }
  for (auto& p : planted) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(readFile(outside + "/" + p.name).value(), p.content);
    struct stat st {};
    ASSERT_TRUE(stat0(outside + "/" + p.name, st));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  struct stat st {};
  EXPECT_FALSE(fileExists(data + "/settings.json.tmp"));
  ASSERT_TRUE(stat0(data + "/settings.json", st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(stat0(data + "/settings.json.bad", st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  std::string out = readFile(outPath).valueOr("");
  for (std::string line : {
           "settings: " + data +
               "/settings.json could not be used (a symbolic link, not followed); kept as "
               "settings.json.bad; starting from the defaults",
           "log: " + data + "/quorlin.log is a symbolic link: not followed; logging to the standard error",
           "gossip: " + data +
               "/gossip-table.json could not be used (a symbolic link, not followed); kept as "
               "gossip-table.json.bad; starting from an empty table",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n-- output:\n" << out;
  EXPECT_EQ(out.find("victim-session"), std::string::npos);
}

// A node run as root refuses a data folder that another user owns, as anyone else's node does.
TEST(DataFolder, ARootNodeRefusesAnotherUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  ::TempDir dir;
  std::string data = dir.path + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  ASSERT_EQ(::chown(data.c_str(), 65534, 65534), 0);
  int port = desk::freePort();
  std::string outPath = dir.path + "/out.txt";
  desk::NodeRun node({QUORLIN_BIN, "--headless"}, desk::nodeEnv(data, port), port, outPath);
  auto code = node.child->wait(scaled(20s));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(readFile(outPath).valueOr("").find("can't use the data folder: " + data +
                                               " belongs to another user (uid 65534)"),
            std::string::npos)
      << readFile(outPath).valueOr("");
  struct stat st {};
  ASSERT_TRUE(stat0(data, st));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fileExists(data + "/settings.json"));
}

// A damaged settings file that cannot be kept aside is the member's only copy: the node does
// not start over it, says both reasons, and leaves the file and the kept place as they were.
TEST(DataFolder, ADamagedSettingsFileThatCannotBeKeptAsideStopsTheStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  StartFolder f;
  ::TempDir& dir = f.dir;
  const std::string &data = f.data, &path = f.path, &damaged = f.damaged;
  // A file mounted in the settings file's place cannot be moved.
  Mounted file(Mounted::file, path, dir.path);
  if (!file.mounted) GTEST_SKIP() << "can't bind-mount a file here: " << file.why;
  ASSERT_TRUE(writeFile(file.source, damaged, 0600).ok());
  int port = desk::freePort();
  RunOptions o;
  o.env = desk::nodeEnv(data, port);
  auto r = runCommand({QUORLIN_BIN, "--headless"}, 20s, o);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("can't start: settings: " + path + " could not be used (parse error"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("could not be kept aside (rename " + path + ": device or resource busy); it is left as it is"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("sess-1"), std::string::npos) << r.err;
  EXPECT_EQ(readFile(path).valueOr(""), damaged);
  EXPECT_FALSE(fileExists(path + ".bad"));
}

// What is mounted where the node keeps a damaged file aside or writes its temporaries keeps
// its files: the damaged file goes to the next free name, and a temporary's name that holds a
// mount is left and said.
TEST(DataFolder, MountsAtTheKeptAndTemporaryNamesKeepTheirFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  for (auto kind : {Mounted::folder, Mounted::file, Mounted::tmpfs}) {
    SCOPED_TRACE(Mounted::kKinds[kind]);
    ::TempDir dir;
    std::string data = dir.path + "/data";
    ASSERT_TRUE(makeDirs(data, 0700).ok());
    ASSERT_TRUE(writeFile(data + "/settings.json", "{\"email\":", 0600).ok());
    std::vector<std::unique_ptr<Mounted>> mounts;
    for (const char* name : {"settings.json.bad", "settings.json.tmp", "gossip-table.json.tmp", "buddy.json.quorlin-tmp"}) {
      mounts.push_back(std::make_unique<Mounted>(kind, data + "/" + name, dir.path));
      if (!mounts.back()->mounted) GTEST_SKIP() << "can't mount here: " << mounts.back()->why;
    }
    std::string lines;
    setLogSink([&](const std::string& l) { lines += l; });
    if (auto store = Store::open(data); store.ok()) {
      (*store)->logNotes();
      Gossip g(GossipHooks{store->get(), {}});
      Buddy b(companionOn(store->get()));
      b.gain(5);  // a save, refused at the temporary
    } else {
      ADD_FAILURE() << store.error().msg;
    }
    setLogSink({});
    for (auto& m : mounts) EXPECT_TRUE(m->intact()) << m->target;
    EXPECT_EQ(readFile(data + "/settings.json.bad.1").valueOr(""), "{\"email\":");
    for (std::string line : {
             "settings: " + data + "/settings.json could not be used (parse error",
             std::string("; kept as settings.json.bad.1; starting from the defaults"),
             "settings: " + data +
                 "/settings.json.tmp could not be removed (something is mounted there; left in place); saves fail "
                 "until it is",
             "gossip: " + data +
                 "/gossip-table.json.tmp could not be removed (something is mounted there; left in place); the table "
                 "is not saved until it is",
             "buddy: " + data +
                 "/buddy.json.quorlin-tmp could not be removed (something is mounted there; left in place); the "
                 "companion's memory is not saved until it is",
         })
      EXPECT_NE(lines.find(line), std::string::npos) << line << "\n-- log:\n" << lines;
  }
}

// A folder's removal never enters what is mounted in it: the node's own files go, the mount
// and the folders that hold it stay, and the error says where. A kernel without the mount-root
// mark has the mount table read once for each removal, however many entries the tree holds.
TEST(DataFolder, RemovingAFolderLeavesWhatIsMountedInIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  for (bool table : {false, true}) {
    for (auto kind : {Mounted::folder, Mounted::file, Mounted::tmpfs}) {
      for (bool uninstaller : {false, true}) {
        SCOPED_TRACE(std::string(Mounted::kKinds[kind]) + (uninstaller ? ", by the uninstaller" : "") +
                     (table ? ", by the mount table" : ""));
        ::TempDir dir;
        std::string data = dir.path + "/data", at = data + "/engines/x/m";
        ASSERT_TRUE(makeDirs(data + "/engines/x", 0700).ok());
        for (const char* f : {"own", "a", "b", "c"})
          ASSERT_TRUE(writeFile(data + "/engines/x/" + f, "own", 0600).ok());
        ASSERT_TRUE(makeDirs(data + "/split/models/m", 0700).ok());
        ASSERT_TRUE(writeFile(data + "/" + kDataMarker, "", 0600).ok());
        ASSERT_TRUE(writeFile(dir.path + "/outside", "theirs", 0600).ok());
        ASSERT_EQ(::symlink((dir.path + "/outside").c_str(), (data + "/split/linked").c_str()), 0);
        Mounted m(kind, at, dir.path);
        if (!m.mounted) GTEST_SKIP() << "can't mount here: " << m.why;
        std::optional<TableOnly> probe;
        if (table) probe.emplace(true);
        // What the retire loop counts as freed: the node's own files alone.
        EXPECT_EQ(treeBytes(data), 12);
        TableOnly::reads = 0;
        Status st = uninstaller ? removeOwned(data, dir.path + "/home") : removeAll(data);
        // The uninstaller asks once whether the folder itself is a mount, then walks it.
        if (table) {
          EXPECT_EQ(TableOnly::reads.load(), uninstaller ? 2 : 1);
        }
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().msg.find(at + ": something is mounted there; left in place"), std::string::npos)
            << st.error().msg;
        EXPECT_TRUE(m.intact());
        EXPECT_FALSE(fileExists(data + "/engines/x/own"));
        EXPECT_FALSE(fileExists(data + "/split"));
        EXPECT_EQ(readFile(dir.path + "/outside").valueOr(""), "theirs");
        EXPECT_TRUE(isMountPoint(at));
      }
    }
  }
}

// Where the kernel has no mount-root mark and the mount table cannot be read, whatever the table
// would decide may be a mount: it stays and the error says so. A link is never a mount and goes.
TEST(DataFolder, AnUnreadableMountTableKeepsWhatItWouldDecide) {
  ::TempDir dir;
  std::string data = dir.path + "/data", file = dir.path + "/file", link = dir.path + "/link";
  ASSERT_TRUE(makeDirs(data + "/inner", 0700).ok());
  ASSERT_TRUE(writeFile(data + "/inner/own", "own", 0600).ok());
  ASSERT_TRUE(writeFile(file, "own", 0600).ok());
  ASSERT_EQ(::symlink(data.c_str(), link.c_str()), 0);
  TableOnly probe(false);
  const std::string maybe = "something may be mounted there (the mount table cannot be read); left in place";
  for (auto* remove : {&removeAll, &removeLeftover}) {
    for (const auto& p : {data, file}) {
      Status st = (*remove)(p);
      ASSERT_FALSE(st.ok()) << p;
      EXPECT_NE(st.error().msg.find(maybe), std::string::npos) << st.error().msg;
      EXPECT_TRUE(isMountPoint(p)) << p;
    }
  }
  EXPECT_EQ(readFile(data + "/inner/own").valueOr(""), "own");
  EXPECT_EQ(readFile(file).valueOr(""), "own");
  EXPECT_TRUE(removeAll(link).ok());
  EXPECT_FALSE(fileExists(link));
  EXPECT_EQ(readFile(data + "/inner/own").valueOr(""), "own");
}

// A node started with mounts at the settings file's kept and temporary names: it starts, keeps
// the damaged file under the next free name, says so, and the mounted files survive.
TEST(DataFolder, ANodeStartLeavesWhatIsMountedAtTheSettingsNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  StartFolder f;
  ::TempDir& dir = f.dir;
  const std::string &data = f.data, &path = f.path, &damaged = f.damaged;
  ASSERT_TRUE(writeFile(path, damaged, 0600).ok());
  Mounted bad(Mounted::folder, path + ".bad", dir.path), tmp(Mounted::file, path + ".tmp", dir.path);
  if (!bad.mounted || !tmp.mounted) GTEST_SKIP() << "can't bind-mount here: " << bad.why << tmp.why;
  int port = desk::freePort();
  std::string outPath = dir.path + "/out.txt";
  {
    desk::NodeRun node({QUORLIN_BIN, "--headless"}, desk::nodeEnv(data, port), port, outPath);
    EXPECT_TRUE(node.up()) << readFile(outPath).valueOr("");
  }
  EXPECT_TRUE(bad.intact());
  EXPECT_TRUE(tmp.intact());
  EXPECT_EQ(readFile(path + ".bad.1").valueOr(""), damaged);
  std::string out = readFile(outPath).valueOr("");
  for (std::string line : {
           "settings: " + path + " could not be used (parse error",
           std::string("; kept as settings.json.bad.1; starting from the defaults"),
           "settings: " + path +
               ".tmp could not be removed (something is mounted there; left in place); saves fail until it is",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n-- output:\n" << out;
  EXPECT_EQ(out.find("sess-1"), std::string::npos);
}

// What a hard kill leaves at the gossip table's and the companion's temporaries goes at start,
// an empty folder too, so that the next save lands; a folder with files in it stays and is said.
TEST(DataFolder, TheTableAndCompanionTemporariesAreClearedAtStart) {
  struct Case {
    const char* file;
    const char* tmp;
    const char* said;
  } cases[] = {{"gossip-table.json", ".tmp", "gossip: "}, {"buddy.json", ".quorlin-tmp", "buddy: "}};
  for (auto& c : cases) {
    for (bool withFiles : {false, true}) {
      SCOPED_TRACE(std::string(c.file) + (withFiles ? ", a folder with files" : ", an empty folder"));
      ::TempDir d;
      auto store = Store::open(d.path);
      ASSERT_TRUE(store.ok());
      std::string file = d.path + "/" + c.file, tmp = file + c.tmp;
      ASSERT_TRUE(makeDirs(withFiles ? tmp + "/sub" : tmp, 0700).ok());
      if (withFiles) {
        ASSERT_TRUE(writeFile(tmp + "/sub/x", "x", 0600).ok());
      }
      std::string lines;
      setLogSink([&](const std::string& l) {
        if (l.find(c.said) != std::string::npos) lines += l;
      });
      {
        Gossip g(GossipHooks{store->get(), {}});
        Buddy b(companionOn(store->get()));
        g.saveTable();
        b.gain(1);
      }
      setLogSink({});
      if (!withFiles) {
        EXPECT_FALSE(fileExists(tmp));
        EXPECT_TRUE(fileExists(file));
        EXPECT_EQ(lines, "");
        continue;
      }
      EXPECT_EQ(readFile(tmp + "/sub/x").valueOr(""), "x");
      EXPECT_FALSE(fileExists(file));
      EXPECT_NE(lines.find(c.said + tmp + " could not be removed (a folder with files in it; left in place)"),
                std::string::npos)
          << lines;
    }
  }
}

// A gossip table that cannot be used is kept aside and said; a missing one says nothing.
TEST(DataFolder, AnUnusableGossipTableIsKeptAsideAndSaid) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string why;
  } cases[] = {
      {"missing", std::nullopt, ""},
      {"truncated", R"([{"env":{"body":"eyJ)", "parse error at line 1, column "},
      {"not a list", R"({"env":{}})", "not a JSON array"},
      {"entry without an envelope", R"([{"via":"n-x"}])", "an entry without an envelope"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::TempDir d;
    auto store = Store::open(d.path);
    ASSERT_TRUE(store.ok());
    std::string path = d.path + "/gossip-table.json";
    if (c.content) {
      ASSERT_TRUE(writeFile(path, *c.content, 0644).ok());
    }
    std::vector<std::string> lines;
    setLogSink([&](const std::string& l) {
      if (l.find("gossip: ") != std::string::npos) lines.push_back(l);
    });
    { Gossip g(GossipHooks{store->get(), {}}); }
    setLogSink({});
    if (!c.content) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("gossip: " + path + " could not be used (" + c.why), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("kept as gossip-table.json.bad; starting from an empty table"),
              std::string::npos);
    EXPECT_EQ(readFile(path + ".bad").value(), *c.content);
    EXPECT_FALSE(fileExists(path));
  }
}

}  // namespace q
