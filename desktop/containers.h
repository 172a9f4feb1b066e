#pragma once
// The one driver of the container command line.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/json.h"

namespace q {

class JobFiles;

class Containers {
 public:
  explicit Containers(std::string dataDir);
  ~Containers();
  Containers(const Containers&) = delete;
  Containers& operator=(const Containers&) = delete;

  json Status() const;
  // Drops task images the plan no longer names.
  void pruneImages(const std::vector<std::string>& keep);

  std::function<std::string()> nodeID;
  std::unique_ptr<JobFiles> files;
  std::function<std::function<void()>(const std::string& why)> hold;  // keep-awake hold; returns release
  std::function<std::string()> gatewayBase;

 private:
  std::string dataDir_;
  mutable std::mutex mu_;
};

}  // namespace q
