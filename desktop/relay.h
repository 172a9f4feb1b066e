#pragma once
// The member relay: HTTP exchanges, link signals and gossip between members, cut into
// chunks that travel over a direct link or through the hub session, reassembled and
// dispatched by kind at the other end.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"
#include "base/http_server.h"
#include "base/task.h"

namespace q {

class Node;
class Mesh;
class HttpClient;

// Chunk kinds.
inline constexpr uint8_t kRelayRequest = 1;
inline constexpr uint8_t kRelayAnswer = 2;
inline constexpr uint8_t kRelaySignal = 3;
inline constexpr uint8_t kRelayPing = 4;
inline constexpr uint8_t kRelayPong = 5;
inline constexpr uint8_t kRelayGossip = 6;

inline constexpr size_t kChunkHead = 13;          // id, index, count, kind
inline constexpr size_t kHubPiece = 491520;       // payload bytes per hub frame
inline constexpr size_t kLinkPiece = 61440;       // payload bytes per data-channel message
inline constexpr uint32_t kMaxChunks = 1639;      // a 96-MiB body with its header in link pieces
inline constexpr uint32_t kMaxGossipChunks = 19;
inline constexpr size_t kMaxGossipMessage = 1u << 20;  // the gossip's own bound on one message
inline constexpr size_t kMaxRelayBody = 100663296;  // 96 MiB, both ways
inline constexpr size_t kBigBody = 65535;           // bodies above it count as big in the logs
inline constexpr size_t kResendMin = 65536;         // smaller payloads are not resent after a reconnect
inline constexpr int kHubTries = 3;

// The header of a relay message; empty members are left out of its JSON.
struct relayHeader {
  std::string method, path;
  int status = 0;
  Headers headers;
  std::string error;
};

struct relayMessage {
  relayHeader head;
  std::string body;
};

// A payload in two parts (the length-prefixed header and the body), so that a body of many
// MiB is never copied just to put its header in front.
struct Payload {
  std::string_view head, body;
  size_t size() const { return head.size() + body.size(); }
  // Appends n bytes from offset off.
  void copy(size_t off, size_t n, std::string& out) const;
};

// The 4-byte length and the header JSON: the part of a message before its body.
std::string encodeHead(const relayHeader& h);
std::string encodeMessage(const relayHeader& h, std::string_view body);
// Takes the message bytes and leaves the body in place behind the header.
Result<relayMessage> decodeMessage(std::string bytes);

struct ChunkHead {
  uint32_t id = 0, index = 0, count = 0;
  uint8_t kind = 0;
};
std::string chunkHead(const ChunkHead& h);
std::optional<ChunkHead> parseChunkHead(std::string_view chunk);
// A frame for the hub: marker, id length, member id, then the chunk.
std::string hubFrameHead(const std::string& member, const ChunkHead& h);

// The member id as relay log lines show it: no leading "n-", at most 8 bytes.
std::string shortId(std::string_view id);
// A header map without Content-Length, Connection and Transfer-Encoding.
Headers pickHeaders(const Headers& h);
// "content-type" -> "Content-Type".
std::string canonicalHeader(std::string_view name);

// Rate-limited log lines: ordinary lines at most one per key each 5 s, error lines at most
// 30 a minute; what is held back is counted and told with the key's next line.
class logLimiter {
 public:
  struct Options {
    Duration spacing{5000};
    int errorBudget = 30;
    Duration window{60000};
    size_t maxKeys = 500;
    std::function<void(const std::string&)> print;  // empty: the process log
    std::function<Clock::time_point()> now;          // empty: the clock
  };
  logLimiter() : logLimiter(Options{}) {}
  explicit logLimiter(Options o) : o_(std::move(o)) {}
  void print(const std::string& key, const std::string& text, bool isError);
  // Starts afresh: no window, no key's history (a test's clean slate).
  void reset();

