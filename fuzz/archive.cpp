// Archive extraction, each kind the node unpacks (the first byte picks it), into a folder
// whose neighbours must stay untouched and whose links must stay inside it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "archive.h"
#include "base/files.h"
#include "bundle/bundle.h"

namespace fs = std::filesystem;

namespace {

// Ends the run once the checks after an extraction find a stray neighbour, a changed keep file or
// a link leading out; abort is what makes the fuzzer record the input as a failure.
[[noreturn]] void escaped(const std::string& what) {
  std::fprintf(stderr, "extraction escaped its folder: %s\n", what.c_str());
  std::abort();
}

// Compares path text only, so both paths must be resolved beforehand. With root /t/out, /t/out/a
// gives "a" and passes, while /t/keep gives "../keep" and fails.
bool inside(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const struct Root {
    std::string path;
    Root() {
      // Must be a writable array, as mkdtemp replaces the X's in place.
      char tmpl[] = "/tmp/quorlin-fuzz-XXXXXX";
      path = ::mkdtemp(tmpl);
    }
    ~Root() { (void)q::removeAll(path); }
  } dir;
  static const std::string root = dir.path, out = root + "/out", keep = root + "/keep", in = root + "/in";
  if (size == 0) return 0;
  (void)q::writeFile(keep, "keep", 0644);
  std::string_view arc(reinterpret_cast<const char*>(data) + 1, size - 1);
  q::ExtractLimits lim{.maxEntry = 1 << 20, .maxTotal = 4 << 20, .maxEntries = 256};
  switch (data[0] % 4) {
    case 0: (void)q::unzip(arc, out, lim); break;
    case 1: (void)q::untgzLinks(arc, out, lim); break;
    case 2: (void)q::untgzTree(arc, out, lim); break;
    case 3:
      (void)q::writeFile(in, arc, 0644);
      (void)q::bundle::Extract(in, out);
      break;
  }
  std::error_code ec;
  for (auto& e : fs::directory_iterator(root, ec)) {
    auto name = e.path().filename();
    if (name != "out" && name != "keep" && name != "in") escaped(e.path().string());
  }
  // A deleted keep file reads as "" and so fails here too.
  if (q::readFile(keep).valueOr("") != "keep") escaped(keep);
  // The root is resolved because link targets are resolved below; if /tmp were itself a link, an
  // unresolved root would make every inner link look like an escape.
  fs::path top = fs::canonical(root, ec) / "out";
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::error_code lec;
    // The weak form also resolves targets that do not exist, so dangling links are judged too.
    auto to = fs::weakly_canonical(it->path(), lec);
    if (!lec && !inside(to, top)) escaped(it->path().string() + " -> " + to.string());
  }
  (void)q::removeAll(out);
  (void)q::removeAll(in);
  return 0;
}
