#pragma once
// JSON helpers. Service answers are matched without regard to letter case, and a value
// of the wrong type leaves the caller's default.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace q {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// The member of an object by key: exact match first, then any letter case. nullptr when absent.
const json* jfind(const json& obj, std::string_view key);

std::string jstr(const json& obj, std::string_view key, std::string def = {});
int64_t jint(const json& obj, std::string_view key, int64_t def = 0);
double jnum(const json& obj, std::string_view key, double def = 0);
bool jbool(const json& obj, std::string_view key, bool def = false);
// The object or array at key, or an empty one of that kind.
json jobj(const json& obj, std::string_view key);
json jarr(const json& obj, std::string_view key);
std::vector<std::string> jstrs(const json& obj, std::string_view key);

// Parses text; the error says where it failed. Depth is bounded by the library's recursion,
// so callers cap the text's size first.
Result<json> parseJSON(std::string_view text);

// Compact encoding with HTML characters escaped, as a web API writes them.
std::string dumpHTMLSafe(const json& v);

}  // namespace q
