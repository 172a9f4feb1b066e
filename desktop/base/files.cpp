#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_set>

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

std::atomic<bool> gNoMountRoot{false};
std::atomic<MountTableReader> gReadTable{nullptr};

constexpr const char* kMounted = "something is mounted there; left in place";
constexpr const char* kMaybeMounted = "something may be mounted there (the mount table cannot be read); left in place";
constexpr size_t kLeftSaid = 8;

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

enum class Mount { no, yes, maybe };

// One walk's copy of the mount points: read at most once, and only when an entry needs it. A
// table that cannot be read, or holds no mount at all, answers "maybe" for every entry.
class MountTable {
 public:
  Mount has(const std::string& real) {
    if (!read_) load();
    if (points_.empty() || real.empty()) return Mount::maybe;
    return points_.count(real) ? Mount::yes : Mount::no;
  }

 private:
  void load() {
    read_ = true;
    MountTableReader reader = gReadTable.load();
    auto text = reader ? reader() : readFile("/proc/self/mountinfo", 16u << 20);
    if (!text.ok()) return;
    for (const auto& line : split(*text, '\n')) {
      std::vector<std::string> f = split(line, ' ');
      if (f.size() > 4 && !f[4].empty()) points_.insert(unescapeMount(f[4]));
    }
  }
  bool read_ = false;
  std::unordered_set<std::string> points_;
};

// What one walk shares: the mount table, and its top's real path to look entries up in it.
struct WalkCtx {
  std::string top;  // as the caller names it; every entry's name begins with it
  int topFd = -1;   // open at top, when it is
  std::optional<std::string> real;
  MountTable mounts;

  explicit WalkCtx(std::string t, int fd = -1) : top(std::move(t)), topFd(fd) {}
  // The real path of at, which is top or below it; empty when it cannot be known.
  std::string realOf(const std::string& at) {
    if (!real) real = resolve();
    if (real->empty()) return "";
    std::string rest = at.substr(top.size());
    if (!rest.empty() && rest[0] != '/') rest = "/" + rest;  // top is "/"
    return *real == "/" && !rest.empty() ? rest : *real + rest;
  }

 private:
  std::string resolve() const {
    if (topFd >= 0) {
      char buf[PATH_MAX];
      std::string link = "/proc/self/fd/" + std::to_string(topFd);
      ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
      if (n > 0 && size_t(n) < sizeof buf && buf[0] == '/') return std::string(buf, size_t(n));
    }
    char* r = ::realpath(top.c_str(), nullptr);
    if (!r) return "";
    std::string out = r;
    std::free(r);
    return out;
  }
};

struct Entry {
  bool exists = false, dir = false;
  Mount mount = Mount::no;
  int err = 0;
  struct statx sx {};
};

// The entry name in the folder open at dirfd (AT_FDCWD: name is a path), not followed; at names
// it within the walk, parentDev is the folder's device (null: unknown). A bind mount of a folder
// of the same file system keeps the device, so the kernel's mount-root mark decides; a kernel
// without it (before 5.8) is answered by the walk's mount table.
Entry entryAt(int dirfd, const char* name, const std::string& at, WalkCtx& w, const dev_t* parentDev) {
  Entry e;
  unsigned want = STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_MTIME;
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, want, &e.sx) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) e.err = errno;  // missing either way
    return e;
  }
  e.exists = true;
  e.dir = S_ISDIR(e.sx.stx_mode);
  if ((e.sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && !gNoMountRoot.load(std::memory_order_relaxed)) {
    e.mount = (e.sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) ? Mount::yes : Mount::no;
    return e;
  }
  if (S_ISLNK(e.sx.stx_mode)) return e;
  if (!parentDev) e.mount = Mount::maybe;
  else if (*parentDev != makedev(e.sx.stx_dev_major, e.sx.stx_dev_minor)) e.mount = Mount::yes;
  else e.mount = w.mounts.has(w.realOf(at));
  return e;
}

// The entry at path itself, the first of its walk.
Entry entryOf(const std::string& path, WalkCtx& w) {
  struct stat up {};
  std::string parent = dirName(path).empty() ? "." : dirName(path);
  bool got = ::stat(parent.c_str(), &up) == 0;
  return entryAt(AT_FDCWD, path.c_str(), path, w, got ? &up.st_dev : nullptr);
}

const char* mountWhy(Mount m) { return m == Mount::yes ? kMounted : kMaybeMounted; }

// Without trailing slashes, which would have the last link followed.
std::string plainPath(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// A last name of "." or ".." stands for a folder reached through whatever the path names.
bool endsInDots(const std::string& path) {
  std::string b = baseName(path);
  return b == "." || b == "..";
}

std::chrono::system_clock::time_point mtimeOf(const struct statx& sx) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(sx.stx_mtime.tv_sec) + nanoseconds(sx.stx_mtime.tv_nsec)));
}

struct Walker {
  WalkCtx& ctx;
  const Walk& w;
  std::function<void(const std::string& at, const std::string& why)> passed;

