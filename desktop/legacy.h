#pragma once
// Other copies of the node on this computer: which files and processes are ours, the older
// copy that holds the UI port, and start-at-login entries another copy left behind.
#include <sys/types.h>

#include <string>

namespace q {

class Store;

struct installPaths {
  std::string os{}, home{}, configDir{}, localAppData{}, xdgData{}, volumes{}, exe{}, data{};
};
installPaths currentPaths();
// True when the node may remove the path: a component below home (or anywhere outside it)
// holds the product word; home and the folders above it never count.
bool ownedPath(const std::string& path, const installPaths& p);
bool quorlinExeName(const std::string& path);
bool samePath(const std::string& a, const std::string& b);
std::string firstArg(const std::string& command);
// The program of a desktop entry's Exec= line, or "".
std::string desktopExec(const std::string& content);
// The program the start-at-login entry names, and whether there is an entry.
std::pair<std::string, bool> autostartTarget(const installPaths& p);
// Points the start-at-login entry another copy left at this program, or removes it when the
// member has start at login off.
void fixStaleAutostart(const Store& store);

// Stops an older copy of this program that holds addr's port; true when the port is free.
bool replaceOlderInstance(const std::string& addr);
// The process that listens on the loopback TCP port, from the kernel's socket tables; 0 when
// none of this user's processes does.
pid_t listenerPID(int port);
// The program a process runs, "" when it can't be read.
std::string processExe(pid_t pid);
// The owner's user id of a process, -1 when unknown.
long processUID(pid_t pid);

}  // namespace q
