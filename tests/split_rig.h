#pragma once
// A split controller's hooks over a data folder's settings and an engine store, as the tests
// of one stage build it without the rest of the node.
#include <string>

#include "config.h"
#include "engines.h"
#include "split.h"

namespace q {

inline constexpr const char* kRigUIPort = "47999";

inline SplitHooks rigHooks(Store& store, Engines* engines = nullptr) {
  SplitHooks h;
  h.store = &store;
  h.engines = [engines] { return engines; };
  h.uiAddr = std::string("127.0.0.1:") + kRigUIPort;
  h.uiPort = [] { return std::string(kRigUIPort); };
  return h;
}

}  // namespace q
