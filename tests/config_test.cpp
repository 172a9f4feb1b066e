/*
 * Exercises the settings store through its whole life: opening, saving, failing to save, and
 * recovering from files it can't use, plus the environment variables that choose the data folder
 * and API address. Each store test works in its own temporary folder and compares what is in
 * memory with the bytes and modes on disk. Problems met while opening are held until logNotes() is
 * called, so tests open first, then install a log sink, then ask for the notes. The sink writes
 * into a local vector and must be reset before that vector goes. Some ownership and permission
 * checks depend on whether the tests run as root.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "base/files.h"
#include "base/log.h"
#include "testutil.h"

using namespace q;

namespace {
// With nullopt no file is written, which is not the same as an empty file: only the first gives a
// fresh store. The checks are EXPECT because ASSERT can't be used in a function that returns a
// value.
std::unique_ptr<Store> openWith(TempDir& d, const std::optional<std::string>& content) {
  if (content) {
    EXPECT_TRUE(writeFile(d.path + "/settings.json", *content, 0600).ok());
  }
  auto s = Store::open(d.path);
  EXPECT_TRUE(s.ok());
  return std::move(s.value());
}
}  // namespace

// Only an absent file counts as fresh; an unreadable one gives defaults but is not fresh. Fields
// fall back one by one: in the "wrong type" row storageGB "x" becomes 20, while the email and
// enabled=false beside it are still taken.
TEST(Store, DefaultsAndFreshness) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    bool fresh;
    bool enabled;
    int64_t gb;
    std::string email;
  };
  std::vector<Case> cases = {
      {"missing", std::nullopt, true, true, 20, ""},
      {"empty object", "{}", false, true, 20, ""},
      {"not json", "{nope", false, true, 20, ""},
      {"wrong type", R"({"storageGB":"x","email":"a@b.c","enabled":false})", false, false, 20, "a@b.c"},
      {"unknown keys", R"({"storageGB":50,"whatever":[1,2]})", false, true, 50, ""},
  };
  for (auto& c : cases) {
    TempDir d;
    auto s = openWith(d, c.file);
    Settings got = s->Get();
    EXPECT_EQ(s->fresh(), c.fresh) << c.name;
    EXPECT_EQ(got.enabled, c.enabled) << c.name;
    EXPECT_EQ(got.storageGB, c.gb) << c.name;
    EXPECT_EQ(got.email, c.email) << c.name;
    EXPECT_FALSE(got.gpu) << c.name;
  }
}

TEST(Store, UpdateWritesWholeFileInFixedOrder) {
  TempDir d;
  auto s = openWith(d, std::nullopt);
  s->Update([](Settings& x) {
    x.email = "m@q.net";
    x.cpu = true;
  });
  std::string text = readFile(d.path + "/settings.json").value();
  // Comparing exact text pins key order, indentation and the final newline. Two fields were
  // changed, yet the defaults are written too; session, empty here, gets no line.
  EXPECT_EQ(text,
            "{\n  \"email\": \"m@q.net\",\n  \"enabled\": true,\n  \"autostart\": false,\n  \"gpu\": false,\n"
            "  \"cpu\": true,\n  \"storage\": false,\n  \"storageGB\": 20,\n  \"idleOnly\": false,\n"
            "  \"noGamePause\": false,\n  \"split\": false,\n  \"keepAwake\": false\n}\n");
  struct stat st;
  ASSERT_EQ(::stat((d.path + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary used for saving must be gone once the save has succeeded.
  EXPECT_FALSE(fileExists(d.path + "/settings.json.tmp"));
  // The file reads back to the same settings.
  auto again = Store::open(d.path);
  EXPECT_EQ(again.value()->Get().email, "m@q.net");
  EXPECT_TRUE(again.value()->Get().cpu);
}

TEST(Store, FolderAndFileModesAreTightened) {
  TempDir d;
  // Neither level exists yet, so opening has to create both.
  std::string dir = d.path + "/new/Quorlin";
  {
    ScopedEnv env("QUORLIN_DATA", dir);
    EXPECT_EQ(dataDir(), dir);
    auto s = openStore();
    ASSERT_TRUE(s.ok());
  }
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);
  // The chmod that follows makes the mode 0644 whatever umask is in force, so the narrowing below
  // is really tested.
  ASSERT_TRUE(writeFile(dir + "/settings.json", "{}", 0644).ok());
  ::chmod((dir + "/settings.json").c_str(), 0644);
  // Opening alone must narrow both modes; nothing is saved here.
  ASSERT_TRUE(Store::open(dir).ok());
  ::stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((dir + "/settings.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A change that cannot be written is undone and reported: memory, file and answer agree.
TEST(Store, FailedWriteIsUndoneAndSaysWhy) {
  struct Case {
    const char* name;
    // The two rows break the two halves of a save: writing the temporary, and putting it in the
    // place of settings.json.
    std::string inTheWay;  // a folder here makes the write fail
    std::string why;
  } cases[] = {
      {"folder in the temporary's place", "settings.json.tmp", "couldn't save settings: "},
      {"folder in the file's place", "settings.json", "couldn't save settings: is a directory"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto s = openWith(d, R"({"email":"old@q.net"})");
    if (c.inTheWay == "settings.json") {
      // The name must be free before a folder can take it. The store has already read the file, so
      // its memory still holds the old email.
      ASSERT_EQ(::unlink((d.path + "/settings.json").c_str()), 0);
    }
    ASSERT_EQ(::mkdir((d.path + "/" + c.inTheWay).c_str(), 0700), 0);
    std::vector<std::string> lines;
    setLogSink([&](const std::string& l) { lines.push_back(l); });
    Settings after;
    // The second argument receives the settings in force after the call, here the old ones since
    // the change was rolled back.
    Status st = s->Update([](Settings& x) { x.email = "new@q.net"; }, &after);
    setLogSink({});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind, kSettingsError);
    // A starts-with test, because the text after the prefix in the first row comes from the
    // system.
    EXPECT_EQ(st.error().msg.rfind(c.why, 0), 0u) << st.error().msg;
    EXPECT_EQ(after.email, "old@q.net");
    EXPECT_EQ(s->Get().email, "old@q.net");
    EXPECT_EQ(s->Update([](Settings&) {}).email, "old@q.net");  // the short form says the same
    // In the first row the old file must be intact byte for byte; in the second the test itself
    // deleted it.
    if (c.inTheWay != "settings.json") {
      EXPECT_EQ(readFile(d.path + "/settings.json").value(), R"({"email":"old@q.net"})");
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("settings: not saved: "), std::string::npos);
  }
}

// A settings file that cannot be used is kept aside (0600; beside an older kept one, which
// stays) and said in the log once the log is open; the node starts from the defaults, and the
// log never quotes the file's bytes.
TEST(Store, UnusableFilesAreKeptAsideAndTheDefaultsStand) {
  std::string deep;
  // A hundred objects opened and none closed. The limit of 64 is reached before the end of the
  // text, so the reason given is depth and not a parse error.
  for (int i = 0; i < 100; i++) deep += "{\"a\":";
  struct Case {
    const char* name;
    // The garbled row gives its length, 5, because it starts with a zero byte that would otherwise
    // end the string. The oversized row is valid JSON followed by spaces: 19 + 16777216 bytes, 19
    // over the limit.
    std::string content;
    std::string why;
  } cases[] = {
      {"truncated", R"({"email":"m@q.net","session":"sess-SECRET)", "parse error at line 1, column "},
      {"garbled", std::string("\x00\xff\x13{\x7f", 5), "parse error at line 1, column "},
      {"empty", "", "parse error at line 1, column "},
      {"oversized", R"({"email":"m@q.net"})" + std::string((16u << 20), ' '), "larger than 16777216 bytes"},
      {"nested too deeply", deep, "nested too deeply (more than 64 levels)"},
      {"not an object", R"(["sess-SECRET"])", "not a JSON object"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // The name .bad is already taken by an older file, so the new one must go to .bad.1 instead of
    // overwriting it.
    std::string path = d.path + "/settings.json", older = path + ".bad", bad = path + ".bad.1";
    ASSERT_TRUE(writeFile(older, "an older bad file", 0644).ok());
    ASSERT_TRUE(writeFile(path, c.content, 0644).ok());
    auto s = Store::open(d.path);
    ASSERT_TRUE(s.ok());
    Settings got = (*s)->Get();
    // A file was there, even if unusable, so this is not a first start.
    EXPECT_FALSE((*s)->fresh());
    EXPECT_TRUE(got.enabled);
    EXPECT_EQ(got.storageGB, 20);
    EXPECT_EQ(got.email, "");
    EXPECT_EQ(got.session, "");
    EXPECT_FALSE(fileExists(path));
    // The 32 MiB limit leaves room for the oversized row. EXPECT_TRUE on the comparison keeps a
    // failure from printing megabytes.
    EXPECT_TRUE(readFile(bad, 32u << 20).value() == c.content);
    struct stat st {};
    ASSERT_EQ(::stat(bad.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::vector<std::string> lines;
    // Installed after opening, so a captured line can only come from logNotes().
    setLogSink([&](const std::string& l) { lines.push_back(l); });
    (*s)->logNotes();
    (*s)->logNotes();  // once
    setLogSink({});
    ASSERT_EQ(lines.size(), 1u);
    std::string want = "settings: " + path + " could not be used (" + c.why;
    EXPECT_NE(lines[0].find(want), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("); kept as settings.json.bad.1; starting from the defaults"), std::string::npos)
        << lines[0];
    EXPECT_EQ(readFile(older).value(), "an older bad file");
    // Has force in the "truncated" and "not an object" rows, whose contents hold the word.
    EXPECT_EQ(lines[0].find("SECRET"), std::string::npos) << lines[0];

    // The next save writes a new file; the kept one stays.
    ASSERT_TRUE((*s)->Update([](Settings& x) { x.cpu = true; }, nullptr).ok());
    EXPECT_TRUE(Store::open(d.path).value()->Get().cpu);
    EXPECT_TRUE(readFile(bad, 32u << 20).value() == c.content);
  }
}

// A link in the file's place is never followed: its target is neither read nor narrowed; the
// link itself is what is kept aside.
TEST(Store, ALinkInTheFilesPlaceIsKeptAsideUnfollowed) {
  TempDir d;
  std::string victim = d.path + "/victim.json", path = d.path + "/settings.json";
  // The target is itself a valid settings file with a session, so following the link would show up
  // in Get(). Its 0644 mode would likewise show a narrowing that went through the link.
  ASSERT_TRUE(writeFile(victim, R"({"session":"victim-session"})", 0644).ok());
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  auto s = Store::open(d.path);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ((*s)->Get().session, "");
  struct stat st {};
  // lstat looks at the link itself; stat would report on the target.
  ASSERT_EQ(::lstat((path + ".bad").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::vector<std::string> lines;
  setLogSink([&](const std::string& l) { lines.push_back(l); });
  (*s)->logNotes();
  setLogSink({});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("could not be used (a symbolic link, not followed); kept as settings.json.bad"),
            std::string::npos)
      << lines[0];
  ASSERT_TRUE((*s)->Update([](Settings& x) { x.session = "mine"; }, nullptr).ok());
  // The save made a new settings.json and did not write through to the old target.
  EXPECT_EQ(readFile(victim).value(), R"({"session":"victim-session"})");
}

// Runs f in a child process as the unprivileged user uid; the child's exit code, or -1.
int asUser(uid_t uid, const std::function<int()>& f) {
  // A separate process is needed because root can't get its rights back after setuid.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group goes first, since after setuid the process may no longer change it. Exit code 100
    // stays apart from the codes 1 to 3 of the check below. _exit skips the exit handlers and
    // buffered output copied from the parent.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(f());
  }
  int status = 0;
  // A child ended by a signal also gives -1, so a crash can't pass for 0.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Used as a bare number, so no account by that name is needed. The refusal message expected
// further down spells out the same number; change both together.
constexpr uid_t kNobody = 65534;

// Unreadable (mode 0000) is unusable too; root reads any file, so the store opens as a user.
TEST(Store, AnUnreadableFileIsKeptAside) {
  TempDir d;
  std::string path = d.path + "/settings.json";
  ASSERT_TRUE(writeFile(path, R"({"email":"m@q.net"})", 0600).ok());
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Returns a code instead of using EXPECT, because a failure recorded in the child would be lost
  // to the parent: 1 is a failed open, 2 wrong settings, 3 a file not moved.
  auto check = [&]() -> int {
    auto s = Store::open(d.path);
    if (!s.ok()) return 1;
    if ((*s)->fresh() || !(*s)->Get().email.empty()) return 2;
    if (fileExists(path) || !fileExists(path + ".bad")) return 3;
    return 0;
  };
  if (::geteuid() == 0) {
    // The folder has to change hands too: the store refuses another user's folder, and moving a
    // file aside needs write access to the folder.
    ASSERT_EQ(::chown(d.path.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(asUser(kNobody, check), 0);
  } else {
    EXPECT_EQ(check(), 0);
  }
  struct stat st {};
  ASSERT_EQ(::stat((path + ".bad").c_str(), &st), 0);
  // The kept file goes from 0000 to 0600, so its owner can read it again.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(path + ".bad").value(), R"({"email":"m@q.net"})");
}

// A temporary left by a hard kill holds both tokens: it goes at the next start, as does a link
// or an empty folder there. A folder with files in it is not the store's: it stays, and is said.
TEST(Store, AStaleTemporaryGoesAtOpening) {
  struct Case {
    const char* what;
    bool goes;
  } cases[] = {{"file", true}, {"link", true}, {"empty folder", true}, {"folder with files", false}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    std::string tmp = d.path + "/settings.json.tmp", elsewhere = d.path + "/elsewhere";
    std::string what = c.what;
    if (what == "file") {
      // Cut off before the closing brace, as a write stopped halfway would be.
      ASSERT_TRUE(writeFile(tmp, R"({"session":"s","nodeToken":"t")", 0600).ok());
    } else if (what == "empty folder") {
      ASSERT_TRUE(makeDirs(tmp, 0700).ok());
    } else if (what == "folder with files") {
      ASSERT_TRUE(makeDirs(tmp + "/sub", 0700).ok());
      ASSERT_TRUE(writeFile(tmp + "/sub/x", "x", 0600).ok());
    } else {
      // The link row: it points to a folder with a file in it, so a removal that followed the link
      // would destroy x.
      ASSERT_TRUE(makeDirs(elsewhere, 0700).ok());
      ASSERT_TRUE(writeFile(elsewhere + "/x", "x", 0600).ok());
      ASSERT_EQ(::symlink(elsewhere.c_str(), tmp.c_str()), 0);
    }
    auto s = openWith(d, R"({"email":"m@q.net"})");
    EXPECT_EQ(s->Get().email, "m@q.net");
    std::vector<std::string> lines;
    setLogSink([&](const std::string& l) { lines.push_back(l); });
    s->logNotes();
    // Runs after logNotes() with the sink still in place, so lines[0] is the opening note, and in
    // the other rows an empty list covers the save as well.
    Status saved = s->Update([](Settings& x) { x.cpu = true; }, nullptr);
    setLogSink({});
    if (what == "link") {
      EXPECT_EQ(readFile(elsewhere + "/x").value(), "x");  // never followed
    }
    if (c.goes) {
      EXPECT_FALSE(fileExists(tmp));
      // lines[0] is evaluated only when the check fails, which means there is a line to show.
      EXPECT_TRUE(lines.empty()) << lines[0];
      EXPECT_TRUE(saved.ok());
      EXPECT_TRUE(Store::open(d.path).value()->Get().cpu);
      continue;
    }
    EXPECT_EQ(readFile(tmp + "/sub/x").value(), "x");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("settings: " + tmp +
                            " could not be removed (a folder with files in it; left in place); saves fail until it is"),
              std::string::npos)
        << lines[0];
    // The folder still holds the temporary's name, so the save has nowhere to write.
    EXPECT_FALSE(saved.ok());
  }
}

// Root narrows any folder it is given: a data folder of another user is refused as it is for
// anyone else, before its mode is touched.
TEST(Store, ADataFolderOfAnotherUserIsRefused) {
  // Only root can give a folder away, so other users skip this test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  TempDir d;
  std::string dir = d.path + "/theirs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  auto s = Store::open(dir);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().msg, "can't use the data folder: " + dir + " belongs to another user (uid 65534)");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Still 0755: the owner is checked before the mode is narrowed, and nothing was created inside.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fileExists(dir + "/settings.json"));
}

// The data folder is looked for in order: QUORLIN_DATA, then Quorlin under XDG_CONFIG_HOME, then
// .config/Quorlin under HOME.
TEST(Config, APIBaseAndDataDirFallbacks) {
  {
    ScopedEnv a("QUORLIN_API", "http://127.0.0.1:9");
    EXPECT_EQ(apiBase(), "http://127.0.0.1:9");
  }
  {
    ScopedEnv a("QUORLIN_API", std::nullopt);
    EXPECT_EQ(apiBase(), kDefaultAPI);
  }
  // Passing nullopt unsets the variable. It stays unset for the rest of the test, since
  // QUORLIN_DATA would win over both fallbacks.
  ScopedEnv dd("QUORLIN_DATA", std::nullopt);
  {
    ScopedEnv x("XDG_CONFIG_HOME", "/x/cfg");
    EXPECT_EQ(dataDir(), "/x/cfg/Quorlin");
  }
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", "/home/m");
  EXPECT_EQ(dataDir(), "/home/m/.config/Quorlin");
}
