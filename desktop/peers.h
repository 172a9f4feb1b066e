#pragma once
// Partner lists and the network view: the members of the container group and of the split
// chain this member works with, fetched from the service on demand and cached.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_server.h"
#include "base/json.h"

namespace q {

class Store;

// The service's answer for a partner list: the member ids, and how it describes each.
struct splitPeers {
  std::string networkKey;
  std::vector<std::string> peers;
  json members = json::array();
};

// One partner as the service describes it.
struct PeerInfo {
  std::string id, country, role, gpu;
  int64_t vramMB = 0, cores = 0, ramMB = 0;
  std::vector<std::string> ready;
  bool containerGpu = false;
  std::string seen;
};
PeerInfo peerInfoFrom(const json& j);

// A partner list with its source. A member missing from it causes at most one fetch per
// 10 s; a failed fetch keeps the last good list.
class peerSet {
 public:
  using Fetch = std::function<Result<splitPeers>()>;
  // Installs the source (empty: none) and forgets the list, so the next look fetches afresh.
  void set(Fetch f);
  // Fetches when a source is installed and the last fetch began at least maxAge ago.
  void refresh(Duration maxAge);
  bool has(const std::string& id);
  // The members, sorted by id.
  std::vector<PeerInfo> list() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
  std::vector<PeerInfo> members_;
  std::optional<Clock::time_point> fetched_;
  std::shared_ptr<Fetch> fetch_;
};

// What the partner tests and the network view use of the gossip component; each may be
// empty, and then gossip knows nobody.
struct GossipPeers {
  std::function<bool(const std::string& id)> isNeighbor;
  std::function<void()> knock;
  std::function<std::vector<std::string>()> neighbors;
  std::function<bool()> knowsMembers;
  std::function<std::string()> directory;  // the directory JSON built from gossip
};

inline constexpr Duration kPartnersEvery{20000};
inline constexpr Duration kPartnersMaxAge{120000};
inline constexpr Duration kPartnerMissAge{10000};
inline constexpr Duration kDirectoryLife{15000};
inline constexpr Duration kDirectoryTimeout{15000};
inline constexpr size_t kDirectoryMax = 8u << 20;

// The cached network directory for the network view.
struct DirectoryCache {
  std::mutex mu;
  int64_t fetchedAt = 0;
  std::string body;
};

// The lists and caches the partner tests and the network view read, and the direct links
// they keep warm; the links may be absent (then no link is warm and every path is the hub).
struct PeersHooks {
  Store* store = nullptr;
  peerSet* group = nullptr;  // the container group's partners
  peerSet* chain = nullptr;  // the split chain's partners
  GossipPeers gossip;
  DirectoryCache* directory = nullptr;
  std::function<void(const std::vector<std::string>& partners, const std::vector<std::string>& neighbours)>
      keepWarm;
  std::function<json()> links;  // member id -> {"path", "rttMs"}
};

// A member of the group or the chain, never this node.
bool isPartner(const PeersHooks& p, const std::string& id);
// The admission test for direct-link requests: partners, then gossip neighbours.
bool allowedPeer(const PeersHooks& p, const std::string& id);
// The group's partners followed by the chain's, each member once.
std::vector<PeerInfo> partners(const PeersHooks& p);
// Refreshes both lists and keeps the links to partners and neighbours warm, every 20 s.
void partnersLoop(const PeersHooks& p, const Ctx& ctx);
// The `peers` list of the UI's state document.
json peersState(const PeersHooks& p);
// GET /api/network.
void apiNetwork(const PeersHooks& p, ServerRequest& req, ResponseWriter& w);

}  // namespace q
