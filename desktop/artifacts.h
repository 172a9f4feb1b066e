#pragma once
// Job input and output files moved with digest checks.
#include <functional>
#include <string>

namespace q {

class JobFiles {
 public:
  explicit JobFiles(std::function<std::string()> nodeToken) : nodeToken_(std::move(nodeToken)) {}

 private:
  std::function<std::string()> nodeToken_;
};

}  // namespace q
