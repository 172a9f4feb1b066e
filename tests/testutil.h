#pragma once
// Small fixtures shared by the tests: a temporary folder, environment overrides and polling.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/quorlin-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Kills a process by the pid a stand-in recorded, only while that pid is still the test's own:
// its environment names mark (the test's folder, or a file in it). On a busy machine pids come
// round within minutes, so one that ended a while ago may be another test's process by now.
inline void killLeftover(int pid, const std::string& mark) {
  if (pid <= 0 || mark.empty()) return;
  std::ifstream f("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string env{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (env.find(mark) != std::string::npos) ::kill(pid, SIGKILL);
}

// Sets an environment variable for a scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// How much slower than an idle machine this one may run the tests: QUORLIN_TEST_SLOW, a number
// (default 4). Limits on work a test expects to finish in time scale with it, so a loaded or
// 2-core machine fails none; limits a test expects to run out stay short.
inline double slowFactor() {
  static const double f = [] {
    const char* v = ::getenv("QUORLIN_TEST_SLOW");
    double d = v ? std::strtod(v, nullptr) : 0;
    return d >= 1 && d <= 100 ? d : 4.0;
  }();
  return f;
}
template <class Rep, class Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(
      std::int64_t(double(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) * slowFactor()));
}

// Runs f when the scope ends, also when an assertion leaves the test early.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};

// Polls pred until it holds or d has passed; the last look comes after the deadline, so a
// slow machine gets the whole wait.
template <class F>
bool eventually(F pred, std::chrono::steady_clock::duration d = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}
