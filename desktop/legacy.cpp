/*
 * Tells this program's own files and processes from others, and uses that to settle two clashes
 * with another copy: a login entry that names a different program, and an older copy that holds
 * the UI port. currentPaths gathers the places that matter; ownedPath, quorlinExeName and samePath
 * judge a path. Both clean-ups leave things as they are when a check does not hold.
 */
#include "legacy.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "handover.h"
#include "updater.h"
#include "window.h"

namespace q {

namespace {
// Works on the text alone, without the disk: "/a/./b/../c" becomes "/a/c", so a path can't hide
// its real place behind "..".
std::string clean(const std::string& p) { return std::filesystem::path(p).lexically_normal().string(); }
}  // namespace

installPaths currentPaths() {
  installPaths p;
  p.os = "linux";
  p.home = homeDir();
  p.configDir = getenvStr("XDG_CONFIG_HOME");
  if (p.configDir.empty() && !p.home.empty()) p.configDir = joinPath(p.home, ".config");
  p.localAppData = getenvStr("LOCALAPPDATA");
  p.xdgData = getenvStr("XDG_DATA_HOME");
  if (p.xdgData.empty() && !p.home.empty()) p.xdgData = joinPath(p.home, ".local/share");
  p.volumes = "/Volumes";
  p.exe = selfExe().valueOr("");
  p.data = dataDir();
  return p;
}

bool ownedPath(const std::string& path, const installPaths& p) {
  if (path.empty() || path[0] != '/') return false;
  std::string c = clean(path);
  // Below home only the part after it is tested: with home "/home/quorlin", the path
  // "/home/quorlin/docs" is tested as "docs" and is not owned.
  std::string tested = c;
  if (!p.home.empty()) {
    std::string home = clean(p.home);
    while (home.size() > 1 && endsWith(home, "/")) home.pop_back();
    // The added slashes compare whole components: for home "/home/ann", "/home" is refused as a
    // parent, while "/home/an" is not taken for one. "/" needs its own test, since "//" matches no
    // prefix.
    if (c == home || startsWith(home + "/", c + "/") || c == "/") return false;
    if (startsWith(c, home + "/")) tested = c.substr(home.size() + 1);
  }
  std::string part;
  std::istringstream in(tested);
  while (std::getline(in, part, '/'))
    if (lower(part).find("quorlin") != std::string::npos) return true;
  return false;
}

bool quorlinExeName(const std::string& path) {
  std::string n = lower(baseName(path));
  return startsWith(n, "quorlin") && n.find("helper") == std::string::npos;
}

bool samePath(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  // Symbolic links are followed where the file exists; a path that can't be resolved is compared
  // by its cleaned text.
  auto resolve = [](const std::string& p) {
    std::error_code ec;
    auto r = std::filesystem::canonical(p, ec);
    return clean(ec ? p : r.string());
  };
  return resolve(a) == resolve(b);
}

// A quoted program may hold spaces: "\"/opt/my app/q\" --min" gives "/opt/my app/q". When the
// closing quote is missing, the rest of the text is taken without its outer quotes.
std::string firstArg(const std::string& command) {
  std::string t = trim(command);
  if (startsWith(t, "\"")) {
    auto close = t.find('"', 1);
    if (close != std::string::npos) return t.substr(1, close - 1);
    size_t b = t.find_first_not_of('"'), e = t.find_last_not_of('"');
    return b == std::string::npos ? "" : t.substr(b, e - b + 1);
  }
  return t.substr(0, t.find_first_of(" \t"));
}

std::string desktopExec(const std::string& content) {
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 64 * 1024) break;
    std::string t = trim(line);
    if (startsWith(t, "Exec=")) return firstArg(t.substr(5));
  }
  return "";
}

std::pair<std::string, bool> autostartTarget(const installPaths& p) {
  if (p.configDir.empty()) return {"", false};
  auto data = readFile(joinPath(p.configDir, "autostart/quorlin.desktop"), 1u << 20);
  if (!data.ok()) return {"", false};
  return {desktopExec(*data), true};
}

void fixStaleAutostart(const Store& store) {
  installPaths p = currentPaths();
  // A run with its own data directory or UI port leaves the login entry alone.
  if (!getenvStr("QUORLIN_DATA").empty() || !getenvStr("QUORLIN_UI_PORT").empty()) return;
  auto [target, found] = autostartTarget(p);
  bool on = store.Get().autostart;
  if (!found || samePath(target, p.exe)) return;  // nothing stale; Linux adds no missing entry
  // As JSON strings the paths are logged quoted and escaped.
  json t = target, e = p.exe;
  if (!on) {
    logf("removing a start-at-login entry left by another copy ({})", dumpJSON(t));
    (void)setAutostart(false);
    return;
  }
  logf("start at login pointed at {}; now {}", dumpJSON(t), dumpJSON(e));
  (void)setAutostart(true);
}

bool replaceOlderInstance(const std::string& addr) {
  auto res = localUI(addr, "GET", "/api/state");
  if (!res.ok()) return false;
  auto j = parseJSON(res->body);
  std::string v = j.ok() && j->is_object() ? jstr(*j, "version") : "";
  if (v.empty() || !newer(kVersion, v)) return false;
  int port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
  pid_t pid = listenerPID(port);
  // Signalling our own process must be ruled out before the pid is used.
  if (pid <= 0 || pid == ::getpid()) {
    logf("an older Quorlin {} runs, but its process wasn't found; leaving it", v);
    return false;
  }
  // Only this user's copy of this program, run from one of its install places, is stopped.
  std::string path = processExe(pid);
  json quoted = path;
  if (path.empty() || !quorlinExeName(path) || samePath(path, selfExe().valueOr("")) ||
      processUID(pid) != long(::getuid()) || !ownedPath(path, currentPaths())) {
    logf("port {} is held by pid {} ({}), not clearly an older Quorlin; leaving it", port, pid,
         dumpJSON(quoted));
    return false;
  }
  logf("stopping an older Quorlin {} (pid {}, {}) so this {} can start", v, pid, path, kVersion);
  killTree(pid);
  // The port may stay taken while the old copy ends: 30 tries, 500 ms apart, give it about 15 s.
  for (int i = 0; i < 30; i++) {
    if (listenTCP(addr).ok()) return true;
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

}  // namespace q
