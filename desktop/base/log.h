#pragma once
// One logger: "YYYY/MM/DD HH:MM:SS text" lines, to the log file once it is open,
// standard error before; also standard output in headless mode. Secrets never reach it.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace q {

void logLine(std::string_view text);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  logLine(fmt::format(f, std::forward<A>(a)...));
}

// Opens (append, created 0600, never through a link) the log file; on failure that is logged
// and logging stays on stderr.
bool openLogFile(const std::string& path);
void closeLogFile();
void setLogToStdout(bool on);
// Tests observe every line through a sink (empty function removes it).
void setLogSink(std::function<void(const std::string&)> sink);
// A line of text with the time stamp as it would be logged now.
std::string logStamp();

}  // namespace q
