/*
 * Keeps the node's program up to date: it finds a newer signed release, downloads and tests it,
 * swaps it in and hands over to it. checkUpdate drives an attempt, called from the background loop
 * or from POST /api/update, and its busy flag lets one run at a time. The order matters:
 * signature, checksum and self-check come before jobs are drained, and the swap comes before the
 * record is saved. That record, update-state.json, carries paths, phase and failures across
 * restarts. A successful hand-over ends this process, so whatever follows it in checkUpdate is the
 * failure path.
 */
#include "updater.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/router.h"
#include "base/task.h"
#include "base/util.h"
#include "config.h"
#include "handover.h"

namespace q {

namespace {

// Held by editUpdateRecord over its whole load, change and save, so two edits in this process
// can't lose each other's changes. Plain loads and saveUpdateRecord don't take it.
std::mutex recordMu;
std::vector<std::string> gArgs;

constexpr size_t kManifestLimit = 1u << 20;
constexpr size_t kSigLimit = 4096;
constexpr size_t kExeLimit = 200u << 20;
constexpr size_t kStepMax = 200;
// How long POST /api/update waits for the release check; the check's own fetches end sooner.
constexpr Duration kUpdateAnswerWait{60000};

std::string recordPath(const std::string& dir) { return joinPath(dir, "update-state.json"); }
std::string markerPath(const std::string& dir) { return joinPath(dir, "update-healthy.json"); }

// A dotted part as digits without leading zeros; anything but digits counts as 0. Compared
// as text of digits, so no part from outside can overflow.
std::string numPart(const std::vector<std::string>& parts, size_t i) {
  if (i >= parts.size()) return "0";
  const std::string& s = parts[i];
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return "0";
  // Stripping the zeros is what lets newer() compare by length first: "007" becomes "7", and
  // "000", which has no other digit, becomes "0".
  size_t nz = s.find_first_not_of('0');
  return nz == std::string::npos ? "0" : s.substr(nz);
}

// The limit counts the text's bytes before the ellipsis is added, so a cut result is slightly
// longer than kStepMax.
std::string cut200(const std::string& s) { return s.size() > kStepMax ? s.substr(0, kStepMax) + "…" : s; }

// The output tail of a run: trimmed, the last 200 bytes behind "…" when longer.
std::string outputTail(const std::string& out) {
  std::string t = trim(out);
  return t.size() > 200 ? "…" + t.substr(t.size() - 200) : t;
}

// Go's duration text for whole seconds: 90 s is "1m30s", 180 s "3m0s".
std::string durationText(int64_t secs) {
  if (secs < 60) return std::to_string(secs) + "s";
  if (secs < 3600) return std::to_string(secs / 60) + "m" + std::to_string(secs % 60) + "s";
  return std::to_string(secs / 3600) + "h" + std::to_string(secs % 3600 / 60) + "m" +
         std::to_string(secs % 60) + "s";
}

}  // namespace

std::string releaseKey() { return kReleaseKey; }
std::string releasesURL() { return kReleaseBase; }

// Strictly newer, compared part by part with missing parts as 0. The longer digit text is the
// larger number, and equal lengths compare as text: "1.10" beats "1.9" because "10" has two
// digits. "1.2" and "1.2.0" are equal, so the answer is false both ways.
bool newer(const std::string& a, const std::string& b) {
  auto pa = split(a, '.'), pb = split(b, '.');
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    std::string x = numPart(pa, i), y = numPart(pb, i);
    if (x == y) continue;
    return x.size() != y.size() ? x.size() > y.size() : x > y;
  }
  return false;
}

bool updateRecord::noteFail(const std::string& version, const std::string& reason) {
  int64_t n = ++fails[version];
  // A version is blocked at its second failure, or at its fifth when the reason says it didn't
  // finish. That phrase comes from the timeout message in runSelfCheck, so rewording it there
  // would change the threshold here. The kind of the current failure decides, while the count
  // covers both kinds.
  int64_t threshold = reason.find("didn't finish") != std::string::npos ? 5 : 2;
  if (n < threshold) return false;
  blocked[version] = reason;
  return true;
}

void updateRecord::succeeded(const std::string& version) {
  phase = "done";
  last.clear();
  boots = 0;
  // Failures and blocks of this version and older ones no longer matter, but those of later
  // versions stay: after 1.4.0 succeeds, entries for 1.3.9 and 1.4.0 go and one for 1.5.0 is kept.
  std::erase_if(fails, [&](const auto& e) { return !newer(e.first, version); });
  std::erase_if(blocked, [&](const auto& e) { return !newer(e.first, version); });
}

