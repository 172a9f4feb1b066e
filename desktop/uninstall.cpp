/*
 * Removes the program from the member's computer, with its data if asked. A request starts a
 * delayed task that lists the paths to remove, stops the running parts, clears containers and then
 * deletes files. Success ends the process; any failed removal keeps it running with an error. The
 * state document reports progress through flags shared with that task, so the Uninstaller must
 * outlive it.
 */
#include "uninstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/router.h"
#include "base/task.h"
#include "base/util.h"
#include "containers.h"
#include "isolation.h"

namespace q {

namespace {

// The wait lets the HTTP answer go out before the process starts taking itself down.
constexpr Duration kUninstallDelay{1500};

// lstat does not follow links, so a link whose target is gone still counts as present and can be
// removed.
bool lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A word of the runtime's listing that may stand as an argument of its own.
bool plainWord(const std::string& w) {
  // A leading dash would make the runtime read the word as an option.
  if (w.empty() || w[0] == '-' || w.size() > 256) return false;
  for (char c : w)
    if (!(std::isalnum((unsigned char)c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

std::vector<std::string> words(const std::string& out) {
  std::vector<std::string> v;
  std::string w;
  // The added newline ends the last word: "ab12\ncd34" gives both ids even without a final line
  // break. Words that fail plainWord are dropped.
  for (char ch : out + "\n") {
    if (std::isspace((unsigned char)ch)) {
      if (plainWord(w)) v.push_back(w);
      w.clear();
    } else {
      w += ch;
    }
  }
  return v;
}

// Go's %q of a list of texts: ["a" "b"].
std::string quotedList(const std::vector<std::string>& v) {
  std::string s = "[";
  // Appended piece by piece: `" " + text` sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105651).
  for (size_t i = 0; i < v.size(); i++) {
    if (i) s += ' ';
    s += dumpJSON(json(v[i]));
  }
  return s + "]";
}

}  // namespace

// For /opt/quorlin this finds names such as /opt/quorlin.old and /opt/quorlin.old2, sorted because
// a directory has no fixed order, then .new and .prev where they exist. A folder that cannot be
// listed yields no .old names.
std::vector<std::string> leftovers(const std::string& path) {
  std::vector<std::string> out;
  std::string dir = dirName(path), prefix = baseName(path) + ".old";
  std::error_code ec;
  std::vector<std::string> old;
  // Names are compared as text: the path's own characters never act as a pattern.
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (startsWith(n, prefix)) old.push_back(joinPath(dir, n));
  }
  std::sort(old.begin(), old.end());
  out = old;
  for (const char* ext : {".new", ".prev"})
    if (lexists(path + ext)) out.push_back(path + ext);
  return out;
}

// Only builds the lists; nothing is deleted here. A path that ownedPath refuses goes to skipped,
// which uninstall logs and leaves alone.
uninstallPlan buildUninstallPlan(bool deleteData, const installPaths& p) {
  uninstallPlan plan;
  auto add = [&](std::vector<std::string>& list, const std::string& path) {
    if (path.empty()) return;
    if (!ownedPath(path, p)) {
      plan.skipped.push_back(path);
      return;
    }
    // The running program may itself be the installed copy, so the same path can be added twice.
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
  };
  if (!p.configDir.empty()) add(plan.remove, joinPath(p.configDir, "autostart/quorlin.desktop"));
  if (!p.xdgData.empty()) add(plan.remove, joinPath(p.xdgData, "applications/quorlin.desktop"));
  std::vector<std::string> exes{p.exe};
  if (!p.xdgData.empty()) exes.push_back(joinPath(p.xdgData, "Quorlin/bin/quorlin"));
  for (auto& exe : exes) {
    // A program running under a name quorlinExeName refuses is left in place, along with its
    // leftovers.
    if (exe.empty() || !quorlinExeName(exe)) continue;
    if (lexists(exe)) add(plan.remove, exe);
    for (auto& l : leftovers(exe)) add(plan.remove, l);
  }
  if (deleteData) add(plan.remove, p.data);
  else if (!p.data.empty()) add(plan.remove, joinPath(p.data, "icon.png"));
  if (!p.xdgData.empty()) {
    // The inner folder comes first: the outer one cannot be empty while bin is still in it.
    add(plan.dirs, joinPath(p.xdgData, "Quorlin/bin"));
    add(plan.dirs, joinPath(p.xdgData, "Quorlin"));
  }
  return plan;
}

// A folder named by QUORLIN_DATA that already holds files may be the member's own, so it is not
// claimed. A missing or empty one may be, and one that cannot be read is not.
bool mayClaimDataFolder(const std::string& dir) {
  if (getenvStr("QUORLIN_DATA").empty() || !isDir(dir)) return true;
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec) && !ec;
}

void claimDataFolder(const std::string& dir) {
  std::string m = joinPath(dir, kDataMarker);
  if (fileExists(m)) return;
  Status st = writeFile(m, "This folder was made by Quorlin: its uninstaller removes it with everything in it.\n", 0644);
  if (!st.ok()) logf("data folder: {}", st.error().msg);
}

Uninstaller::Uninstaller(UninstallHooks h) : h_(std::move(h)) {}

void Uninstaller::apiUninstall(ServerRequest& r, ResponseWriter& w) {
  // A body that can't be read keeps the data: only a clear true deletes it.
  bool deleteData = false;
  if (auto j = parseJSON(r.readBody(kUninstallBodyMax).valueOr("")); j.ok() && j->is_object())
    if (const json* v = jfind(*j, "deleteData"); v && v->is_boolean()) deleteData = v->get<bool>();
  auto st = go([this, deleteData] {
    std::this_thread::sleep_for(kUninstallDelay);
    uninstall(deleteData);
  });
  if (!st.ok()) return writeJSON(w, 503, {{"error", st.error().msg}});
  writeJSON(w, 200, {{"ok", true}});
}

void Uninstaller::ask() {
  // Set before the window opens, so the page's first state request can find it.
  ask_ = true;
  // Without a thread the ask waits for the window the member opens.
  if (Status st = go([this] { h_.openWindow(); }); !st.ok()) {
    drops_.note("uninstall: the window not opened to ask: " + st.error().msg);
    if (h_.notify)
      h_.notify("Uninstall Quorlin", "Quorlin's window could not open: open it from the tray to uninstall.");
  }
}

// Reading has a side effect: exchange clears the ask, so just one call reports it and the page is
// not asked again on every poll.
json Uninstaller::installState() {
  return {{"move", false},
          {"moving", false},
          {"moveError", ""},
          {"uninstallAsk", ask_.exchange(false)},
          {"uninstalling", uninstalling_.load()},
          {"uninstallError", error_.get()}};
}

void Uninstaller::installRoutes(Router& m) {
  m.handle("POST /api/install/move", 0, [](ServerRequest&, ResponseWriter& w) {
    writeJSON(w, 400, {{"error", "Quorlin already runs from Applications"}});
  });
  m.handle("POST /api/install/later", 0, [](ServerRequest&, ResponseWriter& w) { writeJSON(w, 200, {{"ok", true}}); });
  m.handle("POST /api/uninstall", kUninstallBodyMax,
           [this](ServerRequest& r, ResponseWriter& w) { apiUninstall(r, w); });
}

// Containers go before networks and volumes, since the runtime refuses to remove those while in
// use. Failed removals are ignored, so one stubborn item does not stop the rest.
void removeContainers(Containers& c, const std::string& node, bool deleteData) {
  if (!c.Check().first) return;
  Ctx ctx = Ctx::background();
  std::vector<std::string> ids;
  if (plainWord(node))
    if (auto r = c.run(ctx, 30s, {"ps", "-aq", "--filter", "label=quorlin.node=" + node}); r.ok())
      ids = words(r.out);
  // The runtime matches names by pattern anywhere in the text; the anchors demand the whole name,
  // with or without its leading slash.
  if (auto r =
          c.run(ctx, 30s,
                {"ps", "-aq", "--filter", "label=quorlin=1", "--filter", "name=^/?" + egressName() + "$"});
      r.ok())
    for (auto& id : words(r.out)) ids.push_back(id);
  // The rm command fails without an id, so an empty list skips it.
  if (!ids.empty()) {
    std::vector<std::string> rm{"rm", "-f"};
    rm.insert(rm.end(), ids.begin(), ids.end());
    (void)c.run(ctx, 120s, rm);
  }
  if (auto r =
          c.run(ctx, 30s,
                {"network", "ls", "-q", "--filter", "label=quorlin=1", "--filter", "name=" + isolationNet()});
      r.ok())
    for (auto& id : words(r.out)) (void)c.run(ctx, 30s, {"network", "rm", id});
  if (!deleteData) return;
  const std::string volumes = runtimeName("cache-");
  if (auto r = c.run(ctx, 30s, {"volume", "ls", "-q", "--filter", "name=" + volumes}); r.ok())
    for (auto& v : words(r.out))
      if (startsWith(v, volumes)) (void)c.run(ctx, 60s, {"volume", "rm", v});
  // The set drops repeats between the egress image and the keys of the state file. An unreadable
  // file leaves just the egress image.
  std::set<std::string> refs{egressImage()};
  if (auto b = readFile(c.stateFile(), 4 << 20); b.ok())
    if (auto j = parseJSON(*b); j.ok() && j->is_object())
      for (auto& [k, v] : j->items()) refs.insert(k);
  // Image names contain slashes and colons, which plainWord refuses, so only the leading dash is
  // ruled out.
  for (auto& ref : refs)
    if (!ref.empty() && ref[0] != '-') (void)c.run(ctx, 60s, {"rmi", ref});
}

void Uninstaller::uninstall(bool deleteData) {
  // A second request during a running uninstall returns at once.
  if (uninstalling_.exchange(true)) return;
  error_.set("");
  installPaths p = currentPaths();
  uninstallPlan plan = buildUninstallPlan(deleteData, p);
  logf("uninstall: data {}; trash {}; remove {}; eject {}; skipped (not Quorlin's) {}", deleteData,
       quotedList(plan.trash), quotedList(plan.remove), quotedList(plan.eject), quotedList(plan.skipped));
  // The running parts are stopped before their files are removed.
  h_.endKeepAwake();
  h_.retireCompanion();
  h_.stopChildren();
  if (Containers* c = h_.containers()) removeContainers(*c, h_.nodeId(), deleteData);
  if (Status st = h_.startAtLogin(false); !st.ok()) logf("uninstall: {}", st.error().msg);
  closeAppWindows(joinPath(h_.dataDir, "window"));
  std::vector<std::string> failed;
  // A failure is noted and the loop goes on, so as much as possible is removed and the member gets
  // the full list.
  for (auto& path : plan.remove)
    if (Status st = removeOwned(path, p.home); !st.ok()) failed.push_back(st.error().msg);
  for (auto& d : plan.dirs)
    if (Status st = removeEmptyDir(d); !st.ok()) failed.push_back(st.error().msg);
  if (failed.empty()) {
    logLine("uninstall: done, exiting");
    // _exit skips the usual flushing of streams, so buffered output is written out first.
    std::fflush(nullptr);
    ::_exit(0);
  }
  // The member must not be told it is gone: the node stays, and says what is left.
  std::string what = join(failed, "; ");
  logf("uninstall: not finished: {}", what);
  error_.set("Some of Quorlin could not be removed: " + what);
  h_.notify("Quorlin wasn't fully removed", "Some files could not be removed: " + what);
  // Cleared after the error is set, so a page that sees the uninstall end also finds the reason.
  // The member can then try again.
  uninstalling_ = false;
}

}  // namespace q
