/*
 * Builds and sends reports about the split stage's engine, either unasked after a crash or on
 * request with a longer stretch of log. Both kinds take the same path: fields are gathered, the
 * log tail and the last Python fault are read, home folder, user names and known secrets are
 * masked, and the record is cut towards a byte cap and posted. A crash opens a pending report that
 * takes in later crashes until a background sender picks it up after a wait. The pending record,
 * the job ids in flight and the last asked id share one mutex; the senders take it and the stage's
 * own lock one after the other.
 */
#include "splitcrash.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/util.h"
#include "enginecheck.h"
#include "config.h"
#include "nethealth.h"
#include "split.h"

namespace q {

namespace {

// Evidence is read from no further back than the window the remembered secrets are checked
// against. Reading more here could send a line of an earlier start whose token startSecrets has
// already forgotten.
constexpr size_t kReadWindow = kLogSentWindow;
// Past the sent window: a secret that straddles its edge now may be whole in a later one.
constexpr size_t kSecretSlack = 4096;
constexpr size_t kFaultMax = 16384;
constexpr size_t kReasonMax = 2000;
constexpr size_t kCutReason = 500;
// Caps on the encoded body. crashBody aims 1024 bytes lower, which is 64512 for a crash.
constexpr size_t kCrashCap = 65536;
constexpr size_t kRequestedCap = 262144;
constexpr size_t kCrashTail = 8192;
constexpr size_t kRequestedTail = 65536;
constexpr size_t kAppLogWindow = 2u << 20;
constexpr int kRequestedTries = 3;
constexpr auto kJustEnded = std::chrono::seconds(10);
const char* const kFaultMarkers[] = {"Fatal Python error", "Windows fatal exception"};

// Every invalid UTF-8 sequence becomes "?", so the texts always encode as JSON.
std::string textOf(std::string_view s) { return validUTF8(s, "?"); }

// Keeps the end of the text. The cut may fall inside a UTF-8 character, so the kept part is
// repaired again, and the added mark can make the result three bytes longer than n.
std::string lastBytes(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  return "…" + textOf(std::string_view(s).substr(s.size() - n));
}

// Tells whether a match that ends at this offset ends a whole folder name. Bytes from 0x80 up
// count as part of the name, since they belong to a non-ASCII character.
bool homeBoundary(std::string_view s, size_t at) {
  if (at >= s.size()) return true;
  unsigned char c = (unsigned char)s[at];
  return !(std::isalnum(c) || c == '.' || c == '_' || c == '-' || c >= 0x80);
}

void replaceWhole(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t p = 0; (p = s.find(what, p)) != std::string::npos;) {
    // Only the folder itself: the home "/home/al" is no part of "/home/alice".
    if (!homeBoundary(s, p + what.size())) {
      p += what.size();
      continue;
    }
    s.replace(p, what.size(), with);
    // Going on after the inserted text keeps a replacement from being searched again.
    p += with.size();
  }
}

// Kind, reason, version and log are written even when empty; the other fields are left out then.
std::string encodeCrash(const splitCrash& c) {
  ojson j = ojson::object();
  j["kind"] = c.kind;
  j["reason"] = c.reason;
  if (!c.jobIds.empty()) j["jobIds"] = c.jobIds;
  if (!c.model.empty()) j["model"] = c.model;
  if (!c.role.empty()) j["role"] = c.role;
  if (!c.backend.empty()) j["backend"] = c.backend;
  if (!c.gpu.empty()) j["gpu"] = c.gpu;
  j["version"] = c.version;
  j["log"] = c.log;
  if (!c.fault.empty()) j["fault"] = c.fault;
  if (!c.requestId.empty()) j["requestId"] = c.requestId;
  return dumpJSON(j);
}

std::string cleanReason(const std::string& r) { return lastBytes(trim(r), kReasonMax); }

}  // namespace

// ---- masks ------------------------------------------------------------------------