std::string updateRecord::blockedFor(const std::string& version) const {
  // Empty text means not blocked, so a reason stored in blocked must not be empty or the block
  // would have no effect.
  auto it = blocked.find(version);
  return it == blocked.end() ? "" : it->second;
}

std::string recordToJSON(const updateRecord& r) {
  ojson j = ojson::object();
  // Empty fields are left out rather than written as "" or 0. A new field has to be added both
  // here and in loadUpdateRecord, or the next edit of the record would drop it from the file.
  auto text = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  text("from", r.from);
  text("to", r.to);
  text("exe", r.exe);
  text("restore", r.restore);
  text("saved", r.saved);
  text("prevRun", r.prevRun);
  if (!r.args.empty()) j["args"] = r.args;
  text("phase", r.phase);
  if (r.started) j["started"] = r.started;
  if (r.boots) j["boots"] = r.boots;
  if (!r.fails.empty()) j["fails"] = r.fails;  // std::map: keys sorted
  if (!r.blocked.empty()) j["blocked"] = r.blocked;
  text("last", r.last);
  return dumpJSON(j, 2);
}

// A file that can't be read or parsed gives a blank record instead of an error, so a first start
// needs no special case. The caller can't tell the two apart.
updateRecord loadUpdateRecord(const std::string& dataDir) {
  updateRecord r;
  auto data = readFile(recordPath(dataDir), 1u << 20);
  if (!data.ok()) return r;
  auto j = parseJSON(*data);
  if (!j.ok() || !j->is_object()) return r;
  const json& o = *j;
  r.from = jstr(o, "from");
  r.to = jstr(o, "to");
  r.exe = jstr(o, "exe");
  r.restore = jstr(o, "restore");
  r.saved = jstr(o, "saved");
  r.prevRun = jstr(o, "prevRun");
  r.args = jstrs(o, "args");
  r.phase = jstr(o, "phase");
  r.started = jint(o, "started");
  r.boots = jint(o, "boots");
  json fails = jobj(o, "fails"), blocked = jobj(o, "blocked");
  // Entries of the wrong type are skipped one by one, since get() on them would throw; the rest of
  // the record still loads.
  for (auto& [k, v] : fails.items())
    if (v.is_number_integer()) r.fails[k] = v.get<int64_t>();
  for (auto& [k, v] : blocked.items())
    if (v.is_string()) r.blocked[k] = v.get<std::string>();
  r.last = jstr(o, "last");
  return r;
}

Status writeJSONAtomic(const std::string& path, const std::string& text) {
  // The process id in the temporary name keeps two processes that share the data folder, such as
  // an outgoing copy and its successor, from writing the same temporary file.
  return writeFileAtomic(path, text, 0600, ".tmp-" + std::to_string(::getpid()));
}

Status saveUpdateRecord(const std::string& dataDir, const updateRecord& r) {
  return writeJSONAtomic(recordPath(dataDir), recordToJSON(r));
}

// The change runs while recordMu is held, so it must not call editUpdateRecord itself: the mutex
// isn't recursive. A failed save is only logged, and the returned record still carries the change,
// which lets checkUpdate go on with it.
updateRecord editUpdateRecord(const std::string& dataDir, const std::function<void(updateRecord&)>& change) {
  std::lock_guard lk(recordMu);
  updateRecord r = loadUpdateRecord(dataDir);
  change(r);
  if (Status st = saveUpdateRecord(dataDir, r); !st.ok())
    logf("update: can't save {}: {}", recordPath(dataDir), st.error().msg);
  return r;
}

healthMarker readHealthMarker(const std::string& dataDir) {
  healthMarker m;
  auto data = readFile(markerPath(dataDir), 64 << 10);
  if (!data.ok()) return m;
  auto j = parseJSON(*data);
  if (!j.ok() || !j->is_object()) return m;
  m.version = jstr(*j, "version");
  m.pid = jint(*j, "pid");
  m.at = jint(*j, "at");
  return m;
}

Status writeHealthMarker(const std::string& dataDir, const healthMarker& m) {
  ojson j = {{"version", m.version}, {"pid", m.pid}, {"at", m.at}};
  return writeJSONAtomic(markerPath(dataDir), dumpJSON(j, 2));
}

// ---- release check

