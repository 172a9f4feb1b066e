#pragma once
// Direct WebRTC data-channel links to other members; owned by the relay. Signals travel
// through the hub as relay kind 3; the WebRTC library sits behind RtcStack, in the link
// helper process (desktop/linkhelper.h), started when the first link is made.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"

namespace q {

class logLimiter;
struct Payload;

struct IceServer {
  std::vector<std::string> urls;
  std::string username, credential;
  bool operator==(const IceServer&) const = default;
};
// The service's ICE server list (GET /v1/node/ice): at most 16 entries of at most 8 addresses.
Result<std::vector<IceServer>> parseIceList(const std::string& body);

// One ICE candidate in the candidate-init form.
struct IceCandidate {
  std::string candidate, sdpMid, usernameFragment;
  int sdpMLineIndex = 0;
};

// The JSON of a relay signal chunk.
struct meshSignal {
  std::string t, sdp;
  std::optional<IceCandidate> cand;
};
std::string encodeSignal(const meshSignal& s);
std::optional<meshSignal> decodeSignal(std::string_view bytes);

// ---- the WebRTC library ------------------------------------------------------------
// Callbacks come on the library's own threads: they must only hand work over and return.

class RtcChannel {
 public:
  struct Events {
    std::function<void()> open, close, low;
    std::function<void(std::string_view)> message;
  };
  virtual ~RtcChannel() = default;
  // Installs the events; open fires at once (once) when the channel is already open.
  virtual void bind(Events e) = 0;
  // An error of kind kLostWithStack: the link is going with its stack, whose lost event follows
  // with the cause.
  virtual Status send(std::string_view msg) = 0;
  static constexpr const char* kLostWithStack = "lost with its stack";
  virtual uint64_t buffered() = 0;
  virtual void setLowMark(uint64_t bytes) = 0;
  // A channel whose buffer lives in another process, and goes with it, counts the bytes given
  // to send() and those that have left its buffer since; 0 and 0 where the buffer is ours.
  virtual uint64_t sentTotal() { return 0; }
  virtual uint64_t drainedTotal() { return 0; }
};

struct RtcPair {
  std::string localType, localAddr, remoteType, remoteAddr;
};

struct RtcConfig {
  std::vector<IceServer> servers;
  bool relayOnly = false;
  std::vector<std::string> addresses;  // the local addresses candidates may use
  std::string member;                  // whom the link is to
};

class RtcPeer {
 public:
  struct Events {
    std::function<void(const std::string&)> iceState, pcState;  // state names in lower case
    std::function<void(std::shared_ptr<RtcChannel>)> channel;  // a channel the other side made
    std::function<void(const std::string&)> lost;  // the stack lost the link, for this reason
  };
  virtual ~RtcPeer() = default;
  virtual Result<std::shared_ptr<RtcChannel>> createChannel(const std::string& label) = 0;
  // Each creates the description and sets it as the local one.
  virtual Status createOffer() = 0;
  virtual Status createAnswer() = 0;
  virtual Status setRemote(const std::string& type, const std::string& sdp) = 0;
  virtual Status addCandidate(const IceCandidate& c) = 0;
  // Waits for candidate gathering to complete or the cap; "" without a local description.
  virtual std::string localSDP(Duration cap) = 0;
  virtual std::optional<RtcPair> selectedPair() = 0;
  virtual std::string pcState() = 0;
  // Gives the selected pair's socket room for the bursts a link sends (once it is open).
  virtual void widenBuffers() {}
  // Returns once none of the peer's callbacks or its channels' runs, and none can begin: what
  // they use may go then. Never called from one of them.
  virtual void close() = 0;
};

class RtcStack {
 public:
  virtual ~RtcStack() = default;
  virtual Result<std::shared_ptr<RtcPeer>> newPeer(const RtcConfig& c, RtcPeer::Events e) = 0;
  // A stack of another process says when that process ended: the cause, and the members whose
  // signals it took in the moments before. Called once per end, on the stack's own thread.
  using Ended = std::function<void(const std::string& cause, const std::vector<std::string>& members)>;
  virtual void onEnded(Ended) {}
};

// The GStreamer stack (desktop/mesh_gst.cpp); the library is loaded on the first call.
Result<std::shared_ptr<RtcStack>> gstStack();

// ---- addresses -----------------------------------------------------------------------

struct NetIf {
  std::string name, addr;  // addr in text form
  bool up = true, loopback = false;
  int prefix = -1;         // bits of the subnet mask; -1 when unknown
  bool outbound = false;   // the address the system sends from on its default route
};
// The platform's interfaces and their addresses (desktop/mesh_linux.cpp).
std::vector<NetIf> listInterfaces();
// Virtual and container interfaces never carry links.
bool deniedInterface(std::string_view name);
// The addresses links may use: no denied interface, no loopback unless asked, no link-local,
// and one address per subnet, the outbound one where it is among them. Answers to a second
// address of a subnet may come in on an interface that the system's reverse-path check
// refuses them on, and gathering then waits for them until its cap.
std::vector<std::string> usableAddresses(const std::vector<NetIf>& ifs, bool allowLoopback);

// ---- the links -----------------------------------------------------------------------

inline constexpr size_t kLinkHigh = 4194304;     // a sender waits above this many buffered bytes
inline constexpr size_t kLinkLow = 1048576;      // and goes on when the buffer falls to this
inline constexpr int kMaxLinkSenders = 8;        // sends on one link at once, waiting ones included
inline constexpr int64_t kPongMaxAgeS = 45;      // a link without a pong for longer carries nothing
inline constexpr size_t kMaxEarly = 64;          // candidates kept per member before its link
inline constexpr size_t kSignalQueue = 512;
inline constexpr int64_t kIceLifeS = 21600;
inline constexpr const char* kDefaultStun = "stun:stun.cloudflare.com:3478";
// Each link is a pipeline of 5-6 threads and 8 descriptors, and the library ends its process
// (the link helper, and every link with it) when it cannot start a thread: the links a member
// keeps are its partners and its few ring neighbours, and everyone beyond them is reached
// through the hub.
inline constexpr size_t kMaxLinks = 32;     // open or being opened
inline constexpr size_t kMaxSettingUp = 8;  // of those, not open yet
// A member with this many of its own links still closing gets no new one until they are closed.
inline constexpr size_t kMaxClosingOfOne = 2;
// Pipelines made for one member, at most, within a minute, whatever ended the one before: a
// link cannot be used at a quicker pace. Past it, the member's offers and wants are refused.
inline constexpr int kMaxPipelinesOfOne = 4;

struct MeshOptions {
  Duration reapEvery{60000};
  Duration gatherCap{4000};
  Duration lowWait{30000};        // for the buffer to drain before a send gives up
  Duration disconnectWait{15000};
  bool allowLoopback = false;     // tests on one machine
  Duration logSpacing{5000};      // between lines of one kind about one member
  Duration dropSpacing{10000};    // between lines about links refused or work dropped
  size_t maxLinks = kMaxLinks;
  size_t maxSettingUp = kMaxSettingUp;
  int pipelines = kMaxPipelinesOfOne;
  size_t closingOfOne = kMaxClosingOfOne;
  bool checkShape = true;         // take only descriptions and candidates of the node's own shape
  std::string stun = kDefaultStun;
  TaskGroup::Runner runner;       // starts the mesh's tasks (tests refuse them); default: go
};

// The node's options. A test build lifts the checks above when QUORLIN_TEST_MESH_LIFT names
// them ("bounds", "shape"), so that a test can feed the library what they keep from it.
MeshOptions nodeMeshOptions();

// What the links need from the rest of the node; App wires them, tests pass their own.
struct MeshHooks {
  std::function<std::string()> selfId;
  std::function<bool(const std::string&)> allowed;
  // A member of this member's group or chain: it takes a link before any other member.
  std::function<bool(const std::string&)> partner;
  // Sends one signal through the hub.
  std::function<Status(const std::string& to, const std::string& bytes)> signal;
  // A data message from a link.
  std::function<void(const std::string& from, std::string_view chunk)> deliver;
  // An open link to the member went with the link helper: what it carried lately may not
  // have arrived, nor what the member sent back over it. Called on the stack's thread; never waits.
  std::function<void(const std::string& member)> lostWithHelper;
  // The service's ICE server list; an error or an empty list keeps the default.
  std::function<Result<std::vector<IceServer>>()> fetchIce;
  std::function<std::vector<NetIf>()> interfaces;
  std::function<Result<std::shared_ptr<RtcStack>>()> stack;
  std::function<int64_t()> nowNs;  // Unix nanoseconds
};

class Mesh {
 public:
  Mesh(MeshHooks h, MeshOptions o);
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // Sends a payload over an open, measured link that answered lately, and says which
  // ("direct" or "turn"); none when no such link takes it, and the hub carries it.
  std::optional<std::string> Send(const std::string& to, uint32_t id, uint8_t kind, const Payload& p);
  // A link signal from a member, queued for handling; false when the queue is full.
  bool offerSignal(const std::string& from, std::string signal);
  // Member id -> {"path", "rttMs"} for every warm member.
  json Links() const;
  // {"direct", "turn", "peers": member -> path of every open link}.
  json Stats() const;
  int live() const;
  std::vector<std::string> OpenPeers() const;
  int64_t OpenedAt(const std::string& member) const;
  std::string pathOf(const std::string& member) const;
  // The members whose links are kept open, partners first; pings the open ones.
  void KeepWarm(const std::vector<std::string>& partners, const std::vector<std::string>& neighbours = {});
  // Forgets the member's back-off.
  void Back(const std::string& member);

