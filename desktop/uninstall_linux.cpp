// Removal on Linux, in-process: by file descriptors relative to each folder, so a link is
// removed as a link and a folder swapped for a link mid-way is never followed.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "uninstall.h"

namespace q {

namespace {

// Works on the text alone, without touching the disk, and drops trailing slashes: "/a/b/../c/"
// becomes "/a/c", while "/" stays. This matters in removeOwned, since lstat on "link/" would look
// at the link's target instead of the link.
std::string clean(const std::string& p) {
  std::string c = std::filesystem::path(p).lexically_normal().string();
  while (c.size() > 1 && c.back() == '/') c.pop_back();
  return c;
}

// Resolves links on disk. A path that realpath can't resolve, such as a missing one, falls back to
// its cleaned text, so holdsHome still has something to compare.
std::string real(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return clean(p);
  std::string s = r;
  std::free(r);
  return s;
}

// The home folder itself or a folder that holds it.
bool holdsHome(const std::string& dir, const std::string& home) {
  if (home.empty()) return false;
  // Both spellings are compared, as written and with links resolved, so a home reached through a
  // link still counts. The added slash keeps the match to whole names: "/home/al" doesn't hold
  // "/home/alice", but "/home" does.
  for (auto& [d, h] : {std::pair{clean(dir), clean(home)}, std::pair{real(dir), real(home)}})
    if (d == h || startsWith(h + "/", d == "/" ? "/" : d + "/")) return true;
  return false;
}

}  // namespace

Status removeOwned(const std::string& path, const std::string& home) {
  std::string p = clean(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Error(p + ": " + sysText(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Error(p + ": " + sysText(errno));
    return {};
  }
  if (p == "/" || holdsHome(p, home)) return Error(p + ": the home folder or one above it is never removed");
  if (isMountPoint(p)) return Error(p + ": a mount point is never removed");
  // O_NOFOLLOW makes the open fail if a link has taken the folder's place since lstat, and the
  // device and inode compared next catch a different folder put there. The marker check and the
  // emptying then go through fd.
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error(p + ": " + sysText(errno));
  struct stat now, marker;
  bool same = ::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
  // Only a regular file counts as the marker; a link of that name doesn't.
  bool marked = ::fstatat(fd, kDataMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(marker.st_mode);
  if (!same || !marked) {
    ::close(fd);
    return Error(p + ": not a folder Quorlin made (no " + kDataMarker + " in it); left in place");
  }
  Status st2 = emptyFolder(fd, p);
  ::close(fd);
  if (!st2.ok()) return st2;
  if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return Error(p + ": " + sysText(errno));
  return {};
}

Status removeEmptyDir(const std::string& path) {
  if (::rmdir(clean(path).c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST &&
      errno != ENOTDIR)
    return Error(path + ": " + sysText(errno));
  return {};
}

void closeAppWindows(const std::string& profile) {
  std::string want = "--user-data-dir=" + profile;
  uid_t me = ::getuid();
  pid_t self = ::getpid();
  std::vector<pid_t> hit;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string n = it->path().filename().string();
    if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = pid_t(std::atol(n.c_str()));
    struct stat st;
    if (pid == self || ::stat(it->path().c_str(), &st) != 0 || st.st_uid != me) continue;
    auto cmd = readFile(it->path().string() + "/cmdline", 1 << 20);
    if (!cmd.ok()) continue;
    // cmdline holds the arguments separated by NUL bytes. Comparing whole arguments keeps the
    // profile "/p/app" from matching a process on "/p/app2".
    for (auto& a : split(*cmd, '\0'))
      if (a == want) {
        hit.push_back(pid);
        break;
      }
  }
  // Processes get five seconds to end after SIGTERM before SIGKILL follows. With no hits allGone
  // is true at once, so neither loop sleeps.
  for (pid_t pid : hit) ::kill(pid, SIGTERM);
  auto allGone = [&] {
    for (pid_t pid : hit)
      if (pidAlive(pid)) return false;
    return true;
  };
  auto until = Clock::now() + 5s;
  while (!allGone() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  for (pid_t pid : hit)
    if (pidAlive(pid)) ::kill(pid, SIGKILL);
  until = Clock::now() + 2s;
  while (!allGone() && Clock::now() < until) std::this_thread::sleep_for(50ms);
}

}  // namespace q