  void folder(int fd, const std::string& where, int depth) {
    struct stat self {};
    bool gotDev = ::fstat(fd, &self) == 0;
    std::vector<std::string> names;
    int dupFd = ::dup(fd);
    DIR* d = dupFd < 0 ? nullptr : ::fdopendir(dupFd);
    if (!d) {
      int e = errno;
      if (dupFd >= 0) ::close(dupFd);
      passed(where, sysText(e));
      return;
    }
    // Listed whole first: one descriptor per level held while the walk goes deeper.
    errno = 0;
    while (dirent* de = ::readdir(d)) {
      if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0) names.emplace_back(de->d_name);
      errno = 0;
    }
    if (errno != 0) passed(where, sysText(errno));
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      std::string at = where == "/" ? "/" + n : where + "/" + n;
      Entry e = entryAt(fd, n.c_str(), at, ctx, gotDev ? &self.st_dev : nullptr);
      if (e.err) {
        passed(at, sysText(e.err));
        continue;
      }
      if (!e.exists) continue;
      if (e.mount != Mount::no) {
        passed(at, mountWhy(e.mount));
        continue;
      }
      WalkEntry we{at, n, depth, e.dir, S_ISREG(e.sx.stx_mode), int64_t(e.sx.stx_size), mtimeOf(e.sx), fd};
      bool enter = w.visit ? w.visit(we) : true;
      if (!e.dir || !enter) continue;
      if (depth >= w.maxDepth) {
        passed(at, "nested too deeply; left in place");
        continue;
      }
      int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        passed(at, sysText(errno));
        continue;
      }
      folder(sub, at, depth + 1);
      ::close(sub);
      if (w.leave) w.leave(we);
    }
  }
};

Status emptyIn(WalkCtx& ctx, int fd, const std::string& where) {
  Status first;
  auto note = [&](const std::string& at, const std::string& why) {
    if (first.ok()) first = Error(at + ": " + why);
  };
  auto drop = [&](const WalkEntry& e, int flags) {
    if (::unlinkat(e.parent, e.name.c_str(), flags) != 0 && errno != ENOENT) note(e.path, sysText(errno));
  };
  Walk w;
  w.visit = [&](const WalkEntry& e) {
    if (!e.dir) drop(e, 0);
    return true;
  };
  w.leave = [&](const WalkEntry& e) { drop(e, AT_REMOVEDIR); };
  Walker{ctx, w, note}.folder(fd, where, 0);
  return first;
}

}  // namespace

void setMountProbe(bool noMountRoot, MountTableReader readTable) {
  gNoMountRoot.store(noMountRoot);
  gReadTable.store(readTable);
}

Result<WalkLeft> walkTree(const std::string& root, const Walk& w) {
  std::string top = plainPath(root);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", top);
  WalkCtx ctx(top, fd);
  WalkLeft left;
  Walker{ctx, w, [&](const std::string& at, const std::string& why) {
           if (left.count++ < kLeftSaid) left.first.push_back(at + ": " + why);
         }}
      .folder(fd, top, 0);
  ::close(fd);
  return left;
}

int64_t treeBytes(const std::string& path) {
  struct stat st {};
  if (::lstat(plainPath(path).c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return int64_t(st.st_size);
  if (!S_ISDIR(st.st_mode)) return 0;
  int64_t total = 0;
  Walk w;
  w.visit = [&](const WalkEntry& e) {
    if (e.file) total += e.size;
    return true;
  };
  (void)walkTree(path, w);
  return total;
}

std::string leftText(const WalkLeft& left) {
  if (left.count == 0) return "";
  std::string s = std::to_string(left.count) + (left.count == 1 ? " entry (" : " entries (");
  for (size_t i = 0; i < left.first.size(); i++) s += (i ? "; " : "") + left.first[i];
  return s + (left.count > left.first.size() ? "; …)" : ")");
}

bool isMountPoint(const std::string& path) {
  WalkCtx ctx(plainPath(path));
  return entryOf(ctx.top, ctx).mount != Mount::no;
}

Status emptyFolder(int fd, const std::string& where) {
  WalkCtx ctx(where, fd);
  return emptyIn(ctx, fd, where);
}

Status removeAll(const std::string& path) {
  std::string p = plainPath(path);
  if (endsInDots(p)) return Error("remove " + p + ": a path that ends in . or .. is not removed", EINVAL);
  WalkCtx ctx(p);
  Entry e = entryOf(p, ctx);
  if (e.err) return Error("remove " + p + ": " + sysText(e.err), e.err);
  if (!e.exists) return {};
  if (e.mount != Mount::no) return Error("remove " + p + ": " + mountWhy(e.mount));
  if (!e.dir) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sysError("remove", p);
    return {};
  }
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError("remove", p);
  ctx.topFd = fd;
  Status st = emptyIn(ctx, fd, p);
  ::close(fd);
  if (!st.ok()) return Error("remove " + st.error().msg, st.error().code);
  if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return sysError("remove", p);
  return {};
}

Status removeLeftover(const std::string& path) {
  std::string p = plainPath(path);
  if (endsInDots(p)) return Error("a path that ends in . or ..; left in place", EINVAL);
  WalkCtx ctx(p);
  Entry e = entryOf(p, ctx);
  if (e.err) return Error(sysText(e.err), e.err);
  if (!e.exists) return {};
  if (e.mount != Mount::no) return Error(mountWhy(e.mount));
  if (e.dir) {
    if (::rmdir(p.c_str()) == 0 || errno == ENOENT) return {};
    if (errno == ENOTEMPTY || errno == EEXIST) return Error("a folder with files in it; left in place", ENOTEMPTY);
    return Error(sysText(errno), errno);
  }
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Error(sysText(errno), errno);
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