std::string platformFilesKey() {
#if defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/amd64";
#endif
}

Result<std::string> fetch(const Ctx& ctx, const std::string& url, size_t limit) {
  HttpClient c(ClientOptions{.timeout = std::chrono::minutes(30), .followRedirects = true, .shared = false});
  ClientRequest req;
  req.url = url;
  req.headers.set("User-Agent", kUserAgent);
  req.maxBody = limit;
  req.failOverMax = true;
  // The whole body is held in memory, so limit also bounds the memory used. Any status but 200 is
  // an error, even another 2xx, and addresses go through maskURL before they reach a message.
  auto res = c.Do(ctx, req);
  if (!res.ok()) {
    if (res.error().kind == "too_large")
      return Error(maskURL(url) + ": larger than " + std::to_string(limit) + " bytes");
    return res.error();
  }
  if (res->status != 200) return Error(maskURL(url) + ": " + res->statusLine);
  return std::move(res->body);
}

bool verifySignature(const std::string& data, const std::string& sigText, const std::string& key) {
  auto sig = base64Decode(trim(sigText));
  auto pub = base64Decode(key);
  // An Ed25519 signature is 64 bytes and its raw public key 32. Other lengths, or text that isn't
  // base64, count as an invalid signature, not as a separate error.
  if (!sig.ok() || !pub.ok() || sig->size() != 64 || pub->size() != 32) return false;
  EVP_PKEY* pk = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub->data()), pub->size());
  if (!pk) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument stays null and the data is passed in a
  // single call. Both objects are freed on success and failure alike; freeing a null context does
  // nothing.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, pk) == 1 &&
            EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(pk);
  return ok;
}

Result<relCand> readManifest(const Ctx& ctx, const std::string& base, const std::string& key) {
  auto body = fetch(ctx, base + "version.json", kManifestLimit);
  if (!body.ok()) return body.error();
  auto sig = fetch(ctx, base + "version.json.sig", kSigLimit);
  if (!sig.ok()) return sig.error();
  // The signature covers the exact bytes received, so it is checked before parsing. Everything
  // taken from the manifest later, including the checksum of the program, rests on this check.
  if (!verifySignature(*body, *sig, key)) return Error("version.json signature is not valid; ignoring");
  return parseReleaseManifest(base, *body);
}

