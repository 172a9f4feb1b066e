#pragma once
// The hub session: one WebSocket to the hub over which the node serves HTTP requests and
// TCP tunnels, and receives pushes.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/json.h"

namespace q {

class App;

// The hub session's counters.
struct Stats {
  int64_t requests = 0;
  int64_t bytes = 0;
  int64_t tunnels = 0;
  int64_t openNow = 0;
  int64_t renders = 0;
  int64_t failures = 0;
  int64_t since = 0;  // Unix seconds
};
json statsJSON(const Stats& s);

class Node {
 public:
  explicit Node(App& app);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void Reload();
  void Stop();
  // "signed-out", "disabled", "connecting", "connected", "blocked" or "elsewhere".
  std::string Status() const;
  void setStatus(const std::string& s);
  bool connected() const { return Status() == "connected"; }
  Stats GetStats() const;
  // Every message to the hub passes the one write lock; false when no session is open.
  bool sendText(const std::string& msg);
  bool sendBinary(const std::string& frame);

 private:
  App& app_;
  AtomicText status_{"signed-out"};
  mutable std::mutex mu_;
  Stats stats_;
};

}  // namespace q
