// The Python-worker path's gates: the self-test with its diagnosis, the block check with its
// ladder of paths, and the load test against the share's budget; run against the worker
// stand-in under the system's python3.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/util.h"
#include "plan.h"
#include "split.h"
#include "split_rig.h"
#include "splitloadtest.h"
#include "splitparity.h"
#include "splitselftest.h"
#include "testutil.h"

namespace q {
namespace {

// ---- the diagnosis tables -------------------------------------------------------

TEST(SelftestDiagnosis, KindsFixesAndErrors) {
  // One row is one finished self-test run, given as the raw pieces that explainSelftest receives,
  // followed by the diagnosis expected from them.
  struct Case {
    const char* name;
    std::string result;  // the worker's line
    // What the worker printed before its result line, its error output, how its process ended,
    // then the system and the backend the node wanted.
    std::string out, err, runError, os, backend;
    vcRuntime runtime;
    std::string driver;
    bool timedOut;
    const char* kind;
    // Matched against the start and the end of the error. An empty string matches anything, so a
    // row checks just the part it names.
    std::string errorPrefix, errorEnd;
    // True when both a fix text and a link are expected.
    bool fix;
  };
  vcRuntime intact{{}, "14.40.33810.0"};
  vcRuntime noDll{{"vcruntime140_1.dll"}, ""};
  // The rows pin down which cause wins. A time-out beats the missing module also seen in the
  // output. The same loader failure is "vcruntime" when a runtime file is missing and "dll" when
  // the runtime is present. The system matters too: "DLL load failed" counts as a loader failure
  // on Windows, but on Linux it is "unknown". A fallback to the CPU is "nogpu", and brings a fix
  // in the row where driver 470.82 is known but not in the row without a driver version.
  std::vector<Case> cases = {
      {"time-out wins over a missing module",
       R"({"ok":false})",
       "",
       "No module named 'torch'",
       "signal: killed",
       "linux",
       "cuda",
       {},
       "",
       true,
       "timeout",
       "the self-test did not finish within 10 minutes",
       "",
       false},
      {"windows dll, runtime missing", R"({"ok":false})", "",
       "ImportError: DLL load failed while importing _C", "", "windows", "cuda", noDll, "", false,
       "vcruntime",
       "the Microsoft Visual C++ runtime is missing vcruntime140_1.dll — ImportError: DLL load failed", "",
       true},
      {"windows dll, runtime present", R"({"ok":false})", "", "OSError: [WinError 126] module not found", "",
       "windows", "cuda", intact, "", false, "dll", "OSError: [WinError 126]",
       "(Visual C++ runtime present: msvcp140 14.40.33810.0)", false},
      {"linux loader, runtime missing", R"({"ok":false})", "",
       "ImportError: libgomp.so.1: cannot open shared object file: No such file or directory", "", "linux",
       "cuda", vcRuntime{{"libgomp.so.1"}, ""}, "", false, "vcruntime",
       "the system C++ runtime is missing libgomp.so.1 — ", "", false},
      {"linux loader, runtime present",
       R"({"ok":false})",
       "",
       "OSError: /home/ann/q/libtorch_cuda.so: undefined symbol: cudaGraphX",
       "",
       "linux",
       "cuda",
       {},
       "",
       false,
       "dll",
       "OSError: /home/…/q/libtorch_cuda.so: undefined symbol",
       "",
       false},
      {"a windows dll text on linux is no loader failure",
       R"({"ok":false,"error":"DLL load failed"})",
       "",
       "",
       "",
       "linux",
       "cpu",
       {},
       "",
       false,
       "unknown",
       "DLL load failed",
       "",
       false},
      {"module",
       R"({"ok":false})",
       "",
       "ModuleNotFoundError: No module named 'safetensors'",
       "",
       "linux",
       "cuda",
       {},
       "",
       false,
       "packages",
       "the AI libraries are incomplete (Python module safetensors is missing); reinstalling them",
       "",
       false},
      {"temporary file",
       R"({"ok":false,"error":"boom"})",
       "",
       "PermissionError: [Errno 13] /tmp/x",
       "",
       "linux",
       "cuda",
       {},
       "",
       false,
       "tempfiles",
       "a temporary file was blocked (security software?): PermissionError: [Errno 13] /tmp/x; boom",
       "",
       false},
      {"checks",
       R"({"ok":false,"backend":"cuda","gpu":"RTX","checks":[{"name":"mm","rel_err":0.5,"ok":false}]})",
       "",
       "",
       "",
       "linux",
       "cuda",
       {},
       "",
       false,
       "checks",
       "",
       "",
       false},
      {"no gpu, old driver",
       R"({"ok":false,"backend":"cpu","gpu":"CPU"})",
       "",
       "RuntimeError: The NVIDIA driver on your system is too old (found version 11040).",
       "",
       "linux",
       "cuda",
       {},
       "470.82",
       false,
       "nogpu",
       "PyTorch could not use the GPU (cuda not available, it fell back to the CPU): driver on your system "
       "is too old; "
       "NVIDIA driver 470.82",
       "",
       true},
      {"no gpu, driver unknown",
       R"({"ok":false,"backend":"cpu","gpu":"cpu"})",
       "",
       "",
       "",
       "linux",
       "rocm",
       {},
       "",
       false,
       "nogpu",
       "PyTorch could not use the GPU (rocm not available, it fell back to the CPU)",
       "",
       false},
      {"crash without a message",
       R"({"ok":false})",
       "",
       "",
       "exit status 3221225477 (0xC0000005 access violation)",
       "windows",
       "cpu",
       {},
       "",
       false,
       "crash",
       "the self-test failed without a message (exit status 3221225477 (0xC0000005 access violation))",
       "",
       false},
  };
  for (const auto& c : cases) {
    auto r = parseSelftest(c.result);
    ASSERT_TRUE(r) << c.name;
    selftestFacts f;
    // The result line comes last, after any other output, as the worker would print it.
    f.stdout_ = c.out + "\n" + c.result;
    f.stderr_ = c.err;
    f.runError = c.runError;
    f.os = c.os;
    f.nodeBackend = c.backend;
    f.runtime = c.runtime;
    f.driver = c.driver;
    f.timedOut = c.timedOut;
    // The last argument is the time of the test, which must come back in at.
    explainSelftest(*r, f, 1000);
    EXPECT_EQ(r->kind, c.kind) << c.name;
    // The revision decides whether a stored failure is still valid: WhenToTestAgain expects one of
    // revision 1 to be tested again at once.
    EXPECT_EQ(r->rev, 2);
    EXPECT_EQ(r->at, 1000);
    EXPECT_TRUE(startsWith(r->error, c.errorPrefix)) << c.name << ": " << r->error;
    EXPECT_TRUE(endsWith(r->error, c.errorEnd)) << c.name << ": " << r->error;
    EXPECT_EQ(!r->fix.empty() && !r->link.empty(), c.fix) << c.name;
    EXPECT_FALSE(selftestSummary(*r).empty()) << c.name;
    // The text can leave this computer in a report, so the user's folder name must be cut out: the
    // row with /home/ann expects /home/… in its place.
    EXPECT_EQ(r->error.find("/home/ann"), std::string::npos) << c.name;
  }
}

// Covers the small helpers that the diagnosis is put together from, each at the edges of its
// range.
TEST(SelftestDiagnosis, PiecesTable) {
  // Major and minor are compared: 14.40.33810.0 is not below 14.40, while 14.38 is. An empty or
  // unreadable version counts as below, so an unknown runtime is never taken for a new enough one.
  EXPECT_FALSE(versionBelow("14.40.33810.0", 14, 40));
  EXPECT_TRUE(versionBelow("14.38.33135.0", 14, 40));
  EXPECT_TRUE(versionBelow("", 14, 40));
  EXPECT_TRUE(versionBelow("x.50", 14, 40));
  // The second argument picks the limit. With false, the limit lies between 527.37, too old, and
  // 527.41, new enough. With true, even 566.36 is too old.
  EXPECT_TRUE(driverTooOld("566.36", true));
  EXPECT_FALSE(driverTooOld("566.36", false));
  EXPECT_FALSE(driverTooOld("527.41", false));
  EXPECT_TRUE(driverTooOld("527.37", false));
  // Missing files are named first, then a version below 14.40 is reported. An empty text means
  // that there is no problem.
  EXPECT_EQ((vcRuntime{{"a.dll", "b.dll"}, ""}).problem(), "missing a.dll, b.dll");
  EXPECT_EQ((vcRuntime{{}, "14.38.1.0"}).problem(), "too old (msvcp140.dll 14.38.1.0, needs 14.40+)");
  EXPECT_EQ((vcRuntime{{}, "14.40.1.0"}).problem(), "");

  // A small code stays decimal. The large Windows codes also get their hex form, and a description
  // where the code is a known one, so 0xC0001234 is shown with hex alone.
  EXPECT_EQ(exitText(3), "exit status 3");
  EXPECT_EQ(exitText(0xC0000005), "exit status 3221225477 (0xC0000005 access violation)");
  EXPECT_EQ(exitText(0xE06D7363), "exit status 3765269347 (0xE06D7363 unhandled C++ exception)");
  EXPECT_EQ(exitText(0xC0001234), "exit status 3221230132 (0xC0001234)");
  RunResult seg;
  seg.started = true;
  seg.signal = 11;
  EXPECT_EQ(runErrorText(seg), "signal: segmentation fault");
  // A clean exit gives an empty text, which callers can take as no run error.
  RunResult clean;
  clean.started = true;
  clean.exitCode = 0;
  EXPECT_EQ(runErrorText(clean), "");

  // The blank end of the output is skipped and the line is trimmed, so the result is "c" and not
  // an empty string.
  EXPECT_EQ(lastLine("  a\nb \n c \n"), "c");
  EXPECT_EQ(lastLine(" one "), "one");
  // A given message wins. Without one, the later of the two lines that mention an error is picked,
  // even though "last" follows it, and with no such line the last line is used.
  EXPECT_EQ(firstLine("given", "x"), "given");
  EXPECT_EQ(firstLine("", "Error one\nmiddle\nsecond error\nlast"), "second error");
  EXPECT_EQ(firstLine("", "a\nb"), "b");
  // The cut keeps 400 bytes and adds the ellipsis, which takes several bytes in UTF-8. That is why
  // its size is added rather than 1.
  EXPECT_EQ(firstLine("", std::string(500, 'e')).size(), std::string("…").size() + 400);
  EXPECT_EQ(matchLine("x\n  PermissionError: no  \n", "PermissionError"), "PermissionError: no");

  selftestResult s;
  // The entries lack some fields on purpose: an absent name, error or ok must be printed as <nil>
  // and not throw.
  s.checks =
      json::parse(R"([{"name":"mm","rel_err":0.0012,"ok":true},{"name":"sdpa","rel_err":1.5e-05,"ok":false,
                             "error":"bad"},{"rel_err":1000000}])");
  EXPECT_EQ(selftestSummary(s),
            "mm err=0.0012 ok=true <nil>; sdpa err=1.5e-05 ok=false bad; <nil> err=1e+06 ok=<nil> <nil>");
  s.backend = "cuda";
  s.error = "boom";
  s.fix = "Do this.";
  // The message is built from the backend in brackets, the error, and the fix after the dash.
  EXPECT_EQ(selftestErrText(s), "this GPU failed the QLN self-test (cuda): boom — Do this.");
  EXPECT_EQ(selftestSummary(selftestResult{}), "");
  // Broken JSON and values of the wrong type may give no result or a failed one, but never a pass:
  // "ok":"yes" is not true, and a number is not a list of checks.
  for (const char* bad : {"", "not json", "[1]", "\"ok\"", "{\"ok\":", "{\"ok\":\"yes\",\"checks\":7}"}) {
    auto p = parseSelftest(bad);
    EXPECT_TRUE(!p || (!p->ok && p->checks.is_null())) << bad;
  }
}

