#pragma once
// The engine catalogue and its installs.
#include <mutex>
#include <string>

#include "base/json.h"

namespace q {

class Engines {
 public:
  explicit Engines(std::string dataDir);
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  // The status word of every engine, for the UI.
  json State() const;
  // Whether the catalogue lists a build of the engine for this platform.
  bool supported(const std::string& engine) const;
  std::string Status(const std::string& engine) const;
  const std::string& dir() const { return dir_; }

 private:
  std::string dataDir_;
  std::string dir_;
  mutable std::mutex mu_;
};

}  // namespace q
