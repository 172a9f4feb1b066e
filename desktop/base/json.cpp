/*
 * Turns JSON text into checked values and back, with two styles of reading. The free lookup
 * functions are lenient: a missing key or a wrong type gives the default or an empty value, and no
 * error is reported. JReader is for input whose mistakes must be reported: its readers fetch
 * through get(), write to the caller's variable only what they accept, and record the first
 * failure in an error held by the root reader. Parsing scans the text for depth and value count
 * before a tree is built, and dumping replaces invalid UTF-8 instead of throwing.
 */
#include "base/json.h"

#include <strings.h>

#include <cmath>

#include <fmt/format.h>

#include "base/util.h"

namespace q {

// An exact match wins over one that differs only in ASCII case; among several such variants the
// first in iteration order is taken. The result points into obj, so it must not outlive obj or a
// change to it.
const json* jfind(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() == key.size() && strncasecmp(k.data(), key.data(), k.size()) == 0) return &*i;
  }
  return nullptr;
}

std::string jstr(const json& obj, std::string_view key, std::string def) {
  auto* v = jfind(obj, key);
  return v && v->is_string() ? v->get<std::string>() : def;
}

int64_t jint(const json& obj, std::string_view key, int64_t def) {
  auto* v = jfind(obj, key);
  return v ? wholeOf(*v).value_or(def) : def;
}

// Integers count as numbers here, so 3 is returned as 3.0, while the text "3" gives def.
double jnum(const json& obj, std::string_view key, double def) {
  auto* v = jfind(obj, key);
  return v && v->is_number() ? v->get<double>() : def;
}

bool jbool(const json& obj, std::string_view key, bool def) {
  auto* v = jfind(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

// Returns a copy, and an empty object for a missing key or another type, so lookups can be chained
// without null checks.
json jobj(const json& obj, std::string_view key) {
  auto* v = jfind(obj, key);
  return v && v->is_object() ? *v : json::object();
}

json jarr(const json& obj, std::string_view key) {
  auto* v = jfind(obj, key);
  return v && v->is_array() ? *v : json::array();
}

// Entries that are not strings are skipped, so ["a",1,"b"] gives two texts and positions may
// shift; JReader::textsAt reports such an entry instead.
std::vector<std::string> jstrs(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  auto* v = jfind(obj, key);
  if (!v || !v->is_array()) return out;
  for (auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

namespace {

// Whether brackets outside strings nest deeper than limit, or the text holds more than
// maxValues values (counted as openings and commas): a cheap scan that keeps the parser
// from building a tree whose later walks would overflow the stack, or whose nodes would
// take many times the text's size ("[[],[],...]" costs some 20 bytes of tree per byte).
enum class Shape { fits, deep, many };
// Judges only nesting and count, leaving syntax to the parser. "[[],[]]" has three openings and
// one comma, so it counts 4 values and reaches depth 2; a lone scalar counts 0.
Shape shapeOf(std::string_view text, int limit, size_t maxValues) {
  int depth = 0;
  size_t values = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      // The character after a backslash is passed over, so the quote in \" does not end the string
      // and brackets behind it stay uncounted.
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return Shape::deep;
      if (++values > maxValues) return Shape::many;
    } else if (c == ']' || c == '}') {
      depth--;
    } else if (c == ',') {
      if (++values > maxValues) return Shape::many;
    }
  }
  return Shape::fits;
}

}  // namespace

// The shape check must come before json::parse, since the tree it guards against is built there. A
// syntax error comes back as an Error; exceptions other than json::exception, such as a failed
// allocation, pass through.
Result<json> parseJSON(std::string_view text, int maxDepth, size_t maxValues) {
  switch (shapeOf(text, maxDepth, maxValues)) {
    case Shape::deep: return Error(fmt::format("nested too deeply (more than {} levels)", maxDepth));
    case Shape::many: return Error(fmt::format("more than {} values", maxValues));
    case Shape::fits: break;
  }
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    std::string m = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> keep the readable tail
    auto p = m.find("] ");
    if (p != std::string::npos) m = m.substr(p + 2);
    return Error(validUTF8(m));  // the message quotes the bytes last read
  }
}

// Gives nullptr once an error is recorded, so later reads leave their outputs alone and a caller
// can check once after a run of them. An explicit null counts as absent. With anyCase, a null
// under the exact key still hides a non-null value under another casing.
const json* JReader::get(std::string_view key) const {
  if (!ok()) return nullptr;
  const json* v = nullptr;
  if (o_.anyCase) {
    v = jfind(obj_, key);
  } else if (obj_.is_object()) {
    auto it = obj_.find(std::string(key));
    if (it != obj_.end()) v = &*it;
  }
  return v && !v->is_null() ? v : nullptr;
}

bool JReader::has(std::string_view key) const { return get(key) != nullptr; }

std::string JReader::path(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

void JReader::failAt(const std::string& path, std::string_view why) {
  // Kept at the root so that nested readers share one error; later failures do not replace the
  // first.
  auto& err = root()->err_;
  if (!err) err = Error(fmt::format("{}: {}", path, why));
}

void JReader::failAt(const std::string& path, Kind want) {
  // Both tables are indexed by the numeric value of Kind, so their entries must stay in the order
  // of its enumerators.
  static constexpr std::string_view kWant[] = {"want text",           "want true or false", "want a number",
                                               "want a whole number", "want a list",        "want an object"};
  static constexpr std::string_view kExpected[] = {"text expected",    "true or false expected", "number expected",
                                                   "integer expected", "list expected",          "object expected"};
  failAt(path, (o_.words == JWords::want ? kWant : kExpected)[int(want)]);
}

bool JReader::fits(std::string_view key, const json& v) {
  if (v.size() <= o_.maxEntries) return true;
  fail(key, fmt::format("{} entries, more than {}", v.size(), o_.maxEntries));
  return false;
}

// An absent key leaves out as it was, so the caller can put a default there first; the other
// scalar readers do the same.
void JReader::text(std::string_view key, std::string& out) {
  const json* v = get(key);
  if (!v) return;
  if (!v->is_string()) return failAt(path(key), Kind::text);
  out = v->get<std::string>();
}

void JReader::boolean(std::string_view key, bool& out) {
  const json* v = get(key);
  if (!v) return;
  if (!v->is_boolean()) return failAt(path(key), Kind::boolean);
  out = v->get<bool>();
}

void JReader::number(std::string_view key, double& out) {
  const json* v = get(key);
  if (!v) return;
  if (!v->is_number()) return failAt(path(key), Kind::number);
  out = v->get<double>();
}

void JReader::whole(std::string_view key, int64_t& out, int64_t lo, int64_t hi) {
  const json* v = get(key);
  if (!v) return;
  int64_t n = 0;
  if (v->is_number_unsigned()) {  // before is_number_integer, which covers it too
    auto u = v->get<uint64_t>();
    // Checked before the cast: 9223372036854775808 is one past INT64_MAX and would turn negative
    // as int64_t.
    if (u > uint64_t(INT64_MAX)) return fail(key, "whole number out of range");
    n = int64_t(u);
  } else if (v->is_number_integer()) {
    n = v->get<int64_t>();
  } else if (v->is_number_float() && !o_.strict) {
    double d = v->get<double>();
    // 2.0 from a float-minded encoder is still 2; 2.5 is not a whole number
    if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) > 9.0e15) return failAt(path(key), Kind::whole);
    n = int64_t(d);
  } else {
    return failAt(path(key), Kind::whole);
  }
  if (n < lo || n > hi) {
    if (lo == INT64_MIN && hi == INT64_MAX) return fail(key, "whole number out of range");
    return fail(key, fmt::format("out of range ({} to {})", lo, hi));
  }
  out = n;
}