// Fixes when a stored failure is still believed and when the worker is run again. Times are in
// seconds, so a day is 86400.
TEST(SelftestDiagnosis, WhenToTestAgain) {
  int64_t now = 100000;
  // Builds a stored failure of the given kind and revision that is age seconds old at now.
  auto failed = [&](const char* kind, int64_t rev, int64_t age, bool retried = false) {
    selftestResult r;
    r.kind = kind;
    r.rev = rev;
    r.at = now - age;
    r.retried = retried;
    return std::optional(r);
  };
  vcRuntime fine, broken{{"vcruntime140.dll"}, ""};
  selftestResult passed;
  passed.ok = true;
  // Without a stored result there is nothing to repeat, and a pass is kept.
  EXPECT_FALSE(shouldRetest(std::nullopt, fine, now));
  EXPECT_FALSE(shouldRetest(passed, fine, now));
  // An older revision is tested again even at age zero. At revision 2, failed checks stay failed,
  // here even after 100 days.
  EXPECT_TRUE(shouldRetest(failed("checks", 1, 0), fine, now));
  EXPECT_FALSE(shouldRetest(failed("checks", 2, 100 * 86400), fine, now));
  // A runtime failure is worth another run as soon as the runtime is found intact, and not while a
  // file is still missing.
  EXPECT_TRUE(shouldRetest(failed("vcruntime", 2, 0), fine, now));
  EXPECT_FALSE(shouldRetest(failed("vcruntime", 2, 0), broken, now));
  // A package failure gets one retry straight away. Once that is used up, the next run has to wait
  // for more than a day.
  EXPECT_TRUE(shouldRetest(failed("packages", 2, 0), fine, now));
  EXPECT_FALSE(shouldRetest(failed("packages", 2, 0, true), fine, now));
  EXPECT_TRUE(shouldRetest(failed("packages", 2, 86401, true), fine, now));
  // The limit is strict: at exactly 86400 seconds the failure still stands, one second later it is
  // tested again.
  EXPECT_FALSE(shouldRetest(failed("dll", 2, 86400), fine, now));
  EXPECT_TRUE(shouldRetest(failed("dll", 2, 86401), fine, now));
}

