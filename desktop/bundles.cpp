/*
 * Chooses, downloads, tests and installs engine bundles, and remembers why GPU builds were
 * refused. installBundle is the way in: under a lock for the engine it gets the pin list, sorts
 * the matching rows best first and hands them to installOneBundle until one works. A refused GPU
 * row leaves its reason and a waiting time in records shared by the process, and these decide when
 * an installed CPU bundle is next challenged by a GPU one. A bundle counts as installed only when
 * its folder holds .ok. maybeMigrate runs the same install on a background thread.
 */
#include "bundles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "archive.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/task.h"
#include "base/util.h"
#include "bundle/bundle.h"
#include "config.h"
#include "engines.h"

namespace q {

// Bundles are on unless the variable says 0, off or false, in any letter case; an empty value
// leaves them on.
bool bundlesWantedByEnv() {
  std::string v = lower(trim(getenvStr("QUORLIN_BUNDLES")));
  return v != "0" && v != "off" && v != "false";
}

// One row that is not an object rejects the whole list, and so does a list with no rows, so
// callers get at least one row on success.
Result<pinsFile> parsePins(std::string_view text) {
  auto j = parseJSON(text);
  if (!j.ok()) return wrap("pins.json", j.error());
  if (!j->is_object()) return Error("pins.json: not a JSON object");
  pinsFile p;
  p.Engine = jstr(*j, "engine");
  p.Version = jstr(*j, "version");
  for (const auto& r : jarr(*j, "rows")) {
    if (!r.is_object()) return Error("pins.json: a row is not an object");
    bundlePin b;
    b.Name = jstr(r, "name");
    b.OS = jstr(r, "os");
    b.Arch = jstr(r, "arch");
    b.GPU = jstr(r, "gpu");
    b.SHA256 = jstr(r, "sha256");
    b.URL = jstr(r, "url");
    const json* sz = jfind(r, "size");
    // A missing or non-integer size becomes 0, which installOneBundle refuses for that row alone,
    // leaving the other rows usable.
    b.Size = sz && sz->is_number_integer() ? sz->get<int64_t>() : 0;
    p.Rows.push_back(std::move(b));
  }
  if (p.Rows.empty()) return Error("pins.json: no rows");
  return p;
}

// Widens the wanted backends with fallbacks, then lists the matching pin rows best first. On linux
// {"cuda"} becomes cuda, vulkan, cpu, while {"cpu"} stays cpu alone, since vulkan is added only
// when some GPU backend was named. On darwin an empty list becomes metal, vulkan, cpu.
std::vector<bundlePin> bundleOrder(const pinsFile& pins, const std::string& os, const std::string& arch,
                                   std::vector<std::string> list) {
  auto has = [&](const std::string& b) { return std::find(list.begin(), list.end(), b) != list.end(); };
  if (list.empty()) {
    if (os == "darwin") list.push_back("metal");
    list.push_back("vulkan");
    list.push_back("cpu");
  }
  bool gpuNamed = std::any_of(list.begin(), list.end(), [](const std::string& b) { return b != "cpu"; });
  if (os != "darwin" && !has("vulkan") && gpuNamed) list.push_back("vulkan");
  if (!has("cpu")) list.push_back("cpu");
  std::vector<bundlePin> out;
  for (const auto& b : bundle::Order(list))
    for (const auto& r : pins.Rows)
      if (r.OS == os && r.Arch == arch && r.GPU == b) out.push_back(r);
  return out;
}

// Without .ok the manifest is not consulted, so a half-installed folder answers "" just like an
// unreadable one.
std::string bundleGPU(const std::string& folder) {
  if (!fileExists(joinPath(folder, ".ok"))) return "";
  auto m = bundle::Read(joinPath(folder, "bundle.json"));
  return m.ok() ? m->GPU : "";
}

Env bundleEnv(const std::string& filesDir) { return libEnv({filesDir}); }

bool kelpdPlatformAt(const std::string& os, const std::string& arch, const std::string& version) {
  std::string p = os + "/" + arch;
  if (p == "linux/amd64" || p == "darwin/amd64" || p == "darwin/arm64" || p == "windows/amd64") return true;
  if (p != "linux/arm64") return false;
  // At most nine digits keeps the number inside a 32-bit long, so stol cannot overflow. On
  // linux/arm64 "34" passes, while "33", "b34" and an empty version do not.
  if (version.empty() || version.size() > 9 || version.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stol(version) > 33;
}

bool cudaRuntimeMissing(const std::string& filesDir, const std::string& os) {
  if (bundleGPU(dirName(filesDir)) != "cuda") return false;
  std::error_code ec;
  // A folder that cannot be opened yields no entries, so the runtime then counts as missing.
  for (const auto& e : std::filesystem::directory_iterator(filesDir, ec)) {
    std::string n = e.path().filename().string();
    if (os == "windows" ? startsWith(lower(n), "cudart64_") && endsWith(lower(n), ".dll") : startsWith(n, "libcudart.so"))
      return false;
  }
  return true;
}

// Runs the manifest's test command inside the unpacked files and passes a bundle that names none.
// The first cause found is reported, and the expected text is looked for only after a zero exit.
Status selfTestBundle(const std::string& dir, const bundle::Manifest& m, std::chrono::milliseconds cpuLimit,
                      std::chrono::milliseconds gpuLimit) {
  if (m.SelfTest.empty()) return {};
  std::string files = joinPath(dir, "files");
  std::vector<std::string> argv = {joinPath(files, m.SelfTest[0])};
  argv.insert(argv.end(), m.SelfTest.begin() + 1, m.SelfTest.end());
  bool gpu = !m.GPU.empty() && m.GPU != "cpu";
  if (m.Engine == "kelpd-img" && argv.size() == 1) argv.push_back("-devices");
  // A GPU build is told to use the GPU unless the manifest already gives -device. The search
  // starts after the executable, so only arguments count.
  if (m.Engine == "kelpd" && gpu && std::find(argv.begin() + 1, argv.end(), "-device") == argv.end()) {
    argv.push_back("-device");
    argv.push_back("gpu");
  }
  RunOptions o;
  o.cwd = files;
  o.mergeStderr = true;
  o.env = bundleEnv(files);
  // A test that prints megabytes is read to its end, keeping only what is shown and searched.
  o.maxOutput = std::max<size_t>(64u << 10, m.SelfTestExpect.size() * 4);
  o.keepTail = true;
  RunResult r = runCommand(argv, gpu ? gpuLimit : cpuLimit, o);
  std::string why;
  if (!r.started) why = r.startError;
  else if (r.timedOut) why = "signal: killed";
  else if (r.signal != 0) why = signalText(r.signal);
  else if (r.exitCode != 0) why = "exit status " + std::to_string(r.exitCode);
  else if (!m.SelfTestExpect.empty() && r.out.find(m.SelfTestExpect) == std::string::npos)
    why = fmt::format("output lacks {} (the {} backend did not load)", archive_detail::quote(m.SelfTestExpect), m.GPU);
  if (why.empty()) return {};
  // The cut at 300 bytes from the end can fall inside a multi-byte character, so the piece is
  // cleaned to valid UTF-8.
  std::string tail = r.out.size() > 300 ? validUTF8(std::string_view(r.out).substr(r.out.size() - 300), "") : r.out;
  return Error("self-test: " + why + ": " + trim(tail));
}

// A directory cannot be renamed onto one that has contents, so each failure clears the target
// before the pause and the next attempt.
Status renameRetry(const std::string& from, const std::string& to, int tries, std::chrono::milliseconds pause) {
  Status last;
  for (int i = 0; i < tries; i++) {
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    last = sysError("rename", from);
    (void)removeAll(to);
    std::this_thread::sleep_for(pause);
  }
  return last;
}

// ---- GPU refusals --------------------------------------------------------------

namespace {

constexpr auto kDefaultGPUWait = std::chrono::hours(6);
constexpr size_t kRefusalBytes = 400;

// One mutex guards all three maps, which are keyed by engine name. They live in memory only, so a
// new process starts with no refusals and no waits.
struct gpuRecords {
  std::mutex mu;
  std::map<std::string, std::string> refused;
  std::map<std::string, std::chrono::seconds> wait;
  std::map<std::string, std::chrono::steady_clock::time_point> lastTry;
};
gpuRecords& gpuRec() {
  static gpuRecords r;
  return r;
}

}  // namespace

// Sorts an error by words in its lower-cased text. A library that cannot be loaded waits 7 days, a
// network failure 10 minutes, and the rest 6 hours: "self-test: signal: killed" holds none of the
// words, so it waits 6 hours. Library words are tested first and win when both kinds occur.
std::chrono::seconds gpuRetryAfter(const Error& err) {
  std::string m = lower(err.msg);
  auto any = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return m.find(w) != std::string::npos; });
  };
  if (any({"0xc0000135", "cannot open shared object", "library not loaded"})) return std::chrono::hours(24 * 7);
  if (any({"connection", "timeout", "unexpected eof", "tls", "download"})) return std::chrono::minutes(10);
  return kDefaultGPUWait;
}