Result<relCand> parseReleaseManifest(const std::string& base, std::string_view body) {
  auto j = parseJSON(body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error("version.json: not an object");
  relCand c{base, jstr(*j, "version"), {}};
  json files = jobj(*j, "files");
  for (auto& [k, v] : files.items()) {
    if (!v.is_object()) continue;
    c.files[k] = releaseFile{jstr(v, "name"), jstr(v, "sha256"), jint(v, "size")};
  }
  return c;
}

std::optional<relCand> pickRelease(const std::vector<relCand>& cands) {
  if (cands.empty()) return std::nullopt;
  relCand best = cands[0];
  // A later candidate wins only when strictly newer, so on a tie the earlier one stays.
  // newestRelease lists the beta address first, which makes beta win over an equal version in
  // latest.
  for (size_t i = 1; i < cands.size(); i++)
    if (newer(cands[i].version, best.version)) best = cands[i];
  return best;
}

Result<relCand> newestRelease(const Ctx& ctx, const std::string& base, const std::string& channel,
                              const std::string& key) {
  std::vector<std::string> bases;
  // Dropping 7 characters removes "latest/" and keeps the slash before it: "x/latest/" becomes
  // "x/beta/". A base with another ending has no beta sibling, so only the base itself is read.
  if (channel == "beta" && endsWith(base, "/latest/"))
    bases.push_back(base.substr(0, base.size() - 7) + "beta/");
  bases.push_back(base);
  std::vector<relCand> cands;
  std::optional<Error> remembered;
  for (size_t i = 0; i < bases.size(); i++) {
    auto m = readManifest(ctx, bases[i], key);
    if (m.ok())
      cands.push_back(std::move(*m));
    else if (!remembered || i > 0)
      remembered = m.error();  // the release base's own failure wins
  }
  // The API's download path is tried only when no other manifest could be read and verified, and
  // it is held to the same key. If it fails too, the earlier error is returned, since that one
  // concerns the release address itself.
  if (cands.empty()) {
    std::string api = apiBase();
    while (endsWith(api, "/")) api.pop_back();
    auto m = readManifest(ctx, api + "/download/", key);
    if (!m.ok()) return remembered ? *remembered : m.error();
    cands.push_back(std::move(*m));
  }
  return *pickRelease(cands);
}

// ---- staging and the swap

// The per-user place the update goes to when the running program's folder can't take it.
std::string windowsAppPath() {
  // XDG_DATA_HOME comes first, then .local/share in the home folder. With neither known the result
  // is empty, and stageExe then has no second place to try.
  std::string data = getenvStr("XDG_DATA_HOME");
  if (data.empty()) {
    std::string home = homeDir();
    if (home.empty()) return "";
    data = joinPath(home, ".local/share");
  }
  return joinPath(data, "Quorlin/bin/quorlin");
}

namespace {

Status writeStaged(const std::string& target, const std::string& body) {
  // The new file is written beside its target, because rename can't move a file to another
  // filesystem. A failed makeDirs is ignored here: the write that follows fails as well and gives
  // the message.
  std::string path = target + ".new";
  (void)makeDirs(dirName(target), 0755);
  Status st = writeFile(path, body, 0755);
  if (!st.ok()) {
    ::unlink(path.c_str());
    return Error("can't write the update next to " + target + ": " + st.error().msg);
  }
  return {};
}

// self is the running program's path as it was before the swap moved it aside.
updateRecord pathsOf(const std::string& target, const std::string& kept, const std::string& self) {
  updateRecord r;
  r.exe = r.restore = target;
  // When the running program itself was replaced, its kept copy is both what can be restored and
  // what runs the watchdog. When the update went elsewhere, the running file is untouched, so
  // prevRun is its own path and saved stays empty.
  if (target == self) {
    r.saved = r.prevRun = kept;
  } else {
    r.prevRun = self;
  }
  return r;
}

}  // namespace

// Two renames: target to target.prev, then staged to target. Returns the path of the kept copy, or
// empty text when there was no target before. If the second rename fails, the first is undone so
// that the program is still found under its name.
Result<std::string> swapExeKeep(const std::string& target, const std::string& staged) {
  std::string kept;
  if (fileExists(target)) {
    std::string prev = target + ".prev";
    // A .prev that can't be deleted is moved to a unique .old- name instead, which frees .prev for
    // the copy made now. cleanOldCopies later looks for that prefix beside the running program.
    if (fileExists(prev) && ::unlink(prev.c_str()) != 0) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch());
      (void)::rename(prev.c_str(), (target + ".old-" + std::to_string(ns.count())).c_str());
    }
    if (::rename(target.c_str(), prev.c_str()) != 0) return sysError("rename", target);
    kept = prev;
  }
  if (::rename(staged.c_str(), target.c_str()) == 0) return kept;
  Error e = sysError("rename", staged);
  if (!kept.empty()) (void)::rename(kept.c_str(), target.c_str());
  return e;
}

// Writes the update to the first place that accepts it, the given path or else the per-user one,
// and returns the remaining steps as functions. Nothing installed changes until swap is called.
// Only when no place can be written does it fail, with all the reasons joined.
Result<stagedUpdate> stageExe(const std::string& exePath, const std::string& body) {
  std::string self = selfExe().valueOr("");
  std::vector<std::string> cands{exePath};
  if (std::string user = windowsAppPath(); !user.empty() && user != exePath) cands.push_back(user);
  std::vector<std::string> notes;
  for (size_t i = 0; i < cands.size(); i++) {
    const std::string c = cands[i];
    if (Status st = writeStaged(c, body); !st.ok()) {
      notes.push_back(st.error().msg);
      continue;
    }
    std::vector<std::string> fallbacks(cands.begin() + long(i) + 1, cands.end());
    std::string staged = c + ".new";
    stagedUpdate s;
    s.run = staged;
    s.discard = [staged] { ::unlink(staged.c_str()); };
    // The lambda owns copies of all it needs, including the program's bytes, because a fallback
    // place is written only when the swap at c fails. That memory stays in use as long as the
    // stagedUpdate lives. If every fallback fails too, the error reported is the first one, from
    // c.
    s.swap = [c, staged, fallbacks, body, self]() -> Result<updateRecord> {
      auto kept = swapExeKeep(c, staged);
      if (kept.ok()) return pathsOf(c, *kept, self);
      for (auto& d : fallbacks) {
        if (!writeStaged(d, body).ok()) continue;
        auto k2 = swapExeKeep(d, d + ".new");
        if (k2.ok()) {
          ::unlink(staged.c_str());
          logf("update: couldn't replace {} ({}); installed to {} instead", c, kept.error().msg, d);
          return pathsOf(d, *k2, self);
        }
        ::unlink((d + ".new").c_str());
      }
      return kept.error();
    };
    return s;
  }
  return Error(join(notes, "; "));
}