void JReader::whole(std::string_view key, int& out, int lo, int hi) {
  // Starting from out means an absent key keeps the current value, which then has to lie within lo
  // to hi as well.
  int64_t v = out;
  // Read at 64 bits first, so 3000000000 arrives intact and is refused by the range check below
  // instead of being cut to 32 bits.
  whole(key, v);
  if (!ok()) return;
  if (v < lo || v > hi) {
    if (lo == INT32_MIN && hi == INT32_MAX) return fail(key, "whole number out of range");
    return fail(key, fmt::format("out of range ({} to {})", lo, hi));
  }
  out = int(v);
}

// Takes the value and its path directly, so an error can name the entry, as in "tags[2]: want
// text". A bad entry stops the loop with the earlier ones already in out, so out is meaningful
// only while ok(). Outside strict mode null becomes an empty text, which keeps positions aligned.
void JReader::textsAt(const json& v, const std::string& path, std::vector<std::string>& out) {
  if (!ok()) return;
  if (!v.is_array()) return failAt(path, Kind::list);
  if (v.size() > o_.maxEntries) return failAt(path, fmt::format("{} entries, more than {}", v.size(), o_.maxEntries));
  out.clear();
  for (size_t i = 0; i < v.size(); i++) {
    const json& e = v[i];
    if (e.is_string()) out.push_back(e.get<std::string>());
    else if (e.is_null() && !o_.strict) out.emplace_back();
    else return failAt(fmt::format("{}[{}]", path, i), Kind::text);
  }
}

void JReader::texts(std::string_view key, std::vector<std::string>& out, bool* given) {
  const json* v = get(key);
  if (!v) return;
  textsAt(*v, path(key), out);
  // Set for an empty list too, which lets the caller tell "given but empty" from "absent"; left
  // untouched on failure.
  if (given && ok()) *given = true;
}

void JReader::textMap(std::string_view key, std::map<std::string, std::string>& out, bool* given) {
  const json* v = object(key);
  if (!v || !fits(key, *v)) return;
  out.clear();
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it->is_string()) out[it.key()] = it->get<std::string>();
    else if (it->is_null() && !o_.strict) out[it.key()] = "";
    else return failAt(path(key) + "." + it.key(), Kind::text);
  }
  if (given) *given = true;
}

// nullptr means either absent or of the wrong kind; only the second records an error, so ok()
// tells them apart.
const json* JReader::container(std::string_view key, Kind kind) {
  const json* v = get(key);
  if (!v) return nullptr;
  if (kind == Kind::object ? !v->is_object() : !v->is_array()) {
    failAt(path(key), kind);
    return nullptr;
  }
  return v;
}

const json* JReader::object(std::string_view key) { return container(key, Kind::object); }
const json* JReader::list(std::string_view key) { return container(key, Kind::list); }

std::string dumpJSON(const json& v, int indent) { return v.dump(indent, ' ', false, json::error_handler_t::replace); }
std::string dumpJSON(const ojson& v, int indent) { return v.dump(indent, ' ', false, ojson::error_handler_t::replace); }

std::string dumpHTMLSafe(const json& v) {
  std::string s = dumpJSON(v);
  if (s.find_first_of("<>&") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  // Inside JSON strings '<', '>' and '&' only appear in string values; escaping them
  // everywhere is safe because they are not JSON syntax.
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace q