std::string redactPaths(std::string_view in) {
  // Never destroyed: stage watchers are detached threads that may still run at exit.
  static const RE2& userPathRe = *new RE2(R"((?i)([a-z]:\\{1,2}Users\\{1,2}|/Users/|/home/)[^\\/\s"']+)");
  std::string s(in);
  // The captured prefix is put back and only the folder name after it is replaced. The name ends
  // at the next slash, backslash, white space or quote.
  RE2::GlobalReplace(&s, userPathRe, "\\1…");
  return s;
}

std::string redactHomeAt(std::string_view in, const std::string& home) {
  std::string s(in);
  // A home of three characters or fewer, such as "/", is skipped, because replacing it would hit
  // ordinary text.
  if (home.size() > 3) {
    std::string doubled, slashed = home;
    for (char c : home) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // The home goes before the user names: redactPaths would turn "/home/ann" into "/home/…",
    // which no longer matches. With that home, "/home/ann/x" becomes "~/x", while
    // "/home/ann-old/x" passes this step unchanged and ends as "/home/…/x".
    replaceWhole(s, home, "~");
    if (doubled != home) replaceWhole(s, doubled, "~");
    if (slashed != home) replaceWhole(s, slashed, "~");
  }
  return redactPaths(s);
}

std::string redactHome(std::string_view s) { return redactHomeAt(s, homeFolder()); }

std::string maskSecrets(std::string s, const std::vector<std::string>& secrets) {
  for (const auto& t : secrets) {
    // This also skips empty values, which would match at every position and keep the loop below
    // from ending.
    if (t.size() < 8) continue;
    for (size_t p = 0; (p = s.find(t, p)) != std::string::npos;) s.replace(p, t.size(), "…");
  }
  return s;
}

uint64_t startSecrets::begin(std::vector<std::string> values, const Window& window) {
  std::lock_guard lk(mu_);
  // The window is read only when an ended start exists. If it cannot be told, nothing is
  // forgotten, and a start still running is kept whether or not its secrets have reached the log.
  if (std::any_of(starts_.begin(), starts_.end(), [](const entry& e) { return e.ended; })) {
    if (auto w = window()) {
      std::erase_if(starts_, [&](const entry& e) {
        return e.ended && std::none_of(e.values.begin(), e.values.end(), [&](const std::string& v) {
                 return !v.empty() && w->find(v) != std::string::npos;
               });
      });
    }
  }
  uint64_t id = next_++;
  starts_.push_back({id, std::move(values)});
  return id;
}

void startSecrets::end(uint64_t id) {
  std::lock_guard lk(mu_);
  for (auto& e : starts_)
    if (e.id == id) e.ended = true;
}

std::vector<std::string> startSecrets::all() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : starts_) out.insert(out.end(), e.values.begin(), e.values.end());
  return out;
}

size_t startSecrets::size() const {
  std::lock_guard lk(mu_);
  return starts_.size();
}

std::vector<std::string> distinctIds(const std::vector<std::string>& ids, size_t max) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // The cap counts kept ids: with max 2, the list "a", "a", "", "b", "c" gives "a", "b".
    if (out.size() >= max) break;
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// ---- evidence -----------------------------------------------------------------------

logEvidence readLogEvidence(const std::string& path, size_t n) {
  auto raw = readFileTail(path, kReadWindow);
  if (!raw) return {};
  std::string text = textOf(*raw);
  logEvidence ev;
  if (text.size() > n) {
    std::string t = text.substr(text.size() - n);
    // A tail that begins inside a line drops that partial line if it ends within 512 bytes. A
    // longer one is kept, so a log of very long lines does not come back nearly empty.
    size_t nl = t.find('\n');
    if (nl != std::string::npos && nl < 512) t = t.substr(nl + 1);
    ev.log = textOf(t);
  } else {
    ev.log = text;
  }
  // The later of the markers' last occurrences wins. The whole window is searched, not just the
  // n-byte tail, so a fault that newer lines have pushed out of the log text is still found.
  size_t at = std::string::npos;
  for (const char* m : kFaultMarkers) {
    size_t p = text.rfind(m);
    if (p != std::string::npos && (at == std::string::npos || p > at)) at = p;
  }
  if (at != std::string::npos) {
    ev.fault = text.substr(at);
    // The block runs on to the end of the log, so a long one keeps its beginning, where the marker
    // stands.
    if (ev.fault.size() > kFaultMax) ev.fault = textOf(std::string_view(ev.fault).substr(0, kFaultMax)) + "\n…";
  }
  return ev;
}

logEvidence readCrashEvidence(const std::string& path) {
  // Secrets are still in these texts; sendCrash masks them with its own list.
  logEvidence ev = readLogEvidence(path, kCrashTail);
  return {redactHome(ev.log), redactHome(ev.fault)};
}

std::string bundleLogLines(const std::string& path, size_t n) {
  auto raw = readFileTail(path, kAppLogWindow);
  if (!raw) return "";
  std::vector<std::string> keep;
  for (auto& l : split(*raw, '\n'))
    if (l.find("bundles: ") != std::string::npos) keep.push_back(l);
  if (keep.size() > n) keep.erase(keep.begin(), keep.end() - long(n));
  // Repaired after the join, as the window may begin inside a character.
  return textOf(join(keep, "\n"));
}

