#include "base/json.h"

#include <strings.h>

namespace q {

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
  if (!v) return def;
  if (v->is_number_unsigned()) {  // checked first: unsigned numbers count as integers too
    auto u = v->get<uint64_t>();
    return u > uint64_t(INT64_MAX) ? def : int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (d == double(int64_t(d))) return int64_t(d);
  }
  return def;
}

double jnum(const json& obj, std::string_view key, double def) {
  auto* v = jfind(obj, key);
  return v && v->is_number() ? v->get<double>() : def;
}

bool jbool(const json& obj, std::string_view key, bool def) {
  auto* v = jfind(obj, key);
  return v && v->is_boolean() ? v->get<bool>() : def;
}

json jobj(const json& obj, std::string_view key) {
  auto* v = jfind(obj, key);
  return v && v->is_object() ? *v : json::object();
}

json jarr(const json& obj, std::string_view key) {
  auto* v = jfind(obj, key);
  return v && v->is_array() ? *v : json::array();
}

std::vector<std::string> jstrs(const json& obj, std::string_view key) {
  std::vector<std::string> out;
  auto* v = jfind(obj, key);
  if (!v || !v->is_array()) return out;
  for (auto& e : *v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

Result<json> parseJSON(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    std::string m = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> keep the readable tail
    auto p = m.find("] ");
    if (p != std::string::npos) m = m.substr(p + 2);
    return Error(m);
  }
}

std::string dumpHTMLSafe(const json& v) {
  std::string s = v.dump(-1, ' ', false, json::error_handler_t::replace);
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
