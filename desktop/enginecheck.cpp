/*
 * Explains why engine processes ended or failed to start, and checks that installed engine files
 * are still the ones that were installed. writeManifest records sizes, and digests for the key
 * binaries, in the folder's .ok file; verifyEngine compares the folder with that record. A failed
 * start goes through startFailed, which sorts the error into removed, blocked or other. A removed
 * engine gets one reinstall while its marker is fresh, and a blocked one is only reported. The
 * outcomes land in the state map st_, guarded by mu_, and Health turns that map into text for
 * display.
 */
#include "enginecheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/util.h"
#include "bundle/bundle.h"
#include "engines.h"

namespace q {

namespace {

// Keyed by the full 32-bit Windows status; codeReason falls back to the bare number for a status
// not listed here.
const std::map<uint32_t, const char*>& exitCodeReasons() {
  static const std::map<uint32_t, const char*> m = {
      {0xC0000005, "access violation (crash)"},
      {0xC000001D, "illegal instruction: this CPU lacks an instruction the engine needs"},
      {0xC0000017, "out of memory"},
      {0xC000012D, "out of memory (page file full)"},
      {0xC00000FD, "stack overflow"},
      {0xC0000135, "a DLL it needs is missing (antivirus or an incomplete install)"},
      {0xC0000139, "a DLL it needs is the wrong version"},
      {0xC0000142, "a DLL failed to start"},
      {0xC0000409, "the engine aborted itself (fast fail)"},
      {0xC000013A, "stopped by Ctrl+C / shutdown"},
      {0x40010004, "killed by Windows (logoff or shutdown)"},
      {0xC0000374, "heap corruption"},
      {0xC06D007E, "a DLL it needs could not be loaded"},
  };
  return m;
}

constexpr size_t kTailBytes = 2048;

}  // namespace

// A variable rather than a plain function, so another way of starting a process can be put in its
// place.
std::function<Result<std::unique_ptr<Child>>(const ChildOptions&)> startCommand = [](const ChildOptions& o) {
  return Child::start(o);
};

std::string codeReason(uint32_t status) {
  // Small values are ordinary exit codes and print in decimal, as in "exit code 1". Larger ones
  // print in hex: 0xC0000005 gives "exit code 0xC0000005 (access violation (crash))".
  if (status < 0x40000000u) return fmt::format("exit code {}", status);
  auto it = exitCodeReasons().find(status);
  if (it != exitCodeReasons().end()) return fmt::format("exit code 0x{:08X} ({})", status, it->second);
  return fmt::format("exit code 0x{:08X}", status);
}

std::string signalText(int sig) {
  switch (sig) {
    case SIGKILL: return "signal: killed";
    case SIGTERM: return "signal: terminated";
    case SIGSEGV: return "signal: segmentation fault";
    case SIGABRT: return "signal: aborted";
    case SIGILL: return "signal: illegal instruction";
    case SIGBUS: return "signal: bus error";
    case SIGFPE: return "signal: floating point exception";
    case SIGINT: return "signal: interrupt";
    case SIGHUP: return "signal: hangup";
    case SIGPIPE: return "signal: broken pipe";
  }
  // A signal without a text of its own shows its number: 64 gives "signal: 64".
  return "signal: " + std::to_string(sig);
}

std::string exitReason(const std::optional<procEnd>& state) {
  if (!state) return "unknown exit";
  if (state->signal == 0) {
    if (state->code < 0) return "unknown exit";
    return codeReason(uint32_t(state->code));
  }
  std::string s = signalText(state->signal);
  // Only the SIGKILL text contains "killed". Linux sends that signal when memory runs out, and a
  // process cannot catch it to explain itself.
  if (s.find("killed") != std::string::npos) s += " (out of memory, or stopped by another program)";
  return s;
}

// With exit code 1 and blank output the message reads "<name> exited (exit code 1): (no output)".
Error exitError(const std::string& name, const std::optional<procEnd>& state, std::string_view output) {
  return Error(fmt::format("{} exited ({}): {}", name, exitReason(state), outputTail(output)));
}

size_t ringBuf::Write(std::string_view p) {
  std::lock_guard lk(mu_);
  b_.append(p);
  // Trims to the last n_ bytes only once more than twice that has gathered, so that small writes
  // do not each copy the buffer.
  if (b_.size() > 2 * n_) b_ = b_.substr(b_.size() - n_);
  return p.size();
}

std::string ringBuf::String() const {
  std::lock_guard lk(mu_);
  std::string_view v(b_);
  // Between trims the buffer may hold up to 2 * n_ bytes, so the reader cuts it to n_ itself.
  if (v.size() > n_) v = v.substr(v.size() - n_);
  return validUTF8(v, "");
}

std::string outputTail(std::string_view output) {
  std::string t = trim(output);
  // The cut may fall inside a multi-byte character, so the tail goes through validUTF8 before it
  // is joined to the ellipsis.
  if (t.size() > kTailBytes) t = "…" + validUTF8(std::string_view(t).substr(t.size() - kTailBytes), "");
  return t.empty() ? "(no output)" : t;
}

// Works mostly on the lowercased message text. Policy wording is tested first, so a message that
// matches both lists counts as blocked, not removed.
int classifyStart(const std::optional<Error>& err) {
  if (!err) return startOther;
  std::string m = lower(err->msg);
  auto any = [&](std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return m.find(w) != std::string::npos; });
  };
  if (any({"application control policy", "blocked by group policy", "software restriction polic",
           "blocked by your administrator", "system administrator has blocked"}))
    return startBlocked;
  if (err->code == ENOENT ||
      any({"cannot find the file", "no such file", "contains a virus", "potentially unwanted software",
           "executable file not found"}))
    return startRemoved;
  return startOther;
}