 private:
  Options o_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> last_;
  std::map<std::string, int> held_;
  Clock::time_point windowStart_{};
  int errors_ = 0;
};
logLimiter& relayLog();

struct RelayOptions {
  Duration gcEvery{60000};
  Duration partialLife{600000};
  Duration answerWait{1800000};   // the caller's wait, and the deadline of a served call
  Duration slowLocal{30000};      // a served call still running then is logged
  Duration reconnectWait{25000};  // for a new hub connection before a resend
  int slots = 16;
  // Bounds on what senders may keep half-sent here: per message, per sender and in all.
  size_t maxMessage = kMaxRelayBody + (1u << 20);
  size_t maxPerSender = 256u << 20;
  size_t maxTotal = 1024u << 20;
  size_t maxPartialsPerSender = 64;
  // A sender not yet judged may keep this much while its check runs.
  size_t maxPending = 8u << 20;
  // Unfinished gossip a sender may keep here: one whole message. Gossip admits members the
  // hub merely heard from, so this, not the bounds above, is what such a member can hold.
  size_t maxGossipPerSender = kMaxGossipMessage;
  // Partials that got no piece for this long go first when a bound is reached, and are
  // dropped by the clean-up after idleLife in any case.
  Duration idleAtBound{2000};
  Duration idleLife{60000};
  // How long a sender's admission holds before it is checked again, and how many checks
  // may run at once. A refusal lasts no longer than a partner list is trusted after a miss
  // (peers' kPartnerMissAge), so a member who just became a partner is not turned away.
  Duration verdictLife{30000};
  Duration refusalLife{10000};
  size_t maxChecks = 32;
  size_t maxVerdicts = 4096;
  // Requests of one sender being served or waiting to send their answers; past it a request
  // gets the busy answer at once. Refusals wait, this many at most, for the one task that
  // sends them.
  int maxServingPerSender = 32;
  size_t maxRefusals = 1024;
  // Members heard gossiping through the hub, kept as long as the gossip round asks about.
  Duration hubHeardLife{180000};
  size_t maxHubHeard = 4096;
  // Requests run here, remembered so that one sent again whole is not run again: their ids
  // for servedLife, their answers for keptLife within maxKeptBytes.
  Duration servedLife{600000};
  Duration keptLife{120000};
  size_t maxServed = 32768;
  size_t maxKeptBytes = 16u << 20;
};

// The requests a node has run, by sender and id, so that a whole resend (after a hub
// reconnect, or through the hub after a direct send gave up part-way) is never run a second
// time: it gets the answer again while that is kept, else an error that says it was served.
// A message under a remembered id whose bytes differ is a new one (the sender started again).
// Both bounds, ids and kept bytes, are shared evenly among the senders holding entries: past
// a bound, a sender within its share takes room from the one holding most, never from a sender
// within its own share, so a stranger's flood cannot push a partner's entries out.
class ServedRequests {
 public:
  struct Options {
    Duration life{600000};
    Duration keptLife{120000};
    size_t maxIds = 32768;
    size_t maxBytes = 16u << 20;
  };
  // An answer as it went out: its header bytes and body, with what its log line tells.
  struct Kept {
    int status = 0;
    std::string error, head, body;
    size_t size() const { return head.size() + body.size(); }
  };
  enum class Seen { fresh, serving, kept, served };
  struct Look {
    Seen seen = Seen::fresh;
    std::shared_ptr<const Kept> answer;
  };

  explicit ServedRequests(Options o) : o_(o) {}
  // fresh: noted as in service; the caller runs it, then calls done, or forget when it did not run.
  Look begin(const std::string& from, uint32_t id, uint64_t digest, Clock::time_point now);
  void done(const std::string& from, uint32_t id, std::shared_ptr<const Kept> answer, Clock::time_point now);
  void forget(const std::string& from, uint32_t id);
  bool inService(const std::string& from, uint32_t id) const;
  void prune(Clock::time_point now);
  size_t ids() const;
  size_t keptBytes() const;

