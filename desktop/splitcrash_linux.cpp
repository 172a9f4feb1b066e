/*
 * Linux side of the crash evidence: finds the home folder that the masks replace and reads the end
 * of a log with bounded memory and without blocking on odd files.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/proc.h"
#include "splitcrash.h"

namespace q {

std::string homeFolder() {
  std::string h = getenvStr("HOME");
  // With HOME unset or empty, the user database entry of the real user id decides.
  if (h.empty()) {
    std::vector<char> buf(16384);
    passwd pw{}, *got = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &got) == 0 && got && got->pw_dir) h = got->pw_dir;
  }
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  return h;
}

std::optional<std::string> readFileTail(const std::string& path, size_t max) {
  // A log swapped for a pipe or a device must not block or flood the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  off_t size = st.st_size;
  // A file of 300000 bytes with max 262144 is read from offset 37856.
  off_t from = size > off_t(max) ? size - off_t(max) : 0;
  std::string out(size_t(size - from), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, from + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  // The file may shrink during the read; without this, zero bytes would pad the text.
  out.resize(got);
  return out;
}

}  // namespace q
