#pragma once
// Holds the node's thread budget spent, but for `spare` threads, while it lives.
#include <cstdint>

#include "base/task.h"

struct SpentBudget {
  explicit SpentBudget(int spare) {
    while (q::threadBudget().take()) n++;
    for (; spare > 0 && n > 0; spare--, n--) q::threadBudget().give();
  }
  ~SpentBudget() {
    for (; n > 0; n--) q::threadBudget().give();
  }
  SpentBudget(const SpentBudget&) = delete;
  SpentBudget& operator=(const SpentBudget&) = delete;
  int64_t n = 0;
};
