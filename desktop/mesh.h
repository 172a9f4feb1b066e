#pragma once
// Direct WebRTC links to other members; owned by the relay.
#include "base/json.h"

namespace q {

class App;
class Relay;

class Mesh {
 public:
  Mesh(App& app, Relay& relay);
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;
  json Stats() const;
  int live() const { return 0; }

 private:
  App& app_;
  Relay& relay_;
};

}  // namespace q
