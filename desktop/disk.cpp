/*
 * Tidies paths as text and climbs from a path to its nearest existing ancestor.
 */
#include "disk.h"

#include <sys/stat.h>

#include <vector>

namespace q {

// Symbolic links are not resolved: "/a/./b/../c//" becomes "/a/c", "../x" stays as it is, and
// "a/.." becomes ".".
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool abs = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!abs)
        parts.push_back("..");  // ".." above the root stays the root
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Cleaning first leaves single separators, so each round drops exactly one part: "/a/b", "/a",
// then "/". A relative path ends at ".".
std::string existingDir(const std::string& path) {
  std::string p = cleanPath(path);
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return p;
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    p.resize(slash);
  }
}

}  // namespace q
