#pragma once
// The container gateway: lets job containers call the service through the node.
#include <string>

#include "base/error.h"

namespace q {

class App;

class Gateway {
 public:
  explicit Gateway(App& app);
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;
  Result<std::string> URL();

 private:
  App& app_;
};

}  // namespace q
