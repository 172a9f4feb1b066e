#include <sys/statvfs.h>

#include "disk.h"

namespace q {

namespace {
bool volumeOf(const std::string& path, struct statvfs& st) {
  return ::statvfs(existingDir(path).c_str(), &st) == 0;
}
}  // namespace

int64_t diskFreeGB(const std::string& path) {
  struct statvfs st {};
  if (!volumeOf(path, st)) return 0;
  // f_bavail: the blocks an unprivileged user may still use (root's reserve left out).
  return int64_t((unsigned __int128)st.f_bavail * st.f_frsize >> 30);
}

int64_t diskTotalGB(const std::string& path) {
  struct statvfs st {};
  if (!volumeOf(path, st)) return 0;
  return int64_t((unsigned __int128)st.f_blocks * st.f_frsize >> 30);
}

}  // namespace q