// Answering true also restarts the clock, so call it only when the attempt will follow. With a
// wait of 10 minutes and the last try at minute 0, minute 9 gives false and minute 10 gives true.
// An engine never tried is due at once.
bool gpuRetryDue(const std::string& engine, std::chrono::steady_clock::time_point now) {
  auto& r = gpuRec();
  std::lock_guard lk(r.mu);
  auto last = r.lastTry.find(engine);
  if (last != r.lastTry.end()) {
    auto w = r.wait.count(engine) ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(r.wait[engine])
                                  : std::chrono::duration_cast<std::chrono::steady_clock::duration>(kDefaultGPUWait);
    if (now - last->second < w) return false;
  }
  r.lastTry[engine] = now;
  return true;
}

void setGPUWait(const std::string& engine, std::chrono::seconds wait) {
  auto& r = gpuRec();
  std::lock_guard lk(r.mu);
  r.wait[engine] = wait;
}

// Empty text clears the record. Long text keeps its last 400 bytes, where selfTestBundle puts the
// end of the program's output.
void setGPURefused(const std::string& engine, const std::string& text) {
  auto& r = gpuRec();
  std::lock_guard lk(r.mu);
  if (text.empty()) r.refused.erase(engine);
  else r.refused[engine] = text.size() > kRefusalBytes ? text.substr(text.size() - kRefusalBytes) : text;
}