// Encodes, measures and cuts in turns, since JSON escapes make the final size hard to tell
// beforehand. The fault is cut first and keeps its beginning, then the log, which keeps its newest
// lines. Each is halved only while above 1024 bytes: a 16384-byte fault goes to about 8 KiB, then
// 4 KiB, and so on.
std::string crashBody(splitCrash c, size_t cap) {
  size_t room = cap > 1024 ? cap - 1024 : 0;
  for (;;) {
    std::string body = encodeCrash(c);
    if (body.size() <= room) return body;
    if (c.fault.size() > 1024) {
      c.fault = textOf(std::string_view(c.fault).substr(0, c.fault.size() / 2)) + "\n…";
    } else if (c.log.size() > 1024) {
      c.log = "…" + textOf(std::string_view(c.log).substr(c.log.size() / 2));
    } else {
      // Fault and log are down to 1024 bytes or less here, so the reason is the last thing to cut.
      std::string r = trim(c.reason);
      if (r.size() > kCutReason) r = "…" + textOf(std::string_view(r).substr(r.size() - kCutReason));
      c.reason = r;
      return encodeCrash(c);
    }
  }
}

// ---- the reporter -----------------------------------------------------------------

void crashReporter::begin(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lk(mu);
  jobs.insert(id);
}

void crashReporter::end(const std::string& id) {
  std::lock_guard lk(mu);
  auto it = jobs.find(id);
  if (it == jobs.end()) return;
  // Erasing by iterator removes one entry; erasing by id would also drop a second run of the same
  // id that is still in flight.
  jobs.erase(it);
  ended.emplace_back(id, std::chrono::steady_clock::now());
  if (ended.size() > 8) ended.erase(ended.begin());
}

std::vector<std::string> crashReporter::inFlight() {
  std::lock_guard lk(mu);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(ended, [&](const auto& e) { return now - e.second > kJustEnded; });
  std::vector<std::string> out(jobs.begin(), jobs.end());
  for (const auto& e : ended) out.push_back(e.first);
  return out;
}

void Split::reportCrash(const std::string& kind, const std::string& reason, const std::vector<std::string>& jobIds) {
  std::string why = redactHome(cleanReason(reason));
  std::lock_guard lk(crash.mu);
  // A waiting report absorbs the crash before the quiet time is looked at. Job ids add up, to the
  // first 8 distinct ones, while kind and reason are those of the latest crash.
  if (crash.pending) {
    // The sender already waiting sends one report for the whole burst.
    std::vector<std::string> ids = crash.pending->jobIds;
    ids.insert(ids.end(), jobIds.begin(), jobIds.end());
    crash.pending->jobIds = distinctIds(ids);
    crash.pending->kind = kind;
    crash.pending->reason = why;
    return;
  }
  auto now = std::chrono::steady_clock::now();
  // The quiet time counts from the opening of the last report, whether or not it was sent. With no
  // report waiting, a crash inside it is dropped.
  if (crash.last && now - *crash.last < opts_.crashQuiet) return;
  crash.last = now;
  splitCrash c;
  c.kind = kind;
  c.reason = why;
  c.jobIds = distinctIds(jobIds);
  crash.pending = std::move(c);
  background([this] { sendCrash(); });
}

std::vector<std::string> Split::secrets() const {
  Settings s = hooks.store->Get();
  // Earlier starts too: their engines' lines stay in the log after a restart.
  std::vector<std::string> out = startSecrets_.all();
  std::lock_guard lk(mu_);
  for (const std::string* v : {&workerToken_, &apiKey_}) out.push_back(*v);
  out.push_back(s.nodeToken);
  out.push_back(s.session);
  return out;
}

std::optional<std::string> Split::sentLogWindow() const {
  std::string path = logPath();
  auto t = readFileTail(path, kReadWindow + kSecretSlack);
  if (t) return t;
  // A log that is gone holds no one's lines; one that cannot be read now may later.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::string();
  // Unknown is not the same as empty: begin() then forgets no start, while the empty string above
  // lets it forget every ended one.
  return std::nullopt;
}

std::string Split::selftestGPU() const {
  auto t = readFile(selftestFile(), 1 << 20);
  if (!t.ok()) return "";
  auto j = parseJSON(*t);
  return j.ok() && j->is_object() ? redactHome(jstr(*j, "gpu")) : "";
}

