#pragma once
// Long-running model-server containers.
#include <functional>
#include <string>
#include <vector>

namespace q {

class Containers;

class Servers {
 public:
  Servers(Containers& c, std::function<std::string()> nodeID);
  Servers(const Servers&) = delete;
  Servers& operator=(const Servers&) = delete;
  void StopAll();
  // Stops the servers of models the plan no longer names.
  void keepOnly(const std::vector<std::string>& models);

 private:
  Containers& c_;
  std::function<std::string()> nodeID_;
};

}  // namespace q