Result<std::map<std::string, manifestFile>> buildManifest(const std::string& engine, const std::string& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return Error("open " + folder + ": " + ec.message(), ec.value());
  const auto& keys = keyBinaries();
  auto kb = keys.find(engine);
  std::map<std::string, manifestFile> out;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    // Names with a leading dot are left out, and with them the .ok file that will hold this very
    // list.
    if (name.empty() || name[0] == '.') continue;
    struct stat st;
    // lstat does not follow links, so symbolic links and folders are not recorded.
    if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    manifestFile mf{int64_t(st.st_size), ""};
    // Key binaries are listed without ".exe", so the suffix is dropped for the comparison; the
    // manifest keeps the full name.
    std::string base = endsWith(name, ".exe") ? name.substr(0, name.size() - 4) : name;
    if (kb != keys.end() && std::find(kb->second.begin(), kb->second.end(), base) != kb->second.end()) {
      auto sha = fileSHA256(e.path().string());
      // A key binary that cannot be hashed fails the whole manifest, so none is written without
      // its digest.
      if (!sha.ok()) return sha.error();
      mf.sha = *sha;
    }
    out[name] = mf;
  }
  return out;
}

Status writeManifest(const std::string& engine, const std::string& folder) {
  auto files = buildManifest(engine, folder);
  if (!files.ok()) return files.error();
  json f = json::object();
  for (const auto& [name, mf] : *files) {
    // Files other than key binaries carry a size only, and verifyEngine then checks no digest for
    // them.
    json one = {{"size", mf.size}};
    if (!mf.sha.empty()) one["sha"] = mf.sha;
    f[name] = std::move(one);
  }
  return writeFile(joinPath(folder, ".ok"), dumpJSON(json{{"files", f}}), 0644);
}

// ---- the engine store's checks ---------------------------------------------------

