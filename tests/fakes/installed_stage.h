#pragma once
// A data folder as the kelpd installs leave it, the programs being the engine stand-in: the
// kelpd bundle, the chain node with its worker folder and version marker, and a slice.
#include <unistd.h>

#include <string>

#include "base/files.h"
#include "engines.h"
#include "plan.h"

namespace q::test {

inline bool seedInstalledStage(const std::string& data, const std::string& standin) {
  std::string files = data + "/engines/kelpd-39-bundle/files";
  return makeDirs(files, 0755).ok() && ::symlink(standin.c_str(), (files + "/kelpd").c_str()) == 0 &&
         writeFile(data + "/engines/kelpd-39-bundle/.ok", "", 0644).ok() &&
         makeDirs(data + "/split/worker", 0755).ok() &&
         ::symlink(standin.c_str(), (data + "/split/vidloom").c_str()) == 0 &&
         writeFile(data + "/split/.vidloom-48", "", 0644).ok();
}

// The slice file of a plan item, downloaded and proved.
inline bool seedSlice(const Engines& engines, const ModelFile& slice) {
  std::string pack = engines.filePath(slice);
  return makeDirs(dirName(pack), 0755).ok() && writeFile(pack, "weights", 0644).ok() &&
         writeFile(pack + ".ok", "", 0644).ok();
}

}  // namespace q::test
