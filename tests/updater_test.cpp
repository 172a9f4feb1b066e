// The self-updater: versions, the update record and health marker, signed release manifests
// from loopback release hosts, staging and the swap, the process list, older copies, and the
// whole hand-over and rollback through the real binary.
#include "updater.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "fakes/fake_download_host.h"
#include "fakes/fake_service.h"
#include "handover.h"
#include "legacy.h"
#include "testutil.h"

using namespace q;
using q::test::FakeDownloadHost;
using q::test::HostBehaviour;

namespace {

// An Ed25519 key pair for signing test releases: made here, or read from the build tree's
// test key (the one the test builds of the node trust).
struct Signer {
  // Stays null when the key file can't be opened or read, so a caller that loads a key must check
  // it before calling pub() or sign().
  EVP_PKEY* key = nullptr;
  Signer() {
    // The context exists only for the generation. EVP_PKEY_keygen allocates the key, which
    // outlives the context and is freed by the destructor.
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &key);
    EVP_PKEY_CTX_free(c);
  }
  // Reports no error of its own: a missing or unreadable PEM file simply leaves key null.
  // RefusalsStageNothing asserts on that before it signs anything.
  explicit Signer(const std::string& pemPath) {
    FILE* f = std::fopen(pemPath.c_str(), "r");
    if (f) {
      key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
      std::fclose(f);
    }
  }
  // EVP_PKEY_free accepts null, so a Signer whose key failed to load can still be destroyed.
  ~Signer() { EVP_PKEY_free(key); }
  // The object owns a raw key pointer. A copy would make two destructors free the same key, so
  // both copy operations are deleted.
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;
  // Gives the raw 32-byte Ed25519 public key in base64, the form verifySignature takes and
  // releaseKey() returns. n goes in as the buffer's size and comes back as the length written.
  std::string pub() const {
    unsigned char b[32];
    size_t n = sizeof b;
    EVP_PKEY_get_raw_public_key(key, b, &n);
    return base64Encode(std::string(reinterpret_cast<char*>(b), n));
  }
  // Ed25519 signs the whole message in one call, so the digest argument is null and there is no
  // update step. The 64 signature bytes become 88 base64 characters.
  std::string sign(const std::string& data) const {
    unsigned char sig[64];
    size_t n = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(md);
    return base64Encode(std::string(reinterpret_cast<char*>(sig), n));
  }
};

// Builds a manifest whose digest and size are both taken from body, so it is consistent unless a
// test changes it afterwards. The returned text is exactly what must be signed: dumping the same
// JSON with other white space would no longer match the signature.
std::string manifest(const std::string& version, const std::string& name, const std::string& body,
                     const std::string& platform = "linux/amd64") {
  // The nested braces make objects, not arrays, because each inner list is a pair that starts with
  // a string. With the default platform the digest ends up at files, then "linux/amd64", then
  // sha256.
  json m = {{"version", version},
            {"files", {{platform, {{"name", name}, {"sha256", sha256Hex(body)}, {"size", body.size()}}}}}};
  return m.dump(2);
}

// Puts a signed release under prefix (for example "/latest/") on the host.
void publish(FakeDownloadHost& h, const std::string& prefix, const Signer& s, const std::string& version,
             const std::string& exe = "exe-bytes", const std::string& platform = "linux/amd64") {
  // The same string is served and signed. The line break after the signature makes the reader cope
  // with white space around it. Publishing again under the same prefix replaces the three files,
  // which later tests use to change a release.
  std::string m = manifest(version, "quorlin", exe, platform);
  h.put(prefix + "version.json", m);
  h.put(prefix + "version.json.sig", s.sign(m) + "\n");
  h.put(prefix + "quorlin", exe);
}

// A missing file, an unreadable one and an empty one all read as "", so a check against "" can't
// tell them apart.
std::string slurp(const std::string& path) { return readFile(path).valueOr(""); }

}  // namespace

