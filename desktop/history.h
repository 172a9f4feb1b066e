#pragma once
// Activity history sampled every 2 s for the UI.
#include <mutex>

#include "base/ctx.h"

namespace q {

class App;

class History {
 public:
  History() = default;
  History(const History&) = delete;
  History& operator=(const History&) = delete;

 private:
  std::mutex mu_;
};

void sampleLoop(App& app);

}  // namespace q
