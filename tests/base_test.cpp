#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/ctx.h"
#include "base/files.h"
#include "base/fresh.h"
#include "base/flags.h"
#include "base/json.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/task.h"
#include "base/util.h"
#include "bundle/bundle.h"
#include "engines.h"
#include "plan.h"
#include "log_lines.h"
#include "spent_budget.h"
#include "testutil.h"
#include "worker.h"

using namespace q;

namespace {
bool groupHasLiveProcess(pid_t pgid) {
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = readFile(e.path().string() + "/stat").valueOr("");
    auto rp = stat.rfind(')');
    if (rp == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + rp + 2, "%c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == pgid && state != 'Z')
      return true;
  }
  return false;
}
}  // namespace

TEST(Ctx, CancelPropagatesAndRunsCallbacksOnce) {
  Ctx parent;
  auto child = Ctx::withCancel(parent);
  int calls = 0;
  child.onCancel([&] { calls++; });
  parent.cancel();
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err(), "context canceled");
  EXPECT_EQ(calls, 1);
  // A callback added after the end runs at once.
  child.onCancel([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

TEST(Ctx, DeadlineEndsWaitsAndFiresCallbacks) {
  auto c = Ctx::withTimeout(Ctx::background(), 50ms);
  std::atomic<bool> fired{false};
  c.onCancel([&] { fired = true; });
  auto t0 = Clock::now();
  EXPECT_FALSE(sleepCtx(c, 5s));
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_EQ(c.err(), "context deadline exceeded");
  EXPECT_TRUE(fired.load());
  // A child cannot outlive its parent's deadline.
  auto p = Ctx::withTimeout(Ctx::background(), 30ms);
  auto k = Ctx::withTimeout(p, 10s);
  EXPECT_TRUE(k.waitFor(2s));
}

TEST(Wake, HoldsOneSignalAndEndsWithContext) {
  Wake w;
  w.notify();
  w.notify();
  EXPECT_TRUE(w.tryTake());
  EXPECT_FALSE(w.tryTake());
  Ctx c;
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    c.cancel();
  });
  auto t0 = Clock::now();
  EXPECT_FALSE(w.wait(c, 5s));
  EXPECT_LT(Clock::now() - t0, 2s);
  t.join();
}

TEST(Queue, BoundedPushPopAndClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_TRUE(q.tryPush(2));
  EXPECT_FALSE(q.push(3, 20ms));  // full
  EXPECT_EQ(q.pop(Ctx(), 1s).value(), 1);
  q.close();
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_EQ(q.pop(Ctx(), 1s).value(), 2);  // drained after close
  EXPECT_FALSE(q.pop(Ctx(), 1s).has_value());
}

TEST(Loop, StopCancelsAndJoins) {
  Loop l;
  std::atomic<bool> ended{false};
  ASSERT_TRUE(l.start([&](const Ctx& c) {
                 while (sleepCtx(c, 10ms)) {
                 }
                 ended = true;
               }).ok());
  l.stop();
  EXPECT_TRUE(ended.load());
}

TEST(Flags, GoStyle) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    bool headless;
    std::string share;
    int64_t gb;
  };
  std::vector<Case> cases = {
      {{"-headless"}, FlagSet::Outcome::ok, true, "", 0},
      {{"--headless", "--share=all"}, FlagSet::Outcome::ok, true, "all", 0},
      {{"-share", "cpu,gpu", "-storage-gb", "40"}, FlagSet::Outcome::ok, false, "cpu,gpu", 40},
      {{"-headless=false"}, FlagSet::Outcome::ok, false, "", 0},
      {{"-headless", "extra", "-share=x"}, FlagSet::Outcome::ok, true, "", 0},  // stops at a non-flag
      {{"-h"}, FlagSet::Outcome::help, false, "", 0},
      {{"--help"}, FlagSet::Outcome::help, false, "", 0},
      {{"-nope"}, FlagSet::Outcome::error, false, "", 0},
      {{"-share"}, FlagSet::Outcome::error, false, "", 0},
      {{"-storage-gb=x"}, FlagSet::Outcome::error, false, "", 0},
      {{"-headless=maybe"}, FlagSet::Outcome::error, false, "", 0},
      {{"---x"}, FlagSet::Outcome::error, false, "", 0},
  };
  for (auto& c : cases) {
    FlagSet fs("quorlin");
    bool* h = fs.Bool("headless", false, "headless");
    std::string* s = fs.String("share", "", "share");
    int64_t* g = fs.Int("storage-gb", 0, "gb");
    EXPECT_EQ(fs.parse(c.args), c.want) << c.args[0];
    if (c.want != FlagSet::Outcome::ok) continue;
    EXPECT_EQ(*h, c.headless) << c.args[0];
    EXPECT_EQ(*s, c.share) << c.args[0];
    EXPECT_EQ(*g, c.gb) << c.args[0];
  }
  FlagSet fs("quorlin");
  fs.Bool("version", false, "print the version");
  EXPECT_NE(fs.usage().find("print the version"), std::string::npos);
  EXPECT_EQ(FlagSet("status").usage(), "Usage of status: no flags\n");
}