std::string gpuRefusedWhy(const std::string& engine) {
  auto& r = gpuRec();
  std::lock_guard lk(r.mu);
  auto it = r.refused.find(engine);
  return it == r.refused.end() ? "" : it->second;
}

void resetGPURecords() {
  auto& r = gpuRec();
  std::lock_guard lk(r.mu);
  r.refused.clear();
  r.wait.clear();
  r.lastTry.clear();
}

// ---- installs -----------------------------------------------------------------

std::string Engines::bundleDirPath(const std::string& engine, const std::string& version) const {
  return joinPath(enginesDir_, engine + "-" + version + "-bundle");
}

// Gives a name such as "kelpd-bundle" for an installed bundle and "" otherwise, which maybeMigrate
// reads as not installed.
std::string Engines::bundleState(const std::string& engine, const std::string& version) const {
  return fileExists(joinPath(bundleDirPath(engine, version), ".ok")) ? engine + "-bundle" : "";
}

namespace {

// Different engines can install at the same time, but one engine's installs take turns. Entries
// are never erased, so the returned reference stays good after mapMu is released.
std::mutex& installLock(const std::string& engine) {
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lk(mapMu);
  auto& l = locks[engine];
  if (!l) l = std::make_unique<std::mutex>();
  return *l;
}

HttpClient& pinsClient() {
  static HttpClient c([] {
    ClientOptions o;
    o.timeout = 30s;
    return o;
  }());
  return c;
}

// The largest archive a pin may announce (1 TiB): a bound, not a size.
constexpr int64_t kMaxPinMiB = int64_t(1) << 20;

}  // namespace

// A cached list that parses is used without asking the host and has no expiry here; an unreadable
// or broken one falls through to the download. Only text that parsed is cached, and a failed write
// just means another download next time.
Result<pinsFile> Engines::bundlePins(const Ctx& ctx, const std::string& engine, const std::string& version) {
  std::string cache = joinPath(enginesDir_, "pins-" + engine + "-" + version + ".json");
  if (auto t = readFile(cache, 8u << 20); t.ok())
    if (auto p = parsePins(*t); p.ok()) return p;
  ClientRequest rq;
  rq.url = bundleBase_ + "/" + engine + "/" + version + "/pins.json";
  rq.headers.set("User-Agent", kUserAgent);
  rq.timeout = 30s;
  rq.maxBody = 8u << 20;
  rq.failOverMax = true;
  auto r = (dl_.client ? *dl_.client : pinsClient()).Do(ctx, rq);
  if (!r.ok()) return r.error();
  if (r->status != 200) return Error("pins: " + r->statusLine);
  auto p = parsePins(r->body);
  if (!p.ok()) return p.error();
  (void)makeDirs(enginesDir_, 0755);
  (void)writeFile(cache, r->body, 0644);
  return p;
}