  // Below: the steps the tasks run, open for tests.
  void want(const std::string& member);
  void handle(const std::string& from, std::string_view bytes);
  void reap();
  std::vector<IceServer> iceServers();
  // When the member may be tried again, seconds from now; none without a back-off.
  std::optional<int64_t> retryInS(const std::string& member) const;
  void waitTasks() { tasks_.wait(); }
  // Links being closed: each still holds its pipeline.
  size_t closing() const { return closing_; }

  struct Peer;

 private:
  void start();
  bool off() const;
  int64_t now() const { return h_.nowNs(); }
  int64_t retryLocked(const std::string& member);
  Result<std::shared_ptr<Peer>> newPeer(const std::string& member, const std::vector<IceServer>& list);
  void attach(const std::shared_ptr<Peer>& p, std::shared_ptr<RtcChannel> ch);
  void opened(const std::shared_ptr<Peer>& p);
  void onMessage(const std::shared_ptr<Peer>& p, std::string_view m);
  void ping(const std::shared_ptr<Peer>& p);
  void drop(const std::shared_ptr<Peer>& p, const std::string& reason, bool backoff = true);
  void helperEnded(const std::string& cause, const std::vector<std::string>& members);
  bool barred(const std::string& member) const;
  void retireLocked(const std::shared_ptr<Peer>& p);
  void closeLater(const std::shared_ptr<Peer>& p);
  void closed(const std::shared_ptr<Peer>& p);
  void signal(const std::string& member, const std::string& t, const std::string& sdp = {});
  void flush(const std::shared_ptr<Peer>& p);
  std::shared_ptr<Peer> peer(const std::string& member) const;
  void wantLater(const std::string& member, bool partner);
  void want(const std::string& member, bool partner);
  bool partnerOf(const std::string& member);
  std::string churnLocked(const std::string& member);
  struct Room {
    std::string refused;                           // why no link may be made now; empty when one may
    std::vector<std::shared_ptr<Peer>> displaced;  // links given up to make room for a partner
  };
  Room roomLocked(const std::string& member, bool partner, bool displace);
  void displaced(std::vector<std::shared_ptr<Peer>> gone, const std::string& partner);
  void refuse(const std::string& member, const std::string& why);
  void closeUnclosed();
  void dropTask(const std::string& what, const std::string& member, const Status& st);
  void debug(const std::string& line) const;
  Result<std::shared_ptr<RtcStack>> stackOnce();
  void limited(const std::string& key, const std::string& line, bool isError);

