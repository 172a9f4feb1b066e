#pragma once
// The block check: whether this GPU computes a model's blocks right, on which numeric path,
// cached per model and device label; the chosen paths reach every later engine start.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace q {

struct PlanItem;

// One line the worker prints: a ladder, a rung (step) or a verdict.
struct parityRaw {
  bool ok = false;
  std::string path, error, asked;
  double relErr = 0, blockMB = 0;
  json probes;  // null when absent
  std::vector<std::string> ladder;
  bool step = false;
};
std::optional<parityRaw> parseParityLine(std::string_view line);

struct parityResult {
  std::string model{};
  int64_t block = 0;
  bool ok = false;
  double relErr = 0;
  std::string path{}, device{};
  std::vector<std::string> tried{};
  json probes{};
  double blockMB = 0;
  int64_t engine = 48;
  int64_t at = 0;
};
ojson toJSON(const parityResult& r);  // ordered as stored
std::optional<parityResult> parityFromJSON(const ojson& j);

// The block to test: the first held one inside the planned range, else the first held; -1 for none.
int64_t parityBlock(std::string_view held, const PlanItem& item);
// "%.3g" of a relative error.
std::string relErrText(double v);

// The fixed ladder of older chain nodes: rung name and its extra environment.
const std::vector<std::pair<std::string, std::vector<std::string>>>& parityLadder27Rungs();

}  // namespace q
