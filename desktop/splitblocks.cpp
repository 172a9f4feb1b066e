#include "splitblocks.h"

#include <charconv>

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
  if (ec != std::errc() || p != s.data() + s.size()) return false;
  *out = neg ? -v : v;
  return true;
}

bool inRanges(const std::vector<blockRange>& rs, long long x) {
  for (const auto& r : rs)
    if (x >= r.start && x < r.end) return true;
  return false;
}

}  // namespace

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
    if (b < a || a < 0) continue;
    h.ranges.push_back({a, b + 1});
  }
  return h;
}

bool heldCovers(std::string_view s, long long a, long long b) {
  auto h = parseHeld(s);
  if (h.all) return true;
  for (long long x = a; x < b; x++)
    if (!inRanges(h.ranges, x)) return false;
  return !h.ranges.empty();
}

long long heldCount(std::string_view s, long long a, long long b) {
  auto h = parseHeld(s);
  if (h.all) return b - a;
  long long n = 0;
  for (long long x = a; x < b; x++)
    if (inRanges(h.ranges, x)) n++;
  return n;
}

bool servedRange(std::string_view s, long long a, long long b, long long* start, long long* end) {
  auto h = parseHeld(s);
  if (h.all) {
    *start = a;
    *end = b;
    return a < b;
  }
  bool found = false, open = false;
  long long runStart = 0, bestS = 0, bestE = 0;
  for (long long x = a; x <= b; x++) {
    bool held = x < b && inRanges(h.ranges, x);
    if (held && !open) {
      open = true;
      runStart = x;
    } else if (!held && open) {
      open = false;
      if (!found || x - runStart > bestE - bestS) {
        bestS = runStart;
        bestE = x;
        found = true;
      }
    }
  }
  *start = bestS;
  *end = bestE;
  return found;
}

std::vector<blockRange> missingChunks(std::string_view s, long long start, long long end, long long maxLen) {
  std::vector<blockRange> out;
  auto h = parseHeld(s);
  if (h.all) return out;
  for (long long x = start; x < end; x++) {
    if (inRanges(h.ranges, x)) continue;
    if (!out.empty() && out.back().end == x && out.back().end - out.back().start < maxLen)
      out.back().end = x + 1;
    else
      out.push_back({x, x + 1});
  }
  return out;
}

std::string heldFormat(std::string_view s) {
  auto at = s.find('@');
  if (at == std::string_view::npos) return "";
  return trim(s.substr(at + 1));
}

std::string withFormat(std::string_view s, std::string_view format) {
  std::string rest = trim(s);
  if (auto at = rest.find('@'); at != std::string::npos) rest = rest.substr(0, at);
  if (format.empty() || rest.empty() || rest == "all") return rest;
  return rest + "@" + std::string(format);
}

std::string haveBlocks(const std::string& model, std::string_view s) {
  auto h = parseHeld(s);
  if (h.all || h.ranges.empty()) return model + ":blocks";
  std::vector<std::string> parts;
  for (const auto& r : h.ranges) parts.push_back(std::to_string(r.start) + "-" + std::to_string(r.end - 1));
  std::string out = model + ":blocks=" + join(parts, ",");
  if (auto f = heldFormat(s); !f.empty()) out += "@" + f;
  return out;
}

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
  return r.substr(0, dash) + ":" + std::to_string(y + 1);
}

nodeRange nodeRangeEnv(bool head, bool full, std::string held, const PlanItem& item) {
  if (head && item.blockStart < item.blockEnd && (item.parts || minNodeVersion(item.model) > 0)) {
    if (full || held.empty() || held == "all")
      held = "dit=" + std::to_string(item.blockStart) + "-" + std::to_string(item.blockEnd - 1);
    head = false;
  }
  if (nodeBlocksBinary()) return {"auto", blocksEnv(head, held, item)};
  return {shardsEnv(head, held, item), ""};
}

}  // namespace q