TEST(LoadTest, JudgedAgainstTheBudget) {
  // The measured peak and the worker's own verdict go in, and the judgement on the share comes
  // out.
  struct Case {
    double budgetGB, peak;
    bool workerOK;
    std::string workerError;
    bool ok;
    double budgetMB;
    std::string error;
  };
  // A peak equal to the limit passes: 5632 MB fits into 5632 MB. A budget of 0 means no limit, so
  // even 90000 MB is accepted. A worker that reports failure is refused however low its peak, and
  // "failed" fills in when it gives no reason.
  std::vector<Case> cases = {
      {4.5, 5800, true, "", false, 5632, "budget: peak 5800 MB above the share's 5632 MB"},
      {4.5, 5632, true, "", true, 5632, ""},
      {0, 90000, true, "", true, 0, ""},
      {4.5, 100, false, "", false, 5632, "failed"},
      {4.5, 100, false, "out of memory", false, 5632, "out of memory"},
  };
  for (const auto& c : cases) {
    PlanItem it;
    it.model = "ltx-video-2b";
    it.budgetGB = c.budgetGB;
    loadtestRaw m;
    m.ok = c.workerOK;
    m.peakMB = c.peak;
    m.error = c.workerError;
    m.at = 7;
    loadtestResult r = judgeLoadtest("8:12", it, m);
    EXPECT_EQ(r.ok, c.ok) << c.peak;
    EXPECT_EQ(r.budgetMB, c.budgetMB);
    EXPECT_EQ(r.error, c.error);
    ojson j = toJSON(r);
    // The budget is left out of the JSON when there is none, so that a reader doesn't see a limit
    // of 0 MB.
    EXPECT_EQ(j.contains("budgetMB"), c.budgetMB > 0);
    EXPECT_EQ(j["blocks"], "8:12");
    // The same number is expected in the block check's JSON and in the self-test's file name
    // further down, so a change of it has to be made in all of these tests.
    EXPECT_EQ(j["engine"], 48);
  }
  // A peak of the wrong type must not turn into a measurement: either the line is refused or the
  // peak stays 0.
  for (const char* bad : {"", "nope", "[]", "{\"ok\":true,\"peakMB\":\"big\"}"}) {
    auto m = parseLoadtest(bad);
    EXPECT_TRUE(!m || m->peakMB == 0) << bad;
  }
  // A time past what a whole number holds, or below zero, is no time.
  for (const char* at : {"1e300", "-1e300", "9.3e18", "-5", "1.5", "\"7\""}) {
    // 9.3e18 is just above the largest signed 64-bit number, about 9.22e18. Converting such a
    // double to an integer is undefined in C++, so the range has to be checked first.
    auto m = parseLoadtest(std::string("{\"ok\":true,\"at\":") + at + "}");
    // A bad time costs just the time: the rest of the result is still returned.
    ASSERT_TRUE(m) << at;
    EXPECT_EQ(m->at, 0) << at;
  }
  EXPECT_EQ(parseLoadtest("{\"at\":1700000000}")->at, 1700000000);
}

