/*
 * Checks safeJoin and the three extractors: untgzLinks and unzip, which drop folders and keep the
 * last path element, and untgzTree, which keeps the folder layout. Each test builds its archives
 * in memory, unpacks them below a TempDir and reads the result back from disk by listing, content,
 * link target and mode. Refused archives are judged twice, by the error text and by what is left
 * on disk: an extraction that fails part way must leave no entry behind.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "archive.h"
#include "base/files.h"
#include "base/util.h"
#include "fakes/test_archives.h"

namespace q {
namespace {
using namespace q::test;

// An unreadable path yields a marker instead of an error, so a comparison fails with readable
// text. Links are followed, which lets a test read a file through its link.
std::string slurp(const std::string& p) { return readFile(p).valueOr("<missing>"); }
std::string linkOf(const std::string& p) {
  char b[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), b, sizeof b);
  return n < 0 ? "<none>" : std::string(b, size_t(n));
}
// The struct starts zeroed, so a path that can't be read gives 0. The mask drops the file type
// bits and leaves the permissions.
mode_t modeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// "a/.." is refused because its last element is ".."; it is not first resolved to a folder. The
// base "/d/" shows that a trailing slash isn't doubled.
TEST(SafeJoin, KeepsOnlyTheLastElement) {
  EXPECT_EQ(*safeJoin("/d", "bin/sub/llama-server"), "/d/llama-server");
  EXPECT_EQ(*safeJoin("/d/", "./x"), "/d/x");
  for (const char* bad : {"", ".", "..", "/", "a/.."}) {
    auto r = safeJoin("/d", bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().msg, "bad archive path");
  }
}

// Link targets are flattened like names: "../lib/libggml.so.1" becomes "libggml.so.1", which
// resolves because both files now share one folder. The hard link "same" creates no entry and is
// no error. The file "keep", there beforehand, must survive.
TEST(Archive, FlatTarGzFlattensFilesAndLinks) {
  TempDir t;
  std::string data = makeTarGz({dir("llama/"), file("llama/bin/llama-server", "ELF"),
                                file("llama/lib/libggml.so.1", "lib"),
                                symlink("llama/bin/libggml.so", "../lib/libggml.so.1"),
                                hardlink("llama/bin/same", "llama/bin/llama-server")});
  std::string dest = t / "eng";
  ASSERT_TRUE(makeDirs(dest, 0755).ok());
  ASSERT_TRUE(writeFile(dest + "/keep", "old", 0644).ok());
  Status st = untgzLinks(data, dest);
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(listDir(dest), (std::vector<std::string>{"keep", "libggml.so", "libggml.so.1", "llama-server"}));
  EXPECT_EQ(slurp(dest + "/llama-server"), "ELF");
  EXPECT_EQ(modeOf(dest + "/llama-server"), 0755u);
  EXPECT_EQ(linkOf(dest + "/libggml.so"), "libggml.so.1");
  EXPECT_EQ(slurp(dest + "/libggml.so"), "lib");
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"eng"}));  // no neighbour left
}

// Two different paths that flatten to one name are allowed, and the later content stays. The same
// full path twice is refused instead, as the table of refusals below shows.
TEST(Archive, ZipLaterEntryOfTheSameLastNameWins) {
  TempDir t;
  std::string data = makeZip({file("a/x.dll", "first"), file("b/x.dll", "second"), file("c/y", "y")});
  Status st = unzip(data, t / "eng");
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(slurp(t / "eng/x.dll"), "second");
  EXPECT_EQ(slurp(t / "eng/y"), "y");
}

// An extraction merges into a folder that already holds files: "server" goes from v1 to v2, "lib"
// stays, "cudart.so" is added.
TEST(Archive, TwoArchivesIntoOneFolder) {
  TempDir t;
  std::string dest = t / "eng";
  ASSERT_TRUE(untgzLinks(makeTarGz({file("a/server", "v1"), file("a/lib", "l")}), dest).ok());
  ASSERT_TRUE(untgzLinks(makeTarGz({file("b/cudart.so", "rt"), file("b/server", "v2")}), dest).ok());
  EXPECT_EQ(listDir(dest), (std::vector<std::string>{"cudart.so", "lib", "server"}));
  EXPECT_EQ(slurp(dest + "/server"), "v2");
}

// Modes are normalised rather than copied: 0700 becomes 0755 and 0600 becomes 0644. Links keep
// their target text, and "../lib" is accepted because from python/bin it leads to python/lib,
// still inside the tree.
TEST(Archive, TreeKeepsFoldersModesAndInsideLinks) {
  TempDir t;
  std::string data = makeTarGz({dir("python/"), file("python/bin/python3", "py", 0700),
                                file("python/lib/os.py", "os", 0600), symlink("python/bin/python", "python3"),
                                symlink("python/bin/libdir", "../lib")});
  std::string dest = t / "trainer";
  Status st = untgzTree(data, dest);
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(modeOf(dest + "/python/bin/python3"), 0755u);
  EXPECT_EQ(modeOf(dest + "/python/lib/os.py"), 0644u);
  EXPECT_EQ(linkOf(dest + "/python/bin/python"), "python3");
  EXPECT_EQ(slurp(dest + "/python/bin/libdir/os.py"), "os");

  // A second tree merges into the first.
  ASSERT_TRUE(untgzTree(makeTarGz({file("python/lib/new.py", "n")}), dest).ok());
  EXPECT_EQ(slurp(dest + "/python/lib/os.py"), "os");
  EXPECT_EQ(slurp(dest + "/python/lib/new.py"), "n");
}

// Every hostile archive is refused and leaves the destination and its parent as they were.
TEST(Archive, HostileArchivesAreRefusedAndLeaveNothing) {
  // Random bytes barely compress, so cutting the archive at half its length lands inside big.bin,
  // after ok.txt has been read whole.
  std::string rnd = randomBytes(1 << 20);
  std::string good = makeTarGz({file("ok.txt", "fine"), file("big.bin", rnd)});
  // A well-formed tar: an empty file's header and the two zero blocks of 512 bytes that end an
  // archive. The gzip wrapper is all it lacks.
  std::string tarOnly = tarHeader("ok.txt", 0) + std::string(1024, '\0');
  struct Case {
    const char* what;
    std::function<Status(const std::string& dest, const std::string& outside)> run;
    // Matched as a substring: "runcated" fits either capitalisation, "bad archive path /" avoids
    // the changing temporary path, and an empty text accepts any message.
    std::string want;
  };
  // Many cases put a good ok.txt before the bad entry, so they also prove that entries already
  // unpacked don't stay. The link "a/../.." goes into a, back to the root, then one above it. A
  // file below a link is refused even when the link stays inside. The huge entry is a bare header
  // declaring 3 << 30 = 3221225472 bytes, above the 2 << 30 limit, so the declared size alone must
  // trigger the refusal.
  std::vector<Case> cases = {
      {"dot-dot flat", [](auto& d, auto&) { return untgzLinks(makeTarGz({file("ok.txt", "x"), file("../escape", "x")}), d); },
       "bad archive path ../escape"},
      {"dot-dot tree", [](auto& d, auto&) { return untgzTree(makeTarGz({file("ok.txt", "x"), file("a/../../escape", "x")}), d); },
       "bad archive path a/../../escape"},
      {"dot-dot zip", [](auto& d, auto&) { return unzip(makeZip({file("ok.txt", "x"), file("../../escape", "x")}), d); },
       "bad archive path ../../escape"},
      {"absolute flat", [](auto& d, auto& o) { return untgzLinks(makeTarGz({file("ok.txt", "x"), file(o + "/escape", "x")}), d); },
       "bad archive path /"},
      {"absolute tree", [](auto& d, auto& o) { return untgzTree(makeTarGz({file("ok.txt", "x"), file(o + "/escape", "x")}), d); },
       "bad archive path /"},
      {"backslash tree", [](auto& d, auto&) { return untgzTree(makeTarGz({file("a\\b", "x")}), d); },
       "bad archive path a\\b"},
      {"link outside then write through it",
       [](auto& d, auto& o) { return untgzTree(makeTarGz({file("ok.txt", "x"), symlink("lnk", o), file("lnk/escape", "x")}), d); },
       "archive link points outside: lnk"},
      {"relative link outside",
       [](auto& d, auto&) { return untgzTree(makeTarGz({file("ok.txt", "x"), symlink("a/lnk", "../../outside")}), d); },
       "archive link points outside: a/lnk"},
      {"link climbing back after a descent",
       [](auto& d, auto&) { return untgzTree(makeTarGz({dir("a/"), symlink("up", "a/../.."), file("up/escape", "x")}), d); },
       "archive link points outside: up"},
      {"flat link outside",
       [](auto& d, auto& o) { return untgzLinks(makeTarGz({file("ok.txt", "x"), symlink("lnk", o + "/escape")}), d); },
       "archive link points outside: lnk"},
      {"file below an inside link",
       [](auto& d, auto&) { return untgzTree(makeTarGz({dir("sub/"), symlink("lnk", "sub"), file("lnk/x", "x")}), d); },
       "archive entry below a link: lnk/x"},
      {"hard link outside flat",
       [](auto& d, auto& o) { return untgzLinks(makeTarGz({file("ok.txt", "x"), hardlink("h", o + "/secret")}), d); },
       "archive link points outside: h"},
      {"hard link outside tree",
       [](auto& d, auto&) { return untgzTree(makeTarGz({file("ok.txt", "x"), hardlink("h", "../secret")}), d); },
       "archive link points outside: h"},
      {"hard link inside tree", [](auto& d, auto&) { return untgzTree(makeTarGz({file("ok.txt", "x"), hardlink("h", "ok.txt")}), d); },
       "archive entry h: unsupported type"},
      {"huge declared size", [](auto& d, auto&) { return untgzLinks(gzip(tarHeader("huge.bin", 3LL << 30)), d); },
       "archive entry huge.bin: 3221225472 bytes is more than the limit of 2147483648"},
      {"truncated gzip", [&](auto& d, auto&) { return untgzLinks(std::string_view(good).substr(0, good.size() / 2), d); },
       "runcated"},
      {"zip with a duplicate entry", [](auto& d, auto&) { return unzip(makeZip({file("ok.txt", "a"), file("ok.txt", "b")}), d); },
       "archive entry ok.txt: appears twice in the archive"},
      {"tar without gzip", [&](auto& d, auto&) { return untgzLinks(tarOnly, d); }, "gzip: invalid header"},
      {"not an archive", [](auto& d, auto&) { return unzip("hello, not a zip", d); }, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case keeps leftovers of one from hiding or causing a failure in the
    // next.
    TempDir t;
    std::string outside = t / "outside";
    ASSERT_TRUE(makeDirs(outside, 0755).ok());
    std::string dest = t / "eng";
    Status st = c.run(dest, outside);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().msg.find(c.want), std::string::npos) << st.error().msg;
    EXPECT_EQ(listDir(dest), std::vector<std::string>{});
    EXPECT_EQ(listDir(outside), std::vector<std::string>{});
    // From dest, "../escape" would land here, next to "eng".
    EXPECT_FALSE(fileExists(t / "escape"));
    auto left = listDir(t.path());
    // Besides the two known names nothing may remain, such as a working folder beside the
    // destination.
    for (auto& n : left) EXPECT_TRUE(n == "outside" || n == "eng") << "left behind: " << n;
  }
}

// The first archive is one byte over its entry limit, 1001 against 1000. In the second each entry
// is small enough, but 1000 + 1000 = 2000 passes the total of 1500 during the second file, and the
// first must not stay either.
TEST(Archive, BoundsAreEnforcedWhileCopying) {
  TempDir t;
  ExtractLimits lim;
  lim.maxEntry = 1000;
  Status st = untgzLinks(makeTarGz({file("a", std::string(1001, 'x'))}), t / "e", lim);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().msg.find("more than the limit"), std::string::npos) << st.error().msg;
  // Back to the defaults, so that the total is the one limit lowered for the next archive.
  lim = {};
  lim.maxTotal = 1500;
  st = untgzTree(makeTarGz({file("a", std::string(1000, 'x')), file("b", std::string(1000, 'y'))}), t / "e", lim);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().msg.find("archive holds more than the limit of 1500 bytes"), std::string::npos);
  EXPECT_EQ(listDir(t / "e"), std::vector<std::string>{});
}

}  // namespace
}  // namespace q