Result<stagedUpdate> stageUpdate(const std::string& body) {
  auto self = selfExe();
  if (!self.ok()) return self.error();
  return stageExe(*self, body);
}

// ---- starting a version

namespace {
// The node's own descriptors (the UI listener above all) must not live on in a started
// version or the watchdog, or the port stays taken after this process ends.
void closeOnExecAll() {
  // Descriptors 0 to 2 stay open for the started program's input and output. The flag changes this
  // process's own descriptors for good, which does no harm to their use here; numbers that aren't
  // open make fcntl return -1 and are skipped.
  for (int fd = 3; fd < 4096; fd++) {
    int fl = ::fcntl(fd, F_GETFD);
    if (fl >= 0 && !(fl & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  }
}
}  // namespace

std::optional<std::string> startedVersion::exited() {
  // No value means still running, empty text means a clean exit, and other text says how it
  // failed. The signal is looked at first, so a killed program isn't judged by its exit code.
  auto end = proc ? proc->ended() : std::optional<procEnd>(procEnd{});
  if (!end) return std::nullopt;
  if (end->signal) return "signal " + std::to_string(end->signal);
  if (end->code == 0) return std::string();
  return "exit status " + std::to_string(end->code);
}

Result<startedVersion> startVersion(const std::string& path, const std::vector<std::string>& args,
                                    bool watched) {
  // Both variables are cleared first so that values this process inherited aren't passed on. An
  // unwatched start therefore has no QUORLIN_WATCHDOG at all, while a watched one carries this
  // process's id.
  Env env = Env::current();
  env.unset("QUORLIN_UPDATED");
  env.unset("QUORLIN_WATCHDOG");
  env.set("QUORLIN_UPDATED", "1");
  if (watched) env.set("QUORLIN_WATCHDOG", std::to_string(::getpid()));
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  closeOnExecAll();
  auto c = Child::start(ChildOptions{.argv = argv, .env = env, .ownGroup = true});
  if (!c.ok()) return c.error();
  return startedVersion{std::move(c.value())};
}

// Adds --background unless an argument already asks for a start without a window. The flag it
// added is found again at the next update, so repeated updates don't pile up copies of it.
std::vector<std::string> newVersionArgs(const std::vector<std::string>& ours) {
  std::vector<std::string> a = ours;
  for (auto& s : a)
    if (s == "--headless" || s == "-headless" || s == "--background") return a;
  a.push_back("--background");
  return a;
}

void setProcessArgs(const std::vector<std::string>& args) { gArgs = args; }
const std::vector<std::string>& processArgs() { return gArgs; }

// ---- self-check

Status selfCheck() {
  // Runs inside the new program while the old node may still be working on the same data folder.
  // So it only reads the settings, puts its process id in the probe's name, and listens on port 0,
  // for which the system picks a free port.
  std::string dir = dataDir();
  Status st = makeDirs(dir, 0700);
  if (!st.ok()) return st;
  std::string path = joinPath(dir, "settings.json");
  if (fileExists(path)) {
    auto data = readFile(path, 16u << 20);
    if (!data.ok()) return Error("settings: " + data.error().msg);
    auto j = parseJSON(*data);
    if (!j.ok()) return Error("settings: " + j.error().msg);
    if (!j->is_object()) return Error("settings: not an object");
  }
  std::string probe = joinPath(dir, ".selfcheck-" + std::to_string(::getpid()));
  st = writeFile(probe, "ok", 0600);
  if (!st.ok()) return st;
  ::unlink(probe.c_str());
  auto l = listenTCP("127.0.0.1:0");
  if (!l.ok()) return l.error();
  // runSelfCheck searches the output for this exact wording, and the two programs can be of
  // different versions, so changing it would make older nodes refuse the update.
  std::printf("quorlin %s selfcheck ok\n", kVersion);
  return {};
}

Status runSelfCheck(const std::string& path, const std::string& version, Duration limit) {
  auto r = runCommand({path, "--selfcheck"}, limit, RunOptions{.mergeStderr = true});
  std::string tail = outputTail(r.out);
  // The timeout is tested first because its wording, "didn't finish", gives the version five tries
  // instead of two in noteFail.
  if (r.timedOut)
    return Error("selfcheck didn't finish in " +
                 durationText(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  if (!r.started) return Error("selfcheck: " + r.startError + " " + tail);
  if (r.exitCode != 0) {
    std::string why = r.exitCode < 0 ? "signal: killed" : "exit status " + std::to_string(r.exitCode);
    return Error("selfcheck: " + why + " " + tail);
  }
  // The text is searched for rather than compared whole, since error output is merged in and may
  // surround it. The version in it ties the downloaded program to the one the manifest named.
  std::string want = "quorlin " + version + " selfcheck ok";
  if (r.out.find(want) == std::string::npos) {
    json quoted = tail;
    return Error("selfcheck: expected version " + version + ", got " + dumpJSON(quoted));
  }
  return {};
}

// ---- the attempt

Updater::Updater(UpdaterHooks h) : h_(std::move(h)) {}

void Updater::updStep(const std::string& s) { step.set(cut200(s)); }

std::string Updater::channel() {
  return h_.store->Get().earlyUpdates || ringChannel.get() == "beta" ? "beta" : "latest";
}

json Updater::UpdateState(const Settings& s) {
  bool ring = ringChannel.get() == "beta";
  return {{"available", avail.get()}, {"auto", !s.noAutoUpdate},
          {"early", s.earlyUpdates},        {"ring", ring},
          {"channel", s.earlyUpdates || ring ? "beta" : "latest"}, {"version", kVersion},
          {"step", step.get()},       {"latest", seen.get()},
          {"checked", at.load()},     {"busy", busy.load()},
          {"waitingFor", wait.get()}};
}

void Updater::setRingChannel(const std::optional<std::string>& ch) {
  // No value leaves the channel as it is; any text other than "beta" puts the device back on
  // latest unless early updates are on.
  if (!ch) return;
  if (*ch != ringChannel.get()) logf("update: the network puts this device on release channel \"{}\"", *ch);
  ringChannel.set(*ch);
}

void Updater::waitForJobs(const std::string& v) {
  // Clears the waiting text on whichever return is taken, so the state document doesn't show an
  // old reason.
  struct Done {
    AtomicText& t;
    ~Done() { t.set(""); }
  } done{wait};
  // This first wait has no time limit and comes before leaving and drain, so the node keeps taking
  // work while a long hold lasts.
  while (h_.held()) {
    state.set("waiting for a fine-tune to finish before " + v);
    wait.set("keep-awake holds: a fine-tune, a container group or a job moving files");
    std::this_thread::sleep_for(5s);
  }
  h_.leaving(v);
  h_.drain();
  auto t0 = Clock::now();
  for (;;) {
    int64_t jobs = h_.runningJobs();
    bool video = h_.relayingVideo();
    bool media = h_.chainBusy() || video;
    auto waited = Clock::now() - t0;
    bool held = h_.held();
    // A hold has no time limit. Without one, media work may take 1200 s and other jobs 60 s, both
    // counted from the drain. If a video ends after 90 s with 2 jobs running, the wait ends at
    // once, because 60 s have already passed.
    if (!held && (media ? waited >= 1200s : (jobs == 0 || waited >= 60s))) return;
    state.set("waiting for jobs to finish before " + v);
    if (held) wait.set("keep-awake holds: a fine-tune, a container group or a job moving files");
    else if (media) wait.set(video ? "a relayed video stream (up to 20 minutes)" : "image or video jobs (up to 20 minutes)");
    else wait.set(fmt::format("{} running job(s) (up to 60 s)", jobs));
    std::this_thread::sleep_for(1s);
  }
}

// Returns only on failure; on success the process ends here. The child processes are listed before
// they are stopped, so that waitGone knows which ones to wait for.
Status Updater::handOver(const updateRecord& rec) {
  h_.farewell();
  std::string dir = h_.store->dir();
  std::vector<pid_t> kids = ownedDescendants(dir);
  auto t0 = Clock::now();
  h_.stopChildren();
  waitGone(kids, 3s);
  h_.stopNode();
  logf("update: engines stopped in {:.1f}s; handing over to {}",
       std::chrono::duration<double>(Clock::now() - t0).count(), rec.to);
  bool started = false;
  // The watchdog runs from the previous program, so it doesn't depend on the new one working. If
  // it can't be started, the new version is started directly and unwatched; only when that fails
  // too does this copy live on.
  if (!rec.prevRun.empty()) {
    Env env = Env::current();
    env.set("QUORLIN_WATCHDOG", "");
    env.set("QUORLIN_UPDATED", "");
    closeOnExecAll();
    auto w =
        Child::start(ChildOptions{.argv = {rec.prevRun, "update-watchdog"}, .env = env, .ownGroup = true});
    started = w.ok();
  }
  if (!started) {
    json prev = rec.prevRun;
    logf("update: can't start the watchdog from {}; starting {} directly", dumpJSON(prev), rec.to);
    auto v = startVersion(rec.exe, rec.args, false);
    if (!v.ok()) return v.error();
  }
  // The member who asked for the update gets its answer before this copy goes.
  for (auto until = Clock::now() + 2s; answerDue && Clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  logLine("update: handed over; this copy ends");
  // _exit runs no destructors or exit handlers, so buffered output has to be flushed by hand
  // first.
  std::fflush(nullptr);
  ::_exit(0);
}

// Success covers several endings without an install: another attempt is running, nothing is newer,
// the release has no file for this platform, or automatic updates are off. force overrides only
// the last of these, not a blocked version.
Status Updater::checkUpdate(const Ctx& ctx, bool force) {
  bool was = false;
  if (!busy.compare_exchange_strong(was, true)) return {};
  struct Clear {
    std::atomic<bool>& b;
    ~Clear() { b = false; }
  } clear{busy};
  std::string dir = h_.store->dir();
  updStep("checking");
  auto rel = newestRelease(ctx, releasesURL(), channel(), releaseKey());
  if (!rel.ok()) {
    updStep("error: " + rel.error().msg);
    return rel.error();
  }
  const std::string v = rel->version;
  seen.set(v);
  at = unixNow();
  if (!newer(v, kVersion)) {
    updStep("up to date");
    return {};
  }
  updateRecord rec = loadUpdateRecord(dir);
  if (std::string why = rec.blockedFor(v); !why.empty())
    return Error("rolled back " + v + ": " + why + " (not installing it again)");
  auto f = rel->files.find(platformFilesKey());
  if (f == rel->files.end()) return {};
  if (h_.store->Get().noAutoUpdate && !force) {
    avail.set(v);
    logf("update: {} available (automatic updates are off)", v);
    return {};
  }
  // The name comes from outside into the download address: a plain file name only.
  if (!safeName(f->second.name, 255)) {
    json n = f->second.name;
    Error e("release file name " + dumpJSON(n) + " is not allowed");
    updStep("error: " + e.msg);
    return e;
  }
  logf("update: {} → {}, downloading", kVersion, v);
  updStep("downloading " + v);
  auto body = fetch(ctx, rel->base + f->second.name, kExeLimit);
  if (!body.ok()) {
    updStep("error: download failed — " + body.error().msg);
    return body.error();
  }
  // The expected checksum comes from the signed manifest, so a match extends the signature to the
  // program itself.
  if (sha256Hex(*body) != f->second.sha256) {
    Error e("downloaded update has the wrong checksum; not installing");
    updStep("error: " + e.msg);
    return e;
  }
  auto staged = stageUpdate(*body);
  body->clear();
  body->shrink_to_fit();
  if (!staged.ok()) {
    updStep("error: " + staged.error().msg);
    return staged.error();
  }
  updStep("verifying " + v);
  // The staged program is tried before any job is asked to wait, so a bad download costs no
  // running work. A failure is counted for this version and in time blocks it.
  if (Status st = runSelfCheck(staged->run, v); !st.ok()) {
    updStep("error: " + v + " didn't pass its check — " + st.error().msg);
    staged->discard();
    editUpdateRecord(dir, [&](updateRecord& r) { r.noteFail(v, st.error().msg); });
    return Error(v + " not installed: " + st.error().msg);
  }
  updStep("waiting for running jobs to finish before " + v);
  waitForJobs(v);
  updStep("installing " + v + " — Quorlin restarts by itself");
  auto paths = staged->swap();
  if (!paths.ok()) {
    // Takes back what waitForJobs announced, so the node accepts work again after a failed swap.
    h_.undrain();
    h_.stay();
    staged->discard();
    updStep("error: " + paths.error().msg);
    return paths.error();
  }
  // Saved before the hand-over, because the watchdog is started without any paths among its
  // arguments. The save keeps the earlier failures and blocks, since the change touches only the
  // fields of this attempt.
  updateRecord hand = editUpdateRecord(dir, [&](updateRecord& r) {
    r.from = kVersion;
    r.to = v;
    r.exe = paths->exe;
    r.restore = paths->restore;
    r.saved = paths->saved;
    r.prevRun = paths->prevRun;
    r.args = newVersionArgs(processArgs());
    r.phase = "watching";
    r.started = unixNow();
    r.boots = 0;
  });
  json saved = hand.saved;
  logf("update: {} → {} installed at {} (previous kept at {}), handing over", kVersion, v, hand.exe,
       dumpJSON(saved));
  Status st = handOver(hand);
  h_.stay();
  updStep("error: " + st.error().msg);
  return st;
}

void Updater::updateLoop(const Ctx& ctx) {
  // Any non-empty value stops the background checks only; apiUpdate doesn't look at it.
  if (!getenvStr("QUORLIN_NO_UPDATE").empty()) return;
  std::string dir = h_.store->dir();
  state.set(loadUpdateRecord(dir).last);
  if (!sleepCtx(ctx, 120s)) return;
  std::mt19937_64 rng(std::random_device{}());
  for (;;) {
    Status st = checkUpdate(ctx, false);
    if (!st.ok()) {
      logf("update: {}", st.error().msg);
      state.set(cut200(st.error().msg));
    } else {
      state.set(loadUpdateRecord(dir).last);
    }
    // The random part is drawn anew each round from a generator seeded per process, so nodes
    // started together don't keep checking at the same moments. The fixed part is 13 minutes.
    Duration pause = 780s + Duration(std::uniform_int_distribution<int64_t>(0, 239999)(rng));
    h_.checkNow->wait(ctx, pause);
    if (ctx.done()) return;
  }
}

void Updater::cleanOldCopies() {
  auto self = selfExe();
  if (!self.ok()) return;
  // For a program named "quorlin" the prefix is "quorlin.old", which also matches the numbered
  // names swapExeKeep makes. The .prev copy doesn't match and stays, as a rollback may need it.
  std::string dir = dirName(*self), base = baseName(*self) + ".old";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (startsWith(n, base)) ::unlink(joinPath(dir, n).c_str());
    }
    ::closedir(d);
  }
  // During an attempt the .new file may be the staged update waiting for its swap, so it is
  // removed only when none is running.
  if (!busy.load()) ::unlink((*self + ".new").c_str());
  h_.fixAutostart();
}

void Updater::apiUpdate(ServerRequest&, ResponseWriter& w) {
  // The attempt may download, wait for jobs and end the process: it runs on its own task,
  // and the member follows it in the state document's update step. The answer waits for
  // the release check, so that a check that fails is never reported as started.
  if (busy) return writeJSON(w, 200, {{"ok", true}, {"step", step.get()}});
  // Shared with the task because the handler can answer and return while the update still runs; a
  // promise on this stack would be gone by the time the task sets it.
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> outcome = done->get_future();
  // Set before the task starts, or a step left from an earlier attempt could look like progress
  // past the check in the loop below.
  step.set("checking");
  // handOver waits up to two seconds for this to clear, so it has to be set before the task can
  // get that far.
  answerDue = true;
  // Sent whole before the gate opens: a hand-over may end the process right after.
  auto answer = [&](int status, const json& v) {
    std::string body = dumpHTMLSafe(v) + "\n";
    w.headers().set("Content-Type", "application/json");
    w.headers().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
    w.write(body);
    w.flush();
    answerDue = false;
  };
  if (auto st = h_.spawn([this, done] {
        Status checked = checkUpdate(Ctx::background(), true);
        if (!checked.ok()) logf("update: {}", checked.error().msg);
        done->set_value(checked);
      });
      !st.ok())
    done->set_value(st);
  // Ends when the attempt finishes, when its step moves past checking, or when the time is up.
  // Only a finished attempt that failed gives 502; the other cases answer 200 with the current
  // step, which may still be "checking".
  for (auto until = Clock::now() + kUpdateAnswerWait; Clock::now() < until;) {
    if (outcome.wait_for(20ms) == std::future_status::ready) {
      Status st = outcome.get();
      if (!st.ok()) return answer(502, {{"error", "The update check failed: " + st.error().msg}});
      break;
    }
    if (busy && step.get() != "checking") break;  // past the check: installing
  }
  answer(200, {{"ok", true}, {"step", step.get()}});
}

}  // namespace q