// Every error names the flag the way the help does, with two dashes, however it was typed.
TEST(Flags, ErrorsNameTheFlagWithTwoDashes) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-bogus"}, "flag provided but not defined: --bogus"},
      {{"--bogus=1"}, "flag provided but not defined: --bogus"},
      {{"-share"}, "flag needs an argument: --share"},
      {{"--storage-gb=x"}, "invalid value \"x\" for flag --storage-gb: parse error"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for flag --headless: parse error"},
  };
  for (auto& c : cases) {
    FlagSet fs("quorlin");
    fs.Bool("headless", false, "headless");
    fs.String("share", "", "share");
    fs.Int("storage-gb", 0, "gb");
    EXPECT_EQ(fs.parse(c.args), FlagSet::Outcome::error) << c.args[0];
    EXPECT_EQ(fs.error(), c.err) << c.args[0];
  }
}

TEST(Files, AtomicWriteReplacesWholeAndKeepsMode) {
  TempDir d;
  std::string p = d.path + "/f.json";
  ASSERT_TRUE(writeFileAtomic(p, "one", 0600).ok());
  ASSERT_TRUE(writeFileAtomic(p, "two", 0600).ok());
  EXPECT_EQ(readFile(p).value(), "two");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fileExists(p + ".tmp"));
  // A write that cannot land leaves the old content.
  EXPECT_FALSE(writeFileAtomic(d.path + "/missing/x", "y", 0600).ok());
  EXPECT_FALSE(readFile(p, 2).ok());  // over the size bound
}