  MeshHooks h_;
  MeshOptions o_;
  mutable std::mutex mu_;  // the maps, the ICE cache and the stack
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  std::map<std::string, int64_t> failed_;  // Unix ns
  std::map<std::string, int> fails_;
  std::map<std::string, std::vector<IceCandidate>> early_;
  std::set<std::string> warm_, partners_;
  std::map<std::string, bool> wanting_;  // member -> partner: asked for, its attempt not begun yet
  std::vector<IceServer> ice_;
  int64_t iceAt_ = 0;
  std::shared_ptr<RtcStack> stack_;
  std::unique_ptr<logLimiter> log_;
  std::atomic<int64_t> directBytes_{0}, turnBytes_{0};
  std::atomic<size_t> closing_{0};                         // changed under mu_
  std::map<std::string, size_t> closingOf_;                // member -> its links counted in closing_
  std::map<std::string, std::vector<int64_t>> made_;  // member -> when pipelines were made for it (Unix ns)
  std::map<std::string, int64_t> barred_;  // member -> no link until (Unix ns): the link helper ended after its signals
  std::mutex unclosedMu_;  // taken alone
  std::vector<std::shared_ptr<Peer>> unclosed_;  // their close found no thread: the reaper closes them
  std::unique_ptr<DropLog> refusals_, taskDrops_, churn_, shapes_;
  Queue<std::pair<std::string, std::string>> signals_{kSignalQueue};
  Ctx life_;
  std::thread consumer_, reaper_;
  Retry consumerStart_, reaperStart_;  // while the system gives no thread for them
  TaskGroup tasks_{o_.runner};
};

}  // namespace q
