// A job message's input: the file lists whose names become paths in the job folder and URL
// path segments. Every list it accepts must hold only names that stay in the folder.
#include <cstdio>
#include <cstdlib>

#include "artifacts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = q::parseArtifacts(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!a.ok()) return 0;
  if (a->in.size() > q::kMaxJobFiles || a->out.size() > q::kMaxJobFiles) std::abort();
  for (const auto* list : {&a->in, &a->out})
    for (const auto& r : *list) {
      if (!q::validArtifactName(r.name) || r.name.find('/') != std::string::npos) {
        std::fprintf(stderr, "accepted file name %s\n", r.name.c_str());
        std::abort();
      }
    }
  for (const auto& r : a->in)
    if (!r.sha256.empty() && r.sha256.size() != 64) std::abort();
  return 0;
}
