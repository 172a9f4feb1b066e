#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/log.h"
#include "base/proc.h"

namespace q {

ojson settingsToJSON(const Settings& s) {
  ojson j = ojson::object();
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("email", s.email);
  opt("session", s.session);
  opt("nodeId", s.nodeId);
  opt("nodeToken", s.nodeToken);
  opt("gossipKey", s.gossipKey);
  j["enabled"] = s.enabled;
  j["autostart"] = s.autostart;
  j["gpu"] = s.gpu;
  j["cpu"] = s.cpu;
  j["storage"] = s.storage;
  j["storageGB"] = s.storageGB;
  j["idleOnly"] = s.idleOnly;
  j["noGamePause"] = s.noGamePause;
  j["split"] = s.split;
  j["keepAwake"] = s.keepAwake;
  if (s.noAutoUpdate) j["noAutoUpdate"] = true;
  if (s.earlyUpdates) j["earlyUpdates"] = true;
  if (s.setupAsked) j["setupAsked"] = true;
  if (s.consent != 0) j["consent"] = s.consent;
  opt("consentAt", s.consentAt);
  if (!s.dismissedNotices.empty()) j["dismissedNotices"] = s.dismissedNotices;
  if (!s.saidNotices.empty()) j["saidNotices"] = s.saidNotices;
  return j;
}

namespace {
// The file is ours: keys match exactly, as the encoder wrote them.
template <class T>
void take(const json& j, const char* k, T& dst) {
  auto it = j.find(k);
  if (it == j.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) dst = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (it->is_number_integer()) dst = it->template get<int64_t>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) dst = it->template get<std::string>();
  } else {
    if (it->is_array()) {
      T v;
      for (auto& e : *it) {
        if (!e.is_string()) return;  // the whole field keeps its default
        v.push_back(e.template get<std::string>());
      }
      dst = std::move(v);
    } else if (it->is_null()) {
      dst.clear();
    }
  }
}
}  // namespace

void settingsFromJSON(const json& j, Settings& s) {
  if (!j.is_object()) return;
  take(j, "email", s.email);
  take(j, "session", s.session);
  take(j, "nodeId", s.nodeId);
  take(j, "nodeToken", s.nodeToken);
  take(j, "gossipKey", s.gossipKey);
  take(j, "enabled", s.enabled);
  take(j, "autostart", s.autostart);
  take(j, "gpu", s.gpu);
  take(j, "cpu", s.cpu);
  take(j, "storage", s.storage);
  take(j, "storageGB", s.storageGB);
  take(j, "idleOnly", s.idleOnly);
  take(j, "noGamePause", s.noGamePause);
  take(j, "split", s.split);
  take(j, "keepAwake", s.keepAwake);
  take(j, "noAutoUpdate", s.noAutoUpdate);
  take(j, "earlyUpdates", s.earlyUpdates);
  take(j, "setupAsked", s.setupAsked);
  take(j, "consent", s.consent);
  take(j, "consentAt", s.consentAt);
  take(j, "dismissedNotices", s.dismissedNotices);
  take(j, "saidNotices", s.saidNotices);
}

std::string dataDir() {
  std::string d = getenvStr("QUORLIN_DATA");
  if (!d.empty()) return d;
  std::string xdg = getenvStr("XDG_CONFIG_HOME");
  if (!xdg.empty()) return joinPath(xdg, "Quorlin");
  std::string home = homeDir();
  if (!home.empty()) return joinPath(joinPath(home, ".config"), "Quorlin");
  return joinPath(tempDir(), "Quorlin");
}

std::string apiBase() {
  std::string a = getenvStr("QUORLIN_API");
  return a.empty() ? kDefaultAPI : a;
}

namespace {
constexpr size_t kMaxSettingsFile = 16u << 20;
}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& dir) {
  // The folder holds the session and node tokens: keep it private even when it existed wider.
  Status st = makeDirs(dir, 0700, true);
  if (!st.ok()) return Error("can't use the data folder: " + st.error().msg, st.error().code);
  std::unique_ptr<Store> s(new Store());
  s->dir_ = dir;
  s->path_ = joinPath(dir, "settings.json");
  // A temporary left by a hard kill holds the tokens; the file itself is whole. Anything else at
  // that name fails every save, but is not the store's to remove.
  std::string tmp = s->path_ + ".tmp";
  if (Status r = removeLeftover(tmp); !r.ok())
    s->notes_.push_back(fmt::format("settings: {} could not be removed ({}); saves fail until it is", tmp,
                                    r.error().msg));
  if (Status st = s->load(); !st.ok()) return st.error();
  s->publish();
  return s;
}

// A file that cannot be used is kept beside, so that the first save does not replace the
// member's only copy; the node starts from the defaults. One that cannot be kept aside is
// that copy still: the store does not open over it.
Status Store::load() {
  auto data = readOwnFile(path_, kMaxSettingsFile, 0600);
  if (!data.ok() && data.error().code == ENOENT) {
    fresh_ = true;
    return {};
  }
  std::string why;
  if (!data.ok()) {
    why = unusableWhy(data.error());
  } else if (auto j = parseJSON(*data); !j.ok()) {
    why = unusableWhy(Error(j.error().msg));
  } else if (!j->is_object()) {
    why = "not a JSON object";
  } else {
    settingsFromJSON(*j, s_);
    return {};
  }
  auto kept = keepAside(path_, path_ + ".bad");
  if (!kept.ok())
    return Error(fmt::format("settings: {} could not be used ({}) and could not be kept aside ({}); it is "
                             "left as it is",
                             path_, why, kept.error().msg));
  notes_.push_back(fmt::format("settings: {} could not be used ({}); kept as {}; starting from the defaults",
                               path_, why, baseName(*kept)));
  return {};
}

Store::~Store() { logNotes(); }

void Store::logNotes() {
  for (auto& n : notes_) logf("{}", n);
  notes_.clear();
}

Result<std::unique_ptr<Store>> openStore() { return Store::open(dataDir()); }

Settings Store::Get() const { return *Snapshot(); }

std::shared_ptr<const Settings> Store::Snapshot() const {
  std::lock_guard lk(snapMu_);
  return snap_;
}

void Store::publish() {
  auto next = std::make_shared<const Settings>(s_);
  std::lock_guard lk(snapMu_);
  snap_ = std::move(next);
}

Status Store::Update(const std::function<void(Settings&)>& edit, Settings* after) {
  std::lock_guard lk(mu_);
  Settings before = s_;
  edit(s_);
  Status st = writeFileAtomic(path_, dumpJSON(settingsToJSON(s_), 2) + "\n", 0600, ".tmp");
  if (!st.ok()) {
    // Memory keeps what the file holds: a change the member was told failed never runs.
    s_ = std::move(before);
    if (after) *after = s_;
    const Error& e = st.error();
    logf("settings: not saved: {}; the settings stay as they were", e.msg);
    return Error("couldn't save settings: " + (e.code ? sysText(e.code) : e.msg), e.code, kSettingsError);
  }
  publish();
  if (after) *after = s_;
  return {};
}

Settings Store::Update(const std::function<void(Settings&)>& edit) {
  Settings after;
  (void)Update(edit, &after);  // logged there
  return after;
}

}  // namespace q