// newer(a, b) is strict: equal versions give false both ways round, and missing parts count as
// zero, so 1.0 and 1.0.0 are equal. "00010" against "9" shows why parts can't be compared as text,
// where "0" sorts before "9". The row with a 23-digit part checks that a number too large for an
// integer type still counts as newer than 1.
TEST(Versions, NewerComparesPartsAsNumbers) {
  struct Case {
    const char *a, *b;
    bool newer;
  } cases[] = {
      {"0.6.10", "0.6.9", true},   {"0.6.9", "0.6.10", false},    {"1.0", "1.0.0", false},
      {"1.0.0", "1.0", false},     {"0.7.0-rc1", "0.7.0", false}, {"0.7.1", "0.7.0-rc1", true},
      {"0.6.43", "0.6.43", false}, {"", "0.0.1", false},          {"99999999999999999999999.0", "1.0", true},
      {"00010", "9", true},
  };
  for (auto& c : cases) EXPECT_EQ(newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(UpdateRecord, FileRoundTripAndCounters) {
  TempDir d;
  // With no file yet, loading gives the empty record rather than an error. Its JSON is "{}"
  // because fields at their default value are left out, and the saved file below must hold the
  // same.
  EXPECT_EQ(recordToJSON(loadUpdateRecord(d.path)), "{}");
  ASSERT_TRUE(saveUpdateRecord(d.path, updateRecord{}).ok());
  EXPECT_EQ(slurp(d.path + "/update-state.json"), "{}");
  struct stat st;
  ASSERT_EQ(::stat((d.path + "/update-state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two failures block; five when the self-check ran out of time.
  updateRecord r;
  // noteFail returns true from the call at which the version becomes blocked, and the last reason
  // given is the one blockedFor reports. Counts are kept for each version, so 0.7.1 is unaffected.
  EXPECT_FALSE(r.noteFail("0.7.0", "first"));
  EXPECT_TRUE(r.noteFail("0.7.0", "second"));
  EXPECT_EQ(r.blockedFor("0.7.0"), "second");
  EXPECT_EQ(r.blockedFor("0.7.1"), "");
  // Only the reason text tells a self-check that ran out of time from another failure. Calls 1 to
  // 4 return false and the fifth returns true, so a slow machine gets more tries before the
  // version is given up.
  for (int i = 1; i <= 5; i++) EXPECT_EQ(r.noteFail("0.8.0", "selfcheck didn't finish in 3m0s"), i == 5) << i;

  // Success forgets the version and older ones; newer entries stay.
  updateRecord s;
  s.phase = "watching";
  s.last = "rolled back 0.6.9: x";
  s.boots = 2;
  s.fails = {{"0.6.9", 1}, {"0.7.0", 1}, {"0.7.1", 1}};
  s.blocked = {{"0.6.9", "a"}, {"0.7.0", "b"}, {"0.7.1", "c"}};
  // Copied before succeeded() changes s, so the second check below starts from the same failures
  // and blocks.
  updateRecord s2 = s;
  s.succeeded("0.7.0");
  EXPECT_EQ(s.phase, "done");
  EXPECT_EQ(s.last, "");
  EXPECT_EQ(s.boots, 0);
  EXPECT_EQ(s.fails, (std::map<std::string, int64_t>{{"0.7.1", 1}}));
  EXPECT_EQ(s.blocked, (std::map<std::string, std::string>{{"0.7.1", "c"}}));
  // Versions are compared by their numbers, not as map keys: success of "0.7" also forgets the
  // entry stored under "0.7.0", since the two are equal.
  s2.succeeded("0.7");
  EXPECT_EQ(s2.fails.count("0.7.0"), 0u);

  // Keys in their order, empty ones left out, maps sorted.
  updateRecord w;
  w.from = "0.6.43";
  w.to = "0.6.44";
  w.args = {"--background"};
  w.phase = "watching";
  w.started = 5;
  w.blocked = {{"0.9", "z"}, {"0.10", "y"}};
  editUpdateRecord(d.path, [&](updateRecord& e) { e = w; });
  // The maps are sorted as text, so "0.10" comes before "0.9" because '1' sorts before '9'. The
  // fields last, boots and fails were never set in w and therefore don't appear.
  EXPECT_EQ(slurp(d.path + "/update-state.json"),
            "{\n  \"from\": \"0.6.43\",\n  \"to\": \"0.6.44\",\n  \"args\": [\n    \"--background\"\n  ],\n"
            "  \"phase\": \"watching\",\n  \"started\": 5,\n  \"blocked\": {\n    \"0.10\": \"y\",\n"
            "    \"0.9\": \"z\"\n  }\n}");
  EXPECT_EQ(recordToJSON(loadUpdateRecord(d.path)), recordToJSON(w));

  // Garbage reads as the empty record.
  ASSERT_TRUE(writeFile(d.path + "/update-state.json", "{\"phase\": [", 0600).ok());
  EXPECT_EQ(loadUpdateRecord(d.path).phase, "");
}

// Each way a save can fail, all of which hold for root too but the read-only folder: the
// failure is logged, the caller gets the changed record, no temporary is left behind.
TEST(UpdateRecord, FailedSaveIsLoggedAndTheChangeReturned) {
  // The three flags are set one at a time, so each row makes a single step of the save fail. Both
  // the expected phase and the expected number of folder entries follow from them.
  struct Case {
    std::string what;
    bool folderAtFile;  // a folder where the record goes: the rename fails
    bool folderAtTmp;   // a folder where the temporary goes: its write fails
    bool readOnly;      // the data folder is read-only (root writes there all the same)
  } cases[] = {
      {"a folder where the record goes", true, false, false},
      {"a folder where the temporary goes", false, true, false},
      {"a read-only data folder", false, false, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Root ignores the folder's write permission, so the save would succeed and the expected log
    // line would never come.
    if (c.readOnly && ::geteuid() == 0) continue;
    TempDir d;
    // The temporary's name ends in the pid of the process that saves, here the test itself. That
    // is how a folder can be put in its way beforehand.
    std::string file = d.path + "/update-state.json", tmp = file + ".tmp-" + std::to_string(::getpid());
    if (c.folderAtFile) {
      ASSERT_TRUE(makeDirs(file + "/x", 0755).ok());
    } else {
      // A good record is written before anything is obstructed. It gives the edit something to
      // load and lets the check further down show that the failed save left the old file as it
      // was.
      ASSERT_TRUE(saveUpdateRecord(d.path, updateRecord{.phase = "done"}).ok());
    }
    if (c.folderAtTmp) {
      ASSERT_TRUE(makeDirs(tmp, 0755).ok());
    }
    if (c.readOnly) ::chmod(d.path.c_str(), 0500);
    std::vector<std::string> lines;
    // The sink holds a reference to lines, which lives for one round of the loop. It must be taken
    // away again before the round ends, or a later log call would write to a dead vector.
    setLogSink([&](const std::string& l) { lines.push_back(l); });
    updateRecord r = editUpdateRecord(d.path, [](updateRecord& e) { e.boots++; });
    setLogSink(nullptr);
    ::chmod(d.path.c_str(), 0700);
    EXPECT_EQ(r.boots, 1);
    // Where a folder sits at the record's path there is nothing to load, so the edit starts from
    // the empty record. In the other rows it starts from the saved "done" one, and boots goes from
    // 0 to 1 in each case.
    EXPECT_EQ(r.phase, c.folderAtFile ? "" : "done");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("update: can't save " + file + ": "), std::string::npos) << lines[0];
    if (!c.folderAtFile) {
      EXPECT_EQ(slurp(file), recordToJSON(updateRecord{.phase = "done"})) << "the file is kept";
    }
    EXPECT_EQ(std::filesystem::is_directory(file), c.folderAtFile);
    EXPECT_EQ(std::filesystem::is_directory(tmp), c.folderAtTmp);
    // The record's own path is one entry, whether file or folder. The folder placed at the
    // temporary's name makes it two. A temporary left by the failed save would add one more.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path), {}), c.folderAtTmp ? 2 : 1)
        << "no temporary is left behind";
  }
}

TEST(HealthMarker, RoundTrip) {
  TempDir d;
  // A data folder without a marker reads as an empty version, which no real version equals, so
  // absence can't be taken for health.
  EXPECT_EQ(readHealthMarker(d.path).version, "");
  ASSERT_TRUE(writeHealthMarker(d.path, {"0.6.44", 77, 1700000000}).ok());
  healthMarker m = readHealthMarker(d.path);
  EXPECT_EQ(m.version, "0.6.44");
  EXPECT_EQ(m.pid, 77);
  EXPECT_EQ(m.at, 1700000000);
}

TEST(ReleaseCheck, OnlyTheBuiltInKeySignsAManifest) {
  Signer s, other;
  std::string m = manifest("0.7.0", "quorlin", "x");
  std::string good = s.sign(m);
  // Each row changes one thing from a valid pair. The added space leaves the manifest good JSON
  // yet must be refused, because the signature covers the bytes and not their meaning. Cutting the
  // signature to 40 characters leaves 30 bytes instead of 64. The 88 asterisks have the right
  // encoded length, so only the alphabet is wrong.
  struct Case {
    std::string what, data, sig;
    bool ok;
  } cases[] = {
      {"signed", m, good, true},
      {"line breaks around the signature", m, "\r\n" + good + "\n\n", true},
      {"white space changed in the manifest", m + " ", good, false},
      {"manifest cut", m.substr(0, m.size() - 1), good, false},
      {"signed by another key", m, other.sign(m), false},
      {"signature cut", m, good.substr(0, 40), false},
      {"not base64", m, std::string(88, '*'), false},
      {"empty", m, "", false},
  };
  for (auto& c : cases) EXPECT_EQ(verifySignature(c.data, c.sig, s.pub()), c.ok) << c.what;
  EXPECT_FALSE(verifySignature(m, good, "short")) << "a key of the wrong length";
  // The built-in key is base64 as well and must decode to the 32 bytes of an Ed25519 public key.
  // An undecodable key would give size 0 here.
  EXPECT_EQ(base64Decode(releaseKey()).valueOr("").size(), 32u);
}

TEST(ReleaseCheck, BasesChannelsAndTheMirror) {
  Signer s;
  FakeDownloadHost rel, mirror;
  // Sets the address of the fallback mirror for this test. The release base is passed to
  // newestRelease separately, which keeps the two hosts' answers apart.
  ScopedEnv api("QUORLIN_API", mirror.base());
  std::string base = rel.base() + "/latest/";
  Ctx ctx;
  // Beta newer than latest wins; a tie goes to beta.
  publish(rel, "/latest/", s, "0.7.0");
  publish(rel, "/beta/", s, "0.7.1");
  // The base names the /latest/ folder. For the beta channel both it and the sibling /beta/ are
  // looked at, and the result's base tells which one the program must then be fetched from.
  auto r = newestRelease(ctx, base, "beta", s.pub());
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->version, "0.7.1");
  EXPECT_EQ(r->base, rel.base() + "/beta/");
  publish(rel, "/beta/", s, "0.7.0");
  EXPECT_EQ(newestRelease(ctx, base, "beta", s.pub()).value().base, rel.base() + "/beta/");
  EXPECT_EQ(newestRelease(ctx, base, "latest", s.pub()).value().base, base);
  EXPECT_EQ(r->files.at("linux/amd64").sha256, sha256Hex("exe-bytes"));

  // A beta base without a manifest falls back to latest without an error.
  rel.put("/beta/version.json", "gone", {.status = 404});
  EXPECT_EQ(newestRelease(ctx, base, "beta", s.pub()).value().version, "0.7.0");

  // Latest forged: the mirror's signed manifest is used; with the mirror failing too, the
  // error is the release base's.
  rel.put("/latest/version.json.sig", s.sign("something else"));
  // The signature now on /latest/ is genuine but belongs to another text. The mirror offers
  // 0.6.50, lower than the 0.7.0 on the release host, so seeing that version proves where the
  // manifest came from.
  publish(mirror, "/download/", s, "0.6.50");
  auto m = newestRelease(ctx, base, "latest", s.pub());
  ASSERT_TRUE(m.ok()) << m.error().msg;
  EXPECT_EQ(m->version, "0.6.50");
  EXPECT_EQ(m->base, mirror.base() + "/download/");
  // With both sources failing, the mirror's 500 must not hide the more telling failure of the
  // release base, whose signature is still the wrong one.
  mirror.put("/download/version.json", "x", {.status = 500});
  m = newestRelease(ctx, base, "latest", s.pub());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().msg, "version.json signature is not valid; ignoring");
  // The beta manifest is already 404, so now neither channel has one. The error names the latest
  // URL and its status, not the beta one.
  rel.put("/latest/version.json", "x", {.status = 404});
  m = newestRelease(ctx, base, "beta", s.pub());
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().msg, base + "version.json: 404 Not Found");

  // A body over the cap is refused, not cut.
  rel.put("/big", std::string(2048, 'b'));
  // The body has 2048 bytes against a cap of 1024. The fetch has to fail as a whole, since a cut
  // manifest or program would otherwise reach the caller. The call with a cap of exactly 2048
  // shows that the limit itself is still allowed.
  auto big = fetch(ctx, rel.base() + "/big", 1024);
  ASSERT_FALSE(big.ok());
  EXPECT_NE(big.error().msg.find("larger than 1024 bytes"), std::string::npos) << big.error().msg;
  EXPECT_EQ(fetch(ctx, rel.base() + "/big", 2048).valueOr(""), std::string(2048, 'b'));
  for (auto& seen : rel.requests()) EXPECT_EQ(seen.userAgent, "QuorlinDesktop/0.6.43");
}

// One attempt of an updater without components against a mirror on loopback: everything that is
// refused is refused before a byte is staged.
TEST(UpdateAttempt, RefusalsStageNothing) {
  // checkUpdate verifies against releaseKey() and takes no key from the caller, so the manifests
  // here must be signed with the matching private key. The assertions below stop the test if it
  // can't be loaded or doesn't match, as every later refusal would then happen for the wrong
  // reason.
  Signer trusted("" QUORLIN_TEST_RELEASE_PEM), stranger;
  ASSERT_NE(trusted.key, nullptr);
  ASSERT_EQ(trusted.pub(), releaseKey()) << "the tests trust the build tree's test key";
  TempDir d;
  FakeDownloadHost mirror;
  ScopedEnv api("QUORLIN_API", mirror.base());
  auto store = Store::open(d.path);
  ASSERT_TRUE(store.ok());
  // The hooks keep a plain pointer to the store. Declared before the updater, the store is
  // destroyed after it.
  std::unique_ptr<Store> st0 = std::move(*store);
  UpdaterHooks hooks;
  hooks.store = st0.get();
  Updater up(std::move(hooks));
  // The running program is the test binary itself, so a staged update would show up beside it as
  // .new and a swap as .prev.
  std::string self = selfExe().value();

  auto put = [&](const std::string& version, const Signer& s, const std::string& platform = "linux/amd64",
                 const std::string& exe = "exe-bytes") {
    publish(mirror, "/download/", s, version, exe, platform);
  };
  // The rows share one updater, mirror and data folder and run in order. Each setUp publishes
  // afresh, so nothing from the row before remains on the mirror. The blocked version comes last
  // because its block stays in the update record. An err of "*" asks only for some failure, and an
  // empty step means that step isn't checked.
  struct Case {
    std::string what;
    std::function<void()> setUp;
    std::string err;  // "" for an attempt that ends without an error
    std::string step;
  } cases[] = {
      // A lookup that fails everywhere reports the release base's own failure.
      {"re-signed by another key", [&] { put("0.6.44", stranger); }, "*", ""},
      {"truncated manifest",
       [&] {
         put("0.6.44", trusted);
         // The signature served is the one for the whole manifest, while only its first half is
         // sent.
         std::string m = manifest("0.6.44", "quorlin", "exe-bytes");
         mirror.put("/download/version.json", m.substr(0, m.size() / 2));
       },
       "*", ""},
      {"older", [&] { put("0.6.42", trusted); }, "", "up to date"},
      {"same version", [&] { put("0.6.43", trusted); }, "", "up to date"},
      {"other platform", [&] { put("0.6.44", trusted, "windows/amd64"); }, "", "checking"},
      {"wrong digest",
       [&] {
         // The manifest stays properly signed and only the program differs from it: 11 bytes are
         // served where the digest describes the 9 of "exe-bytes".
         put("0.6.44", trusted);
         mirror.put("/download/quorlin", "other-bytes");
       },
       "downloaded update has the wrong checksum; not installing", ""},
      {"digest in upper case",
       [&] {
         // The digest is the right one, only in capitals, and the changed manifest is signed
         // again. The refusal therefore comes from the digest comparison, which is exact about
         // letter case, and not from the signature.
         json m = json::parse(manifest("0.6.44", "quorlin", "exe-bytes"));
         std::string up = m["files"]["linux/amd64"]["sha256"];
         for (auto& c : up) c = char(std::toupper(c));
         m["files"]["linux/amd64"]["sha256"] = up;
         mirror.put("/download/version.json", m.dump());
         mirror.put("/download/version.json.sig", trusted.sign(m.dump()));
       },
       "downloaded update has the wrong checksum; not installing", ""},
      {"file name with a path",
       [&] {
         // A correct signature doesn't excuse the file name: a name with path parts is refused
         // even when the trusted key signed it.
         json m = json::parse(manifest("0.6.44", "../../quorlin", "exe-bytes"));
         mirror.put("/download/version.json", m.dump());
         mirror.put("/download/version.json.sig", trusted.sign(m.dump()));
       },
       "release file name \"../../quorlin\" is not allowed", ""},
      {"blocked version",
       [&] {
         put("0.6.44", trusted);
         editUpdateRecord(d.path, [](updateRecord& r) { r.blocked["0.6.44"] = "stopped twice on start"; });
       },
       "rolled back 0.6.44: stopped twice on start (not installing it again)", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setUp();
    // Cleared so that the step read after the attempt was set by this attempt and not by the row
    // before.
    up.step.set("");
    // The true marks an attempt somebody asked for. The scheduled kind, with false, is tried
    // further down, where the setting for automatic updates holds it back.
    Status st = up.checkUpdate(Ctx::background(), true);
    if (c.err == "*") {
      EXPECT_FALSE(st.ok());
      EXPECT_TRUE(startsWith(up.step.get(), "error: ")) << up.step.get();
    } else {
      EXPECT_EQ(st.ok() ? "" : st.error().msg, c.err);
    }
    if (!c.step.empty()) {
      EXPECT_EQ(up.step.get(), c.step);
    }
    // The flag must be down after refusals too. If a failed attempt left it set, each later one
    // would return at once without doing anything.
    EXPECT_FALSE(up.busy.load());
    EXPECT_FALSE(fileExists(self + ".new"));
    EXPECT_FALSE(fileExists(self + ".prev"));
  }
  EXPECT_EQ(up.seen.get(), "0.6.44");
  EXPECT_GT(up.at.load(), 0);

  // A mirror that stalls in the middle of the program holds only the attempt, which its
  // context ends; nothing is staged and this program stays as it is.
  editUpdateRecord(d.path, [](updateRecord& r) { r = {}; });
  // The record was reset just above because the last row's block on 0.6.44 would otherwise end
  // this attempt before it reached the download that is meant to stall.
  put("0.6.44", trusted);
  mirror.setBehaviour("/download/quorlin", HostBehaviour{.stallAfter = 3});
  std::string before = fileSHA256(self).valueOr("");
  // The host stops after 3 bytes of the program, so only the 2 second context can end the call.
  // The digest of the running program is taken before and compared afterwards.
  Status stalled = up.checkUpdate(Ctx::withTimeout(Ctx::background(), 2s), true);
  EXPECT_FALSE(stalled.ok());
  EXPECT_TRUE(startsWith(up.step.get(), "error: download failed — ")) << up.step.get();
  EXPECT_FALSE(up.busy.load());
  EXPECT_FALSE(fileExists(self + ".new"));
  EXPECT_EQ(fileSHA256(self).valueOr(""), before);
  mirror.setBehaviour("/download/quorlin", HostBehaviour{});

  // Automatic updates off: a scheduled attempt only notes the version.
  editUpdateRecord(d.path, [](updateRecord& r) { r = {}; });
  put("0.6.44", trusted);
  st0->Update([](Settings& s) { s.noAutoUpdate = true; });
  // The call succeeds although nothing is installed: with automatic updates off, the newer version
  // goes into avail and on into the state document, where the page can offer it.
  EXPECT_TRUE(up.checkUpdate(Ctx::background(), false).ok());
  EXPECT_EQ(up.avail.get(), "0.6.44");
  json st = up.UpdateState(st0->Get());
  EXPECT_EQ(st["available"], "0.6.44");
  EXPECT_EQ(st["auto"], false);
  EXPECT_EQ(st["channel"], "latest");
  EXPECT_EQ(st["version"], "0.6.43");

  // A second attempt while one runs returns at once.
  up.busy = true;
  // Stands in for an attempt under way. The second call must neither report an error nor overwrite
  // the step text that belongs to the first.
  up.step.set("downloading 0.6.44");
  EXPECT_TRUE(up.checkUpdate(Ctx::background(), true).ok());
  EXPECT_EQ(up.step.get(), "downloading 0.6.44");
  up.busy = false;

  // The ring channel follows the heartbeat; an absent field changes nothing.
  up.setRingChannel("beta");
  up.setRingChannel(std::nullopt);
  // The settings still say "latest", as the state read above showed. The channel from the
  // heartbeat takes precedence, and the nullopt call didn't undo it.
  EXPECT_EQ(up.UpdateState(st0->Get())["ring"], true);
  EXPECT_EQ(up.channel(), "beta");
}

TEST(Staging, SwapKeepsThePreviousAndFallsBack) {
  TempDir d;
  std::string x = d.path + "/bin/quorlin";
  ASSERT_TRUE(makeDirs(d.path + "/bin", 0755).ok());
  ASSERT_TRUE(writeFile(x, "old", 0755).ok());
  // Decides the per-user place that serves as the second candidate, here share/Quorlin/bin inside
  // the temporary folder, so the fallback never writes to the real home.
  ScopedEnv xdg("XDG_DATA_HOME", d.path + "/share");
  // stageExe only writes the new program next to x. Until swap() runs, x itself is untouched,
  // which leaves time for a self-check of the staged file.
  auto s = stageExe(x, "new");
  ASSERT_TRUE(s.ok()) << s.error().msg;
  EXPECT_EQ(s->run, x + ".new");
  struct stat st;
  ASSERT_EQ(::stat(s->run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The swap is two renames: x becomes x.prev, then x.new becomes x. Between them nothing is at x,
  // which is why a failing second step has to put the first one back.
  auto paths = s->swap();
  ASSERT_TRUE(paths.ok()) << paths.error().msg;
  EXPECT_EQ(slurp(x), "new");
  EXPECT_EQ(slurp(x + ".prev"), "old");
  EXPECT_EQ(paths->exe, x);
  EXPECT_EQ(paths->restore, x);
  // Not the running program: nothing of ours was moved aside.
  EXPECT_EQ(paths->saved, "");
  // The program to go back to is the one now running, the test binary, since x is a different
  // file.
  EXPECT_EQ(paths->prevRun, selfExe().value());

  // A second swap replaces the older .prev.
  ASSERT_TRUE(writeFile(x + ".new", "newer", 0755).ok());
  // Only one older copy is kept: x.prev held "old" and is overwritten with "new", while x now
  // holds "newer".
  EXPECT_EQ(swapExeKeep(x, x + ".new").valueOr(""), x + ".prev");
  EXPECT_EQ(slurp(x + ".prev"), "new");

  // The staged file can't move into place: the previous program is put back and the
  // per-user location takes the update instead.
  auto s2 = stageExe(x, "v3");
  ASSERT_TRUE(s2.ok());
  ASSERT_TRUE(removeAll(s2->run).ok());  // gone before the rename
  auto p2 = s2->swap();
  ASSERT_TRUE(p2.ok()) << p2.error().msg;
  // x was moved to .prev before the missing staged file made the second rename fail. Reading
  // "newer" here shows that it was moved back. The bytes "v3" then turn up at the per-user path,
  // although the staged file was deleted.
  EXPECT_EQ(slurp(x), "newer");
  EXPECT_EQ(p2->exe, d.path + "/share/Quorlin/bin/quorlin");
  EXPECT_EQ(slurp(p2->exe), "v3");
  EXPECT_EQ(p2->saved, "");

  // No place takes the staged file: the notes of every candidate.
  if (::geteuid() != 0) {
    ::chmod((d.path + "/bin").c_str(), 0500);
    ::chmod((d.path + "/share/Quorlin/bin").c_str(), 0500);
    auto s3 = stageExe(x, "v4");
    ::chmod((d.path + "/bin").c_str(), 0755);
    ::chmod((d.path + "/share/Quorlin/bin").c_str(), 0755);
    // The folders' permissions are restored before this check, because a failing assertion leaves
    // the test at once and the temporary folder could then not be removed. The error joins a note
    // for each candidate with "; ", the place beside x first.
    ASSERT_FALSE(s3.ok());
    EXPECT_NE(s3.error().msg.find("can't write the update next to " + x + ": "), std::string::npos);
    EXPECT_NE(s3.error().msg.find("; can't write the update next to " + p2->exe), std::string::npos);
    EXPECT_FALSE(fileExists(x + ".new"));
  }
  // A start without arguments opens a window, so the updated program gets --background instead.
  // Arguments that were given are passed on unchanged.
  EXPECT_EQ(newVersionArgs({}), std::vector<std::string>{"--background"});
  EXPECT_EQ(newVersionArgs({"--headless", "--share=all"}),
            (std::vector<std::string>{"--headless", "--share=all"}));
}

TEST(Staging, SelfCheckOfTheStagedFile) {
  TempDir d;
  // Writes a small shell program that plays the staged file. It checks with EXPECT because ASSERT
  // can't be used in a function that returns a value.
  auto script = [&](const std::string& name, const std::string& body) {
    std::string p = d.path + "/" + name;
    EXPECT_TRUE(writeFile(p, "#!/bin/sh\n" + body + "\n", 0755).ok());
    return p;
  };
  EXPECT_TRUE(runSelfCheck(script("good", "echo 'quorlin 0.7.0 selfcheck ok'"), "0.7.0").ok());
  // A zero exit status isn't enough: the printed version must also be the one expected. On failure
  // the program's error output is added to the status. The third row outlasts its 1 second limit
  // and gives the "didn't finish" wording for which noteFail allows five tries.
  struct Case {
    std::string body, err;
  } cases[] = {
      {"echo 'quorlin 0.6.9 selfcheck ok'",
       "selfcheck: expected version 0.7.0, got \"quorlin 0.6.9 selfcheck ok\""},
      {"echo 'selfcheck failed: disk' >&2; exit 1", "selfcheck: exit status 1 selfcheck failed: disk"},
      {"sleep 30", "selfcheck didn't finish in 1s"},
  };
  for (auto& c : cases) {
    Status st = runSelfCheck(script("c", c.body), "0.7.0", 1s);
    EXPECT_EQ(st.ok() ? "" : st.error().msg, c.err);
  }
}

TEST(Watchdog, Judgement) {
  // Health outranks everything, even an exit. The first exit gives a retry and the second a
  // failure. Without an exit, 89 seconds still waits and 90 decides: a silent window port fails,
  // and so does a missing connection while the network is up. With the network down it goes on
  // waiting, and at 600 seconds the version is kept unchecked.
  struct Case {
    int elapsedS;
    bool healthy, exited;
    int exits;
    bool ui, net;
    watchOutcome out;
    std::string why;
  } cases[] = {
      {1, true, true, 1, false, false, watchOutcome::healthy, ""},
      {1, false, true, 1, false, false, watchOutcome::retry, "stopped on start (exit status 0)"},
      {1, false, true, 2, false, false, watchOutcome::fail, "stopped twice on start (exit status 0)"},
      {89, false, false, 0, false, false, watchOutcome::wait, ""},
      {90, false, false, 0, false, true, watchOutcome::fail, "window port not answering after 1m30s"},
      {90, false, false, 0, true, true, watchOutcome::fail, "not connected to the network after 1m30s"},
      {300, false, false, 0, true, false, watchOutcome::wait, ""},
      {600, false, false, 0, true, false, watchOutcome::keptOffline,
       "network unreachable; kept without checking its connection"},
  };
  for (auto& c : cases) {
    watchInput in{.elapsed = std::chrono::seconds(c.elapsedS),
                  .healthy = c.healthy,
                  .exited = c.exited,
                  .exitReason = "exit status 0",
                  .exits = c.exits,
                  .uiAnswers = c.ui,
                  .networkUp = c.net};
    auto [out, why] = watchDecide(in);
    // The outcomes are compared as ints so that a mismatch prints readable numbers.
    EXPECT_EQ(int(out), int(c.out)) << c.elapsedS << " " << c.why;
    EXPECT_EQ(why, c.why);
  }
  EXPECT_EQ(watchDeadline(), 90s);
}

TEST(Watchdog, StartupGuardRollsBackAtTheThirdStartWithoutHealth) {
  TempDir d;
  // Removes the variable for the length of the test, so a value inherited from the surroundings
  // can't change what the guard does.
  ScopedEnv wd("QUORLIN_WATCHDOG", std::nullopt);
  std::string x = d.path + "/quorlin";
  ASSERT_TRUE(writeFile(x, "#!/bin/sh\necho bad\n", 0755).ok());
  ASSERT_TRUE(
      writeFile(x + ".prev", "#!/bin/sh\necho \"$QUORLIN_UPDATED\" > " + d.path + "/started\n", 0755).ok());
  // The record describes an update to this very version, the only case in which the guard counts
  // starts. exe is the failing program and saved the one to bring back.
  updateRecord r{.from = "0.6.42",
                 .to = kVersion,
                 .exe = x,
                 .restore = x,
                 .saved = x + ".prev",
                 .prevRun = x + ".prev",
                 .args = {"--background"},
                 .phase = "watching"};
  ASSERT_TRUE(saveUpdateRecord(d.path, r).ok());
  // Each start without a health marker adds one to boots. The first two return false, so the
  // program would go on. The third rolls back and returns true, which tells the caller that
  // another program was started in its place.
  EXPECT_FALSE(startupGuard(d.path));
  EXPECT_FALSE(startupGuard(d.path));
  EXPECT_EQ(loadUpdateRecord(d.path).boots, 2);
  EXPECT_TRUE(startupGuard(d.path));
  updateRecord after = loadUpdateRecord(d.path);
  EXPECT_EQ(after.phase, "rolled-back");
  EXPECT_EQ(after.last, std::string("rolled back ") + kVersion + ": 3 starts without becoming healthy");
  EXPECT_EQ(after.fails[kVersion], 1);
  // The previous program is back in place and was started.
  EXPECT_NE(slurp(x).find("started"), std::string::npos);
  // The previous program is started without being waited for, so its output file is polled for up
  // to 4 seconds, 200 times 20 ms.
  for (int i = 0; i < 200 && slurp(d.path + "/started").empty(); i++) std::this_thread::sleep_for(20ms);
  // The script writes the value of QUORLIN_UPDATED, so this also shows that the restarted program
  // is told it follows an update.
  EXPECT_EQ(slurp(d.path + "/started"), "1\n");
  // The failing program is set aside and not deleted. The end of its name varies, so it is looked
  // for by its beginning.
  bool badKept = false;
  for (auto& e : std::filesystem::directory_iterator(d.path))
    badKept = badKept || startsWith(e.path().filename().string(), "quorlin.old-bad-");
  EXPECT_TRUE(badKept);

  // A marker of this version counts as health; another phase or version is none of its business.
  ASSERT_TRUE(saveUpdateRecord(d.path, r).ok());
  ASSERT_TRUE(writeHealthMarker(d.path, {kVersion, 1, 1}).ok());
  // The record was saved afresh, so no starts are counted yet. A marker with the right version is
  // enough to close the update as done, whatever pid and time it carries.
  EXPECT_FALSE(startupGuard(d.path));
  EXPECT_EQ(loadUpdateRecord(d.path).phase, "done");
  r.to = "0.9.0";
  ASSERT_TRUE(saveUpdateRecord(d.path, r).ok());
  EXPECT_FALSE(startupGuard(d.path));
  // The record names another version than the one running, so this start must not be counted
  // against it.
  EXPECT_EQ(loadUpdateRecord(d.path).boots, 0);

  // Neither copy left: nothing to start.
  updateRecord gone{.to = "0.9.0",
                    .exe = d.path + "/none",
                    .restore = d.path + "/none",
                    .saved = d.path + "/none.prev",
                    .prevRun = d.path + "/none.prev"};
  Status st = doRollback(d.path, "x", gone);
  EXPECT_EQ(st.ok() ? "" : st.error().msg, "the previous version is gone; nothing to start");
}

TEST(Processes, OwnedAndOrphaned) {
  const std::string D = "/home/m/.config/Quorlin";
  // The folder itself is not under itself, and QuorlinX shows that a shared beginning of the name
  // isn't enough. An empty path or folder never matches, so an unset data folder can't claim every
  // process. Dots are resolved before comparing.
  struct Dir {
    std::string path, dir;
    bool under;
  } dirs[] = {
      {D + "/engines/kelpd/kelpd", D, true},
      {D, D, false},
      {"/home/m/.config/QuorlinX/a", D, false},
      {"", D, false},
      {D + "/a", "", false},
      {D + "/x/../../Quorlin/y", D, true},
  };
  for (auto& c : dirs) EXPECT_EQ(underDir(c.path, c.dir), c.under) << c.path;

  // Each entry is pid, parent pid and program. The last one repeats pid 100 as its own parent, so
  // a walk up the parents has to end even on a loop.
  std::vector<procInfo> procs = {
      {1, 0, "/sbin/init"},
      {100, 1, "/opt/quorlin/quorlin"},        // this node
      {101, 100, D + "/split/vidloom"},        // chain node started by it
      {102, 101, D + "/engines/kelpd/kelpd"},  // engine started by the chain node
      {200, 1, "/usr/bin/bash"},
      {201, 200, D + "/engines/kelpd/kelpd"},  // started from a shell: orphan
      {300, 999, D + "/ipfs/kubo"},            // parent gone: orphan
      {400, 1, "/tmp/other/Quorlin-0.6.9"},    // another copy of the node
      {401, 400, D + "/engines/kelpd/kelpd"},  // owned by it
      {500, 100, "/usr/bin/podman"},
      {501, 500, D + "/engines/x"},  // below a program outside the folder
      {100, 100, D + "/self-loop"},
  };
  // A process is owned when its program lies in the folder and its chain of parents reaches the
  // node: 102 goes through 101 to 100, and 501 through podman to 100. Podman itself is left out
  // because its program lies elsewhere.
  EXPECT_EQ(ownedOf(procs, 100, D), (std::vector<pid_t>{101, 102, 501}));
  // 201 has a shell as its parent and 300 a parent that is gone, so both are orphans. 401 is
  // spared because another copy of the node is its parent, and stopping it would break that copy.
  EXPECT_EQ(orphansOf(procs, D, 100), (std::vector<pid_t>{201, 300, 501}));

  // A chain deeper than 20 levels is cut.
  std::vector<procInfo> deep = {{1, 0, "/opt/quorlin/quorlin"}};
  // The chain has 38 processes below pid 1, of which 21 are still counted as owned.
  for (pid_t p = 2; p < 40; p++) deep.push_back({p, p - 1, D + "/e"});
  EXPECT_EQ(ownedOf(deep, 1, D).size(), 21u);

  // The real list holds this process with its program.
  bool self = false;
  for (auto& p : listProcs()) self = self || (p.PID == ::getpid() && p.Exe == selfExe().value());
  EXPECT_TRUE(self);
  EXPECT_EQ(processExe(::getpid()), selfExe().value());
}

TEST(Processes, StopsEnginesAnEarlierRunLeftBehind) {
  TempDir d;
  std::string data = d.path + "/data";
  // The engine has to be a real program inside the data folder, since ownership is judged by the
  // path of the running file. Hence the copy of sleep.
  ASSERT_TRUE(makeDirs(data + "/engines", 0755).ok());
  std::filesystem::copy_file("/bin/sleep", data + "/engines/sleep");
  // Started through a shell that ends: the engine's parent is gone, as after a crash.
  auto r = runCommand({"/bin/sh", "-c", data + "/engines/sleep 60 >/dev/null 2>&1 & echo $!"}, 10s);
  // The shell prints the background pid and ends. The engine's own output goes to /dev/null, so it
  // doesn't hold the command's pipe open for its 60 seconds.
  pid_t orphan = pid_t(std::atoi(r.out.c_str()));
  // A failed conversion gives 0, which is no process, so the test stops here.
  ASSERT_GT(orphan, 0);
  // Runs the same program file as the orphan. Only its living parent, this test, tells it apart.
  auto child = Child::start(ChildOptions{.argv = {data + "/engines/sleep", "60"}});  // ours: left alone
  ASSERT_TRUE(child.ok());
  // Waits up to a second for the new process to be visible with a program path, without which it
  // couldn't be recognised as an engine.
  for (int i = 0; i < 100 && processExe(orphan).empty(); i++) std::this_thread::sleep_for(10ms);
  std::vector<std::string> lines;
  setLogSink([&](const std::string& l) { lines.push_back(l); });
  stopOwnedOrphans(data);
  setLogSink(nullptr);
  EXPECT_FALSE(pidAlive(orphan));
  EXPECT_TRUE((*child)->alive());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("stopping 1 engine process(es) left over by an earlier run: [" +
                          std::to_string(orphan) + "]"),
            std::string::npos)
      << lines[0];
  (*child)->kill();
}

TEST(OlderCopies, NamesPathsAndEntries) {
  // The last path part must begin with the product word in either letter case. "myquorlin" has it
  // in the wrong place, and the helper is excluded although its name begins properly.
  struct Name {
    const char* path;
    bool ok;
  } names[] = {{"/opt/Quorlin", true},  {"/x/quorlin-setup", true}, {"/x/quorlin-helper", false},
               {"/x/myquorlin", false}, {"/x/quorli", false},       {"quorlin_next", true}};
  for (auto& n : names) EXPECT_EQ(quorlinExeName(n.path), n.ok) << n.path;

  installPaths p{.home = "/home/bob"};
  // A path is owned only if it is absolute and has the product word in a part that counts. The
  // home folder and those above it never are, which keeps a removal from reaching them. The last
  // row is judged after its dots are resolved.
  struct Owned {
    const char* path;
    bool owned;
  } owned[] = {
      {"/home/bob", false},
      {"/home", false},
      {"/", false},
      {"/home/bob/.local/share/Quorlin/bin", true},
      {"/home/bob/Desktop/tool", false},
      {"/opt/Quorlin/quorlin", true},
      {"relative/quorlin", false},
      {"/home/bob/./x/../.config/quorlin", true},
  };
  for (auto& o : owned) EXPECT_EQ(ownedPath(o.path, p), o.owned) << o.path;
  // The word is in the user's name here, not below the home folder, so it must not make all of
  // that user's files look like the program's.
  EXPECT_FALSE(ownedPath("/home/quorlinfan/Documents", installPaths{.home = "/home/quorlinfan"}));
  EXPECT_FALSE(ownedPath("/home", installPaths{.home = "/home/quorlinfan"}));

  // Quotes keep a path with spaces in one piece, and blanks before it are skipped. When the
  // closing quote is missing, the whole rest is taken, options included.
  struct Arg {
    const char *in, *out;
  } args[] = {{"\"/opt/My Apps/quorlin\" --background", "/opt/My Apps/quorlin"},
              {"  /opt/quorlin --background", "/opt/quorlin"},
              {"\"/opt/quorlin --x", "/opt/quorlin --x"},
              {"/opt/quorlin", "/opt/quorlin"}};
  for (auto& a : args) EXPECT_EQ(firstArg(a.in), a.out) << a.in;
  // Leading blanks before Exec= are accepted, and only the program is returned, without its
  // options. An entry without Exec gives "".
  EXPECT_EQ(desktopExec("[Desktop Entry]\nName=Quorlin\n  Exec=/opt/quorlin --background\n"), "/opt/quorlin");
  EXPECT_EQ(desktopExec("[Desktop Entry]\nName=Quorlin\n"), "");

  TempDir d;
  ASSERT_TRUE(makeDirs(d.path + "/autostart", 0755).ok());
  installPaths ip{.configDir = d.path};
  // The second member says whether an entry was found, so a missing file can be told from one that
  // names no program.
  EXPECT_FALSE(autostartTarget(ip).second);
  ASSERT_TRUE(
      writeFile(d.path + "/autostart/quorlin.desktop", "Exec=\"/x y/quorlin\" --background\n", 0644).ok());
  EXPECT_EQ(autostartTarget(ip), (std::pair<std::string, bool>{"/x y/quorlin", true}));

  EXPECT_TRUE(samePath(d.path + "/autostart/../autostart", d.path + "/autostart"));
  // Two unknown paths must not count as the same program, even though the strings are equal.
  EXPECT_FALSE(samePath("", ""));
}

TEST(OlderCopies, ListenerOfAPortFromTheSocketTables) {
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(listenerPID(l->port()), ::getpid());
  int free = l->port();
  // The new listener is opened before the assignment closes the old one, so the kernel has to
  // choose a different port. Otherwise the freed number might be taken again and the check for pid
  // 0 would fail.
  l = listenTCP("127.0.0.1:0");  // the first one closed
  EXPECT_EQ(listenerPID(free), 0);
  EXPECT_EQ(processUID(::getpid()), long(::getuid()));
}

namespace {

// A node copy run from its own folder, as a member installs it, against a release mirror on
// loopback. Every process left running from the folder is ended at the end.
struct UpdateSandbox {
  // Declared first, so the folder is removed last, after the destructor has ended the programs
  // that run from it.
  TempDir d;
  std::string bin, data;
  int port = 0;
  FakeDownloadHost mirror;
  Signer trusted{QUORLIN_TEST_RELEASE_PEM};

  UpdateSandbox() {
    bin = d.path + "/bin/quorlin";
    data = d.path + "/data";
    EXPECT_TRUE(makeDirs(d.path + "/bin", 0755).ok());
    std::filesystem::copy_file(QUORLIN_TEST_BIN, bin);
    // Port 0 lets the kernel choose. The listener closes when the constructor returns, which
    // leaves the number free for the node to bind later.
    auto l = listenTCP("127.0.0.1:0");
    port = l->port();
  }
  ~UpdateSandbox() {
    // Several rounds, because a program ended in one round may already have started another, as
    // the watchdog does. Processes are matched by their program's path, so nothing outside the
    // sandbox is touched.
    for (int round = 0; round < 3; round++)
      for (auto& p : listProcs())
        if (underDir(p.Exe, d.path)) killTree(p.PID);
  }
  // Starts from the test's own environment and points data, home, mirror and port into the
  // sandbox. The two variables unset at the end belong to an update hand-over and would make a
  // plain first start look like one.
  Env env() const {
    Env e = Env::current();
    e.set("QUORLIN_DATA", data);
    e.set("QUORLIN_UI_PORT", std::to_string(port));
    e.set("QUORLIN_API", mirror.base());
    e.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");
    e.set("QUORLIN_NO_UPDATE", "1");
    e.set("HOME", d.path + "/home");
    e.set("XDG_DATA_HOME", d.path + "/home/share");
    e.unset("QUORLIN_UPDATED");
    e.unset("QUORLIN_WATCHDOG");
    return e;
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
  // The version that answers on the UI port, "" when none does.
  std::string version() const {
    // The short limit keeps polling brisk. A refused connection or another status gives "", which
    // is normal for a moment while one version hands the port to the next.
    auto r = localUI(addr(), "GET", "/api/state", {}, 1s);
    if (!r.ok() || r->status != 200) return "";
    return jstr(parseJSON(r->body).valueOr(json::object()), "version");
  }
  // Tries f at once and then every 50 ms. It isn't tried again after the deadline, so a condition
  // that turns true during the last sleep still counts as missed. The parameter d hides the member
  // of the same name.
  bool waitFor(const std::function<bool()>& f, Duration d) const {
    for (auto until = Clock::now() + d; Clock::now() < until; std::this_thread::sleep_for(50ms))
      if (f()) return true;
    return false;
  }
  void release(const std::string& version, const std::string& exe) {
    publish(mirror, "/download/", trusted, version, exe);
  }
};

}  // namespace

TEST(UpdateProcess, SignedNewBuildIsStagedCheckedInstalledAndHandedOver) {
  struct stat st {};
  // A sanitizer build's program is larger than the updater takes any release to be.
  if (::stat(QUORLIN_NEXT_BIN, &st) == 0 && st.st_size > (200 << 20))
    GTEST_SKIP() << "the program under test is larger than a release may be";
  UpdateSandbox s;
  // Both digests are taken before the update, because afterwards the file at s.bin is the new
  // build.
  std::string a = fileSHA256(s.bin).value(), b = fileSHA256(QUORLIN_NEXT_BIN).value();
  // The read limit of 256 MiB is above the 200 MiB at which the test is skipped, so the program is
  // always read whole.
  s.release("0.6.44", readFile(QUORLIN_NEXT_BIN, 256u << 20).value());
  auto first = Child::start(
      ChildOptions{.argv = {s.bin, "--headless"}, .env = s.env(), .logPath = s.d.path + "/a.out"});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(s.waitFor([&] { return s.version() == "0.6.43"; }, scaled(20s)));
  auto r = localUI(s.addr(), "POST", "/api/update", "{}", 90s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(s.waitFor([&] { return s.version() == "0.6.44"; }, 60s)) << slurp(s.data + "/quorlin.log");
  ASSERT_TRUE(s.waitFor([&] { return loadUpdateRecord(s.data).phase == "done"; }, 30s))
      << slurp(s.data + "/quorlin.log");
  // The new version answering isn't enough: the old process must also have ended, or two nodes
  // would share one data folder.
  EXPECT_TRUE((*first)->wait(10s).has_value()) << "the old version ended";

  updateRecord rec = loadUpdateRecord(s.data);
  EXPECT_EQ(rec.from, "0.6.43");
  EXPECT_EQ(rec.to, "0.6.44");
  EXPECT_EQ(rec.exe, s.bin);
  EXPECT_EQ(rec.saved, s.bin + ".prev");
  EXPECT_EQ(rec.args, std::vector<std::string>{"--headless"});
  EXPECT_TRUE(rec.fails.empty());
  EXPECT_EQ(fileSHA256(s.bin).valueOr(""), b) << "the new build is in place";
  EXPECT_EQ(fileSHA256(s.bin + ".prev").valueOr(""), a) << "the previous build is kept";
  EXPECT_FALSE(fileExists(s.bin + ".new"));
  healthMarker m = readHealthMarker(s.data);
  EXPECT_EQ(m.version, "0.6.44");
  // The marker must carry the pid of the process that listens on the UI port, which is the new
  // node and not the watchdog that started it.
  EXPECT_EQ(pid_t(m.pid), listenerPID(s.port));
  std::string log = slurp(s.data + "/quorlin.log");
  for (const char* line : {"update: 0.6.43 → 0.6.44, downloading", "update: 0.6.43 → 0.6.44 installed at ",
                           "watchdog: starting 0.6.44 (", "update: 0.6.44 is healthy (hub signed-out"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The mirror's files were asked for in order: manifest, signature, then the program.
  std::vector<std::string> paths;
  for (auto& seen : s.mirror.requests()) paths.push_back(seen.path);
  // The full list is compared, so this also shows that the manifest was verified before the
  // program was asked for and that nothing was fetched twice.
  EXPECT_EQ(paths, (std::vector<std::string>{"/download/version.json", "/download/version.json.sig",
                                             "/download/quorlin"}));
}

// A fine-tune holds the install for as long as it runs: the hand-over starts only after the
// job ended and its result was posted, and the state document says what the update waits for.
TEST(UpdateProcess, AFineTuneHoldsTheHandOverUntilItsResultIsPosted) {
  struct stat st {};
  if (::stat(QUORLIN_NEXT_BIN, &st) == 0 && st.st_size > (200 << 20))
    GTEST_SKIP() << "the program under test is larger than a release may be";
  UpdateSandbox s;
  FakeService svc;
  std::string next = readFile(QUORLIN_NEXT_BIN, 256u << 20).value();
  std::string m = manifest("0.6.44", "quorlin", next);
  auto body = [](std::string b) {
    FakeReply r;
    r.body = std::move(b);
    return r;
  };
  // In this test the service takes the mirror's place: QUORLIN_API points at it further down, so
  // it hands out the release as well as the job, and s.mirror is not used.
  svc.on("GET /download/version.json", body(m));
  svc.on("GET /download/version.json.sig", body(s.trusted.sign(m) + "\n"));
  svc.on("GET /download/quorlin", body(next));
  json task = {{"kind", "job"}, {"runtime", "native"}, {"engine", "trainer"}, {"accel", "cpu"}, {"timeoutSec", 600}};
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array({{{"model", "task:ft"}, {"role", "whole"}, {"task", task}}})}});
  // Lets the job be given out once. exchange returns the earlier value, so only the first matching
  // poll gets it. It stands after the check of the types, so a poll for other work doesn't use it
  // up.
  std::atomic<bool> given{false};
  svc.on("POST /v1/node/jobs/next", [&](const FakeRequest& r) {
    if (r.jsonBody()["types"] == json::array({"task"}) && !given.exchange(true))
      return FakeReply::json({{"id", "ft-1"}, {"type", "task"}, {"model", "task:ft"}, {"input", json::object()}});
    FakeReply none;
    none.status = 204;
    // Delays each empty answer a little so that the node's polling doesn't turn into a busy loop.
    none.delay = 200ms;
    return none;
  });
  // The trainer folder: its python runs the job's script with sh; the script trains until told.
  std::string go = s.d.path + "/go";
  std::string folder = s.data + "/engines/trainer-py31216-torch2141rocm72-r1";
  ASSERT_TRUE(makeDirs(folder + "/python/bin", 0755).ok());
  ASSERT_TRUE(writeFile(folder + "/python/bin/python3", "#!/bin/sh\nshift 2\nexec /bin/sh \"$@\"\n", 0755).ok());
  ASSERT_TRUE(writeFile(folder + "/train.py",
                        "while [ ! -e " + go + " ]; do sleep 0.1; done\ncd \"$JOB_DIR\"\necho '{\"ok\":true,\"steps\":2}' > output.json\n",
                        0644)
                  .ok());
  ASSERT_TRUE(writeFile(folder + "/.ok", "", 0644).ok());
  {
    // The block closes the store again before the node is started on the same data folder.
    auto store = Store::open(s.data);
    ASSERT_TRUE(store.ok());
    (*store)->Update([](Settings& x) {
      x.session = "session-1";
      x.nodeId = "node-self";
      x.nodeToken = "node-token-1";
      x.enabled = true;
      x.cpu = true;
    });
  }
  // An AMD GPU as the kernel's tables show one: the trainer's platform.
  std::string rocm = s.d.path + "/rocm";
  ASSERT_TRUE(makeDirs(rocm + "/sys/class/kfd/kfd/topology/nodes/1", 0755).ok());
  ASSERT_TRUE(writeFile(rocm + "/sys/class/kfd/kfd/topology/nodes/1/properties", "gfx_target_version 110001\n", 0644).ok());
  ASSERT_TRUE(makeDirs(rocm + "/dev", 0755).ok());
  ASSERT_TRUE(writeFile(rocm + "/dev/kfd", "", 0644).ok());
  Env e = s.env();
  e.set("QUORLIN_API", svc.url());
  e.set("QUORLIN_NO_CONTAINERS", "1");
  e.set("QUORLIN_ROCM_ROOT", rocm);
  ChildOptions co;
  co.argv = {s.bin, "--headless"};
  co.env = e;
  co.logPath = s.d.path + "/a.out";
  auto first = Child::start(co);
  ASSERT_TRUE(first.ok());
  // Progress for the job proves that it is running. Asking for the update any earlier could let
  // the hand-over through before there was anything to wait for.
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/ft-1/progress", 1, 60s))
      << (svc.last("POST /v1/node/jobs/next") ? svc.last("POST /v1/node/jobs/next")->body : "no poll") << "\n"
      << slurp(s.data + "/quorlin.log");

  // The request may last as long as the update is held back, so it gets a thread of its own. Its
  // answer doesn't matter here.
  std::thread asker([&] { (void)localUI(s.addr(), "POST", "/api/update", "{}", 90s); });
  // Joins on every way out, including a failed assertion that returns early. Destroying a thread
  // that is still joinable would end the whole test program. Declared after asker, it is destroyed
  // first.
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{asker};
  auto waitingFor = [&] {
    auto r = localUI(s.addr(), "GET", "/api/state", {}, 2s);
    if (!r.ok() || r->status != 200) return std::string();
    return jstr(jobj(parseJSON(r->body).valueOr(json::object()), "update"), "waitingFor");
  };
  EXPECT_TRUE(s.waitFor([&] { return waitingFor().find("keep-awake holds: a fine-tune") == 0; }, 60s))
      << waitingFor() << slurp(s.data + "/quorlin.log");
  // While the job runs the old version must still answer and no result may have been posted.
  // Without these two checks a hand-over in the middle of the training could go unnoticed.
  EXPECT_EQ(s.version(), "0.6.43");
  EXPECT_EQ(svc.count("POST /v1/node/jobs/ft-1/result"), 0u);

  // Creating the file ends the script's loop. The result must be posted first, and only then may
  // the new version appear.
  ASSERT_TRUE(writeFile(go, "", 0644).ok());
  ASSERT_TRUE(svc.waitFor("POST /v1/node/jobs/ft-1/result", 1, 30s)) << slurp(s.data + "/quorlin.log");
  EXPECT_EQ(svc.last("POST /v1/node/jobs/ft-1/result")->jsonBody()["ok"], true);
  ASSERT_TRUE(s.waitFor([&] { return s.version() == "0.6.44"; }, 90s)) << slurp(s.data + "/quorlin.log");
  std::string log = slurp(s.data + "/quorlin.log");
  EXPECT_NE(log.find("update: 0.6.43 → 0.6.44 installed at "), std::string::npos) << log;
  EXPECT_TRUE((*first)->wait(10s).has_value()) << "the old version ended";
}

TEST(UpdateProcess, BuildThatStopsAtStartIsRolledBack) {
  UpdateSandbox s;
  std::string a = fileSHA256(s.bin).value();
  // Passes its self-check, then stops at every start.
  std::string bad =
      "#!/bin/sh\nif [ \"$1\" = --selfcheck ]; then echo 'quorlin 0.6.44 selfcheck ok'; exit 0; fi\nexit 3\n";
  s.release("0.6.44", bad);
  auto first = Child::start(
      ChildOptions{.argv = {s.bin, "--headless"}, .env = s.env(), .logPath = s.d.path + "/a.out"});
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(s.waitFor([&] { return s.version() == "0.6.43"; }, scaled(20s)));
  auto asked = localUI(s.addr(), "POST", "/api/update", "{}", 90s);
  ASSERT_TRUE(asked.ok()) << asked.error().msg << "\n" << slurp(s.data + "/quorlin.log");
  ASSERT_TRUE(s.waitFor([&] { return loadUpdateRecord(s.data).phase == "rolled-back"; }, 60s))
      << slurp(s.data + "/quorlin.log");
  // The version alone doesn't tell a restart from the old process living on, so the next check
  // makes sure that the first process has ended.
  ASSERT_TRUE(s.waitFor([&] { return s.version() == "0.6.43"; }, 30s)) << slurp(s.data + "/quorlin.log");
  EXPECT_TRUE((*first)->wait(10s).has_value());

  updateRecord rec = loadUpdateRecord(s.data);
  EXPECT_EQ(rec.last, "rolled back 0.6.44: stopped twice on start (exit status 3)");
  EXPECT_EQ(rec.blockedFor("0.6.44"), "stopped twice on start (exit status 3)");
  // Both starts were counted as failures, and two are what it takes to block a version. The exit
  // status 3 in the reason is the one the script ends with.
  EXPECT_EQ(rec.fails["0.6.44"], 2);
  EXPECT_EQ(fileSHA256(s.bin).valueOr(""), a) << "the previous build is back in place";
  // The set-aside copy is cleaned by the restarted version's start-up.
  std::string log = slurp(s.data + "/quorlin.log");
  for (const char* line :
       {"watchdog: 0.6.44 stopped on start (exit status 3); starting it once more",
        "rolling back 0.6.44 → 0.6.43: stopped twice on start (exit status 3)", "started 0.6.43 again ("})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

  // The blocked version is never installed again.
  auto r = localUI(s.addr(), "POST", "/api/update", "{}", 90s);
  // The request itself goes through. The refusal is found in the log, which is polled because it
  // may be written after the answer.
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(s.waitFor(
      [&] {
        return slurp(s.data + "/quorlin.log")
                   .find(
                       "update: rolled back 0.6.44: stopped twice on start (exit status 3) "
                       "(not installing it again)") != std::string::npos;
      },
      20s))
      << slurp(s.data + "/quorlin.log");
}

TEST(UpdateProcess, NewerCopyReplacesAnOlderOneOnThePort) {
  UpdateSandbox s;
  std::string next = s.d.path + "/other/quorlin";
  ASSERT_TRUE(makeDirs(s.d.path + "/other", 0755).ok());
  std::filesystem::copy_file(QUORLIN_NEXT_BIN, next);
  Env e = s.env();
  auto older =
      Child::start(ChildOptions{.argv = {s.bin, "--headless"}, .env = e, .logPath = s.d.path + "/a.out"});
  ASSERT_TRUE(older.ok());
  ASSERT_TRUE(s.waitFor([&] { return s.version() == "0.6.43"; }, scaled(20s)));
  // The newer copy gets its own data folder but keeps the port. The port is the only thing the two
  // share, so it must be how the older one is found.
  e.set("QUORLIN_DATA", s.d.path + "/data2");
  auto newer =
      Child::start(ChildOptions{.argv = {next, "--headless"}, .env = e, .logPath = s.d.path + "/b.out"});
  ASSERT_TRUE(newer.ok());
  ASSERT_TRUE(s.waitFor([&] { return s.version() == "0.6.44"; }, 30s)) << slurp(s.d.path + "/b.out");
  EXPECT_TRUE((*older)->wait(10s).has_value());
  // The message must name the older copy's pid and program path, which shows that the right
  // process was picked for stopping.
  EXPECT_NE(slurp(s.d.path + "/b.out")
                .find("stopping an older Quorlin 0.6.43 (pid " + std::to_string((*older)->pid()) + ", " +
                      s.bin + ") so this 0.6.44 can start"),
            std::string::npos)
      << slurp(s.d.path + "/b.out");

  // The same version is never touched: the second start hands over to the first.
  RunOptions o;
  o.env = e;
  // The second start must end by itself with status 0 within 20 seconds instead of staying up or
  // stopping the running copy.
  auto same = runCommand({next, "--headless"}, 20s, o);
  EXPECT_EQ(same.exitCode, 0) << same.err;
  EXPECT_TRUE((*newer)->alive());
}
