#pragma once
// JSON helpers. Service answers are matched without regard to letter case, and a value
// of the wrong type leaves the caller's default.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace q {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The member of an object by key: exact match first, then any letter case. nullptr when absent.
const json* jfind(const json& obj, std::string_view key);

// A whole number from outside within [lo, hi]: an integer, or a float with no fraction
// (2.0 from a float-minded encoder). Anything else, a float past the range included (its
// conversion would be undefined), is nullopt.
template <class J>
std::optional<int64_t> wholeOf(const J& v, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX) {
  int64_t n;
  if (v.is_number_unsigned()) {  // before is_number_integer, which covers it too
    auto u = v.template get<uint64_t>();
    if (u > uint64_t(INT64_MAX)) return std::nullopt;
    n = int64_t(u);
  } else if (v.is_number_integer()) {
    n = v.template get<int64_t>();
  } else if (v.is_number_float()) {
    double d = v.template get<double>();
    if (!(d >= -0x1p63 && d < 0x1p63) || d != double(int64_t(d))) return std::nullopt;
    n = int64_t(d);
  } else {
    return std::nullopt;
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::string jstr(const json& obj, std::string_view key, std::string def = {});
int64_t jint(const json& obj, std::string_view key, int64_t def = 0);
double jnum(const json& obj, std::string_view key, double def = 0);
bool jbool(const json& obj, std::string_view key, bool def = false);
// The object or array at key, or an empty one of that kind.
json jobj(const json& obj, std::string_view key);
json jarr(const json& obj, std::string_view key);
std::vector<std::string> jstrs(const json& obj, std::string_view key);

// How deep outside JSON may nest: walking, copying and printing a tree recurse per level.
inline constexpr int kJSONDepth = 64;

// Parses text; the error says where it failed. Nesting deeper than maxDepth ("nested too
// deeply") and more than maxValues values ("more than N values") are refused before any
// tree is built: the tree of a text of small values takes many times its size.
Result<json> parseJSON(std::string_view text, int maxDepth = kJSONDepth,
                       size_t maxValues = std::numeric_limits<size_t>::max());

// How a reader words a type mismatch: "port: want a whole number" or "port: integer expected".
enum class JWords { want, expected };

struct JReadOptions {
  bool anyCase = true;  // keys match in any letter case, an exact match first
  // Whole numbers must be integers (2.0 is not 2) and list entries may not be null; else a
  // null entry reads as empty, as the service's encoder means it.
  bool strict = false;
  size_t maxEntries = std::numeric_limits<size_t>::max();  // a longer list or object is an error
  JWords words = JWords::want;
};

// Reads one object's members by type: a missing key or null keeps the default; a value of
// another type is an error with the member's path ("plan[0].task.files[1].sizeMB: want a
// whole number"). The first error is kept, and once there is one nothing more is read.
// Readers of nested objects share their parent's error.
class JReader {
 public:
  JReader(const json& obj, std::string path = {}, JReadOptions o = {}) : obj_(obj), path_(std::move(path)), o_(o) {}
  JReader(const JReader&) = delete;
  JReader& operator=(const JReader&) = delete;

  void text(std::string_view key, std::string& out);
  void boolean(std::string_view key, bool& out);
  void number(std::string_view key, double& out);
  // Out of [lo, hi] is an error; the default bounds are the type's own.
  void whole(std::string_view key, int64_t& out, int64_t lo = INT64_MIN, int64_t hi = INT64_MAX);
  void whole(std::string_view key, int& out, int lo = INT32_MIN, int hi = INT32_MAX);
  // given is set when the key held a list or object, even an empty one.
  void texts(std::string_view key, std::vector<std::string>& out, bool* given = nullptr);
  void textMap(std::string_view key, std::map<std::string, std::string>& out, bool* given = nullptr);
  // A list of text that is not a member (a list inside a list), at path.
  void textsAt(const json& v, const std::string& path, std::vector<std::string>& out);
  // The member when it is an object (or a list); nullptr when absent or of another type.
  const json* object(std::string_view key);
  const json* list(std::string_view key);
  // Each entry of the list at key read as an object by fn(JReader&); a null entry reads as
  // an empty object unless strict.
  template <class F>
  void objects(std::string_view key, F fn, bool* given = nullptr) {
    const json* v = list(key);
    if (!v || !fits(key, *v)) return;
    static const json empty = json::object();
    for (size_t i = 0; i < v->size() && ok(); i++) {
      const json& e = (*v)[i];
      std::string at = path(key) + "[" + std::to_string(i) + "]";
      if (!e.is_object() && (o_.strict || !e.is_null())) return failAt(at, Kind::object);
      JReader r(e.is_object() ? e : empty, at, o_, root());
      fn(r);
    }
    if (given) *given = true;
  }
  // A reader of a nested object at path, sharing this one's error.
  JReader at(const json& obj, std::string path) { return JReader(obj, std::move(path), o_, root()); }

  bool has(std::string_view key) const;  // present and not null
  std::string path(std::string_view key) const;
  void fail(std::string_view key, std::string_view why) { failAt(path(key), why); }
  bool ok() const { return !root()->err_; }
  const std::optional<Error>& error() const { return root()->err_; }

 private:
  enum class Kind { text, boolean, number, whole, list, object };
  JReader(const json& obj, std::string path, JReadOptions o, JReader* root)
      : obj_(obj), path_(std::move(path)), o_(o), root_(root) {}
  JReader* root() const { return root_ ? root_ : const_cast<JReader*>(this); }
  const json* get(std::string_view key) const;
  const json* container(std::string_view key, Kind kind);  // Kind::object or Kind::list
  bool fits(std::string_view key, const json& v);
  void failAt(const std::string& path, Kind want);
  void failAt(const std::string& path, std::string_view why);

  const json& obj_;
  std::string path_;
  JReadOptions o_;
  JReader* root_ = nullptr;
  std::optional<Error> err_;
};

// The node's one way to write JSON: outside text may hold invalid UTF-8, which is replaced
// (U+FFFD) instead of throwing. indent as nlohmann's dump (-1 compact).
std::string dumpJSON(const json& v, int indent = -1);
std::string dumpJSON(const ojson& v, int indent = -1);

// Compact encoding with HTML characters escaped, as a web API writes them.
std::string dumpHTMLSafe(const json& v);

}  // namespace q
