#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "base/util.h"

namespace q {
namespace fs = std::filesystem;

namespace {
constexpr int kMaxKeptNames = 99;  // numbered neighbours tried after the kept name itself

Status writeFd(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path);
    }
    off += size_t(n);
  }
  return {};
}
}  // namespace

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       const std::string& tmpSuffix) {
  std::string tmp = path + tmpSuffix;
  // The temporary is always a new file of our own: whatever stands in its place (one left by a
  // hard kill, or a link planted there) is removed by its own name, never written through.
  int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(tmp.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), flags, mode);
  if (fd < 0) return sysError("open", tmp);
  ::fchmod(fd, mode);
  Status st = writeFd(fd, data, tmp);
  // On disk before the rename, so that a power cut leaves the old file or the new one whole.
  if (st.ok() && ::fsync(fd) != 0) st = sysError("sync", tmp);
  if (::close(fd) != 0 && st.ok()) st = sysError("close", tmp);
  if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = sysError("rename", tmp);
  if (!st.ok()) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename itself reaches the disk with the folder. Readers already see the new file, so a
  // folder that cannot be synced (some file systems refuse) does not make the write a failure.
  syncDir(dirName(path).empty() ? "." : dirName(path));
  return st;
}

void syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Result<std::string> readOwnFile(const std::string& path, size_t maxBytes, mode_t narrow) {
  // Non-blocking: a pipe planted in the file's place must not hold the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Error(path + ": a symbolic link, not followed", ELOOP);
    return sysError("open", path);
  }
  struct stat st {};
  Status bad;
  if (::fstat(fd, &st) != 0)
    bad = sysError("stat", path);
  else if (!S_ISREG(st.st_mode))
    bad = Error(path + ": not a regular file", EINVAL);
  else if (uint64_t(st.st_size) > maxBytes)
    bad = Error(path + ": file larger than " + std::to_string(maxBytes) + " bytes", EFBIG);
  if (bad.ok() && narrow) ::fchmod(fd, narrow);
  std::string out;
  char buf[65536];
  while (bad.ok()) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      bad = sysError("read", path);
    else if (n == 0)
      break;
    else if (out.size() + size_t(n) > maxBytes)
      bad = Error(path + ": file larger than " + std::to_string(maxBytes) + " bytes", EFBIG);
    else
      out.append(buf, size_t(n));
  }
  ::close(fd);
  if (!bad.ok()) return bad.error();
  return out;
}

std::string unusableWhy(const Error& e) {
  if (e.code == ELOOP) return "a symbolic link, not followed";
  if (e.code == EINVAL) return "not a regular file";
  if (e.code == EFBIG) {
    auto p = e.msg.find("larger than");
    return p == std::string::npos ? "too large" : e.msg.substr(p);
  }
  if (e.code != 0) return sysText(e.code);
  std::string m = e.msg;
  if (auto p = m.find("; last read"); p != std::string::npos) m.resize(p);
  return m;
}

Result<std::string> keepAside(const std::string& path, const std::string& to) {
  // Whatever stands at a name already (an older kept file, a folder, a mount) stays as it is:
  // the file goes to the first free name, claimed by the rename itself.
  for (int n = 0; n <= kMaxKeptNames; n++) {
    std::string name = n == 0 ? to : to + "." + std::to_string(n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      if (errno != EINVAL && errno != ENOSYS) return sysError("rename", path);
      // A file system that cannot promise the name is free: look, then rename.
      struct stat st {};
      if (::lstat(name.c_str(), &st) == 0) continue;
      if (errno != ENOENT) return sysError("stat", name);
      if (::rename(path.c_str(), name.c_str()) != 0) return sysError("rename", path);
    }
    // The kept file may hold secrets. Only a regular file is narrowed: a link is never followed.
    struct stat st {};
    if (::lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(name.c_str(), 0600);
    syncDir(dirName(name).empty() ? "." : dirName(name));
    return name;
  }
  return Error(to + " and the " + std::to_string(kMaxKeptNames) + " numbered names beside it are taken");
}

Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return sysError("open", path);
  ::fchmod(fd, mode);
  Status st = writeFd(fd, data, path);
  if (::close(fd) != 0 && st.ok()) st = sysError("close", path);
  return st;
}

namespace {
// Hands the file's bytes to take in order; an error of take ends the reading with it.
Status readChunks(const std::string& path, const std::function<Status(const char*, size_t)>& take) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path);
  char buf[65536];
  Status st;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = sysError("read", path);
    else if (n > 0) st = take(buf, size_t(n));
    if (n <= 0 || !st.ok()) break;
  }
  ::close(fd);
  return st;
}
}  // namespace

Result<std::string> readFile(const std::string& path, size_t maxBytes) {
  std::string out;
  Status st = readChunks(path, [&](const char* p, size_t n) -> Status {
    if (out.size() + n > maxBytes) return Error(path + ": file larger than " + std::to_string(maxBytes) + " bytes");
    out.append(p, n);
    return {};
  });
  if (!st.ok()) return st.error();
  return out;
}

Result<int64_t> hashFile(const std::string& path, Sha256& h) {
  int64_t n = 0;
  Status st = readChunks(path, [&](const char* p, size_t k) -> Status {
    h.update(p, k);
    n += int64_t(k);
    return {};
  });
  if (!st.ok()) return st.error();
  return n;
}

Result<std::string> fileSHA256(const std::string& path) {
  Sha256 h;
  auto n = hashFile(path, h);
  if (!n.ok()) return n.error();
  return h.hex();
}

