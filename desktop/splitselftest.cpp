/*
 * Runs the worker's GPU self-test, turns its outcome into a stored verdict, and decides when that
 * verdict may be reused. Split::selftest first consults the stored result through selftestState
 * and shouldRetest; when a run is needed it starts the worker, parses the last line of stdout and
 * passes the result with the collected facts to explainSelftest. That step sets the kind, error
 * text, fix and link, and the result is then written as JSON for later calls to read back. The
 * file cache, the runtime cache and the GPU gate each have their own mutex. Admission of a plan
 * item sits at the end and runs the parity check before the share check.
 */
#include "splitselftest.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <sys/stat.h>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/util.h"
#include "enginecheck.h"
#include "split.h"
#include "splitblocks.h"
#include "splitcrash.h"

namespace q {

// Reassignable function objects: selftest starts its worker through selftestRunner, so a
// substitute can stand in for the real process.
workerRunner selftestRunner = runCommand;
workerRunner parityRunner = runCommand;
workerRunner loadtestRunner = runCommand;
// Reached in two ways: vcRuntimeNow caches its answer, while selftest calls it directly after a
// failure to get a fresh one.
std::function<vcRuntime()> vcRuntimeCheck = checkVCRuntime;
// The two thresholds differ by one: a node version of 27 passes this check but not ladderCapable,
// which needs 28.
std::function<bool()> parityCapable = [] { return kNodeVersion > 26; };
std::function<bool()> ladderCapable = [] { return kNodeVersion > 27; };
// Takes the first line, since nvidia-smi prints one line per GPU. An empty answer is treated by
// explainSelftest as an unknown driver.
std::function<std::string()> nvidiaDriverVersion = [] {
  std::string out =
      run({"nvidia-smi", "--query-gpu=driver_version", "--format=csv,noheader"}, Duration(5000));
  return trim(out.substr(0, out.find('\n')));
};

namespace {

// The vendors' pages behind the two fixes a member can apply.
constexpr const char* kRuntimeHost = "https://aka.ms";
constexpr const char* kDriverHost = "https://www.nvidia.com";

// Never destroyed: the patterns are read by tasks that may still run at exit.
const RE2& re(const char* p) { return *new RE2(p); }
// Compiled on the first call and reused afterwards; the same holds for soRe and driverRe.
const RE2& dllRe() {
  static const RE2& r = re(
      R"((?i)(DLL load failed|WinError 126|WinError 1114|dynamic link library|error loading "[^"]*\.dll"))");
  return r;
}
// The dynamic loader's own words for a library it cannot load.
const RE2& soRe() {
  static const RE2& r = re(
      R"((?i)(cannot open shared object file|error while loading shared libraries|undefined symbol|wrong ELF class|version .GLIBC[A-Z]*_[0-9.]+. not found))");
  return r;
}
// Group 1 captures the module name, which explainSelftest quotes in its error.
const char* kModulePat = "No module named '([^']+)'";
// Kept as text because explainSelftest uses it twice: compiled, to classify the failure, and
// through matchLine, to quote the line that matched.
const char* kAccessPat = R"((?i)(WinError 5\]|PermissionError|Access is denied|Permission denied))";
// The group captures the matched phrase for the error text. From "The NVIDIA driver on your system
// is too old (found version 11040)" it takes "driver on your system is too old", the leftmost
// match.
const RE2& driverRe() {
  static const RE2& r = re(
      R"((?i)(driver on your system is too old|found version \d+|CUDA driver version is insufficient|no CUDA-capable device|CUDA initialization: [^\n]+))");
  return r;
}

std::string numText(double d) {
  // As Go's %v prints a float64: shortest digits, exponent form below 1e-4 and from 1e6.
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  auto e = s.find('e');
  // The exponent is read from the scientific form: 1234.5 prints as "1.2345e+03", giving 3, so the
  // fixed form "1234.5" is returned. 0.00005 gives -5 and stays "5e-05". Text without an 'e', such
  // as "inf", counts as exponent 0.
  int exp = e == std::string::npos ? 0 : std::atoi(s.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fx = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fx.ptr);
}

// A null pointer stands for a missing key and prints the same as a JSON null.
std::string valueText(const json* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return numText(v->get<double>());
  return dumpJSON(*v);
}

std::string str(const json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

bool matches(std::string_view text, const RE2& r) { return RE2::PartialMatch(text, r); }

}  // namespace

// Optional fields are left out when empty or zero; parseSelftest reads a missing field back as
// that same default, so the round trip keeps them.
std::string selftestJSON(const selftestResult& r) {
  ojson o;
  o["ok"] = r.ok;
  o["backend"] = r.backend;
  o["gpu"] = r.gpu;
  o["torch"] = r.torch;
  o["checks"] = r.checks.is_array() ? r.checks : json();
  if (!r.error.empty()) o["error"] = r.error;
  if (r.rev != 0) o["rev"] = r.rev;
  if (!r.kind.empty()) o["kind"] = r.kind;
  if (!r.fix.empty()) o["fix"] = r.fix;
  if (!r.link.empty()) o["link"] = r.link;
  if (!r.log.empty()) o["log"] = r.log;
  if (r.retried) o["retried"] = true;
  if (r.at != 0) o["at"] = r.at;
  return dumpJSON(o);
}

// Gives nullopt only when the text is not a JSON object. A missing or wrongly typed field falls
// back to its default, so a failed result without "rev" gets 0 and shouldRetest asks for a new
// run.
std::optional<selftestResult> parseSelftest(std::string_view text) {
  auto j = parseJSON(text);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  const json& o = *j;
  selftestResult r;
  auto boolOf = [&](const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_boolean() && it->get<bool>();
  };
  auto intOf = [&](const char* k) -> int64_t {
    auto it = o.find(k);
    if (it == o.end() || !it->is_number()) return 0;
    double d = it->get<double>();
    // The range test comes before the cast because converting a double that does not fit int64_t
    // is undefined; NaN fails both comparisons and also gives 0.
    return d > -1e15 && d < 1e15 ? int64_t(d) : 0;
  };
  r.ok = boolOf("ok");
  r.backend = str(o, "backend");
  r.gpu = str(o, "gpu");
  r.torch = str(o, "torch");
  if (auto it = o.find("checks"); it != o.end() && it->is_array()) r.checks = *it;
  r.error = str(o, "error");
  r.rev = intOf("rev");
  r.kind = str(o, "kind");
  r.fix = str(o, "fix");
  r.link = str(o, "link");
  r.log = str(o, "log");
  r.retried = boolOf("retried");
  r.at = intOf("at");
  return r;
}

// The error text wins over the checks. Otherwise each check gives one part, passed or not: name
// "a", rel_err 0.5, ok true and no error gives "a err=0.5 ok=true <nil>". An empty return means
// there is nothing to show, which explainSelftest relies on.
std::string selftestSummary(const selftestResult& r) {
  if (!r.error.empty()) return r.error;
  if (!r.checks.is_array()) return "";
  std::vector<std::string> parts;
  for (const auto& c : r.checks) {
    auto get = [&](const char* k) -> const json* {
      if (!c.is_object()) return nullptr;
      auto it = c.find(k);
      return it == c.end() ? nullptr : &*it;
    };
    parts.push_back(fmt::format("{} err={} ok={} {}", valueText(get("name")), valueText(get("rel_err")),
                                valueText(get("ok")), valueText(get("error"))));
  }
  return join(parts, "; ");
}

std::string selftestErrText(const selftestResult& r) {
  std::string s = fmt::format("this GPU failed the QLN self-test ({}): {}", r.backend, selftestSummary(r));
  if (!r.fix.empty()) s += " — " + r.fix;
  return s;
}

// An empty string means no problem was found. Missing libraries are reported before an old
// version, and an unknown version is not called too old.
std::string vcRuntime::problem() const {
  if (!Missing.empty()) return "missing " + join(Missing, ", ");
  if (!MSVCP.empty() && versionBelow(MSVCP, 14, 40))
    return fmt::format("too old (msvcp140.dll {}, needs 14.40+)", MSVCP);
  return "";
}

vcRuntime vcRuntimeNow() {
  static std::mutex mu;
  static std::optional<vcRuntime> v;
  static Clock::time_point at;
  // Held during the check as well, so callers arriving together wait for one result instead of
  // each running their own.
  std::lock_guard lk(mu);
  if (!v || Clock::now() - at > std::chrono::seconds(60)) {
    v = vcRuntimeCheck();
    at = Clock::now();
  }
  return *v;
}

bool versionBelow(std::string_view v, int major, int minor) {
  auto num = [](std::string_view p) {
    int n = 0;
    auto r = std::from_chars(p.data(), p.data() + p.size(), n);
    // A part that is not a number to its last character counts as 0, as does a missing one.
    return r.ec == std::errc() && r.ptr == p.data() + p.size() ? n : 0;
  };
  auto parts = split(v, '.');
  int a = parts.empty() ? 0 : num(parts[0]);
  int b = parts.size() < 2 ? 0 : num(parts[1]);
  // "14.38.33135" against 14.40 is below, as 38 < 40; parts after the second are ignored.
  return a < major || (a == major && b < minor);
}

// "560.94" is too old for Blackwell but fine otherwise. An empty version counts as 0.0 and so as
// too old, which is why callers must test for it first.
bool driverTooOld(std::string_view v, bool blackwell) {
  return blackwell ? versionBelow(v, 570, 0) : versionBelow(v, 527, 41);
}

std::string matchLine(std::string_view text, std::string_view pattern) {
  RE2 r{re2::StringPiece(pattern.data(), pattern.size())};
  for (const auto& l : split(text, '\n'))
    if (RE2::PartialMatch(l, r)) return trim(l);
  return "";
}

// Trimming first keeps a trailing newline from yielding an empty last line; selftest depends on
// this to find the worker's JSON.
std::string lastLine(std::string_view text) {
  std::string t = trim(text);
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : trim(t.substr(nl + 1));
}

// Despite the name, the search runs from the bottom up, so without a preferred text it picks the
// last line that mentions an error, or else simply the last line.
std::string firstLine(std::string_view preferred, std::string_view text) {
  std::string out;
  if (!preferred.empty()) {
    out = std::string(preferred);
  } else {
    auto lines = split(trim(text), '\n');
    bool found = false;
    for (auto it = lines.rbegin(); it != lines.rend() && !found; ++it)
      if (it->find("Error") != std::string::npos || it->find("error") != std::string::npos) {
        out = trim(*it);
        found = true;
      }
    if (!found) out = lastLine(text);
  }
  return out.size() > 400 ? cutTail(out, 400) : out;
}

// 3221225477 becomes "exit status 3221225477 (0xC0000005 access violation)". Codes from 0xC0000000
// up that are not in the table still get their hex form; small ones such as 1 stay plain.
std::string exitText(uint32_t status) {
  static const std::map<uint32_t, const char*> names = {
      {0xC0000005, "access violation"},
      {0xC0000409, "stack buffer overrun / fail-fast"},
      {0xC00000FD, "stack overflow"},
      {0xC0000374, "heap corruption"},
      {0xC0000017, "out of memory"},
      {0xC000001D, "illegal instruction"},
      {0xC0000135, "DLL not found"},
      {0xC0000142, "DLL initialization failed"},
      {0xC000013A, "closed (Ctrl+C / shutdown)"},
      {0xE06D7363, "unhandled C++ exception"},
  };
  std::string t = "exit status " + std::to_string(status);
  if (auto it = names.find(status); it != names.end())
    return fmt::format("{} (0x{:08X} {})", t, status, it->second);
  if (status >= 0xC0000000u) return fmt::format("{} (0x{:08X})", t, status);
  return t;
}

std::string runErrorText(const RunResult& r) {
  if (!r.started) return r.startError.empty() ? "the worker did not start" : r.startError;
  // Tested before the signal and exit code, so a run that timed out is named as such whatever else
  // it carries.
  if (r.timedOut) return "signal: killed (time-out)";
  if (r.signal != 0) return signalText(r.signal);
  // The cast maps a negative code to the unsigned form used in exitText's table: -1073741819
  // becomes 0xC0000005.
  if (r.exitCode != 0) return exitText(uint32_t(r.exitCode));
  return "";
}

// Fills in kind, error, fix and link of a failed result; a passed one gets just the revision and
// time. The branches below run from specific to general and the first match wins, so their order
// decides the kind, and with it when shouldRetest allows another run.
void explainSelftest(selftestResult& r, const selftestFacts& f, int64_t now) {
  r.rev = 2;
  r.at = now;
  if (r.ok) return;
  if (r.backend.empty()) r.backend = f.nodeBackend;
  std::string output = trim(f.stderr_);
  std::string out = trim(f.stdout_);
  // Stdout joins the output only if its last line does not look like the JSON answer, so the
  // answer itself is not searched or logged as an error message.
  if (!out.empty() && !startsWith(lastLine(out), "{")) output = trim(f.stderr_ + "\n" + out);
  if (!output.empty()) r.log = redactPaths(cutTail(output, 2000));
  // The searched text also includes the errors of the single checks, as a loader or import failure
  // may be reported there alone.
  std::string hay = r.error + "\n" + output;
  if (r.checks.is_array())
    for (const auto& c : r.checks)
      if (c.is_object())
        if (std::string e = str(c, "error"); !e.empty()) hay += "\n" + e;

  std::string module;
  static const RE2& moduleRe = re(kModulePat);
  static const RE2& accessRe = re(kAccessPat);
  bool badCheck = false;
  if (r.checks.is_array())
    for (const auto& c : r.checks) {
      auto it = c.is_object() ? c.find("ok") : c.end();
      // A check without a boolean "ok" counts as failed; an empty list does not.
      if (!c.is_object() || it == c.end() || !it->is_boolean() || !it->get<bool>()) badCheck = true;
    }
  bool gpuBackend =
      f.nodeBackend == "cuda" || f.nodeBackend == "rocm" || f.nodeBackend == "mps" || f.nodeBackend == "xpu";
  // The worker may run to the end on the CPU of a GPU node; its reported backend or device name
  // gives that away.
  bool fellBack = r.backend == "cpu" || r.backend.empty() || iequals(r.gpu, "CPU");
  // Each system is searched for its own loader's messages only.
  bool libFailure = (f.os == "windows" && matches(hay, dllRe())) || (f.os == "linux" && matches(hay, soRe()));

  if (f.timedOut) {
    r.kind = "timeout";
    if (r.error.empty()) r.error = "the self-test did not finish within 10 minutes";
  } else if (libFailure) {
    if (std::string p = f.runtime.problem(); !p.empty()) {
      r.kind = "vcruntime";
      if (f.os == "windows") {
        r.error =
            "the Microsoft Visual C++ runtime is " + p + " — " + firstLine(r.error, output) + "\n" + output;
        r.fix =
            "Video sharing needs the Microsoft Visual C++ Redistributable (2015-2022). Download it from "
            "Microsoft, "
            "install it, then restart Quorlin.";
        r.link = std::string(kRuntimeHost) + "/vs/17/release/vc_redist.x64.exe";
      } else {
        // No download page fits every distribution: the fix names the packages, without a link.
        r.error = "the system C++ runtime is " + p + " — " + firstLine(r.error, output) + "\n" + output;
        r.fix =
            "Video sharing needs the system C++ runtime libraries (libstdc++6, libgcc-s1, libgomp1). Install "
            "them "
            "with your distribution's package manager, then restart Quorlin.";
      }
    } else {
      // The loader failed although the runtime looks fine, so the cause is another library and no
      // fix is offered.
      r.kind = "dll";
      if (r.error.empty()) r.error = firstLine("", output);
      if (!f.runtime.MSVCP.empty())
        r.error += " (Visual C++ runtime present: msvcp140 " + f.runtime.MSVCP + ")";
    }
  } else if (RE2::PartialMatch(hay, moduleRe, &module)) {
    r.kind = "packages";
    r.error = "the AI libraries are incomplete (Python module " + module + " is missing); reinstalling them";
  } else if (matches(hay, accessRe)) {
    r.kind = "tempfiles";
    std::string e =
        "a temporary file was blocked (security software?): " + cutTail(matchLine(hay, kAccessPat), 400);
    if (!r.error.empty()) e += "; " + r.error;
    r.error = e;
  } else if (badCheck) {
    // The error is left as it is; when empty, selftestSummary lists the checks instead.
    r.kind = "checks";
  } else if (gpuBackend && fellBack) {
    r.kind = "nogpu";
    std::string m;
    RE2::PartialMatch(output, driverRe(), &m);
    r.error = fmt::format("PyTorch could not use the GPU ({} not available, it fell back to the CPU){}",
                          f.nodeBackend, m.empty() ? "" : ": " + m);
    if (!f.driver.empty()) {
      r.error += "; NVIDIA driver " + f.driver;
      // An unknown driver version is no reason to send the member to the driver page.
      if (driverTooOld(f.driver, f.blackwell)) {
        r.fix =
            "Your NVIDIA graphics driver is too old for video sharing. Update it from NVIDIA, then restart "
            "Quorlin.";
        r.link = std::string(kDriverHost) + "/Download/index.aspx";
      }
    }
  } else if (!r.error.empty() || (f.runError.empty() && output.empty())) {
    r.kind = "unknown";
  } else {
    r.kind = "crash";
  }
  // Guarantees some text for selftestErrText, built from the run error and the end of the output.
  if (selftestSummary(r).empty()) {
    r.error = "the self-test failed without a message";
    if (!f.runError.empty()) r.error += " (" + f.runError + ")";
    if (!output.empty()) r.error += ": " + redactPaths(cutTail(output, 500));
  }
  // Comes last because the branches above copy raw output into the error.
  r.error = redactPaths(r.error);
}

// False for a missing result as well, so callers must handle that case themselves: selftest runs
// the test, selftestFailed reports no failure.
bool shouldRetest(const std::optional<selftestResult>& prev, const vcRuntime& now, int64_t nowUnix) {
  if (!prev || prev->ok) return false;
  if (prev->rev <= 1) return true;
  // No waiting time here: the stored failure stands until the runtime problem is gone.
  if (prev->kind == "vcruntime") return now.problem().empty();
  if (prev->kind == "packages" && !prev->retried) return true;
  if (prev->kind == "checks") return false;
  // Remaining kinds, and packages already retried, wait more than 86400 seconds.
  return nowUnix - prev->at > 24 * 3600;
}

namespace {
std::mutex gateMu;
std::condition_variable gateCv;
bool gateTaken = false;
}  // namespace

// Waits for the process-wide gate. A slot must not be taken twice: the second call would wait for
// itself until ctx ends.
bool gpuCheckSlot::take(const Ctx& ctx) {
  std::unique_lock lk(gateMu);
  while (gateTaken) {
    if (ctx.done()) return false;
    // The short wait lets a cancelled ctx be noticed even when nobody signals.
    gateCv.wait_for(lk, std::chrono::milliseconds(50));
  }
  // The gate may come free just as ctx ends; held_ then stays false and the destructor leaves the
  // gate alone.
  if (ctx.done()) return false;
  gateTaken = held_ = true;
  return true;
}

gpuCheckSlot::~gpuCheckSlot() {
  if (!held_) return;
  {
    std::lock_guard lk(gateMu);
    gateTaken = false;
  }
  gateCv.notify_one();
}

// Clears leftovers of an earlier run before creating the folder. The whole path is deleted here
// and in the destructor, so it must hold nothing else and serve one object at a time.
workerTemp::workerTemp(std::string path) : path_(std::move(path)) {
  (void)removeAll(path_);
  (void)makeDirs(path_, 0755);
}
workerTemp::~workerTemp() { (void)removeAll(path_); }

// ---- the self-test run and admission ------------------------------------------

std::optional<selftestResult> Split::selftestState() const {
  // Every state document asks: the file is read again only once it has changed.
  std::string path = selftestFile();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Identifies the file's state by inode, size and modification time. It is taken before the read,
  // so a change in between shows up as a difference on the next call.
  std::string seen = fmt::format("{}:{}:{}:{}.{}", path, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  std::lock_guard lk(selftestMu_);
  if (seen == selftestSeen_) return selftestRead_;
  auto t = readFile(path, 1 << 20);
  selftestRead_ = t.ok() ? parseSelftest(*t) : std::nullopt;
  // A failed read clears the key, so the next call tries again; a file that reads but does not
  // parse is remembered as no result.
  selftestSeen_ = t.ok() ? seen : std::string();
  return selftestRead_;
}

// Counts a stored failure only while it still stands; one that is due for a retest does not block.
bool Split::selftestFailed() const {
  auto s = selftestState();
  return s && !s->ok && !shouldRetest(s, vcRuntimeNow(), unixNow());
}

void Split::selftestNotice(const selftestResult& r) {
  // A fix without a link, as for the Linux runtime, gives no notice but still appears in
  // selftestErrText.
  if (!hooks.warn || r.ok || r.fix.empty() || r.link.empty()) return;
  hooks.warn("local-selftest-" + r.kind, r.fix, r.link);
}

// The worker runs' environment: isolated Python, the engine entries, a private temporary folder.
Env Split::workerEnv(const std::string& tmp, const std::vector<std::string>& dropPrefixes,
                     const std::vector<std::string>& extra) const {
  std::vector<std::string> entries = pyIsolatedEnv();
  for (const auto& kv : engineEnv()) {
    bool drop = false;
    // The prefixes filter the engine's entries only; the isolated Python entries and extra pass
    // untouched.
    for (const auto& p : dropPrefixes) drop = drop || startsWith(kv, p);
    if (!drop) entries.push_back(kv);
  }
  for (const auto& kv : extra) entries.push_back(kv);
  Env env;
  for (const auto& kv : entries) {
    auto eq = kv.find('=');
    // Splits at the first '=', so "A=b=c" sets A to "b=c"; entries without a name are skipped.
    if (eq != std::string::npos && eq > 0) env.set(kv.substr(0, eq), kv.substr(eq + 1));
  }
  // Set after the other entries, so the temporary folder is the last word on these names.
  for (const char* n : {"TMP", "TEMP", "TMPDIR"}) env.set(n, tmp);
  return env;
}

// Returns the stored verdict while it stands, otherwise runs the worker and stores a new one. A
// failure is returned as an error on both paths.
Status Split::selftest(const Ctx& ctx) {
  auto prev = selftestState();
  if (prev && !shouldRetest(prev, vcRuntimeNow(), unixNow())) {
    if (prev->ok) return {};
    selftestNotice(*prev);
    return Error(selftestErrText(*prev));
  }
  status_.set("installing: checking this GPU (self-test)");
  RunResult res;
  {
    // The inner scope removes the temporary folder as soon as the worker has ended.
    workerTemp tmp(joinPath(splitDir(), "tmp"));
    RunOptions ro;
    ro.env = workerEnv(tmp.path(), {}, {});
    ro.maxOutput = kWorkerOutput;
    // The answer is the last line of stdout, so when output exceeds the limit it is the end that
    // must survive.
    ro.keepTail = true;
    res = selftestRunner({python(), "-m", "vidloom_worker", "selftest"}, opts_.selftestTimeout, ro, ctx);
  }
  // Leaves before anything is stored, so a cancelled run is not recorded as a GPU failure.
  if (ctx.done()) return Error(ctx.err());
  std::string runErr = runErrorText(res);
  selftestResult r;
  if (auto p = parseSelftest(lastLine(res.out))) {
    r = *p;
    // A huge answer would make the stored file unreadable, and so tested again on every pass.
    r.error = cutTail(r.error, 2000);
    for (auto* t : {&r.backend, &r.gpu, &r.torch}) *t = cutTail(*t, 200);
    if (r.checks.is_array() && r.checks.size() > 64) r.checks.erase(r.checks.begin() + 64, r.checks.end());
    // Even 64 checks can carry long texts, so a list still above 64 KiB is dropped whole.
    if (dumpJSON(r.checks).size() > 64 * 1024) r.checks = json::array();
  } else {
    // No readable answer: the error is put together from how the process ended and its stderr.
    r.backend = backend();
    r.error = redactPaths(cutTail(trim((runErr.empty() ? "<nil>" : runErr) + " " + res.err), 600));
  }
  selftestFacts f;
  f.stdout_ = res.out;
  f.stderr_ = res.err;
  f.runError = runErr;
  f.os = platformKey().substr(0, platformKey().find('/'));
  f.nodeBackend = backend();
  f.timedOut = res.timedOut;
  // The runtime and driver are examined only after a failure, as explainSelftest does not use them
  // for a passed result.
  if (!r.ok) {
    f.runtime = vcRuntimeCheck();
    if (f.nodeBackend == "cuda") f.driver = nvidiaDriverVersion();
    f.blackwell = torchKey() == "cuda-blackwell";
  }
  explainSelftest(r, f, unixNow());
  if (r.kind == "packages") {
    // The first such failure leaves retried false and removes the marker below, and shouldRetest
    // allows a new run at once. If that also ends in "packages", retried becomes true, the marker
    // stays and the next run waits a day.
    r.retried = prev && prev->kind == "packages" && prev->rev > 1;
    if (!r.retried) {
      std::string k = torchKey();
      std::string marker = k == "cuda" || k == "mps" ? ".packages-ok"
                           : k == "rocm-linux"       ? ".packages-rocm-ok"
                                                     : ".packages-" + k + "-ok";
      (void)removeAll(joinPath(splitDir(), marker));
    }
  }
  (void)makeDirs(splitDir(), 0755);
  (void)writeFile(selftestFile(), selftestJSON(r), 0644);
  logf("split: self-test on {} ({}): ok={} {}", r.gpu, r.backend, r.ok, selftestSummary(r));
  if (r.ok) return {};
  selftestNotice(r);
  return Error(selftestErrText(r));
}

Status Split::admit(const Ctx& ctx) {
  bool head;
  {
    std::lock_guard lk(mu_);
    // Copied under the lock, which is released before the admission checks start.
    head = head_;
  }
  return admitItem(ctx, itemCopy(), head);
}

Status Split::admitItem(const Ctx& ctx, const PlanItem& item, bool head) {
  auto [name, full, found] = installedModel(item.model);
  (void)name;
  (void)found;
  std::string held = heldBlocks(item.model);
  std::string range = nodeRangeEnv(head, full, held, item).blocks;
  std::string blocks = held;
  int64_t a = 0, b = 0;
  // The range's end is exclusive and the text form inclusive: 0 and 10 give "dit=0-9". An
  // unparsable or empty range leaves the held blocks in place.
  if (parseBlocksEnv(range, &a, &b) && a < b) blocks = fmt::format("dit={}-{}", a, b - 1);
  q::Status st = admitParity(ctx, blocks, item);
  // The share check runs only once parity has passed; its status then decides the result.
  if (st.ok()) st = admitShare(ctx, range, item);
  if (!st.ok()) {
    // A refused item must not go on being shown as served or loaded.
    serving.set("");
    loaded.set("");
  }
  return st;
}

}  // namespace q
