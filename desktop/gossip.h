#pragma once
// Signed member status records spread over ring neighbours. A record counts only when the
// member's own key signed it and the network's authority certified that key.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/ed25519.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "netclock.h"

namespace q {

class Store;

// The authority signs tag + node + 0 + pub + 0 + exp; the tag is shared with the service
// that issues certificates.
inline constexpr char kGossipCertTag[20] = "quorlin-gossip-cert";  // 19 characters and the zero
inline constexpr int64_t kGossipMaxMsg = 1 << 20;
inline constexpr size_t kGossipMaxRecords = 400;
inline constexpr size_t kGossipMaxTable = 20000;
inline constexpr int64_t kGossipFreshMs = 600'000;
inline constexpr int kRelayKindGossip = 6;
// Members heard gossiping through the hub that a round takes as neighbours: any number of ids
// can send one chunk each, and every neighbour is kept warm with a link of its own. Those whose
// gossip verified or was admitted here take the places first.
inline constexpr size_t kGossipHubNeighbours = 4;

struct gossipLink {
  std::string id;
  std::string path;  // "direct", "turn", "checking", "connecting" or "hub"
  int64_t rttMs = 0;
};

struct gossipStatus {
  std::string node;
  int64_t at = 0;  // Unix ms on the network clock
  std::string country, os, version, gpu;
  int64_t vramMB = 0, cores = 0, ramMB = 0;
  std::vector<std::string> ready;
  bool busy = false;
  std::vector<gossipLink> links;
};

struct gossipCert {
  std::string node, pub;  // pub: standard Base64 of 32 bytes
  int64_t exp = 0;        // Unix seconds
  std::string sig;        // standard Base64
};

struct gossipEnvelope {
  std::string body;  // the exact signed JSON bytes
  std::string sig;   // standard Base64
  gossipCert cert;
  int64_t hops = 0;
};

struct gossipEntry {
  gossipEnvelope env;
  gossipStatus st;
  std::chrono::steady_clock::time_point got;
  std::string via;
  int64_t seen = 0;
};

// The record JSON as it is signed: optional keys left out when empty, zero or false.
std::string encodeStatus(const gossipStatus& st, bool withRtt = true);
Result<gossipStatus> decodeStatus(std::string_view body);
json envelopeJSON(const gossipEnvelope& e);
Result<gossipEnvelope> envelopeFrom(const json& j);
// The bytes the authority signs for a certificate.
std::string certMessage(const gossipCert& c);

// The links, the hub and the admission tests the gossip rides on; each may be empty (no
// direct link is ever up, nothing goes through the hub).
struct GossipNet {
  // Direct links: member id -> {path, rttMs}; their open members; the opening mark of one.
  std::function<std::map<std::string, gossipLink>()> links;
  std::function<std::vector<std::string>()> openPeers;
  std::function<int64_t(const std::string&)> openedAt;
  // Takes a message for a direct link; false when no open link takes it.
  std::function<bool(const std::string& to, int kind, const std::string& msg)> linkSend;
  // A member's records are new again: its direct-link failures are forgotten.
  std::function<void(const std::string&)> back;
  // Sends through the hub; blocks until delivered or failed.
  std::function<Status(const std::string& to, int kind, const std::string& msg)> hubSend;
  // The members that sent gossip through the hub, with when they last did.
  std::function<std::map<std::string, std::chrono::steady_clock::time_point>()> hubHeard;
  // A member's gossip was admitted here: among those heard through the hub it gives way last.
  std::function<void(const std::string&)> ranked;
  std::function<bool(const std::string&)> isPartner;
};

// The settings the records are signed and sent with, and the network they ride on.
struct GossipHooks {
  Store* store = nullptr;
  GossipNet net;
};

class Gossip {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Gossip(GossipHooks h);
  ~Gossip();
  Gossip(const Gossip&) = delete;
  Gossip& operator=(const Gossip&) = delete;

  std::string PubKey() const;
  void SetSelf(const gossipStatus& st);
  void signSelf();
  Result<gossipStatus> verify(const std::string& authority, const gossipEnvelope& env) const;
  void onMessage(const std::string& from, const std::string& msg);
  // The hub said the member is offline: what went to it through the hub did not arrive.
  void offline(const std::string& member);

  // The gossip task: a round every 30 s while the node has a token; never ends before ctx.
  // QUORLIN_GOSSIP_SECONDS sets the period (simulations of many nodes).
  void loop(const Ctx& ctx);
  void refresh(Duration minAge);
  void round();
  // Waits for the hub sends that earlier rounds started.
  void waitSends() { tasks_.wait(); }
  bool isNeighbor(const std::string& id);
  // Who may send gossip here: a neighbour or a partner. The relay asks it before it keeps a
  // gossip message's first piece.
  bool admits(const std::string& id);
  void knock();
  std::vector<std::string> Neighbors() const;
  std::map<std::string, gossipEntry> Known() const;
  json State() const;
  std::string directory() const;
  // Members whose gossip is remembered (for its spacing and its rank).
  size_t talkers() const;

  static std::string ringHash(const std::string& id);
  static std::vector<std::string> ringNeighbors(const std::vector<std::string>& ring, int index);

  std::string tablePath() const;
  void saveTable();
  int loadTable(const std::string& self);

  GossipNet net;
  // Local time; tests move it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::atomic<int64_t> sentMsgs{0}, recvMsgs{0}, accepted{0}, rejected{0};

 private:
  int knownLocked() const;
  std::vector<std::string> ringOrderLocked() const;
  void chooseLocked();
  bool freshLocked(const gossipEntry& e) const;
  std::string ownId() const;
  void storeLocked(const std::string& id, gossipEntry e);

  const Ed25519Key& key() const;

  Store& store_;
  mutable std::mutex mu_;
  std::string seed_;
  mutable std::once_flag keyOnce_;
  mutable Ed25519Key priv_;
  std::string authority_;
  std::optional<gossipCert> cert_;
  std::string country_;
  std::map<std::string, std::string> neighbors_;
  std::vector<std::string> order_;
  std::optional<Clock::time_point> fetched_;
  bool knocked_ = false;
  std::map<std::string, gossipEntry> table_;
  int64_t seq_ = 0;
  std::map<std::string, int64_t> sentTo_;
  std::map<std::string, int64_t> linkAt_;
  std::vector<std::string> reach_;
  std::map<std::string, Clock::time_point> lastFrom_;  // its gossip last admitted
  std::map<std::string, Clock::time_point> verifiedFrom_;  // its gossip last carried its own record, verified
  // Hub sends on their way to each member, and whether the hub said meanwhile that the
  // member is offline: those do not count as sent.
  struct HubSends {
    int n = 0;
    bool refused = false;
  };
  std::map<std::string, HubSends> hubSending_;
  gossipStatus self_;
  std::string selfSig_;
  std::optional<Clock::time_point> selfAt_;
  std::map<std::string, std::string> contacts_;
  DropLog drops_;
  TaskGroup tasks_;  // hub sends, which must not outlive the table they update
};

}  // namespace q
