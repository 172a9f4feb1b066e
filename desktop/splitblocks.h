#pragma once
// Held-blocks strings: which layer blocks of a split model a member holds, as kept in the
// share markers, reported in the heartbeat and handed to the chain node.
//   <stack>=<a>-<b>[,<c>-<d>...][@<format>]   inclusive ranges; "all" or "" before "@" = whole model
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace q {

struct PlanItem;

// Half-open [start, end).
struct blockRange {
  long long start = 0;
  long long end = 0;
  bool operator==(const blockRange&) const = default;
};

struct heldParse {
  std::string stack;
  std::vector<blockRange> ranges;
  bool all = false;
};

heldParse parseHeld(std::string_view s);
bool heldCovers(std::string_view s, long long a, long long b);
long long heldCount(std::string_view s, long long a, long long b);
// The longest run of consecutive held blocks inside [a, b); the first of equal runs wins.
bool servedRange(std::string_view s, long long a, long long b, long long* start, long long* end);
std::vector<blockRange> missingChunks(std::string_view s, long long start, long long end, long long maxLen);
std::string heldFormat(std::string_view s);
std::string withFormat(std::string_view s, std::string_view format);
// Entry of the heartbeat's "have" list.
std::string haveBlocks(const std::string& model, std::string_view s);

// What the Python worker prints about its download and its held blocks.
std::string heldFromPull(std::string_view output);
// (blocks done, blocks in all) of a progress line.
bool pullProgress(std::string_view line, long long* blocks, long long* total);
// The have line: the worker's JSON report of what it holds.
struct haveInfo {
  std::string format;
  json blocks;                        // "all" or [[start, end], ...] (half-open)
  json stacks = json::object();       // stack -> [[start, end], ...]
  std::vector<std::string> components;
  json blockMB = json::object();
};
std::optional<haveInfo> parseHave(std::string_view output);
// (held-blocks string, ok)
std::pair<std::string, bool> heldFromHave(std::string_view output);
// key -> MB of one block for a backend; empty when the have line names none.
json blockMBFor(const std::string& backend, const haveInfo& have);

// Chain-node block mode: the pinned node build names a version above 20.
bool nodeBlocksBinary();
std::string shardsEnv(bool head, const std::string& held, const PlanItem& item);
std::string blocksEnv(bool head, const std::string& held, const PlanItem& item);
struct nodeRange {
  std::string shards;  // VL_SHARDS
  std::string blocks;  // VL_BLOCKS
};
nodeRange nodeRangeEnv(bool head, bool full, std::string held, const PlanItem& item);

}  // namespace q