 private:
  struct Entry {
    uint64_t digest = 0;
    bool serving = true;
    Clock::time_point at;
    std::shared_ptr<const Kept> kept;
    std::list<uint32_t>::iterator inDone, inKept;
  };
  struct Sender {
    std::unordered_map<uint32_t, Entry> ids;
    std::list<uint32_t> done, kept;  // the oldest first
    size_t bytes = 0;
  };
  using SenderIt = std::map<std::string, Sender>::iterator;
  void eraseLocked(SenderIt s, uint32_t id);
  void unkeepLocked(Sender& s, Entry& e);
  void roomForIdLocked(SenderIt s);
  bool roomForBytesLocked(SenderIt s, size_t want);
  void tidyLocked(SenderIt s);

  Options o_;
  mutable std::mutex mu_;
  std::map<std::string, Sender> senders_;
  size_t ids_ = 0, bytes_ = 0;
};

class Relay {
 public:
  Relay(Node& node, std::function<std::string()> target, RelayOptions o = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The caller side: /relay/<node>/<path> of the local UI port.
  void ServeHTTP(ServerRequest& req, ResponseWriter& w);
  // A binary hub frame, marker included.
  void deliver(std::string_view frame);
  // One chunk from a member (hub or direct link), not a ping or pong.
  void deliverPayload(const std::string& from, std::string_view chunk);

  // "direct" or "turn" when a link took it, else "hub" and the hub path's result.
  std::pair<std::string, Status> sendVia(const std::string& to, uint32_t id, uint8_t kind, Payload p);
  Status hubSend(const std::string& to, uint32_t id, uint8_t kind, Payload p);
  Status hubSendOnce(const std::string& to, uint32_t id, uint8_t kind, Payload p);
  uint32_t nextId() { return ++next_; }

  bool heardGossipViaHub(const std::string& member, Duration within) const;
  std::map<std::string, Clock::time_point> hubHeard() const;
  // The member's gossip counted here: among those heard through the hub, it gives way only
  // after every member whose gossip never counted.
  void rankHubGossip(const std::string& member);
  void failPeer(const std::string& member);
  // The link to the member went with the link helper: requests on it that have no answer yet
  // go again through the hub.
  void linkLost(const std::string& member);
  bool servingVideoWithin(Duration d) const;
  // Bytes held by partial messages now.
  size_t partialBytes() const;

  std::unique_ptr<Mesh> mesh;
  std::function<std::pair<std::string, std::string>()> teServer;
  // Admission of requests and of gossip; either may wait on the service, so neither runs on
  // the task that delivers chunks. Empty: every member is admitted.
  std::function<bool(const std::string& nodeId)> allow;
  std::function<bool(const std::string& nodeId)> allowGossip;
  std::function<void(const std::string& from, const std::string& msg)> gossip;
  // The hub said the member is offline: what was sent to it through the hub did not arrive.
  std::function<void(const std::string& member)> offline;
  // Adds this node's own egress credential to a served request bound for the egress proxy.
  std::function<void(const std::string& url, Headers& h)> egressAuth;
  std::atomic<int64_t> sent{0}, received{0}, bigAt{0};
  // Messages dropped on the way in: refused, over a bound, or malformed.
  std::atomic<int64_t> droppedMsgs{0};
  // Requests that came again whole and were not run again.
  std::atomic<int64_t> repeatMsgs{0};

 private:
  // open: kept; pending: the sender's check is running; refused: counted, not kept;
  // closed: too many checks running to start another.
  enum class Gate { open, pending, refused, closed };
  struct Partial;
  struct Waiter;
  // A message to hand on, or an answer of the relay's own to send, once the lock is released.
  struct Ready {
    std::string from;
    uint32_t id;
    uint8_t kind;
    std::string head, body;
    int status = 0;  // above 0: answer the request with it
    std::string method, path;
  };
  using PartIt = std::map<std::string, std::shared_ptr<Partial>>::iterator;
  struct Answer {
    int status = 0;
    Headers headers;
    std::string error;
    std::string body;
  };

  void gcLoop();
  void dropPartialLocked(const std::string& key);
  Gate gateLocked(const std::string& from, uint8_t kind, Clock::time_point now, bool& ask);
  void judge(const std::string& from, uint8_t kind);
  void storeLocked(Partial& p, uint32_t index, std::string_view piece);
  void recharge(Partial& p, size_t before);
  void shedLocked(Partial& p);
  bool overLocked(Partial& p, Clock::time_point now, std::vector<Ready>& ready);
  bool takeShareLocked(Partial& p, std::vector<Ready>& ready);
  void refuseOverLocked(Partial& q, std::vector<Ready>& ready);
  void evictIdleLocked(const std::string& from, Clock::time_point now);
  bool gossipRoomLocked(Partial& p, size_t want, Clock::time_point now);
  void settleLocked(PartIt it, std::vector<Ready>& ready);
  void dispatch(Ready r);
  void noTask(const std::string& from, uint32_t id, const Error& e);
  std::vector<std::shared_ptr<Waiter>> waitersOf(const std::string& member);
  struct Refusal {
    std::string from;
    uint32_t id = 0;
    int status = 0;
    std::string error, method, path;
  };
  void refuseLater(Refusal r);
  void startRefuser();
  void sendRefusals();
  bool takeServing(const std::string& from);
  void giveServing(const std::string& from);
  void noteHubGossip(const std::string& from);
  void dropSiblingsLocked(const Partial& p);
  void serve(const std::string& from, uint32_t id, relayMessage m, uint64_t digest);
  struct Route {
    std::string base, path, workerToken;
    bool te = false;
  };
  static Answer fail(int status, std::string error);
  std::optional<Answer> route(const std::string& from, const relayMessage& m, Route& r);
  Answer callLocal(const std::string& from, const relayMessage& m, const Route& r, bool& ran);
  void repeated(const std::string& from, uint32_t id, const relayMessage& m, const char* what);
  void answer(const std::string& from, uint32_t id, const relayMessage& m, const Answer& a, Clock::time_point start);
  void sendAnswer(const std::string& from, uint32_t id, const relayMessage& m, const ServedRequests::Kept& a,
                  Clock::time_point start);
  void refuse(const std::string& from, uint32_t id, const relayMessage& m, int status);

  Node& node_;
  std::function<std::string()> target_;
  RelayOptions o_;
  std::atomic<uint32_t> next_{0};
  std::atomic<int> busy_{0};

  mutable std::mutex mu_;  // parts_, waiting_, targets_, byte counts
  std::map<std::string, std::shared_ptr<Partial>> parts_;
  std::map<uint32_t, std::shared_ptr<Waiter>> waiting_;
  std::map<uint32_t, std::string> targets_;
  std::map<std::string, size_t> senderBytes_, senderParts_, senderGossip_;
  // What senders hold in messages they were admitted for: the shares of the node's bound are
  // theirs alone, so a sender being checked or refused shrinks no share. No entry holds 0.
  std::map<std::string, size_t> admittedBytes_;
  size_t heldBytes_ = 0;
  struct Verdict {
    bool yes;
    Clock::time_point at;
  };
  std::map<std::string, Verdict> verdicts_;  // kind digit + member id
  std::set<std::string> asking_;

  std::mutex smu_;  // serving_, refusals_, refusing_
  std::map<std::string, int> serving_;
  std::deque<Refusal> refusals_;
  bool refusing_ = false;
  DropLog drops_, offline_;

  ServedRequests served_;

  mutable std::mutex gmu_;  // hubOrder_, hubGossip_
  // Members heard gossiping through the hub, the longest unheard first: those whose gossip
  // never counted here, and those whose gossip did.
  struct Heard {
    std::string id;
    Clock::time_point at;
    bool ranked = false;
  };
  using HeardList = std::list<Heard>;
  HeardList hubOrder_[2];
  std::map<std::string, HeardList::iterator> hubGossip_;

  std::unique_ptr<HttpClient> local_;
  Ctx life_;
  std::thread gc_;
  Retry gcStart_;  // while the system gives no thread for it
  TaskGroup tasks_;
};

}  // namespace q