// Covers the choice of the block to check and the reading and writing of the block check's lines.
TEST(BlockCheck, BlockChoiceAndLineFormats) {
  struct Case {
    const char* held;
    int start, end;
    int64_t block;
  };
  // The first block that is both held and in the served range is chosen: 10-15 held and 12 to 20
  // served gives 12, and 0-3,9-12 with 5 to 11 gives 9. If the two don't meet, the first held
  // block is used, so 2-5 with 10 to 20 gives 2. With nothing held or an unreadable list the
  // answer is -1, no block.
  std::vector<Case> cases = {
      {"dit=10-15", 12, 20, 12}, {"dit=2-5", 10, 20, 2},     {"all", 4, 9, 4},      {"all", 0, 0, 0},
      {"none=", 0, 8, -1},       {"dit=0-3,9-12", 5, 11, 9}, {"dit=bad", 0, 8, -1},
  };
  for (const auto& c : cases) {
    PlanItem it;
    it.blockStart = c.start;
    it.blockEnd = c.end;
    EXPECT_EQ(parityBlock(c.held, it), c.block) << c.held;
  }
  // Rounded to three significant digits, without trailing zeros.
  EXPECT_EQ(relErrText(0.0021234), "0.00212");
  EXPECT_EQ(relErrText(0.9), "0.9");
  auto l =
      parseParityLine(R"({"ok":false,"ladder":["a","b"],"step":true,"asked":"a","path":"b","rel_err":"x"})");
  ASSERT_TRUE(l);
  // The unusable rel_err in the same line becomes 0 and doesn't cost the ladder.
  EXPECT_EQ(l->ladder, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(l->relErr, 0);
  EXPECT_FALSE(parseParityLine("{garbage"));
  // Paths that could break the engine's path list are not taken.
  l = parseParityLine(R"({"ok":true,"path":"a=b,c","ladder":["ok-1","x y"],"error":")" +
                      std::string(5000, 'e') + R"("})");
  ASSERT_TRUE(l);
  // The engine's list has the form model=path,model=path, so an "=" or a comma inside a path would
  // split it in the wrong place.
  EXPECT_EQ(l->path, "");
  // Names are judged one by one: "x y" is dropped because of its space, while "ok-1" stays.
  EXPECT_EQ(l->ladder, (std::vector<std::string>{"ok-1"}));
  // The text is cut at 2000 bytes, and the 3 are for the ellipsis added to it.
  EXPECT_LE(l->error.size(), 2000u + 3);
  // The whole text is compared, which also fixes the order of the keys and shows that empty fields
  // are written out.
  parityResult r;
  r.model = "m";
  r.tried = {"a=0.1"};
  EXPECT_EQ(
      toJSON(r).dump(),
      R"({"model":"m","block":0,"ok":false,"relErr":0.0,"path":"","device":"","tried":["a=0.1"],"engine":48,"at":0})");
}

// ---- runs against the worker stand-in -----------------------------------------------

std::vector<json> workerRuns(const std::string& record, const std::string& sub) {
  std::vector<json> out;
  std::ifstream f(record);
  for (std::string line; std::getline(f, line);) {
    auto j = parseJSON(line);
    // The size is checked before the first argument is read, since a worker can also be started
    // without any arguments.
    if (j.ok() && (*j)["event"] == "start" && (*j)["argv"].size() > 0 && (*j)["argv"][0] == sub)
      out.push_back(*j);
  }
  return out;
}

struct Checks {
  ::TempDir dir;
  std::string record = dir.path + "/record.jsonl";
  ScopedEnv rec{"STANDIN_RECORD", record};
  // A fault left in the surrounding environment would reach every worker run, so it is cleared
  // here. Tests that want a fault set their own.
  ScopedEnv fail{"STANDIN_FAIL", std::nullopt};
  ScopedEnv py{"QUORLIN_SPLIT_PYTHON", lookPath("python3")};
  std::unique_ptr<Store> store;
  // The warnings raised, by id: a notice is shown once.
  std::mutex mu;
  // emplace keeps the first text under an id, so the size is the number of different ids raised
  // and not the number of calls.
  std::map<std::string, std::pair<std::string, std::string>> warned;
  std::unique_ptr<Split> split;
  PlanItem item;
  Checks() {
    auto st = Store::open(dir.path + "/data");
    EXPECT_TRUE(st.ok());
    store = std::move(st.value());
    SplitOptions o;
    // Short limits, because the tests with a hanging worker have to sit them out.
    o.selftestTimeout = scaled(3000ms);
    o.checkTimeout = scaled(3000ms);
    o.videoWait = 50ms;
    SplitHooks h = rigHooks(*store);
    // The hook keeps a pointer to this object, so the Split must not outlive it.
    h.warn = [this](const std::string& id, const std::string& text, const std::string& link) {
      std::lock_guard lk(mu);
      warned.emplace(id, std::make_pair(text, link));
    };
    split = std::make_unique<Split>(std::move(h), o);
    // Fixed facts make the backend cuda on whatever computer the tests run, which the file names,
    // arguments and cache keys below rely on.
    split->hooks.facts = [] {
      backendFacts f;
      f.platform = "linux/amd64";
      f.hasGPU = true;
      f.gpuVendor = "NVIDIA";
      f.gpuName = "NVIDIA GeForce RTX 4090";
      return f;
    };
    std::string worker = *readFile(std::string(QUORLIN_SOURCE_DIR) + "/standins/vidloom_worker.py");
    EXPECT_TRUE(makeDirs(split->splitDir() + "/worker", 0755).ok());
    EXPECT_TRUE(writeFile(split->splitDir() + "/worker/vidloom_worker.py", worker, 0644).ok());
    // Blocks 8 up to but not including 12, which the tests also write as 8:12 or dit=8-11.
    item.model = "ltx-video-2b";
    item.engine = "vidloom";
    item.role = "stage";
    item.blockStart = 8;
    item.blockEnd = 12;
    item.blocks = 28;
    item.budgetGB = 4.5;
  }
  // The Split goes first, while the store, the mutex and the map that its hooks use are still
  // there.
  ~Checks() { split.reset(); }
};

