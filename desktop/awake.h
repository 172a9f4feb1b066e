#pragma once
// Keeps the computer awake while sharing.
#include <functional>
#include <mutex>
#include <string>

#include "base/json.h"

namespace q {

class Awake {
 public:
  Awake() = default;
  Awake(const Awake&) = delete;
  Awake& operator=(const Awake&) = delete;
  void Set(bool on);
  // A hold for a running job; the returned function releases it.
  std::function<void()> Hold(const std::string& why);
  json State() const;

 private:
  mutable std::mutex mu_;
  bool on_ = false;
  int holds_ = 0;
};

}  // namespace q