// Files that hold secrets are never written or read through a link planted beside them, and
// a temporary left by a hard kill is replaced by a new file of the writer's mode.
TEST(Files, SecretFilesNeverGoThroughALink) {
  TempDir d;
  std::string p = d.path + "/secret.json", victim = d.path + "/victim";
  ASSERT_TRUE(writeFile(victim, "victim's own", 0644).ok());
  struct Case {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"link as the temporary", [&] { ASSERT_EQ(::symlink(victim.c_str(), (p + ".tmp").c_str()), 0); }},
      {"dangling link as the temporary",
       [&] { ASSERT_EQ(::symlink((d.path + "/nowhere").c_str(), (p + ".tmp").c_str()), 0); }},
      {"stale temporary of a wider mode",
       [&] { ASSERT_TRUE(writeFile(p + ".tmp", "half a tok", 0666).ok()); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    ASSERT_TRUE(writeFileAtomic(p, "{\"token\":\"t\"}", 0600).ok());
    EXPECT_EQ(readFile(p).value(), "{\"token\":\"t\"}");
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fileExists(p + ".tmp"));
    EXPECT_FALSE(fileExists(d.path + "/nowhere"));
    EXPECT_EQ(readFile(victim).value(), "victim's own");
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }

  // Reading: a link, a pipe (which must not hold the reader), a folder and an oversized file
  // are refused, each with its own code.
  std::string link = d.path + "/link", fifo = d.path + "/fifo", big = d.path + "/big";
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(writeFile(big, std::string(101, 'x'), 0600).ok());
  struct Read {
    std::string path;
    int code;
  } reads[] = {{link, ELOOP}, {fifo, EINVAL}, {d.path, EINVAL}, {big, EFBIG}, {d.path + "/missing", ENOENT}};
  for (auto& r : reads) {
    auto got = readOwnFile(r.path, 100);
    ASSERT_FALSE(got.ok()) << r.path;
    EXPECT_EQ(got.error().code, r.code) << r.path << ": " << got.error().msg;
  }
  EXPECT_EQ(readOwnFile(p, 100).value(), "{\"token\":\"t\"}");

  // Kept aside under the kept name while it is free, else the first free numbered one; what
  // stands at a taken name (a folder, an older kept file) stays as it was.
  std::string bad = d.path + "/f.bad";
  ASSERT_TRUE(writeFile(d.path + "/f", "garbled", 0644).ok());
  EXPECT_EQ(keepAside(d.path + "/f", bad).value(), bad);
  EXPECT_EQ(readFile(bad).value(), "garbled");
  struct stat st {};
  ASSERT_EQ(::stat(bad.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fileExists(d.path + "/f"));
  ASSERT_TRUE(makeDirs(bad + ".1/inner", 0700).ok());
  ASSERT_TRUE(writeFile(d.path + "/f", "garbled again", 0644).ok());
  EXPECT_EQ(keepAside(d.path + "/f", bad).value(), bad + ".2");
  EXPECT_EQ(readFile(bad + ".2").value(), "garbled again");
  EXPECT_EQ(readFile(bad).value(), "garbled");
  EXPECT_TRUE(isDir(bad + ".1/inner"));
  // A link is moved as a link: its target keeps its mode.
  EXPECT_EQ(keepAside(link, bad).value(), bad + ".3");
  ASSERT_EQ(::lstat((bad + ".3").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // With every name taken the file stays where it is.
  for (int n = 4; n <= 99; n++) ASSERT_TRUE(writeFile(bad + "." + std::to_string(n), "", 0600).ok());
  ASSERT_TRUE(writeFile(d.path + "/f", "the last", 0644).ok());
  auto none = keepAside(d.path + "/f", bad);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().msg, bad + " and the 99 numbered names beside it are taken");
  EXPECT_EQ(readFile(d.path + "/f").value(), "the last");
}

// A path that ends in "/" names the link's target to the kernel: removal goes by the link's
// own name, and a last name of "." or ".." is refused, so what a link points at always stays.
TEST(Files, RemovingALinkNamedWithATrailingSlashLeavesItsTarget) {
  TempDir d;
  std::string target = d.path + "/target", link = d.path + "/lnk", flink = d.path + "/flnk";
  ASSERT_TRUE(makeDirs(target + "/inner", 0700).ok());
  ASSERT_TRUE(writeFile(target + "/inner/theirs", "theirs", 0600).ok());
  struct Case {
    std::string path;
    bool removes;  // the link
  } cases[] = {{link + "/", true}, {link + "//", true}, {flink + "/", true}, {link + "/.", false}, {link + "/..", false}};
  for (auto* remove : {&removeAll, &removeLeftover}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      ::unlink(link.c_str());
      ::unlink(flink.c_str());
      ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
      ASSERT_EQ(::symlink((target + "/inner/theirs").c_str(), flink.c_str()), 0);
      Status st = (*remove)(c.path);
      EXPECT_EQ(st.ok(), c.removes) << (st.ok() ? "" : st.error().msg);
      std::string named = startsWith(c.path, flink) ? flink : link;
      EXPECT_EQ(fileExists(named), !c.removes);
      EXPECT_EQ(readFile(target + "/inner/theirs").valueOr(""), "theirs");
    }
  }
}

TEST(Log, AFileInTheLogsPlaceThatIsALinkIsNotFollowed) {
  TempDir d;
  std::string victim = d.path + "/victim", link = d.path + "/quorlin.log";
  ASSERT_TRUE(writeFile(victim, "", 0644).ok());
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  std::vector<std::string> lines;
  setLogSink([&](const std::string& l) { lines.push_back(l); });
  EXPECT_FALSE(openLogFile(link));
  logf("after the refusal");
  setLogSink({});
  EXPECT_EQ(readFile(victim).value(), "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(
      lines[0].find("log: " + link + " is a symbolic link: not followed; logging to the standard error"),
      std::string::npos);
}

TEST(Json, CaseInsensitiveKeysAndWrongTypes) {
  json j = json::parse(R"({"NodeID":"n1","count":"7","ok":true,"n":3.0,"list":["a",1,"b"]})");
  EXPECT_EQ(jstr(j, "nodeId"), "n1");
  EXPECT_EQ(jint(j, "count", 5), 5);  // wrong type leaves the default
  EXPECT_EQ(jint(j, "n"), 3);
  EXPECT_EQ(jint(json::parse(R"({"big":18446744073709551615})"), "big", -7), -7);  // beyond int64
  EXPECT_TRUE(jbool(j, "OK"));
  EXPECT_EQ(jstrs(j, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(parseJSON("{").ok());
  EXPECT_EQ(dumpHTMLSafe(json{{"a", "<b>&"}}), R"({"a":"\u003cb\u003e\u0026"})");
}

TEST(Json, WholeNumbersPastTheRangeKeepTheDefault) {
  struct Case {
    json v;
    int64_t want;
  } cases[] = {
      {json::parse(R"({"interval":1e300})"), -7},
      {json::parse(R"({"interval":-1e300})"), -7},
      {json::parse(R"({"interval":9223372036854775808.0})"), -7},
      {json{{"interval", std::nan("")}}, -7},
      {json{{"interval", HUGE_VAL}}, -7},
      {json::parse(R"({"interval":-9223372036854775808.0})"), INT64_MIN},
      {json::parse(R"({"interval":2.5})"), -7},
      {json::parse(R"({"interval":-3.0})"), -3},
  };
  for (auto& c : cases) EXPECT_EQ(jint(c.v, "interval", -7), c.want) << c.v.dump();
}

// One typed reader for the plan, the bundle manifest and the hub's messages: the same
// rules, worded and relaxed as each writer needs.
TEST(Json, ReaderTable) {
  const JReadOptions lenient{}, strict{.anyCase = false, .strict = true},
      expected{.strict = true, .words = JWords::expected}, short2{.maxEntries = 2};
  struct Case {
    const char* doc;
    JReadOptions o;
    std::string err;  // "" = read
  } cases[] = {
      {R"({"Name":"a","n":2.0,"list":["x",null],"sub":{"k":1}})", lenient, ""},
      {R"({"name":"a","n":2.0})", strict, "doc.n: want a whole number"},
      {R"({"list":["x",null]})", strict, "doc.list[1]: want text"},
      {R"({"Name":5})", strict, ""},  // another letter case is another key
      {R"({"Name":5})", lenient, "doc.name: want text"},
      {R"({"n":"2"})", expected, "doc.n: integer expected"},
      {R"({"n":-1})", lenient, "doc.n: out of range (0 to 9)"},
      {R"({"n":18446744073709551615})", lenient, "doc.n: whole number out of range"},
      {R"({"sub":{"k":"1"}})", lenient, "doc.sub.k: want a whole number"},
      {R"({"sub":[]})", expected, "doc.sub: object expected"},
      {R"({"list":["a","b","c"]})", short2, "doc.list: 3 entries, more than 2"},
      {R"({"name":null,"n":null,"list":null,"sub":null})", strict, ""},
  };
  for (auto& c : cases) {
    json doc = json::parse(c.doc);
    JReader r(doc, "doc", c.o);
    std::string name;
    int64_t n = 0;
    std::vector<std::string> list;
    r.text("name", name);
    r.whole("n", n, 0, 9);
    r.texts("list", list);
    if (const json* sub = r.object("sub")) {
      JReader sr = r.at(*sub, r.path("sub"));
      int64_t k = 0;
      sr.whole("k", k);
    }
    EXPECT_EQ(r.ok() ? "" : r.error()->msg, c.err) << c.doc;
    if (&c == &cases[0]) {
      EXPECT_EQ(name + std::to_string(n) + join(list, ","), "a2x,");
    }
  }
}

// Outside JSON nested past the bound is refused by every reader, before anything walks,
// copies or prints the tree.
TEST(Json, DeepNestingIsRefusedByEveryReader) {
  auto deep = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto err = [](const auto& r) { return r.ok() ? std::string() : r.error().msg; };
  struct Case {
    const char* name;
    std::function<std::string()> err;
    bool refused;
  } cases[] = {
      {"text", [&] { return err(parseJSON(deep(100000))); }, true},
      // Appended piece by piece: `"\"" + text` sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105651).
      {"brackets inside a string",
       [&] {
         std::string s = "\"";
         s += deep(100000);
         s += '"';
         return err(parseJSON(s));
       },
       false},
      {"at the bound", [&] { return err(parseJSON(deep(kJSONDepth))); }, false},
      {"one past it", [&] { return err(parseJSON(deep(kJSONDepth + 1))); }, true},
      {"job message", [&] { return err(parseJobMsg(R"({"id":"j1","input":)" + deep(100000) + "}")); }, true},
      {"pins.json", [&] { return err(parsePins(R"({"engine":"kelpd","rows":[{"name":)" + deep(100000) + "}]}")); }, true},
      {"bundle.json", [&] { return err(bundle::Parse(R"({"format":1,"requires":)" + deep(100000) + "}")); }, true},
      {"heartbeat answer", [&] { return err(decodeBeatAnswer(R"({"plan":[],"x":)" + deep(100000) + "}")); }, true},
  };
  for (auto& c : cases) {
    std::string e = c.err();
    if (c.refused)
      EXPECT_NE(e.find("nested too deeply"), std::string::npos) << c.name << ": " << e;
    else
      EXPECT_EQ(e, "") << c.name;
  }
}

TEST(Util, EncodingsAndCuts) {
  EXPECT_EQ(base64Decode(base64Encode("hello!!")).value(), "hello!!");
  EXPECT_EQ(base64Decode("aGk=").value(), "hi");
  EXPECT_FALSE(base64Decode("a$==").ok());
  EXPECT_FALSE(base64Decode("abc").ok());
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(randToken().size(), 32u);
  EXPECT_EQ(cutTail("abcdef", 3), "…def");
  EXPECT_EQ(cutHead("abcdef", 3), "abc…");
  EXPECT_EQ(maskURL("wss://hub/x?token=secret&a=1"), "wss://hub/x?token=***&a=***");
  EXPECT_TRUE(safeName("llama-3.1_8b"));
  for (const std::string bad : {"", ".hidden", "a/b", "..", "a b", "x\n"}) EXPECT_FALSE(safeName(bad)) << bad;
  EXPECT_FALSE(safeName(std::string(200, 'a')));
}

TEST(Json, WholeNumbersWithBounds) {
  struct Case {
    const char* text;
    int64_t lo, hi;
    std::optional<int64_t> want;
  } cases[] = {
      {"7", 0, 10, 7},
      {"2.0", 0, 10, 2},
      {"2.5", 0, 10, std::nullopt},
      {"-1", 0, 10, std::nullopt},
      {"11", 0, 10, std::nullopt},
      {"1e300", INT64_MIN, INT64_MAX, std::nullopt},
      {"-1e300", INT64_MIN, INT64_MAX, std::nullopt},
      {"9223372036854775808.0", INT64_MIN, INT64_MAX, std::nullopt},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN},
      {"18446744073709551615", INT64_MIN, INT64_MAX, std::nullopt},
      {"\"5\"", 0, 10, std::nullopt},
      {"null", 0, 10, std::nullopt},
      {"true", 0, 10, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wholeOf(json::parse(c.text), c.lo, c.hi), c.want) << c.text;
    EXPECT_EQ(wholeOf(ojson::parse(c.text), c.lo, c.hi), c.want) << c.text;
  }
}

TEST(Util, OutsideTextForJSONAndLogs) {
  const std::string bad = "\xEF\xBF\xBD";
  struct Case {
    std::string in, utf8, log;
  } cases[] = {
      {"plain /a/b", "plain /a/b", "plain /a/b"},
      {"GET /x?token=abc&b", "GET /x?token=abc&b", "GET /x?token=***&b"},
      {"a\xff" "b", "a" + bad + "b", "a" + bad + "b"},
      {"cut \xe2\x82", "cut " + bad + bad, "cut " + bad + bad},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80", "overlong " + bad + bad + " surrogate " + bad + bad + bad,
       "overlong " + bad + bad + " surrogate " + bad + bad + bad},
      {"\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"/p\n2026/01/01 00:00:00 forged", "/p\n2026/01/01 00:00:00 forged", "/p\\n2026/01/01 00:00:00 forged"},
      {"\r\t\x1b[31m\x7f \xc2\x9b", "\r\t\x1b[31m\x7f \xc2\x9b", "\\r\\t\\x1b[31m\\x7f \\u009b"},
      {"/q?k=\n", "/q?k=\n", "/q?k=***"},
      {"/x?a&b=1&=c&#frag", "/x?a&b=1&=c&#frag", "/x?a&b=***&=***&"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUTF8(c.in), c.utf8) << c.in;
    EXPECT_EQ(logSafe(c.in), c.log) << c.in;
  }
  // The logger keeps every call to one line, whatever a value holds.
  std::vector<std::string> lines;
  setLogSink([&](const std::string& l) { lines.push_back(l); });
  logf("relay: <- {}: done", "p\n2026/01/01 00:00:00 forged\x1b[0m");
  logLine("ends in a newline\n");
  setLogSink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(endsWith(lines[0], " relay: <- p\\n2026/01/01 00:00:00 forged\\x1b[0m: done\n")) << lines[0];
  EXPECT_TRUE(endsWith(lines[1], " ends in a newline\n")) << lines[1];
  // JSON texts written by the node never throw on such bytes.
  json j = {{"error", "engine said \xff\xfe"}, {"list", {std::string("\xc3")}}};
  EXPECT_EQ(dumpJSON(j), R"({"error":"engine said )" + bad + bad + R"(","list":[")" + bad + R"("]})");
  ojson o = {{"k", "\x80"}};
  EXPECT_EQ(dumpJSON(o, 2), "{\n  \"k\": \"" + bad + "\"\n}");
  auto p = parseJSON("{\"a\":\"\xff\"}");
  ASSERT_FALSE(p.ok());
  EXPECT_NO_THROW((void)json(p.error().msg).dump()) << "the parse error quotes the bad byte as it stands";
}

TEST(Proc, RunReturnsTrimmedOutputOrEmpty) {
  EXPECT_EQ(run({"sh", "-c", "echo '  hi  '"}, 5s), "hi");
  EXPECT_EQ(run({"sh", "-c", "echo x; exit 3"}, 5s), "");
  EXPECT_EQ(run({"no-such-program-here"}, 5s), "");
  auto t0 = Clock::now();
  auto r = runCommand({"sleep", "30"}, 200ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_LT(Clock::now() - t0, 5s);
}

TEST(Proc, EnvReplacesByName) {
  Env e;
  e.set("A", "1");
  e.set("B", "2");
  e.set("A", "3");
  EXPECT_EQ(e.entries(), (std::vector<std::string>{"A=3", "B=2"}));
  RunOptions o;
  o.env = e;
  EXPECT_EQ(trim(runCommand({"/bin/sh", "-c", "echo $A$B"}, 5s, o).out), "32");
}

TEST(Proc, ChildrenInheritNoDescriptorBeyondTheStandardThree) {
  // A socket opened without close-on-exec, as asio opens its own.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  int fd = ::fcntl(sock, F_DUPFD, 100);  // far above what ls opens itself
  ::close(sock);
  ASSERT_GE(fd, 100);
  std::string out = runCommand({"/bin/sh", "-c", "ls /proc/self/fd"}, 5s).out;
  ::close(fd);
  // ls itself holds one descriptor on the folder it lists.
  std::vector<std::string> fds = split(trim(out), '\n');
  EXPECT_LE(fds.size(), 4u) << out;
  EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(fd)), fds.end()) << out;
}

TEST(Proc, ChildTreeIsKilledAndLogged) {
  TempDir d;
  std::string log = d.path + "/child.log";
  auto c = Child::start(ChildOptions{.argv = {"sh", "-c", "echo started; sleep 60 & sleep 60"}, .logPath = log});
  ASSERT_TRUE(c.ok());
  auto& child = *c.value();
  EXPECT_TRUE(child.alive());
  for (int i = 0; i < 100 && readFile(log).valueOr("").empty(); i++) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readFile(log).value(), "started\n");
  pid_t pid = child.pid();
  child.kill();
  EXPECT_FALSE(child.alive());
  EXPECT_FALSE(pidAlive(pid));
  // No live process of the group is left (zombies wait for init to reap them).
  for (int i = 0; i < 200 && groupHasLiveProcess(pid); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(groupHasLiveProcess(pid));

  auto buf = std::make_shared<RingBuf>(4);
  auto c2 = Child::start(ChildOptions{.argv = {"sh", "-c", "printf 123456789"}, .buffer = buf});
  ASSERT_TRUE(c2.ok());
  EXPECT_EQ(c2.value()->wait(5s), 0);
  for (int i = 0; i < 100 && buf->total() < 9; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(buf->text(), "6789");
}

// Killing a child long gone must not reach the process group that has since been given its
// number: on a busy machine pids come round within minutes.
TEST(Proc, KillingAReapedChildSparesTheGroupNowHoldingItsNumber) {
  const char* next = "/proc/sys/kernel/ns_last_pid";
  if (::access(next, W_OK) != 0) GTEST_SKIP() << "choosing the next pid needs root";
  for (int attempt = 0; attempt < 50; attempt++) {
    auto gone = Child::start(ChildOptions{.argv = {"true"}});
    ASSERT_TRUE(gone.ok());
    ASSERT_TRUE((*gone)->wait(10s).has_value());
    pid_t number = (*gone)->pid();
    ASSERT_TRUE(writeFile(next, std::to_string(number - 1), 0644).ok());
    auto other = Child::start(ChildOptions{.argv = {"sleep", "60"}});
    ASSERT_TRUE(other.ok());
    if ((*other)->pid() != number) {  // another process took the number first
      (*other)->kill();
      continue;
    }
    (*gone)->kill();
    // Left alone, it stays: a killed one would be gone within this.
    EXPECT_FALSE((*other)->wait(500ms).has_value());
    (*other)->kill();
    return;
  }
  FAIL() << "no child got the number it was given";
}

TEST(FreshShare, SharedAnswersAreNeverOlderThanTheRequest) {
  // Builds are numbered; the first one is held open until requests are waiting behind it.
  FreshShare share;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> builds{0};
  auto build = [&] {
    int n = ++builds;
    if (n == 1) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
    }
    return "build " + std::to_string(n);
  };
  std::string first;
  std::thread early([&] { first = *share.get(build); });
  ASSERT_TRUE(eventually([&] { return builds.load() == 1; }));
  constexpr int kLate = 4;
  std::vector<std::string> late(kLate);
  std::vector<std::thread> ts;
  for (int i = 0; i < kLate; i++) ts.emplace_back([&, i] { late[i] = *share.get(build); });
  ASSERT_TRUE(eventually([&] { return share.waiting() == size_t(kLate); }));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  early.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(first, "build 1");
  // Those that came during the first build share the one begun after it.
  for (auto& got : late) EXPECT_EQ(got, "build 2");
  EXPECT_EQ(builds.load(), 2);
  // Alone, a request gets a build of its own.
  EXPECT_EQ(*share.get(build), "build 3");
}

TEST(FreshShare, BusyRequestsShareARecentAnswerUntilAChange) {
  int builds = 0;
  auto build = [&] { return "build " + std::to_string(++builds); };
  FreshShare share(std::chrono::hours(1));  // a window no test run outlasts
  EXPECT_EQ(*share.get(build, true), "build 1");   // nothing to share yet
  EXPECT_EQ(*share.get(build, true), "build 1");   // busy: the recent one serves
  EXPECT_EQ(*share.get(build, false), "build 2");  // alone: one of its own
  share.changed();
  EXPECT_EQ(*share.get(build, true), "build 3");  // never one begun before a change
  EXPECT_EQ(*share.get(build, true), "build 3");
  // A flood within one window shares too, though no request finds another being answered.
  FreshShare flood(std::chrono::hours(1));
  for (int i = 1; i < FreshShare::kFlood; i++) EXPECT_EQ(*flood.get(build, false), "build " + std::to_string(3 + i)) << i;
  const std::string last = "build " + std::to_string(2 + FreshShare::kFlood);
  EXPECT_EQ(*flood.get(build, false), last);
  EXPECT_EQ(*flood.get(build, false), last);
  builds = 3;
  FreshShare none;  // without a window, busy or not
  EXPECT_EQ(*none.get(build, true), "build 4");
  EXPECT_EQ(*none.get(build, true), "build 5");
}

// ---- starting tasks under the node's thread budget ------------------------------------

TEST(TaskBudget, SizedFromTheSystemsLimits) {
  struct Case {
    int64_t nproc, pids, want;
  } cases[] = {
      {0, 0, 1024},          // no limit known: the fixed cap
      {0, 1500, 500},        // a pids control group of 1,500: a third of it
      {63000, 10813, 1024},  // a desktop session's TasksMax: the cap
      {2400, 0, 800},        // the user's process limit
      {90, 0, 64},  // never below a floor the node needs to work at all
  };
  for (auto& c : cases) EXPECT_EQ(taskBudgetFor(c.nproc, c.pids), c.want) << c.nproc << " " << c.pids;
  EXPECT_GE(threadBudget().limit(), 64);
  EXPECT_LE(threadBudget().limit(), 1024);
}

// A spent budget refuses every way of starting a task, with nothing started and nothing
// counted; each start works again once a thread is given back.
TEST(TaskBudget, SpentBudgetRefusesAndRecovers) {
  ThreadBudget b(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto hold = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  };
  ASSERT_TRUE(go(hold, b).ok());
  TaskGroup g([&b](std::function<void()> fn) { return go(std::move(fn), b); });
  ASSERT_TRUE(g.spawn(hold).ok());
  EXPECT_EQ(b.used(), 2);
  std::atomic<int> ran{0};
  auto st = go([&] { ran++; }, b);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().msg.find("no thread for a task"), std::string::npos);
  EXPECT_FALSE(g.spawn([&] { ran++; }).ok());
  Loop loop;
  EXPECT_FALSE(loop.start([&](const Ctx&) { ran++; }, b).ok());
  EXPECT_FALSE(loop.running());
  EXPECT_EQ(b.used(), 2);
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  g.wait();  // the refused task was never counted: no hang
  ASSERT_TRUE(eventually([&] { return b.used() == 0; }));
  EXPECT_TRUE(loop.start([&](const Ctx& c) { c.waitFor(Duration(60000)); }, b).ok());
  EXPECT_TRUE(loop.running());
  EXPECT_EQ(b.used(), 1);
  loop.stop();
  EXPECT_EQ(b.used(), 0);
  EXPECT_EQ(ran, 0);
}