TEST(SplitSelftest, StoresItsResultAndRunsOnce) {
  Checks c;
  ASSERT_TRUE(c.split->selftest(Ctx::background()).ok());
  auto s = c.split->selftestState();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ok);
  EXPECT_EQ(s->rev, 2);
  EXPECT_EQ(s->gpu, "Stand-in GPU");
  // The file name carries the backend, so a result for one backend isn't read as the answer for
  // another.
  EXPECT_TRUE(endsWith(c.split->selftestFile(), "/.selftest-48-cuda.json"));
  ASSERT_TRUE(c.split->selftest(Ctx::background()).ok());
  EXPECT_EQ(workerRuns(c.record, "selftest").size(), 1u);  // a stored pass is kept, whatever its age
  // The worker ran with the isolated environment and a private temporary folder, removed after.
  json env = workerRuns(c.record, "selftest")[0]["env"];
  EXPECT_EQ(env["PYTHONNOUSERSITE"], "1");
  EXPECT_EQ(env["VL_BACKEND"], "cuda");
  // The temporary folder must be gone after the run, not just empty.
  EXPECT_FALSE(fileExists(c.split->splitDir() + "/tmp"));
  EXPECT_FALSE(c.split->selftestFailed());
}

TEST(SplitSelftest, AFailureIsExplainedWithItsFixAndOneNotice) {
  Checks c;
  ScopedEnv line("STANDIN_SELFTEST", R"({"ok":false,"backend":"cpu","gpu":"CPU","torch":"2.5"})");
  ScopedEnv err("STANDIN_SELFTEST_STDERR",
                "UserWarning: CUDA initialization: The NVIDIA driver on your system is too old");
  // The lookup is a replaceable global, so the old one is kept and put back at the end for the
  // tests that follow.
  auto driver = nvidiaDriverVersion;
  nvidiaDriverVersion = [] { return std::string("470.82"); };
  auto st = c.split->selftest(Ctx::background());
  ASSERT_FALSE(st.ok());
  // The (cpu) is what the worker reported, while the cuda in the reason is what the node wanted.
  // The warning's "UserWarning:" prefix is dropped, and the driver version and the fix are added
  // after it.
  EXPECT_EQ(
      st.error().msg,
      "this GPU failed the QLN self-test (cpu): PyTorch could not use the GPU (cuda not available, it fell "
      "back "
      "to the CPU): CUDA initialization: The NVIDIA driver on your system is too old; NVIDIA driver 470.82 — "
      "Your "
      "NVIDIA graphics driver is too old for video sharing. Update it from NVIDIA, then restart Quorlin.");
  auto s = c.split->selftestState();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kind, "nogpu");
  EXPECT_EQ(s->link, "https://www.nvidia.com/Download/index.aspx");
  EXPECT_GT(s->at, 0);
  EXPECT_TRUE(c.split->selftestFailed());
  // A failed self-test also withdraws the computer as a whole, not just this one call.
  EXPECT_FALSE(c.split->Supported());
  // Within a day the stored failure answers without a run, and adds no second notice.
  EXPECT_FALSE(c.split->selftest(Ctx::background()).ok());
  EXPECT_EQ(workerRuns(c.record, "selftest").size(), 1u);
  // Locked after the last self-test call: the warn hook takes the same mutex and would block if
  // the test already held it.
  std::lock_guard lk(c.mu);
  ASSERT_EQ(c.warned.size(), 1u);
  EXPECT_EQ(c.warned.begin()->first, "local-selftest-nogpu");
  // The notice must show the same fix and link as the stored result.
  EXPECT_EQ(c.warned.begin()->second, std::make_pair(s->fix, s->link));
  nvidiaDriverVersion = driver;
}

// A missing module points to a broken installation. The first failure removes the packages'
// marker, so that they are installed again, and the second one must leave it alone, or a lasting
// failure would reinstall them without end.
TEST(SplitSelftest, PackagesAreReinstalledOnce) {
  Checks c;
  ScopedEnv line("STANDIN_SELFTEST",
                 R"({"ok":false,"backend":"cuda","gpu":"RTX","error":"No module named 'einops'"})");
  std::string marker = c.split->splitDir() + "/.packages-ok";
  ASSERT_TRUE(writeFile(marker, "", 0644).ok());
  EXPECT_FALSE(c.split->selftest(Ctx::background()).ok());
  EXPECT_FALSE(fileExists(marker));
  EXPECT_FALSE(c.split->selftestState()->retried);
  // Writing the marker again plays the part of a finished reinstallation.
  ASSERT_TRUE(writeFile(marker, "", 0644).ok());
  EXPECT_FALSE(c.split->selftest(Ctx::background()).ok());  // not retried yet: tested again
  EXPECT_TRUE(c.split->selftestState()->retried);
  EXPECT_TRUE(fileExists(marker));
  EXPECT_EQ(workerRuns(c.record, "selftest").size(), 2u);
}

TEST(SplitSelftest, BadAnswersGiveClearStoredFailures) {
  struct Case {
    const char* fault;
    const char* kind;
    const char* error;
  };
  // Garbage leaves no run error to quote, hence <nil>. A hang is killed and named as a time-out.
  // An early exit joins the exit status with the last error output. In the last row 3000000 bytes
  // of chatter come first, and the worker's own failed check must still be found behind them.
  std::vector<Case> cases = {
      {"worker:garbage", "unknown", "<nil>"},
      {"worker:hang", "timeout", "signal: killed (time-out)"},
      {"worker:exit", "unknown", "exit status 3 Fatal Python error: stand-in told to exit"},
      {"worker:flood=3000000,worker:selftest", "checks", "matmul mismatch"},
  };
  for (const auto& k : cases) {
    // A new rig for each fault, since a failure stored by one case could otherwise answer for the
    // next.
    Checks c;
    ScopedEnv fail("STANDIN_FAIL", k.fault);
    auto st = c.split->selftest(Ctx::background());
    ASSERT_FALSE(st.ok()) << k.fault;
    auto s = c.split->selftestState();
    ASSERT_TRUE(s) << k.fault;
    EXPECT_EQ(s->kind, k.kind) << k.fault;
    EXPECT_NE(s->error.find(k.error), std::string::npos) << k.fault << ": " << s->error;
    // The stored log is cut at 2000 bytes plus the ellipsis, even after the flood.
    EXPECT_LE(s->log.size(), 2000u + 3) << k.fault;
    EXPECT_NE(c.split->Status(), "");
  }
}

