#pragma once
// The load test: the peak GPU memory of the range this member will serve, measured once per
// model, range, device label and block path, and judged against the share's budget each time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace q {

struct PlanItem;

// The worker's answer, as the cache keeps it.
struct loadtestRaw {
  bool ok = false;
  std::string device, weights;
  double blockMB = 0, weightsMB = 0, peakMB = 0, loadS = 0, forwardS = 0;
  std::string error;
  int64_t at = 0;
};
ojson toJSON(const loadtestRaw& m);
std::optional<loadtestRaw> parseLoadtest(std::string_view text);
std::optional<loadtestRaw> loadtestFromJSON(const ojson& j);

struct loadtestResult {
  std::string model, blocks;
  bool ok = false;
  double peakMB = 0, budgetMB = 0, blockMB = 0, loadS = 0, forwardS = 0;
  std::string error;
  int64_t engine = 48;
  int64_t at = 0;
};
ojson toJSON(const loadtestResult& r);
loadtestResult judgeLoadtest(const std::string& range, const PlanItem& item, const loadtestRaw& m);

}  // namespace q