// The node's own work is tried again until it starts; disarmed, it never starts.
TEST(TaskBudget, RetryStartsOwnWorkOnceThreadsComeBack) {
  std::atomic<int> refusals{3}, tries{0}, started{0};
  auto start = [&]() -> Status {
    tries++;
    if (refusals-- > 0) return Error("no thread for a task: test");
    started++;
    return okStatus();
  };
  Retry r;
  EXPECT_FALSE(r.arm("test: the loop", start));
  EXPECT_TRUE(r.waiting());
  // The retry thread's own passes may run too: in any case it starts, once.
  for (int i = 0; i < 3; i++) Retry::retryNow();
  ASSERT_TRUE(eventually([&] { return !r.waiting(); }));
  EXPECT_EQ(started, 1);
  int seen = tries;
  Retry::retryNow();
  EXPECT_EQ(tries, seen);

  refusals = 1000;
  Retry d;
  EXPECT_FALSE(d.arm("test: the other loop", start));
  d.disarm();
  EXPECT_FALSE(d.waiting());
  seen = tries;
  Retry::retryNow();
  EXPECT_EQ(tries, seen);

  // Started at once: nothing waits.
  refusals = 0;
  Retry now;
  EXPECT_TRUE(now.arm("test: a third", start));
  EXPECT_FALSE(now.waiting());
  EXPECT_EQ(started, 2);
}

