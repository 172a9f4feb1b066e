/*
 * The log sink appends under the mutex that the queries also take, so tests can read while other
 * threads still log.
 */
#pragma once
// Collects the node's log lines while it lives, for tests that check what was said.
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  LogLines() {
    q::setLogSink([this](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    });
  }
  ~LogLines() { q::setLogSink({}); }
  // The sink captures this object's address, so a copy would receive no new lines.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  int count(const std::string& part) {
    std::lock_guard lk(mu);
    int n = 0;
    // Adds at most 1 per line, however often part occurs in it.
    for (auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  bool has(const std::string& part) { return count(part) > 0; }
  std::string all() {
    std::lock_guard lk(mu);
    std::string out;
    for (auto& l : lines) out += (out.empty() ? "" : "\n") + l;
    return out;
  }
};
