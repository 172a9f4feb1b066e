#pragma once
// Direct WebRTC links to other members; owned by the relay.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace q {

class App;
class Relay;
struct Payload;

class Mesh {
 public:
  Mesh(App& app, Relay& relay);
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;
  json Stats() const;
  int live() const { return 0; }

  // Sends a payload over an open, measured link that answered lately, and says which
  // ("direct" or "turn"); none when no such link takes it, and the hub carries it.
  std::optional<std::string> Send(const std::string& to, uint32_t id, uint8_t kind, const Payload& p);
  // A link signal from a member; false when it was not taken.
  bool offerSignal(const std::string& from, std::string signal);
  // Member id -> {"path", "rttMs"} of every open link.
  json Links() const;
  // The members whose links are kept open.
  void KeepWarm(const std::vector<std::string>& ids);

 private:
  App& app_;
  Relay& relay_;
};

}  // namespace q