void Split::sendCrash() {
  if (!sleepCtx(life_, opts_.crashWait)) return;
  splitCrash c;
  std::function<q::Status(const std::string&)> post;
  {
    std::lock_guard lk(crash.mu);
    if (!crash.pending) return;
    // Taking the report out lets the next crash open a new one, and the lock is free again before
    // the slow reading and posting.
    c = std::move(*crash.pending);
    crash.pending.reset();
    post = crash.post;
  }
  {
    std::lock_guard lk(mu_);
    c.model = item_.model;
    c.role = head_ ? "lead" : "partner";
  }
  c.backend = backend();
  c.version = kVersion;
  c.gpu = selftestGPU();
  logEvidence ev = readCrashEvidence(logPath());
  auto hidden = secrets();
  c.log = maskSecrets(ev.log, hidden);
  c.fault = maskSecrets(ev.fault, hidden);
  c.reason = maskSecrets(c.reason, hidden);
  // The masks come before this cut: halving a text could split a secret and leave a part that no
  // longer matches.
  std::string body = crashBody(std::move(c), kCrashCap);
  q::Status st = post ? post(body) : postCrash(body);
  if (!st.ok()) logf("split: crash report not sent: {}", st.error().msg);
}

q::Status Split::sendRequestedLog(const std::string& id) {
  std::function<q::Status(const std::string&)> post;
  {
    std::lock_guard lk(crash.mu);
    // The id is recorded before any work, so the same request arriving again meanwhile returns at
    // once and sends no second copy.
    if (id.empty() || id == crash.askedID) return {};
    crash.askedID = id;
    post = crash.post;
  }
  splitCrash c;
  c.kind = "requested";
  c.requestId = id;
  // inFlight locks crash.mu itself, so this call must stay outside the block above; a std::mutex
  // cannot be locked twice by one thread.
  c.jobIds = distinctIds(crash.inFlight());
  c.version = kVersion;
  c.backend = backend();
  {
    std::lock_guard lk(mu_);
    c.model = item_.model;
    if (!c.model.empty()) c.role = head_ ? "lead" : "partner";
  }
  c.gpu = selftestGPU();
  std::string why = "requested by the Quorlin team · engine " + Status();
  if (auto v = serving.get(); !v.empty()) why += " · serving " + v;
  if (auto v = loaded.get(); !v.empty()) why += " · loaded " + v;
  auto hidden = secrets();
  c.reason = maskSecrets(redactHome(cleanReason(why)), hidden);
  logEvidence ev = readLogEvidence(logPath(), kRequestedTail);
  c.log = maskSecrets(redactHome(ev.log), hidden);
  c.fault = maskSecrets(redactHome(ev.fault), hidden);
  if (c.log.empty()) c.log = "(split.log is empty or missing: the video engine has not run on this computer)";
  if (std::string lines = bundleLogLines(joinPath(hooks.store->dir(), "quorlin.log"), 40); !lines.empty())
    c.log += "\n--- app: engine bundle installs ---\n" + maskSecrets(redactHome(lines), hidden);
  std::string body = crashBody(std::move(c), kRequestedCap);
  q::Status st;
  // The first try goes out at once and later ones wait logRetry. If that wait is cut short, the
  // last error is returned.
  for (int i = 1; i <= kRequestedTries; i++) {
    if (i > 1 && !sleepCtx(life_, opts_.logRetry)) break;
    st = post ? post(body) : postCrash(body);
    if (st.ok()) {
      logf("split: sent the engine log the team asked for");
      return {};
    }
    logf("split: requested log not sent: {}", st.error().msg);
  }
  return st;
}

q::Status Split::postCrash(const std::string& body) {
  Settings s = hooks.store->Get();
  // No request is made without a node token and consent.
  if (s.nodeToken.empty() || s.consent <= 0) return Error("not signed in");
  ClientRequest rq;
  rq.method = "POST";
  rq.url = apiBase() + "/v1/node/split/crash";
  rq.headers.set("Authorization", "Bearer " + s.nodeToken);
  rq.headers.set("Content-Type", "application/json");
  rq.body = body;
  rq.hasBody = true;
  rq.maxBody = 4096;
  rq.timeout = opts_.crashTimeout;
  auto r = serviceHTTP().Do(life_, rq);
  if (!r.ok()) return r.error();
  if (r->status != 200) return Error(fmt::format("backend {}", r->status));
  return {};
}

}  // namespace q