Status Engines::verifyEngine(const std::string& engine) {
  auto kb = keyBinaries().find(engine);
  // An engine with no listed key binaries passes without any check.
  if (kb == keyBinaries().end()) return {};
  std::string folder = engineDir(engine);
  // One of the listed names is enough here; the manifest decides below which files must be there.
  bool any = std::any_of(kb->second.begin(), kb->second.end(),
                         [&](const std::string& n) { return fileExists(joinPath(folder, n)); });
  if (!any)
    return Error(fmt::format("{} not found in {}", join(kb->second, "/"), folder), 0, kEngineFiles);
  // The manifest is parsed once per version of the file: a repeated check costs its stats.
  std::string okPath = joinPath(folder, ".ok");
  std::optional<std::vector<std::pair<std::string, manifestFile>>> files;
  struct stat ost;
  bool have = ::stat(okPath.c_str(), &ost) == 0;
  // Size and modification time in nanoseconds together identify a version of the manifest: 2 s and
  // 5 ns become 2000000005.
  int64_t okNs = have ? int64_t(ost.st_mtim.tv_sec) * 1000000000 + ost.st_mtim.tv_nsec : -1;
  bool cached = false;
  if (have) {
    std::lock_guard lk(mu_);
    auto it = manifests_.find(okPath);
    if (it != manifests_.end() && it->second.size == int64_t(ost.st_size) && it->second.mtimeNs == okNs) {
      files = it->second.files;
      cached = true;
    }
  }
  if (!cached) {
    auto text = readFile(okPath, 8u << 20);
    if (text.ok() && !trim(*text).empty())
      if (auto j = parseJSON(*text); j.ok() && j->is_object() && j->contains("files") && (*j)["files"].is_object()) {
        files.emplace();
        json fs = (*j)["files"];
        for (auto& [name, rec] : fs.items())  // nlohmann keeps object keys in byte order
          files->push_back({name, manifestFile{jint(rec, "size"), jstr(rec, "sha")}});
      }
    // Only a manifest that parsed is kept. Its stamp was taken before the read, so if the file was
    // replaced in between, the stamp no longer matches next time and the file is read again.
    if (have && files) {
      std::lock_guard lk(mu_);
      manifests_[okPath] = okManifest{int64_t(ost.st_size), okNs, files};
    }
  }
  // An install from before manifests is taken with what it holds now.
  if (!files) return writeManifest(engine, folder);
  for (auto& [name, rec] : *files) {
    // A recorded name is a single folder entry; anything else cannot be ours.
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
      return Error(fmt::format("{} is missing from {}", name, folder), 0, kEngineFiles);
    std::string p = joinPath(folder, name);
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return Error(fmt::format("{} is missing from {}", name, folder), 0, kEngineFiles);
    int64_t want = rec.size;
    // Sizes are compared on every call, before the digest, because they cost only a stat.
    if (int64_t(st.st_size) != want)
      return Error(fmt::format("{} in {} changed size ({}, installed {})", name, folder, int64_t(st.st_size), want), 0,
                   kEngineFiles);
    const std::string& sha = rec.sha;
    if (sha.empty()) continue;
    // Path and modification time form the key, such as "<path>|1700000000.000000005". A touched
    // file gets a new key and is hashed again.
    std::string key = fmt::format("{}|{}.{:09}", p, int64_t(st.st_mtim.tv_sec), int64_t(st.st_mtim.tv_nsec));
    if (hashed(key)) continue;
    auto got = fileSHA256(p);
    if (!got.ok()) return Error(fmt::format("{} in {} can't be read: {}", name, folder, got.error().msg), 0, kEngineFiles);
    if (*got != lower(sha))
      return Error(fmt::format("{} in {} was changed after install (hash mismatch)", name, folder), 0, kEngineFiles);
    // Reached only after the digest matched, so a failed check is repeated on the next call.
    setHashed(key, true);
  }
  return {};
}

// Returns success when a reinstall is to follow, and an error when the files vanished again while
// the marker of the last reinstall is still fresh. Without that marker, security software that
// keeps deleting the files would cause endless reinstalls.
Status Engines::lost(const std::string& engine, const Error& err) {
  std::lock_guard lk(mu_);
  std::string dir = engineDir(engine);
  if (markerFresh(engine, ".reinstalled")) {
    std::string state = "removed by security software: " + dir;
    st_[engine] = state;
    logf("engine {}: {}; again after a fresh install: {}", engine, err.msg, state);
    return Error(state);
  }
  (void)makeDirs(dirName(dir), 0755);
  (void)makeDirs(enginesDir_, 0755);
  (void)writeFile(joinPath(enginesDir_, engine + ".reinstalled"), err.msg, 0644);
  ::unlink(joinPath(dir, ".ok").c_str());
  // The empty state tells callers that a reinstall is due; checkBundleFiles relies on it.
  st_[engine] = "";
  logf("engine {}: {}; installing it again", engine, err.msg);
  return {};
}