TEST(SplitSelftest, AHugeAnswerIsCutAndStaysReadable) {
  Checks c;
  // Both fields are far above their limits, 2000 bytes for the error and 200 for the GPU name,
  // each with 3 more for the ellipsis. The result has to be cut field by field, because cutting
  // the whole JSON text would leave it unreadable.
  std::string big(50000, 'e');
  ScopedEnv line("STANDIN_SELFTEST",
                 R"({"ok":false,"backend":"cuda","gpu":")" + big + R"(","error":")" + big + "\"}");
  EXPECT_FALSE(c.split->selftest(Ctx::background()).ok());
  auto s = c.split->selftestState();
  ASSERT_TRUE(s);
  EXPECT_LE(s->error.size(), 2000u + 3);
  EXPECT_LE(s->gpu.size(), 200u + 3);
  EXPECT_TRUE(c.split->selftestFailed());
}

TEST(SplitSelftest, ACancelledRunStoresNothing) {
  Checks c;
  ScopedEnv fail("STANDIN_FAIL", "worker:hang");
  Ctx ctx = Ctx::withCancel(Ctx::background());
  // The cancel waits until the worker has recorded its start, so it hits a running self-test and
  // not one that hasn't begun.
  std::thread t([&] {
    eventually([&] { return workerRuns(c.record, "selftest").size() == 1; });
    ctx.cancel();
  });
  EXPECT_FALSE(c.split->selftest(ctx).ok());
  t.join();
  // A cancelled run says nothing about the GPU. If it were stored as a failure, the computer would
  // be refused for no reason.
  EXPECT_FALSE(c.split->selftestState());
}

TEST(SplitBlockCheck, ALadderThatDiesOnARungSkipsItAndPasses) {
  Checks c;
  // Three rungs: the first is measured as wrong, the second kills the worker, the third passes.
  ScopedEnv ladder("STANDIN_LADDER", "fp8-resident,upcast,fp8-resident+math");
  ScopedEnv fail("STANDIN_FAIL", "worker:rung=fp8-resident,worker:crashrung=upcast");
  ASSERT_TRUE(c.split->admitParity(Ctx::background(), "dit=8-11", c.item).ok());
  auto runs = workerRuns(c.record, "parity");
  // The crash ends the first run, so a second one is needed, and it is told to skip both the
  // failed rung and the one that crashed.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["argv"], json({"parity", "ltx-video-2b", "--block=8", "--device=cuda", "--ladder"}));
  EXPECT_EQ(runs[1]["argv"].back(), "--skip=fp8-resident,upcast");
  auto v = c.split->parityOf("ltx-video-2b");
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->ok);
  EXPECT_EQ(v->path, "fp8-resident+math");
  // The list covers both runs in the order tried. A crashed rung has no measured error and is
  // written as "crash".
  EXPECT_EQ(v->tried,
            (std::vector<std::string>{"fp8-resident=0.9", "upcast=crash", "fp8-resident+math=0.002"}));
  // The chosen path reaches every later start, and the have query refreshed the block sizes.
  auto env = c.split->engineEnv();
  EXPECT_NE(std::find(env.begin(), env.end(), "VL_BLOCK_PATHS=ltx-video-2b=fp8-resident+math"), env.end());
  EXPECT_EQ(workerRuns(c.record, "have").size(), 1u);
  EXPECT_FALSE(c.split->blockMBReport().empty());
  EXPECT_EQ(c.split->Report()["parity"]["path"], "fp8-resident+math");
  // The check's own temporary folder is removed even though one of its runs crashed.
  EXPECT_FALSE(fileExists(c.split->splitDir() + "/tmp-parity"));
}

// The second call must give the same message from the cache, which the single recorded run proves.
TEST(SplitBlockCheck, AFailedVerdictIsCachedAndRefusesAtOnce) {
  Checks c;
  ScopedEnv ladder("STANDIN_LADDER", "fp8-resident");
  ScopedEnv fail("STANDIN_FAIL", "worker:rung=fp8-resident");
  const std::string want =
      "this GPU computes ltx-video-2b blocks wrong (block check failed: fp8-resident=0.9); not serving them";
  auto st = c.split->admitParity(Ctx::background(), "dit=8-11", c.item);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, want);
  st = c.split->admitParity(Ctx::background(), "dit=8-11", c.item);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, want);
  EXPECT_EQ(workerRuns(c.record, "parity").size(), 1u);
  // The have query belongs to a pass, so a refused model doesn't cause one.
  EXPECT_EQ(workerRuns(c.record, "have").size(), 0u);
  auto env = c.split->engineEnv();
  // A failed path must not be handed to the engine.
  EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](auto& e) { return startsWith(e, "VL_BLOCK_PATHS="); }));
}

