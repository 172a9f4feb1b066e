// A bundle.json proved against an extracted files folder: every path an accepted manifest
// names, file or self-test program, must stay inside files/, and proving never touches
// anything beside it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/files.h"
#include "bundle/bundle.h"

namespace fs = std::filesystem;

namespace {

bool staysInside(const std::string& rel) {
  if (rel.empty() || rel[0] == '/') return false;
  fs::path n = fs::path(rel).lexically_normal();
  return !n.empty() && *n.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const struct Root {
    std::string path;
    Root() {
      char tmpl[] = "/tmp/quorlin-fuzz-bundle-XXXXXX";
      path = ::mkdtemp(tmpl);
      (void)q::makeDirs(path + "/files/lib", 0755);
      (void)q::writeFile(path + "/files/kelpd", "engine", 0755);
      (void)q::writeFile(path + "/files/lib/libk.so", "library", 0644);
      (void)q::writeFile(path + "/secret", "beside", 0600);
    }
    ~Root() { (void)q::removeAll(path); }
  } root;
  auto m = q::bundle::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m.ok()) return 0;
  for (const auto& f : m->Files)
    if (!staysInside(f.Path)) {
      std::fprintf(stderr, "accepted path %s\n", f.Path.c_str());
      std::abort();
    }
  if (!m->SelfTest.empty() && !staysInside(m->SelfTest[0])) std::abort();
  (void)q::bundle::Verify(root.path + "/files", *m);
  (void)q::bundle::Order(m->Backends);
  return 0;
}