// Records the refusal in a .blocked marker and in the state. Unlike lost, it leaves .ok in place
// and asks for no reinstall, since the same policy would stop the new copy too.
Error Engines::blocked(const std::string& engine, const Error& err) {
  std::lock_guard lk(mu_);
  (void)makeDirs(enginesDir_, 0755);
  (void)writeFile(joinPath(enginesDir_, engine + ".blocked"), err.msg, 0644);
  std::string state = "blocked by this computer's policy: " + err.msg;
  st_[engine] = state;
  logf("engine {}: {}", engine, state);
  return Error(state);
}

Error Engines::startFailed(const std::string& engine, const Error& err) {
  // The name becomes part of marker paths, so one that safeName rejects gets its error back with
  // nothing recorded.
  if (!safeName(engine)) return err;
  switch (classifyStart(err)) {
    case startRemoved:
      if (auto st = lost(engine, err); !st.ok()) return st.error();
      // Code and kind are carried over, so a caller can still tell the cause after the text has
      // grown.
      return Error(err.msg + " (installing the engine again)", err.code, err.kind);
    case startBlocked:
      return blocked(engine, err);
  }
  return err;
}

void Engines::checkBundleFiles(const std::string& engine, const std::string& version) {
  std::string dir = bundleDirPath(engine, version);
  // Without .ok the bundle does not count as installed, so its missing files mean nothing.
  if (!fileExists(joinPath(dir, ".ok"))) return;
  // A bundle without a readable manifest is judged by its markers alone, as before manifests.
  auto m = bundle::Read(joinPath(dir, "bundle.json"));
  if (!m.ok()) return;
  std::string files = joinPath(dir, "files");
  for (const auto& f : m->Files) {
    std::string p = joinPath(files, f.Path);
    struct stat st;
    // Only a missing entry counts; one that cannot be looked at for another reason is passed over.
    // The first missing file settles the matter.
    if (::lstat(p.c_str(), &st) == 0 || errno != ENOENT) continue;
    // Security software takes executables away: reinstall once, then say so. A started
    // reinstall leaves the state empty, and the bundle must then be installed afresh.
    (void)startFailed(engine, sysError("stat", p));
    // Any other state means that no reinstall was started, and the bundle keeps its marker.
    if (Status(engine).empty()) ::unlink(joinPath(dir, ".ok").c_str());
    return;
  }
}

// The prefix keeps these entries apart from the engine states in the same map. Empty text removes
// the entry, so a problem that is over disappears from Health.
void Engines::note(const std::string& what, const std::string& text) {
  std::lock_guard lk(mu_);
  if (text.empty()) st_.erase("health:" + what);
  else st_["health:" + what] = text;
}

std::map<std::string, std::string> Engines::Health() const {
  auto st = State();
  std::string home = getenvStr("HOME");
  std::map<std::string, std::string> out;
  for (auto& [k, v] : st) {
    // Drops states that report no problem, and the entries whose key begins with "file:".
    if (v.empty() || v == "ready" || v == "downloading" || startsWith(k, "file:")) continue;
    std::string t = v;
    // Shortens the home folder wherever it occurs, so with HOME at /home/me the path /home/me/x
    // reads ~/x. An unset HOME must skip this, because an empty search text matches everywhere.
    if (!home.empty())
      for (size_t p = t.find(home); p != std::string::npos; p = t.find(home, p + 1)) t.replace(p, home.size(), "~");
    // Cut after the home folder was shortened, so the limit applies to the text as it is shown.
    if (t.size() > 2348) t.resize(2348);
    out[k] = t;
  }
  return out;
}

}  // namespace q