TEST(SplitBlockCheck, DeathsAndLostVerdicts) {
  {
    Checks c;
    // This test goes through the ways a run can end without a verdict.
    ScopedEnv fail("STANDIN_FAIL", "worker:exit");
    // A worker that dies before its ladder line leaves nothing measured: no verdict, nothing cached.
    EXPECT_TRUE(c.split->admitParity(Ctx::background(), "dit=8-11", c.item).ok());
    // Nothing is kept, so the next call can check again.
    EXPECT_FALSE(c.split->parityOf("ltx-video-2b"));
  }
  for (const char* fault : {"worker:garbage", "worker:hang"}) {
    // The rung was measured, then the verdict was lost: decided, not passed.
    Checks c;
    ScopedEnv fail("STANDIN_FAIL", fault);
    ScopedEnv ladder("STANDIN_LADDER", "fp8-resident");
    auto st = c.split->admitParity(Ctx::background(), "dit=8-11", c.item);
    ASSERT_FALSE(st.ok()) << fault;
    // The measured 0.002 would have been good enough, but without the verdict it isn't taken as a
    // pass.
    EXPECT_NE(st.error().msg.find("(block check failed: fp8-resident=0.002)"), std::string::npos)
        << st.error().msg;
  }
  Checks c;
  auto runner = parityRunner;
  int calls = 0;
  // Every run announces its ladder and dies on its first rung.
  parityRunner = [&](const std::vector<std::string>&, Duration, const RunOptions&, const Ctx&) {
    calls++;
    RunResult r;
    r.started = true;
    // Signal 6 is SIGABRT on Linux, so this is a crash and not an ordinary exit.
    r.signal = 6;
    r.out = R"({"ok":false,"ladder":["a","b","c","d","e"]})";
    return r;
  };
  auto st = c.split->admitParity(Ctx::background(), "dit=8-11", c.item);
  parityRunner = runner;
  ASSERT_FALSE(st.ok());
  // The ladder has five rungs but the check gives up after four runs, so "e" is never tried.
  // Without such a limit, a worker that keeps dying would be started once for each rung it
  // announces.
  EXPECT_EQ(calls, 4);
  EXPECT_NE(st.error().msg.find("(block check failed: a=crash, b=crash, c=crash, d=crash)"),
            std::string::npos)
      << st.error().msg;
}

TEST(SplitBlockCheck, EmptyRangesAndOtherLabelsStartNothing) {
  Checks c;
  PlanItem none = c.item;
  // An equal start and end is an empty range, so there is no block to check.
  none.blockStart = none.blockEnd = 0;
  EXPECT_TRUE(c.split->admitParity(Ctx::background(), "dit=0-3", none).ok());
  // Nothing is held here, so no block can be chosen and the check is passed over rather than
  // failed.
  EXPECT_TRUE(c.split->admitParity(Ctx::background(), "none=", c.item).ok());
  EXPECT_TRUE(workerRuns(c.record, "parity").empty());
  // Verdicts on another device label and on a path for a model each: only this label's passes count.
  ojson cache = {{"b|cuda", toJSON(parityResult{"b", 1, true, 0.001, "upcast", "cuda"})},
                 {"a|cuda", toJSON(parityResult{"a", 1, true, 0.001, "fp8-resident+math", "cuda"})},
                 {"z|onnx", toJSON(parityResult{"z", 1, true, 0.001, "upcast", "onnx"})},
                 {"y|cuda", toJSON(parityResult{"y", 1, false, 0.9, "upcast", "cuda"})}};
  ASSERT_TRUE(makeDirs(c.split->splitDir(), 0755).ok());
  // Written straight to the cache file, so the calls below show what is made of stored verdicts
  // without any worker run.
  ASSERT_TRUE(writeFile(c.split->parityFile(), cache.dump(), 0644).ok());
  // Models come out sorted by name, a before b, although b was stored first. z is left out for its
  // other device label and y for its failed verdict.
  EXPECT_EQ(c.split->parityEnv(), (std::vector<std::string>{"VL_BLOCK_PATHS=a=fp8-resident+math,b=upcast"}));
  auto ladder = ladderCapable;
  ladderCapable = [] { return false; };
  // Without the ladder a plain list of models is sent, and it covers just those whose path is
  // upcast. The path of a can't be written in that form, so a is left out.
  EXPECT_EQ(c.split->parityEnv(), (std::vector<std::string>{"VL_FP8_UPCAST=b"}));
  ladderCapable = ladder;
  ASSERT_TRUE(writeFile(c.split->parityFile(), "{damaged", 0644).ok());
  // A damaged cache counts as an empty one, so the engine still gets a valid environment.
  EXPECT_TRUE(c.split->parityEnv().empty());
}

// Without the worker's own ladder, the node tries the rungs itself, one worker run for each, and
// picks the rung by an environment variable.
TEST(SplitBlockCheck, OlderNodesWalkTheFixedLadder) {
  Checks c;
  ScopedEnv fail("STANDIN_FAIL", "worker:rung=fp8-resident");
  auto ladder = ladderCapable;
  ladderCapable = [] { return false; };
  auto runner = parityRunner;
  std::vector<std::string> envs;
  // Runs the real command but notes the variable for each run. Where it is set, the output is
  // replaced with a pass, so the second rung succeeds.
  parityRunner = [&](const std::vector<std::string>& argv, Duration d, const RunOptions& o, const Ctx& ctx) {
    auto sdpa = o.env->get("VL_FP8_RESIDENT");
    envs.push_back(sdpa ? *sdpa : "");
    RunResult r = runCommand(argv, d, o, ctx);
    if (sdpa) r.out = R"({"ok":true,"path":"","rel_err":0.003})";  // the worker names no path: the rung's own
    return r;
  };
  auto st = c.split->admitParity(Ctx::background(), "dit=8-11", c.item);
  parityRunner = runner;
  ladderCapable = ladder;
  ASSERT_TRUE(st.ok());
  // The first run leaves the variable unset, and after its failure the second sets it to 0.
  EXPECT_EQ(envs, (std::vector<std::string>{"", "0"}));
  auto v = c.split->parityOf("ltx-video-2b");
  ASSERT_TRUE(v);
  // The second entry is named upcast although the worker's answer had an empty path.
  EXPECT_EQ(v->tried, (std::vector<std::string>{"fp8-resident=0.9", "upcast=0.003"}));
}