// Takes one pin row from download to installed folder. The old bundle in dir stays untouched until
// the new one has been unpacked, proved, matched to its row and self-tested. The caller holds the
// engine's install lock.
q::Status Engines::installOneBundle(const Ctx& ctx, const std::string& engine, const std::string& version,
                                    const std::string& dir, const bundlePin& row) {
  std::string dl = dir + ".bundle.dl";
  // Removes the downloaded archive on every return, failed or not.
  struct Drop {
    std::string p;
    ~Drop() { ::unlink(p.c_str()); }
  } drop{dl};
  // The name becomes a URL path segment and a log text.
  if (row.URL.empty() && !safeName(row.Name)) return Error("pins.json: bad row name");
  if (row.Size <= 0 || row.Size > kMaxPinMiB) return Error(fmt::format("pins.json: bad size {} for {}", row.Size, row.Name));
  std::string url = row.URL.empty() ? bundleBase_ + "/" + engine + "/" + version + "/" + row.Name : row.URL;
  if (auto st = fetch(ctx, engine, artifact{url, row.SHA256, row.Size}, dl); !st.ok()) return st;
  std::error_code ec;
  // Clears unpacking folders left by earlier attempts that ended midway. The prefix holds engine
  // and version, and the install lock keeps another thread from using one now.
  for (const auto& e : std::filesystem::directory_iterator(enginesDir_, ec))
    if (startsWith(e.path().string(), dir + ".bundle.tmp")) (void)removeAll(e.path().string());
  std::string tmp = dir + ".bundle.tmp" +
                    std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
  auto m = bundle::Extract(dl, tmp);
  if (!m.ok()) {
    (void)removeAll(tmp);
    return m.error();
  }
  // A bundle built for another engine or backend than its pin row would be reported as what
  // it is not (a CPU row that claims a GPU build, say).
  if (lower(m->Engine) != engine || lower(m->GPU) != lower(row.GPU)) {
    (void)removeAll(tmp);
    return Error(fmt::format("bundle.json: a {} build for {}, but the pin row is {} for {}", m->GPU, m->Engine,
                             row.GPU, engine));
  }
  if (auto st = selfTestBundle(tmp, *m, selfTestCPU_, selfTestGPU_); !st.ok()) {
    (void)removeAll(tmp);
    return st;
  }
  (void)removeAll(dir);
  if (auto st = renameRetry(tmp, dir); !st.ok()) return st;
  // Written last, after the rename, so an install cut short before this point leaves a folder that
  // does not count as installed.
  if (auto st = writeFile(joinPath(dir, ".ok"), "", 0644); !st.ok()) return st;
  return writeFile(joinPath(dir, "files/.ok"), "", 0644);
}

