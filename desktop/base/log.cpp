/*
 * Builds one stamped line per message and writes it unbuffered to the log file, or to standard
 * error while no file is open. logLine prepares the line before taking the mutex, then passes it
 * to the file, standard output and the sink in that order. The setters share that mutex, so no
 * descriptor is closed and no sink replaced in the middle of a line.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "base/error.h"
#include "base/util.h"

namespace q {
namespace {
std::mutex mu;
int fileFd = -1;
bool toStdout = false;
std::function<void(const std::string&)> sink;

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    // A short write goes on from off; an error drops the rest of the line without a report.
    if (n <= 0) return;
    off += size_t(n);
  }
}
}  // namespace

std::string logStamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void logLine(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line = logStamp();
  line += ' ';
  line += escapeControls(text);  // one line per call, whatever the text holds
  line += '\n';
  std::lock_guard lk(mu);
  writeAll(fileFd >= 0 ? fileFd : 2, line);
  if (toStdout) writeAll(1, line);
  // Runs with mu held, so a sink must not log or call the setters here.
  if (sink) sink(line);
}

bool openLogFile(const std::string& path) {
  // A link in the log's place would have the node append to whatever it names.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, since building the message and logging it can change errno.
    int e = errno;
    logLine(e == ELOOP ? "log: " + path + " is a symbolic link: not followed; logging to the standard error"
                       : "log: can't open " + path + ": " + sysText(e) + "; logging to the standard error");
    return false;
  }
  // Locked only now: the failure path above calls logLine, which takes mu itself.
  std::lock_guard lk(mu);
  if (fileFd >= 0) ::close(fileFd);
  fileFd = fd;
  return true;
}

void closeLogFile() {
  std::lock_guard lk(mu);
  if (fileFd >= 0) ::close(fileFd);
  fileFd = -1;
}

void setLogToStdout(bool on) {
  std::lock_guard lk(mu);
  toStdout = on;
}

void setLogSink(std::function<void(const std::string&)> s) {
  std::lock_guard lk(mu);
  sink = std::move(s);
}

}  // namespace q
