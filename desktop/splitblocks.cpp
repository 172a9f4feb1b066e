/*
 * Reads and writes the held-blocks string, such as "dit=0-4,8-9@f", and answers questions about
 * it. parseHeld turns the text into a stack name and half-open ranges, so "0-4" becomes [0, 5),
 * and the coverage, count, served-range and gap questions work on those ranges once merged. The
 * text keeps inclusive ends, so code that writes it subtracts one again. Worker output comes in
 * through heldFromPull, pullProgress and parseHave, and the node's range values go out through
 * nodeRangeEnv. The functions share no state.
 */
#include "splitblocks.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "base/util.h"
#include "plan.h"

namespace q {

namespace {

// A decimal integer with an optional sign and nothing else (no spaces).
bool parseInt(std::string_view s, long long* out) {
  if (s.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i >= s.size()) return false;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  // A number too large for long long fails here, and so does trailing text: "12x" stops before the
  // end.
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = neg ? -v : v;
  return true;
}

// The held ranges sorted and merged: overlapping or touching ranges become one, so every
// question below is answered range by range, never block by block.
std::vector<blockRange> merged(std::vector<blockRange> rs) {
  std::sort(rs.begin(), rs.end(), [](const blockRange& x, const blockRange& y) { return x.start < y.start; });
  std::vector<blockRange> out;
  for (const auto& r : rs) {
    // Ends are exclusive, so {0,5} and {5,8} touch and become {0,8}. The max keeps a contained
    // range from shortening the run: {0,10} then {2,4} stays {0,10}.
    if (!out.empty() && r.start <= out.back().end) out.back().end = std::max(out.back().end, r.end);
    else out.push_back(r);
  }
  return out;
}

// The length of [a, b), 0 when empty, without overflow.
long long span(long long a, long long b) {
  if (b <= a) return 0;
  // The signed difference could overflow when a is far below zero, so it is taken unsigned and
  // capped at LLONG_MAX.
  unsigned long long n = (unsigned long long)b - (unsigned long long)a;
  return n > (unsigned long long)LLONG_MAX ? LLONG_MAX : (long long)n;
}

}  // namespace

// Empty text and "all" both mean every block is held. Text without "=" gives neither all nor
// ranges, so it counts as holding nothing. Only the part before the first ";" is read, and a
// malformed piece is skipped while its neighbours still count.
heldParse parseHeld(std::string_view s) {
  heldParse h;
  std::string t = trim(s);
  if (auto at = t.find('@'); at != std::string::npos) t = trim(t.substr(0, at));
  if (t.empty() || t == "all") {
    h.all = true;
    return h;
  }
  std::string first = trim(t.substr(0, t.find(';')));
  auto eq = first.find('=');
  if (eq == std::string::npos) return h;
  h.stack = first.substr(0, eq);
  for (const auto& piece : split(first.substr(eq + 1), ',')) {
    std::string p = trim(piece);
    auto dash = p.find('-');
    if (dash == std::string::npos) continue;
    long long a = 0, b = 0;
    if (!parseInt(std::string_view(p).substr(0, dash), &a) || !parseInt(std::string_view(p).substr(dash + 1), &b))
      continue;
    // b + 1 must still be a number: a larger end is as malformed as a reversed range
    if (b < a || a < 0 || b == LLONG_MAX) continue;
    h.ranges.push_back({a, b + 1});
  }
  return h;
}

// Merging makes one range enough for the test: "dit=0-4,5-9" covers [3, 8) only because the two
// join into [0, 10). An empty question is true, except when no range is held.
bool heldCovers(std::string_view s, long long a, long long b) {
  auto h = parseHeld(s);
  if (h.all) return true;
  if (h.ranges.empty()) return false;
  if (b <= a) return true;
  for (const auto& r : merged(h.ranges))
    if (r.start <= a && b <= r.end) return true;
  return false;
}

long long heldCount(std::string_view s, long long a, long long b) {
  auto h = parseHeld(s);
  if (h.all) return span(a, b);
  long long n = 0;
  // Merging first keeps overlaps from counting twice: "dit=0-4,3-9" over [2, 8) gives 6. A range
  // outside [a, b) clips to a reversed pair, which span counts as 0.
  for (const auto& r : merged(h.ranges)) n += span(std::max(r.start, a), std::min(r.end, b));
  return n;
}

// Finds the longest held run inside [a, b). For "dit=0-3,6-11" and [2, 10) the clipped runs are
// [2, 4) and [6, 10), so the result is [6, 10). With no overlap it returns false and sets both
// outputs to 0.
bool servedRange(std::string_view s, long long a, long long b, long long* start, long long* end) {
  auto h = parseHeld(s);
  if (h.all) {
    *start = a;
    *end = b;
    return a < b;
  }
  // Merged ranges are the maximal runs; the first of equally long ones wins.
  bool found = false;
  long long bestS = 0, bestE = 0;
  for (const auto& r : merged(h.ranges)) {
    long long x = std::max(r.start, a), y = std::min(r.end, b);
    if (x >= y) continue;
    if (!found || span(x, y) > span(bestS, bestE)) {
      bestS = x;
      bestE = y;
      found = true;
    }
  }
  *start = bestS;
  *end = bestE;
  return found;
}

// Lists what is still to fetch in [start, end), in ascending order. With "dit=4-7" held, [0, 12)
// and maxLen 3 give [0, 3), [3, 4), [8, 11) and [11, 12).
std::vector<blockRange> missingChunks(std::string_view s, long long start, long long end, long long maxLen) {
  std::vector<blockRange> out;
  auto h = parseHeld(s);
  if (h.all) return out;
  // A zero or negative length would keep the loop in gap from advancing.
  maxLen = std::max(maxLen, 1LL);
  // Each gap between held ranges is cut into chunks of at most maxLen blocks.
  auto gap = [&](long long x, long long y) {
    while (x < y) {
      long long n = std::min(span(x, y), maxLen);
      out.push_back({x, x + n});
      x += n;
    }
  };
  // x is the first block not yet known to be held or listed as missing; it moves past each held
  // range.
  long long x = start;
  for (const auto& r : merged(h.ranges)) {
    if (r.end <= x) continue;
    if (r.start >= end) break;
    gap(x, std::min(r.start, end));
    x = std::max(x, r.end);
  }
  gap(x, end);
  return out;
}

std::string heldFormat(std::string_view s) {
  auto at = s.find('@');
  if (at == std::string_view::npos) return "";
  return trim(s.substr(at + 1));
}

// Replaces a format already there: "dit=0-4@a" with "b" becomes "dit=0-4@b", and an empty format
// just strips it. Empty text and "all" carry no format.
std::string withFormat(std::string_view s, std::string_view format) {
  std::string rest = trim(s);
  if (auto at = rest.find('@'); at != std::string::npos) rest = rest.substr(0, at);
  if (format.empty() || rest.empty() || rest == "all") return rest;
  return rest + "@" + std::string(format);
}

std::string haveBlocks(const std::string& model, std::string_view s) {
  auto h = parseHeld(s);
  // No readable ranges gives the same plain entry as holding everything, so the two can't be told
  // apart in this result.
  if (h.all || h.ranges.empty()) return model + ":blocks";
  std::vector<std::string> parts;
  for (const auto& r : h.ranges) parts.push_back(std::to_string(r.start) + "-" + std::to_string(r.end - 1));
  std::string out = model + ":blocks=" + join(parts, ",");
  if (auto f = heldFormat(s); !f.empty()) out += "@" + f;
  return out;
}

// The last matching line wins, so a later "held: " line replaces earlier ones; without one the
// result is empty.
std::string heldFromPull(std::string_view output) {
  std::string held;
  for (const auto& l : split(output, '\n')) {
    std::string t = trim(l);
    if (startsWith(t, "held: ")) held = trim(t.substr(6));
  }
  return held;
}

bool pullProgress(std::string_view line, long long* blocks, long long* total) {
  std::string t = trim(line);
  if (!startsWith(t, "{")) return false;
  auto j = parseJSON(t);
  if (!j.ok() || !j->is_object()) return false;
  const json* b = jfind(*j, "blocks");
  const json* n = jfind(*j, "blocks_total");
  if (!b || !n || !b->is_number() || !n->is_number()) return false;
  double bv = b->get<double>(), nv = n->get<double>();
  // Outside numbers become counts only inside the range a block number can take.
  if (!(nv > 0) || nv > 1e15 || !(bv >= -1e15 && bv <= 1e15)) return false;
  *blocks = (long long)bv;
  *total = (long long)nv;
  return true;
}

// Other output may surround the answer: lines that aren't a JSON object with "blocks" as an array
// or string are skipped, and the last one that fits wins.
std::optional<haveInfo> parseHave(std::string_view output) {
  std::optional<haveInfo> out;
  for (const auto& l : split(output, '\n')) {
    std::string t = trim(l);
    if (!startsWith(t, "{")) continue;
    auto j = parseJSON(t);
    if (!j.ok() || !j->is_object()) continue;
    const json* b = jfind(*j, "blocks");
    if (!b || !(b->is_array() || b->is_string())) continue;
    haveInfo h;
    h.format = jstr(*j, "format");
    h.blocks = *b;
    if (const json* st = jfind(*j, "stacks"); st && st->is_object()) h.stacks = *st;
    h.components = jstrs(*j, "components");
    if (const json* mb = jfind(*j, "blockMB"); mb && mb->is_object()) h.blockMB = *mb;
    out = std::move(h);
  }
  return out;
}

std::pair<std::string, bool> heldFromHave(std::string_view output) {
  auto h = parseHave(output);
  if (!h) return {"", false};
  if (h->blocks.is_string()) {
    bool all = h->blocks.get<std::string>() == "all";
    // A string other than "all" still returns "all" as text but false as the flag, so the flag
    // must be checked first.
    return {"all", all};
  }
  std::string stack = "dit";
  // The top-level pairs serve as "dit" unless "stacks" has an array; the first such array then
  // supplies both name and pairs.
  const json* pairs = &h->blocks;
  for (auto it = h->stacks.begin(); it != h->stacks.end(); ++it) {
    if (!it.value().is_array()) continue;
    stack = it.key();
    pairs = &it.value();
    break;
  }
  std::vector<std::string> ranges;
  for (const auto& p : *pairs) {
    if (!p.is_array() || p.size() != 2 || !p[0].is_number_integer() || !p[1].is_number_integer()) continue;
    long long a = p[0].get<long long>(), b = p[1].get<long long>();
    if (a < 0 || a >= b) continue;
    // The pairs are half-open and the text inclusive: [[0,5],[8,10]] becomes "0-4,8-9".
    ranges.push_back(std::to_string(a) + "-" + std::to_string(b - 1));
  }
  // "none=" parses to no ranges, whereas an empty string would be read by parseHeld as holding
  // everything.
  if (ranges.empty()) return {"none=", true};
  std::string f = h->format == "checkpoint" ? "" : h->format;
  return {withFormat(stack + "=" + join(ranges, ","), f), true};
}

// Picks one positive size per entry. A plain number is taken as it is; in an object the exact
// backend key wins, otherwise the first match by the part before ":". For "rocm",
// {"cuda:x":300,"rocm":280} gives 280, and 300 if only the cuda key is there.
json blockMBFor(const std::string& backend, const haveInfo& have) {
  json out = json::object();
  auto matches = [&](const std::string& key) {
    std::string head = key.substr(0, key.find(':'));
    return head == backend || (backend == "rocm" && head == "cuda");
  };
  for (auto it = have.blockMB.begin(); it != have.blockMB.end(); ++it) {
    const json& v = it.value();
    if (v.is_number()) {
      if (v.get<double>() > 0) out[it.key()] = v;
      continue;
    }
    if (!v.is_object()) continue;
    std::optional<json> pick;
    for (auto e = v.begin(); e != v.end(); ++e) {
      if (!e.value().is_number() || !(e.value().get<double>() > 0) || !matches(e.key())) continue;
      if (e.key() == backend) {
        pick = e.value();
        break;
      }
      if (!pick) pick = e.value();
    }
    if (pick) out[it.key()] = *pick;
  }
  return out;
}

// Names the range only for a non-head with a stack and some held block inside the planned range:
// "dit=0-9" with a plan of [4, 8) gives "<model>/dit:4-7". Otherwise the answer is "auto".
std::string shardsEnv(bool head, const std::string& held, const PlanItem& item) {
  auto h = parseHeld(held);
  long long s = 0, e = 0;
  if (!head && !h.all && !h.stack.empty() && item.blockStart < item.blockEnd &&
      servedRange(held, item.blockStart, item.blockEnd, &s, &e))
    return item.model + "/" + h.stack + ":" + std::to_string(s) + "-" + std::to_string(e - 1);
  return "auto";
}

std::string blocksEnv(bool head, const std::string& held, const PlanItem& item) {
  std::string sh = shardsEnv(head, held, item);
  auto colon = sh.find(':');
  if (sh == "auto" || colon == std::string::npos) return "";
  std::string r = sh.substr(colon + 1);
  auto dash = r.find('-');
  if (dash == std::string::npos) return "";
  long long y = 0;
  if (!parseInt(std::string_view(r).substr(dash + 1), &y)) return "";
  // Turns the inclusive end back into an exclusive one: "4-7" becomes "4:8".
  return r.substr(0, dash) + ":" + std::to_string(y + 1);
}

nodeRange nodeRangeEnv(bool head, bool full, std::string held, const PlanItem& item) {
  if (head && item.blockStart < item.blockEnd && (item.parts || minNodeVersion(item.model) > 0)) {
    // shardsEnv answers "auto" for a head or for everything held, so the planned range is written
    // out as held, [0, 12) as "dit=0-11", and head is cleared below.
    if (full || held.empty() || held == "all")
      held = "dit=" + std::to_string(item.blockStart) + "-" + std::to_string(item.blockEnd - 1);
    head = false;
  }
  // The range goes into just one of the two values; the other stays "auto" or empty.
  if (nodeBlocksBinary()) return {"auto", blocksEnv(head, held, item)};
  return {shardsEnv(head, held, item), ""};
}

}  // namespace q
