/*
 * Feeds hand-built manifests, file trees and archives to the bundle reader and checks what it
 * accepts, what it refuses and in which words. Most manifests grow from one valid base that a case
 * then edits, and file rows are computed from the same strings that go into the archive, so a
 * mismatch is there on purpose. Archives are written into a temporary folder and extracted right
 * beside themselves; listing that folder afterwards shows what an extraction left behind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

#include "base/files.h"
#include "base/json.h"
#include "base/util.h"
#include "bundle/bundle.h"
#include "fakes/test_archives.h"

namespace q {
namespace {
using namespace q::test;

// toupper is undefined for negative values, hence the cast of a possibly signed char.
std::string upperHex(std::string s) {
  for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

json baseManifest() {
  return json{{"format", 1},  {"engine", "kelpd"}, {"version", "39"}, {"os", "linux"},
              {"arch", "amd64"}, {"gpu", "cpu"},   {"selftest", {"bin/kelpd", "--selftest"}},
              {"selftestExpect", "ok"}, {"files", json::array()}};
}

// JSON has no octal form, so the mode 0755 is written to the manifest as 493.
json fileRow(const std::string& path, const std::string& data) {
  return json{{"path", path}, {"size", data.size()}, {"sha256", sha256Hex(data)}, {"mode", 0755}};
}

std::string writeArchive(const TempDir& t, const std::vector<Ent>& ents) {
  std::string p = t / "bundle.tar.gz";
  EXPECT_TRUE(writeFile(p, makeTarGz(ents), 0644).ok());
  return p;
}

TEST(Bundle, OrderIsCanonical) {
  // Names are folded to lower case first, so "CPU" and "cpu" merge into one entry; the unknown
  // "foo" is dropped and the rest follow a fixed order, not the caller's.
  EXPECT_EQ(bundle::Order({"CPU", "Vulkan", "cuda", "foo", "cpu"}), (std::vector<std::string>{"cuda", "vulkan", "cpu"}));
  EXPECT_TRUE(bundle::Order({}).empty());
}

TEST(Bundle, ParseChecksTheManifest) {
  struct Case {
    std::function<void(json&)> edit;
    std::string want;  // "" = accepted
  };
  std::vector<Case> cases = {
      {[](json&) {}, ""},
      {[](json& m) { m["format"] = 2; }, "bundle.json: format 2, this app reads 1"},
      {[](json& m) { m.erase("gpu"); }, "bundle.json: engine, version, os, arch and gpu are required"},
      {[](json& m) { m["Engine"] = m["engine"]; m.erase("engine"); }, ""},  // keys in any letter case
      {[](json& m) { m["format"] = "1"; }, "bundle.json: format: integer expected"},
      {[](json& m) { m["files"] = json::array({fileRow("../../etc/passwd", "x")}); }, "bundle.json: unsafe path \"../../etc/passwd\""},
      {[](json& m) { m["selftest"] = {"/bin/sh", "-c", "true"}; }, "bundle.json: unsafe path \"/bin/sh\""},
      {[](json& m) { m["gpu"] = "quantum"; }, "bundle.json: unknown gpu backend \"quantum\""},
      {[](json& m) { m["gpu"] = "Vulkan"; }, ""},
  };
  for (auto& c : cases) {
    json m = baseManifest();
    c.edit(m);
    auto r = bundle::Parse(m.dump());
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << m.dump() << ": " << r.error().msg;
    } else {
      // ASSERT ends the test here, because reading error() below needs a failed result.
      ASSERT_FALSE(r.ok()) << m.dump();
      EXPECT_EQ(r.error().msg, c.want);
    }
  }
  auto r = bundle::Parse("{not json");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(startsWith(r.error().msg, "bundle.json: ")) << r.error().msg;
}

TEST(Bundle, ExtractProvesFilesAndLinks) {
  TempDir t;
  std::string exe = "#!/bin/sh\necho ok\n", lib = randomBytes(4096);
  json m = baseManifest();
  json row = fileRow("bin/kelpd", exe);
  row["sha256"] = upperHex(row["sha256"].get<std::string>());  // either case passes
  m["files"] = {row, fileRow("lib/libk.so.1", lib), json{{"path", "lib/libk.so"}, {"link", "libk.so.1"}}};
  // The first file is stored as files/./bin/kelpd but listed as bin/kelpd, so paths must be
  // normalised before they are matched. The link target is relative to its own folder, lib, and
  // files/extra.txt shows that an unlisted entry does not fail the extraction.
  std::string arc = writeArchive(t, {file("bundle.json", m.dump()), file("files/./bin/kelpd", exe, 0755),
                                     file("files/lib/libk.so.1", lib), symlink("files/lib/libk.so", "libk.so.1"),
                                     file("files/extra.txt", "not listed")});
  std::string dest = t / "kelpd-39-bundle";
  auto r = bundle::Extract(arc, dest);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->Engine, "kelpd");
  EXPECT_EQ(r->SelfTest, (std::vector<std::string>{"bin/kelpd", "--selftest"}));
  EXPECT_EQ(readFile(dest + "/files/bin/kelpd").valueOr(""), exe);
  EXPECT_EQ(::access((dest + "/files/bin/kelpd").c_str(), X_OK), 0);
  EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"bundle.tar.gz", "kelpd-39-bundle"}));
}

TEST(Bundle, VerifyFailuresName) {
  TempDir t;
  std::string files = t / "files";
  ASSERT_TRUE(makeDirs(files + "/sub", 0755).ok());
  ASSERT_TRUE(writeFile(files + "/a", "abc", 0644).ok());
  ASSERT_EQ(::symlink("a", (files + "/l").c_str()), 0);
  std::string digest = sha256Hex("abc");
  struct Case {
    bundle::File f;
    std::string want;
  };
  // An empty digest is compared like any other and fails, not skipped. With size 4 against the 3
  // bytes of "abc", the size is what gets reported. The last value in a row is the link target,
  // compared as the raw text "a".
  std::vector<Case> cases = {
      {{"a", 3, digest, {}, {}}, ""},
      {{"a", 3, "", {}, {}}, "a: sha256 " + digest + ", want "},
      {{"a", 3, sha256Hex("abd"), {}, {}}, "a: sha256 " + digest + ", want " + sha256Hex("abd")},
      {{"a", 4, digest, {}, {}}, "a: 3 bytes, want 4"},
      {{"sub", 0, digest, {}, {}}, "sub: "},
      {{"missing", 1, digest, {}, {}}, "missing: stat "},
      {{"l", 0, "", {}, "a"}, ""},
      {{"l", 0, "", {}, "b"}, "l: links to a, want b"},
  };
  for (auto& c : cases) {
    bundle::Manifest m;
    m.Files = {c.f};
    Status st = bundle::Verify(files, m);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << c.f.Path << ": " << st.error().msg;
    } else {
      ASSERT_FALSE(st.ok()) << c.f.Path;
      EXPECT_TRUE(startsWith(st.error().msg, c.want)) << st.error().msg;
    }
  }
  bundle::Manifest m;
  m.Files = {{"sub", 0, digest, {}, {}}};
  // A directory's size depends on the file system, so the number in front of " bytes, want 0" is
  // left open.
  EXPECT_NE(bundle::Verify(files, m).error().msg.find(" bytes, want 0"), std::string::npos);
}

TEST(Bundle, HostileOrBrokenBundlesLeaveNothing) {
  std::string exe = "bin";
  json good = baseManifest();
  good["files"] = {fileRow("bin/kelpd", exe)};
  json wrong = baseManifest();
  // "BIN" is as long as "bin", 3 bytes, so the size check passes and the digest has to catch the
  // difference.
  wrong["files"] = {fileRow("bin/kelpd", "BIN")};
  struct Case {
    const char* what;
    std::vector<Ent> ents;
    std::string want;
  };
  // Some cases have no bundle.json yet still expect the path error, so paths are refused before a
  // missing manifest is reported. The link to "real" stays inside the tree, but writing through it
  // is refused all the same.
  std::vector<Case> cases = {
      {"climbs out through files/", {file("bundle.json", good.dump()), file("files/../../x", "x")}, "bundle: unsafe path \"files/../../x\""},
      {"absolute", {file("/tmp/x", "x")}, "bundle: unsafe path \"/tmp/x\""},
      {"link out", {file("bundle.json", good.dump()), symlink("files/bin", "../../.."), file("files/bin/kelpd", exe)},
       "bundle: unsafe path \"files/bin\""},
      {"write below a link", {dir("files/real/"), symlink("files/bin", "real"), file("files/bin/kelpd", exe)},
       "bundle: unsafe path \"files/bin/kelpd\""},
      {"hard link out", {hardlink("files/h", "/etc/passwd")}, "bundle: unsafe path \"files/h\""},
      {"no bundle.json", {file("files/bin/kelpd", exe)}, "bundle.json: no such file"},
      {"digest mismatch", {file("bundle.json", wrong.dump()), file("files/bin/kelpd", exe)}, "bin/kelpd: sha256 "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    std::string arc = writeArchive(t, c.ents);
    std::string dest = t / "b";
    auto r = bundle::Extract(arc, dest);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().msg.find(c.want), std::string::npos) << r.error().msg;
    // The destination folder itself remains, but empty: whatever was unpacked before the failure
    // has to be gone.
    EXPECT_EQ(listDir(dest), std::vector<std::string>{});
    EXPECT_EQ(listDir(t.path()), (std::vector<std::string>{"b", "bundle.tar.gz"}));
  }
}

}  // namespace
}  // namespace q
