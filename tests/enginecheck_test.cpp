/*
 * Checks how engine failures are put into words, sorted and remembered. The first tests cover pure
 * helpers: exit codes and signals become reasons, output is cut to a tail, and start errors are
 * classed as blocked, removed or other. The later ones run an Engines store on a temporary folder,
 * where .ok manifests prove the installed files and marker files next to the engine folders carry
 * a removal or a block over to the next start. The order of steps matters there, because each call
 * to startFailed depends on what earlier calls left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cerrno>
#include <csignal>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/util.h"
#include "enginecheck.h"
#include "engines.h"
#include "fakes/test_archives.h"
#include "testutil.h"

namespace q {
namespace {
using namespace q::test;

// Codes below 0x40000000 are printed in decimal and those from there on in hex, which the two
// neighbouring values 0x3FFFFFFF and 0x40000000 pin down. A procEnd with code -1 is described by
// its signal, and a signal without a known name, such as 40, by its number.
TEST(EngineCheck, ExitTexts) {
  struct Code {
    uint32_t status;
    std::string want;
  };
  for (auto& c : std::vector<Code>{
           {1, "exit code 1"},
           {0x3FFFFFFF, "exit code 1073741823"},
           {0x40000000, "exit code 0x40000000"},
           {0xC0000135, "exit code 0xC0000135 (a DLL it needs is missing (antivirus or an incomplete install))"}})
    EXPECT_EQ(codeReason(c.status), c.want);
  EXPECT_EQ(exitReason(std::nullopt), "unknown exit");
  EXPECT_EQ(exitReason(procEnd{3, 0}), "exit code 3");
  EXPECT_EQ(exitReason(procEnd{-1, SIGKILL}), "signal: killed (out of memory, or stopped by another program)");
  EXPECT_EQ(exitReason(procEnd{-1, SIGSEGV}), "signal: segmentation fault");
  EXPECT_EQ(exitReason(procEnd{-1, 40}), "signal: 40");
  EXPECT_EQ(exitError("kelpd", procEnd{2, 0}, "  bad flag \n").msg, "kelpd exited (exit code 2): bad flag");

  EXPECT_EQ(outputTail(" \n\t "), "(no output)");
  // The input is 3000 bytes long and the tail keeps the last 2048, so the 952 a characters are
  // replaced by the ellipsis.
  std::string out = std::string(952, 'a') + std::string(2048, 'b');
  EXPECT_EQ(outputTail(out), "…" + std::string(2048, 'b'));
  // A two-byte character cut at the start of the tail is dropped whole.
  std::string cut = "\xc3\xa9" + std::string(2047, 'c');
  EXPECT_EQ(outputTail(std::string(10, 'x') + cut), "…" + std::string(2047, 'c'));
}

// The output buffer of an engine test keeps the newest bytes, whole characters only, in
// bounded memory however much is written.
TEST(EngineCheck, RingBufferKeepsTheNewestBytes) {
  // Write reports the full length it was given even when the buffer keeps less, so a writer does
  // not see a short write. With room for 8 bytes, the last "0123456789" leaves "23456789".
  ringBuf b(8);
  EXPECT_EQ(b.String(), "");
  EXPECT_EQ(b.Write("abc"), 3u);
  EXPECT_EQ(b.String(), "abc");
  for (int i = 0; i < 1000; i++) EXPECT_EQ(b.Write("0123456789"), 10u);
  EXPECT_EQ(b.String(), "23456789");
  b.Write("xx\xc3\xa9yyyy");  // a whole two-byte character inside the newest 8 bytes stays
  EXPECT_EQ(b.String(), "xx\xc3\xa9yyyy");
  b.Write("\xa9zzzzzzz");  // a continuation byte cut from its character is dropped
  EXPECT_EQ(b.String(), "zzzzzzz");
}

// The first row matches both a policy phrase and a missing-file phrase, so it fixes that blocked
// wins and that case is ignored. ENOENT is enough for a removal whatever the words say, and
// without it the text decides.
TEST(EngineCheck, ClassifyStart) {
  struct Case {
    Error err;
    int want;
  };
  for (auto& c : std::vector<Case>{
           {Error("This program is BLOCKED BY GROUP POLICY; the system cannot find the file"), startBlocked},
           {Error("start: Operation did not complete because the file contains a virus"), startRemoved},
           {Error("fork/exec /e/kelpd: whatever words", ENOENT), startRemoved},
           {Error("exec: \"kelpd\": executable file not found in $PATH"), startRemoved},
           {Error("permission denied", EACCES), startOther}})
    EXPECT_EQ(classifyStart(c.err), c.want) << c.err.msg;
  EXPECT_EQ(classifyStart(std::nullopt), startOther);
}

// Moves the access and modification times back by the given number of seconds, which makes a file
// look older than it is.
void touch(const std::string& p, int64_t ago) {
  struct utimbuf t;
  t.actime = t.modtime = time(nullptr) - ago;
  ::utime(p.c_str(), &t);
}

// A key executable is proved by its hash, and other files by presence and size. A change to a
// library that keeps its length is therefore not caught by this check.
TEST(EngineCheck, ManifestsProveKeyExecutables) {
  TempDir t;
  Engines e(t.path());
  std::string sd = e.engineDir("sd");
  ASSERT_TRUE(makeDirs(sd, 0755).ok());
  Status st = e.verifyEngine("sd");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "sd-cli/sd not found in " + sd);
  EXPECT_EQ(st.error().kind, kEngineFiles);
  EXPECT_TRUE(e.verifyEngine("kubo").ok());  // no key executables: never looked at

  ASSERT_TRUE(writeFile(sd + "/sd", "engine", 0755).ok());
  ASSERT_TRUE(writeFile(sd + "/libsd.so", "lib", 0644).ok());
  ASSERT_TRUE(writeFile(sd + "/.ok", "", 0644).ok());
  ASSERT_TRUE(e.verifyEngine("sd").ok());  // an empty marker gets a manifest of what is there
  auto m = parseJSON(*readFile(sd + "/.ok"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)["files"]["sd"]["sha"], sha256Hex("engine"));
  EXPECT_FALSE((*m)["files"]["libsd.so"].contains("sha"));
  EXPECT_FALSE((*m)["files"].contains(".ok"));
  ASSERT_TRUE(e.verifyEngine("sd").ok());

  touch(sd + "/sd", 100);  // same bytes, new time: hashed again, passes
  EXPECT_TRUE(e.verifyEngine("sd").ok());
  // The new content has the same six bytes in length, so only the hash can tell it apart.
  ASSERT_TRUE(writeFile(sd + "/sd", "enginE", 0755).ok());
  EXPECT_EQ(e.verifyEngine("sd").error().msg, "sd in " + sd + " was changed after install (hash mismatch)");
  // The sd file still holds the altered bytes here, so this message and the next also show that a
  // wrong size or a missing file is reported ahead of a wrong hash.
  ASSERT_TRUE(writeFile(sd + "/libsd.so", "longer lib", 0644).ok());
  EXPECT_EQ(e.verifyEngine("sd").error().msg, "libsd.so in " + sd + " changed size (10, installed 3)");
  ::unlink((sd + "/libsd.so").c_str());
  EXPECT_EQ(e.verifyEngine("sd").error().msg, "libsd.so is missing from " + sd);
}

TEST(EngineCheck, LostBlockedAndHealth) {
  TempDir t;
  // Health shortens the home folder to ~ in its texts. Pointing HOME at the temporary folder makes
  // the expected strings predictable.
  ScopedEnv home("HOME", t.path());
  Engines e(t.path());
  std::string dir = e.engineDir("llama");
  ASSERT_TRUE(makeDirs(dir, 0755).ok());
  ASSERT_TRUE(writeFile(dir + "/.ok", "", 0644).ok());
  // The store was built before the marker existed, so the ready state has to be set by hand.
  e.setState("llama", "ready");

  Error gone("fork/exec " + dir + "/llama-server: no such file or directory", ENOENT);
  Error first = e.startFailed("llama", gone);
  EXPECT_EQ(first.msg, gone.msg + " (installing the engine again)");
  EXPECT_EQ(e.Status("llama"), "");
  EXPECT_FALSE(fileExists(dir + "/.ok"));
  EXPECT_EQ(readFile(t / "engines/llama.reinstalled").valueOr(""), gone.msg);
  // Gone again within a day: the state says so and ensure leaves it.
  Error again = e.startFailed("llama", gone);
  EXPECT_EQ(again.msg, "removed by security software: " + dir);
  EXPECT_EQ(e.ensure(Ctx::background(), "llama").error().msg, again.msg);
  // The marker's age decides what happens next. At 25 hours it is past the one-day window, so the
  // same error leads to a new install again.
  touch(t / "engines/llama.reinstalled", 25 * 3600);
  EXPECT_TRUE(e.startFailed("llama", gone).msg.find("installing the engine again") != std::string::npos);

  Error policy("This program is blocked by group policy");
  EXPECT_EQ(e.startFailed("sd", policy).msg, "blocked by this computer's policy: " + policy.msg);
  EXPECT_EQ(Engines(t.path()).Status("sd"), "blocked by this computer's policy: " + policy.msg);  // survives a restart
  EXPECT_EQ(e.startFailed("sd", Error("port in use")).msg, "port in use");

  // Notes appear in Health under a "health:" prefix and an empty text takes them out again. Model
  // and file states are left out, so that map is about engines.
  e.note("av-start:llama", "start test failed in " + t.path() + "/x");
  e.setState("model:qwen2.5-0.5b-instruct", "ready");
  e.setState("file:abc", "error: gone");
  e.setState("kubo", "error: install in " + t.path() + "/engines failed");
  auto h = e.Health();
  EXPECT_EQ(h["health:av-start:llama"], "start test failed in ~/x");
  EXPECT_EQ(h["kubo"], "error: install in ~/engines failed");
  EXPECT_EQ(h.count("model:qwen2.5-0.5b-instruct"), 0u);
  EXPECT_EQ(h.count("file:abc"), 0u);
  e.note("av-start:llama", "");
  EXPECT_EQ(e.Health().count("health:av-start:llama"), 0u);
}

}  // namespace
}  // namespace q