Status makeDirs(const std::string& dir, mode_t mode, bool forceMode) {
  if (dir.empty()) return Error("empty folder name");
  std::error_code ec;
  bool existed = fs::is_directory(dir, ec);
  if (!existed) {
    std::string parent = fs::path(dir).parent_path().string();
    if (!parent.empty() && parent != dir && !fs::is_directory(parent, ec)) {
      Status st = makeDirs(parent, 0755);
      if (!st.ok()) return st;
    }
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir", dir);
    if (!fs::is_directory(dir, ec)) return Error("mkdir " + dir + ": not a directory");
    ::chmod(dir.c_str(), mode);  // the umask may have narrowed it
  } else if (forceMode) {
    // Narrowing someone else's folder would hand it to us; root could, so nobody does.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && st.st_uid != ::geteuid())
      return Error(dir + " belongs to another user (uid " + std::to_string(st.st_uid) + ")", EPERM);
    if (::chmod(dir.c_str(), mode) != 0) return sysError("chmod", dir);
  }
  return {};
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return int64_t(st.st_size);
}

namespace {

// "\040" and the like in /proc/self/mountinfo.
std::string unescapeMount(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    auto octal = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool inMountTable(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return false;
  std::string real = r;
  std::free(r);
  std::ifstream f("/proc/self/mountinfo");
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> fields = split(line, ' ');
    if (fields.size() > 4 && unescapeMount(fields[4]) == real) return true;
  }
  return false;
}

struct Entry {
  bool exists = false, dir = false, mount = false;
  int err = 0;
};

// The entry name in the folder open at dirfd (AT_FDCWD: a path; where names it either way), not
// followed. A bind mount of a folder of the same file system keeps the device, so the kernel's
// mount-root mark decides; a kernel without it (before 5.8) is asked through the mount table.
Entry entryAt(int dirfd, const char* name, const std::string& where) {
  Entry e;
  struct statx sx {};
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &sx) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) e.err = errno;  // missing either way
    return e;
  }
  e.exists = true;
  e.dir = S_ISDIR(sx.stx_mode);
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
    e.mount = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return e;
  }
  if (S_ISLNK(sx.stx_mode)) return e;
  struct stat up {};
  std::string parent = dirfd == AT_FDCWD ? (dirName(where).empty() ? "." : dirName(where)) : "";
  int got = dirfd == AT_FDCWD ? ::stat(parent.c_str(), &up) : ::fstat(dirfd, &up);
  e.mount = got != 0 || up.st_dev != makedev(sx.stx_dev_major, sx.stx_dev_minor) || inMountTable(where);
  return e;
}

constexpr int kMaxDepth = 256;

}  // namespace

bool isMountPoint(const std::string& path) { return entryAt(AT_FDCWD, path.c_str(), path).mount; }

Status emptyFolder(int fd, const std::string& where, int depth) {
  if (depth > kMaxDepth) return Error(where + ": nested too deeply; left in place");
  int dupFd = ::dup(fd);
  DIR* d = dupFd < 0 ? nullptr : ::fdopendir(dupFd);
  if (!d) {
    if (dupFd >= 0) ::close(dupFd);
    return Error(where + ": " + sysText(errno));
  }
  Status first;
  auto note = [&](Status st) {
    if (first.ok() && !st.ok()) first = st;
  };
  while (dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    std::string at = where + "/" + n;
    Entry e = entryAt(fd, n.c_str(), at);
    if (e.err) note(Error(at + ": " + sysText(e.err)));
    if (!e.exists) continue;
    if (e.mount) {
      note(Error(at + ": something is mounted there; left in place"));
      continue;
    }
    if (e.dir) {
      int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        note(Error(at + ": " + sysText(errno)));
        continue;
      }
      note(emptyFolder(sub, at, depth + 1));
      ::close(sub);
      if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) note(Error(at + ": " + sysText(errno)));
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      note(Error(at + ": " + sysText(errno)));
    }
  }
  ::closedir(d);
  return first;
}

Status removeAll(const std::string& path) {
  Entry e = entryAt(AT_FDCWD, path.c_str(), path);
  if (e.err) return Error("remove " + path + ": " + sysText(e.err), e.err);
  if (!e.exists) return {};
  if (e.mount) return Error("remove " + path + ": something is mounted there; left in place");
  if (!e.dir) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path);
    return {};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError("remove", path);
  Status st = emptyFolder(fd, path);
  ::close(fd);
  if (!st.ok()) return Error("remove " + st.error().msg, st.error().code);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path);
  return {};
}

Status removeLeftover(const std::string& path) {
  Entry e = entryAt(AT_FDCWD, path.c_str(), path);
  if (e.err) return Error(sysText(e.err), e.err);
  if (!e.exists) return {};
  if (e.mount) return Error("something is mounted there; left in place");
  if (e.dir) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
    if (errno == ENOTEMPTY || errno == EEXIST) return Error("a folder with files in it; left in place", ENOTEMPTY);
    return Error(sysText(errno), errno);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(sysText(errno), errno);
  return {};
}

std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  if (a.back() == '/') return a + (b.front() == '/' ? b.substr(1) : b);
  return a + (b.front() == '/' ? b : "/" + b);
}

std::string dirName(const std::string& path) { return fs::path(path).parent_path().string(); }
std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

std::string tempDir() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  if (h && *h) return h;
  if (auto* pw = getpwuid(getuid())) return pw->pw_dir ? pw->pw_dir : "";
  return "";
}

}  // namespace q