// Returns the bundle's folder. A fresh install takes the first row that works; an installed CPU
// bundle only gets GPU rows tried over it, and only when a retry is due.
Result<std::string> Engines::installBundle(const Ctx& ctx, const std::string& engine, const std::string& version,
                                           const std::vector<std::string>& backends) {
  if (!safeName(engine) || !safeName(version)) return Error("bad bundle name " + engine + "/" + version);
  std::lock_guard lk(installLock(engine));
  std::string dir = bundleDirPath(engine, version);
  // "linux/amd64" splits into linux and amd64; without a slash the whole text is the os and arch
  // is empty.
  auto slash = platform_.find('/');
  std::string os = platform_.substr(0, slash), arch = slash == std::string::npos ? "" : platform_.substr(slash + 1);

  // This marker outlives the reinstall, so the repair happens once per engine and version, even if
  // the new bundle lacks the runtime too. The cached pins go as well, so that the list is fetched
  // afresh.
  std::string repaired = joinPath(enginesDir_, ".cuda-repair-" + engine + "-" + version);
  if (cudaRuntimeMissing(joinPath(dir, "files"), os) && !fileExists(repaired)) {
    logf("bundles: {} {} is a CUDA bundle without the CUDA runtime: reinstalling", engine, version);
    (void)writeFile(repaired, "", 0644);
    (void)removeAll(dir);
    ::unlink(joinPath(enginesDir_, "pins-" + engine + "-" + version + ".json").c_str());
  }

  // An installed bundle is used as it is unless it is the CPU build and a GPU retry is due;
  // only that retry needs the pin list, so an unreachable host never fails a working bundle.
  bool installed = fileExists(joinPath(dir, ".ok"));
  // The order of the tests matters: gpuRetryDue starts a new waiting period when it says yes, so
  // it is asked only for a CPU bundle.
  if (installed && (bundleGPU(dir) != "cpu" || !gpuRetryDue(engine))) return dir;

  auto pins = bundlePins(ctx, engine, version);
  if (!pins.ok()) {
    if (installed) return dir;
    return pins.error();
  }
  auto rows = bundleOrder(*pins, os, arch, backends);
  if (rows.empty()) {
    if (installed) return dir;
    return Error("no bundle for " + platform_);
  }
  // Keeps the reason for display and sets the wait from the kind of error. With several refused
  // rows the latest one overwrites both.
  auto refuse = [&](const bundlePin& row, const Error& e) {
    setGPURefused(engine, row.GPU + ": " + e.msg);
    setGPUWait(engine, gpuRetryAfter(e));
  };

  // The CPU row is skipped because that build is already in place, and the first GPU row that
  // installs ends the search.
  if (installed) {
    for (const auto& row : rows) {
      if (row.GPU == "cpu") continue;
      auto st = installOneBundle(ctx, engine, version, dir, row);
      if (st.ok()) {
        logf("bundles: {} ({}) installed over the CPU bundle", row.Name, row.GPU);
        setGPURefused(engine, "");
        return dir;
      }
      refuse(row, st.error());
      logf("bundles: {} ({}) refused again, staying on the CPU bundle: {}", row.Name, row.GPU, st.error().msg);
      if (ctx.done()) break;
    }
    return dir;
  }

  // Rows come best first with cpu at the end, so a GPU failure falls through to the CPU build. A
  // CPU success leaves the refusal recorded, so gpuRefusedWhy can still explain it.
  Error last("");
  for (const auto& row : rows) {
    auto st = installOneBundle(ctx, engine, version, dir, row);
    if (st.ok()) {
      if (row.GPU != "cpu") setGPURefused(engine, "");
      return dir;
    }
    last = st.error();
    if (row.GPU != "cpu") {
      refuse(row, last);
      (void)gpuRetryDue(engine);  // starts the retry clock when none runs
    }
    logf("bundles: {} ({}) did not install: {}", row.Name, row.GPU, last.msg);
    if (ctx.done()) break;
  }
  // rows was not empty, so this holds the error of the last row tried.
  return last;
}

// Starts at most one background migration, for the first engine other than kelpd that has no
// bundle yet.
void Engines::maybeMigrate(const std::vector<std::string>& backends) {
  EngineHooks h = hooks();
  bool wanted = h.bundlesWanted ? h.bundlesWanted() : bundlesWantedByEnv();
  if (!wanted || backends.empty()) return;
  std::string engine, version;
  for (const auto& [e, v] : bundleEngines()) {
    if (e == "kelpd" || !bundleState(e, v).empty()) continue;
    engine = e;
    version = v;
    break;
  }
  // The exchange comes second so that the single chance is not spent when there is nothing to
  // migrate; of two callers at once, only one sees false and goes on.
  if (engine.empty() || migrated_.exchange(true)) return;
  // Joined by the destructor, which also cancels it: the task uses this store.
  auto st = startThread(migration_, [this, engine, version, backends] {
    Ctx token = Ctx::withTimeout(life_, std::chrono::minutes(20));
    auto r = installBundle(token, engine, version, backends);
    if (r.ok()) logf("bundles: {} migrated to {}", engine, *r);
    else logf("bundles: {} not migrated: {}", engine, r.error().msg);
    // Counts finished attempts, failed ones included.
    migrations_.fetch_add(1);
  });
  if (!st.ok()) {
    migrated_ = false;  // the next look tries again
    logf("bundles: {} not migrated yet: {}", engine, st.error().msg);
  }
}

}  // namespace q