// A start refused for long is said again at each interval, never at each try.
TEST(TaskBudget, RetrySaysEachIntervalOfRefusals) {
  LogLines logs;
  std::atomic<int> tries{0};
  Retry r(Duration(20));
  EXPECT_FALSE(r.arm("test: the refused loop", [&]() -> Status {
    tries++;
    return Error("no thread for a task: test");
  }));
  const std::string line =
      "test: the refused loop not started (no thread for a task: test); trying again every second";
  EXPECT_TRUE(eventually([&] {
    Retry::retryNow();
    return logs.count(line) >= 3 && logs.has("more refused before it");
  })) << logs.all();
  r.disarm();
  EXPECT_LT(logs.count(line), tries.load());
}

// Our children still in the process table (running or unreaped) whose command line holds mark.
int childrenMarked(const std::string& mark) {
  int found = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat, cmd;
    std::getline(std::ifstream(e.path() / "stat"), stat);
    auto rp = stat.rfind(')');
    int ppid = 0;
    if (rp == std::string::npos || std::sscanf(stat.c_str() + rp + 2, "%*c %d", &ppid) != 1 || ppid != ::getpid())
      continue;
    std::getline(std::ifstream(e.path() / "cmdline"), cmd);
    if (cmd.find(mark) != std::string::npos) found++;
  }
  return found;
}

