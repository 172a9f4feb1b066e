#pragma once
// Storage sharing: the IPFS daemon within the member's budget.
#include <atomic>
#include <string>

#include "base/ctx.h"

namespace q {

class App;
class Engines;

class Storage {
 public:
  Storage(App& app, Engines& eng);
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  void Reload();
  void Stop();
  std::string Status() const { return status.get(); }

  AtomicText status{"off"};
  std::atomic<int64_t> used{0};
  std::atomic<int64_t> pins{0};

 private:
  App& app_;
  Engines& eng_;
};

}  // namespace q