TEST(SplitBlockCheck, WaitsWhileAVideoRuns) {
  Checks c;
  // Set before the check starts, so it is bound to find a video running.
  c.split->busy_ = 1;
  // The check blocks the test's own thread, so a second one has to look at the status, confirm
  // that no worker has started, and then let the check go on.
  std::thread t([&] {
    EXPECT_TRUE(eventually([&] { return c.split->Status() == "block check waits for the running video"; }));
    EXPECT_TRUE(workerRuns(c.record, "parity").empty());
    c.split->busy_ = 0;
  });
  EXPECT_TRUE(c.split->admitParity(Ctx::background(), "dit=8-11", c.item).ok());
  t.join();
  // Once the video ends, the check really runs instead of being skipped.
  EXPECT_EQ(workerRuns(c.record, "parity").size(), 1u);
}

TEST(SplitLoadTest, OverBudgetRefusesAndTheCacheIsJudgedAgain) {
  Checks c;
  ScopedEnv peak("STANDIN_PEAK_MB", "5800");
  auto st = c.split->admitShare(Ctx::background(), "8:12", c.item);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg,
            "load test of ltx-video-2b blocks 8:12 failed: budget: peak 5800 MB above the share's 5632 MB");
  auto runs = workerRuns(c.record, "loadtest");
  ASSERT_EQ(runs.size(), 1u);
  // The range goes to the worker as start:end, in contrast to the single block of the block check.
  EXPECT_EQ(runs[0]["argv"], json({"loadtest", "ltx-video-2b", "--blocks=8:12", "--device=cuda"}));
  EXPECT_EQ(c.split->Report()["loadtest"]["peakMB"], 5800);
  // A bigger budget admits the cached measurement without a new run.
  c.item.budgetGB = 6;
  EXPECT_TRUE(c.split->admitShare(Ctx::background(), "8:12", c.item).ok());
  EXPECT_EQ(workerRuns(c.record, "loadtest").size(), 1u);
  // The key is made of model, range and device. The budget is not part of it, which is why a new
  // budget can be judged on the old measurement.
  EXPECT_TRUE(c.split->loadtestCache().contains("ltx-video-2b|8:12|cuda"));
  // An empty range loads nothing, so it is admitted without a test.
  EXPECT_TRUE(c.split->admitShare(Ctx::background(), "", c.item).ok());
  EXPECT_FALSE(fileExists(c.split->splitDir() + "/tmp-loadtest"));
}

TEST(SplitLoadTest, BadAnswersAreCachedFailures) {
  struct Case {
    const char* fault;
    const char* error;
  };
  // The text is looked up within the error message. An empty one marks the row that is expected to
  // pass.
  std::vector<Case> cases = {
      {"worker:garbage", "failed: no result: <nil>"},
      {"worker:hang", "failed: timeout: signal: killed"},
      {"worker:flood=3000000", ""},
  };
  for (const auto& k : cases) {
    Checks c;
    ScopedEnv fail("STANDIN_FAIL", k.fault);
    auto st = c.split->admitShare(Ctx::background(), "8:12", c.item);
    if (*k.error == 0) {
      EXPECT_TRUE(st.ok()) << k.fault;  // chatter before the answer line changes nothing
      continue;
    }
    ASSERT_FALSE(st.ok()) << k.fault;
    EXPECT_NE(st.error().msg.find(k.error), std::string::npos) << k.fault << ": " << st.error().msg;
    // The failure was stored, so this call is refused without another run, as the count below
    // shows.
    EXPECT_FALSE(c.split->admitShare(Ctx::background(), "8:12", c.item).ok());
    EXPECT_EQ(workerRuns(c.record, "loadtest").size(), 1u) << k.fault;
  }
}

// Runs the gates together as the stage does, on a model whose installed blocks are more than the
// range it serves.
TEST(SplitAdmit, ChecksTheServedRangeAndClearsWhatItRefuses) {
  // One peak on each side of the 5632 MB that a 4.5 GB share allows.
  for (const char* peak : {"3000", "9000"}) {
    Checks c;
    ScopedEnv p("STANDIN_PEAK_MB", peak);
    // All 28 blocks are held, so the checks must narrow them to the served range by themselves.
    ASSERT_TRUE(writeFile(c.split->splitDir() + "/.model-ltx-video-2b", "dit=0-27", 0644).ok());
    // Set as if the range were already in use, to see that a refusal empties both values and a
    // pass leaves them alone.
    c.split->serving.set("8:12");
    c.split->loaded.set("8:12");
    auto st = c.split->admitItem(Ctx::background(), c.item, false);
    bool fits = std::string(peak) == "3000";
    EXPECT_EQ(st.ok(), fits) << peak;
    auto parity = workerRuns(c.record, "parity");
    ASSERT_EQ(parity.size(), 1u);
    EXPECT_EQ(parity[0]["argv"][2], "--block=8");  // the served range 8:12 is checked as dit=8-11
    EXPECT_EQ(workerRuns(c.record, "loadtest")[0]["argv"][2], "--blocks=8:12");
    EXPECT_EQ(c.split->serving.get(), fits ? "8:12" : "");
    EXPECT_EQ(c.split->loaded.get(), fits ? "8:12" : "");
  }
  // A refused block check never starts the load test.
  Checks c;
  // The block check itself is told to fail here, so the load test has no reason to start.
  ScopedEnv fail("STANDIN_FAIL", "worker:parity");
  EXPECT_FALSE(c.split->admitItem(Ctx::background(), c.item, false).ok());
  EXPECT_TRUE(workerRuns(c.record, "loadtest").empty());
}

}  // namespace
}  // namespace q
