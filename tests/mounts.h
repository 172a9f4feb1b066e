#pragma once
// Mounts made by the tests (root only), undone when the test ends however it ends, and the
// mount table as a kernel without statx's mount-root mark has the file helpers read it.
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace q {

// Something mounted at target, with a file of its owner's in it (for a bind mount of a file:
// the file itself), unmounted when the test ends, however it ends. The target is made first.
struct Mounted {
  enum Kind { folder, file, tmpfs };
  static constexpr const char* kKinds[] = {"a bind mount of a folder", "a bind mount of a file", "a tmpfs"};
  Kind kind;
  std::string target, source, why;
  bool mounted = false;
  // source: a folder where the bind mount's source is made (a tmpfs has none).
  Mounted(Kind k, std::string at, const std::string& sources) : kind(k), target(std::move(at)) {
    int r = -1;
    if (kind == tmpfs) {
      ::mkdir(target.c_str(), 0700);
      r = ::mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m,mode=0700");
      if (r == 0 && !writeFile(target + "/theirs", "theirs", 0600).ok()) why = "can't write in the tmpfs";
    } else {
      source = sources + "/" + baseName(target) + ".source";
      if (kind == folder) {
        ::mkdir(target.c_str(), 0700);
        (void)makeDirs(source + "/inner", 0700);
        (void)writeFile(source + "/inner/theirs", "theirs", 0600);
      } else {
        (void)writeFile(target, "", 0600);
        (void)writeFile(source, "theirs", 0600);
      }
      r = ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr);
    }
    if (r == 0) mounted = true;
    else why = sysText(errno);
  }
  ~Mounted() {
    if (mounted) ::umount2(target.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  // Whether the owner's file is whole, seen through the mount and at its source.
  bool intact() const {
    auto whole = [](const std::string& p) { return readFile(p).valueOr("") == "theirs"; };
    switch (kind) {
      case tmpfs: return whole(target + "/theirs");
      case folder: return whole(target + "/inner/theirs") && whole(source + "/inner/theirs");
      case file: return whole(target) && whole(source);
    }
    return false;
  }
};

// Until the scope ends the file helpers ask the mount table, counting its reads: the process's
// own table when readable, else a read that fails.
struct TableOnly {
  static inline std::atomic<int> reads{0};
  explicit TableOnly(bool readable) {
    reads = 0;
    setMountProbe(true, readable ? &own : &refused);
  }
  ~TableOnly() { setMountProbe(false, nullptr); }
  TableOnly(const TableOnly&) = delete;
  TableOnly& operator=(const TableOnly&) = delete;
  static Result<std::string> own() {
    reads++;
    return readFile("/proc/self/mountinfo");
  }
  static Result<std::string> refused() {
    reads++;
    return Error("open /proc/self/mountinfo: permission denied", EACCES);
  }
};

}  // namespace q
