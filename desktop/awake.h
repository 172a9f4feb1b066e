#pragma once
// Keeps the computer awake while the member shares with keep-awake on, or while long work
// holds it (a fine-tune, a job container that moves files, a container group).
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace q {

// One request to the operating system to keep the system awake.
struct SleepBlock {
  std::function<void()> stop;  // ends the request; called at most once
  // What holds it: "login manager", or "" when no login manager runs here (then nothing can
  // put the computer to sleep through it, and there is nothing to hold).
  std::string by;
};

// Starts one keep-awake request through the login manager's sleep inhibitor.
Result<SleepBlock> preventSleep();
// The same request made by the login manager's command-line tool (systemd-inhibit).
Result<SleepBlock> inhibitByCommand(const std::string& program);

class Awake {
 public:
  using Preventer = std::function<Result<SleepBlock>()>;
  explicit Awake(Preventer prevent = preventSleep) : prevent_(std::move(prevent)) {}
  ~Awake();
  Awake(const Awake&) = delete;
  Awake& operator=(const Awake&) = delete;

  void Set(bool want);
  // One more hold; the returned function releases it (its later calls do nothing).
  std::function<void()> Hold();
  // True while a hold is active (the updater waits meanwhile).
  bool Training() const;
  // {"on", "error", "by"}: what the last request observed.
  json State() const;

 private:
  void apply();  // with mu_ held

  mutable std::mutex mu_;
  bool on_ = false;
  bool want_ = false;
  int holds_ = 0;
  std::function<void()> stop_;
  std::string err_;
  std::string by_;
  Preventer prevent_;
};

}  // namespace q