// A command whose helper thread is refused fails to start with a clear error, and the child
// already started is killed and reaped at once: none is left running or unreaped.
TEST(TaskBudget, RefusedProcessThreadLeavesNoChild) {
  struct Case {
    const char* name;
    int spare;
    std::function<std::string(const std::string& mark)> start;  // the start error
  } cases[] = {
      {"run with input", 0,
       [](const std::string& mark) {
         RunOptions o;
         o.input = "x";
         auto r = runCommand({"/bin/sleep", mark}, Duration(60000), o);
         EXPECT_FALSE(r.started);
         return r.startError;
       }},
      {"child", 0,
       [](const std::string& mark) {
         auto c = Child::start({.argv = {"/bin/sleep", mark}});
         return c.ok() ? std::string() : c.error().msg;
       }},
      {"buffered child, reader started", 1,
       [](const std::string& mark) {
         auto c = Child::start({.argv = {"/bin/sleep", mark}, .buffer = std::make_shared<RingBuf>(1024)});
         return c.ok() ? std::string() : c.error().msg;
       }},
  };
  int i = 0;
  for (auto& c : cases) {
    // Formatted, not `"3" + text`: that sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105651).
    std::string mark = fmt::format("3{}.271828", i++);  // seconds to sleep, and our mark
    std::string err;
    {
      SpentBudget spent(c.spare);
      err = c.start(mark);
    }
    EXPECT_NE(err.find("no thread"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(childrenMarked(mark), 0) << c.name;
  }
  // With threads back, the same starts work.
  auto r = runCommand({"/bin/cat"}, Duration(20000), RunOptions{.input = "back"});
  EXPECT_TRUE(r.started);
  EXPECT_EQ(r.out, "back");
}
