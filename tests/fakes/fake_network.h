#pragma once
// The service and hub of a simulated network of many members on loopback: every member is
// registered ahead with its id, node token and gossip key; the service answers what an idle
// member calls (heartbeats, neighbours with a certificate from a test authority, partner
// groups, ICE servers, notices, job polls) and counts the calls; the hub forwards member-relay
// frames between sessions.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ed25519.h"
#include "base/http_server.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_stun.h"

namespace q::test {

struct SimMember {
  std::string id, token, country;
  std::string seed;  // the gossip key's 32 bytes
  std::string pubB64;
};

class FakeNetwork {
 public:
  // Members n-000 ... in partner groups of groupSize; neighbours are the ring of contacts
  // ring±1 and ring±2 in member order.
  explicit FakeNetwork(int members, int groupSize = 5);
  ~FakeNetwork();
  FakeNetwork(const FakeNetwork&) = delete;
  FakeNetwork& operator=(const FakeNetwork&) = delete;

  std::string apiURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  FakeHub& hub() { return *hub_; }
  const std::vector<SimMember>& members() const { return members_; }
  // The partner group of a member (itself included).
  std::vector<int> group(int member) const;
  // Only the first n members take part (the neighbours ring and partner groups): a run that
  // finds how many nodes the machine holds registers more than it starts.
  void setActive(int n) { active_ = n; }
  int active() const { return active_; }
  // A hub that goes away and comes back on the same port; the sessions must open again.
  void restartHub();

  // Service calls by route ("POST /v1/node/heartbeat"), and all of them.
  std::map<std::string, int64_t> calls() const;
  int64_t totalCalls() const;

 private:
  void serve(ServerRequest& req, ResponseWriter& w);
  int memberOf(const ServerRequest& req) const;

  std::vector<SimMember> members_;
  std::map<std::string, int> byToken_;
  int groupSize_;
  Ed25519Key authority_;
  std::map<std::string, std::string> memberOfToken_;
  std::unique_ptr<FakeHub> hub_;
  std::unique_ptr<fake::FakeStun> stun_;  // the ICE list's one server: no name to look up
  std::atomic<int> active_{0};
  mutable std::mutex mu_;
  std::map<std::string, int64_t> calls_;
  std::unique_ptr<HttpServer> server_;
  int port_ = 0;
};

}  // namespace q::test
