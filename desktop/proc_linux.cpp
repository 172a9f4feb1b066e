#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "base/util.h"
#include "handover.h"
#include "legacy.h"
#include "probes.h"

namespace q {

bool lockHeld(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno != ENOENT;
  bool held = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    held = errno == EWOULDBLOCK;
  } else {
    ::flock(fd, LOCK_UN);
  }
  // Many daemons lock their repository with record locks, which flock does not see; F_GETLK
  // only reports locks of other processes and takes none itself.
  if (!held) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) held = true;
  }
  ::close(fd);
  return held;
}

namespace {

std::string readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::vector<pid_t> procIDs() {
  std::vector<pid_t> ids;
  if (DIR* d = ::opendir("/proc")) {
    while (auto* e = ::readdir(d)) {
      char* end = nullptr;
      long p = std::strtol(e->d_name, &end, 10);
      if (p > 0 && end && *end == 0) ids.push_back(pid_t(p));
    }
    ::closedir(d);
  }
  return ids;
}

// The parent from /proc/<pid>/stat; the name in parentheses may hold blanks and ")".
pid_t parentOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  auto rp = line.rfind(')');
  if (rp == std::string::npos || rp + 4 > line.size()) return -1;
  int ppid = -1;
  if (std::sscanf(line.c_str() + rp + 2, "%*c %d", &ppid) != 1) return -1;
  return pid_t(ppid);
}

// Inodes of the sockets listening on port in one of the kernel's TCP tables.
void listenInodes(const std::string& table, int port, std::set<std::string>& out) {
  std::ifstream f(table);
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
    if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    auto colon = local.rfind(':');
    if (colon == std::string::npos || st != "0A") continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port || inode == "0") continue;
    out.insert(inode);
  }
}

}  // namespace

std::vector<procInfo> listProcs() {
  std::vector<procInfo> out;
  for (pid_t p : procIDs()) {
    std::string exe = readLink("/proc/" + std::to_string(p) + "/exe");
    if (exe.empty()) continue;  // another user's process, a kernel thread, or gone
    pid_t pp = parentOf(p);
    if (pp < 0) continue;
    out.push_back({p, pp, exe});
  }
  return out;
}

std::string processExe(pid_t pid) {
  std::string exe = readLink("/proc/" + std::to_string(pid) + "/exe");
  // A program whose file was replaced or removed since it started.
  if (endsWith(exe, " (deleted)")) exe.resize(exe.size() - 10);
  return exe;
}

long processUID(pid_t pid) {
  struct stat st;
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return -1;
  return long(st.st_uid);
}

pid_t listenerPID(int port) {
  std::set<std::string> inodes;
  listenInodes("/proc/net/tcp", port, inodes);
  listenInodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return 0;
  for (pid_t p : procIDs()) {
    std::string fdDir = "/proc/" + std::to_string(p) + "/fd";
    DIR* d = ::opendir(fdDir.c_str());
    if (!d) continue;
    pid_t found = 0;
    while (auto* e = ::readdir(d)) {
      std::string l = readLink(fdDir + "/" + e->d_name);
      if (startsWith(l, "socket:[") && inodes.count(l.substr(8, l.size() - 9))) {
        found = p;
        break;
      }
    }
    ::closedir(d);
    if (found) return found;
  }
  return 0;
}

}  // namespace q
