#pragma once
// The hub session: one WebSocket to the hub over which the node serves HTTP requests and
// TCP tunnels for the hub (the bandwidth members share), and receives pushes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/task.h"

namespace q {

// The maker's hub endpoint; QUORLIN_RELAY replaces the whole address.
inline constexpr const char* kHubURL = "wss://hub.quorlin.net/agent";

class Store;
class WsConn;

// The hub session's counters.
struct Stats {
  int64_t requests = 0;  // HTTP requests accepted
  int64_t bytes = 0;     // answer bytes to the hub plus tunnel bytes both ways
  int64_t tunnels = 0;   // tunnels opened
  int64_t openNow = 0;
  int64_t renders = 0;   // page rendering is refused, so always 0
  int64_t failures = 0;
  int64_t since = 0;     // Unix milliseconds of the current connection, 0 while offline
};
json statsJSON(const Stats& s);

// Intervals and limits; tests shorten them and inject the dial policy.
struct NodeOptions {
  std::string hubURL;  // empty: QUORLIN_RELAY, else the maker's hub endpoint
  std::string caFile;  // an extra trust anchor for wss (tests)
  // The dial policy of hub requests and tunnels. Empty: the safe dialer's refusal of
  // private and local addresses. Only tests pass a permissive one.
  DialCheck dialCheck;
  // Host look-ups for fetches (tests map names to chosen addresses); empty: the system's.
  std::function<Result<std::vector<std::string>>(const std::string& host)> lookup;
  // Replaces the tunnel dialer (tests reach a loopback host whatever port is asked for).
  std::function<Result<int>(const Ctx& ctx, const std::string& host, int port)> tunnelDial;
  // Node registration; empty: the hooks' registration.
  std::function<Status()> registerNode;
  // Sees each wait of the connection loop before it begins (tests check the waits chosen).
  std::function<void(Duration)> onWait;
  // Starts the session's tasks; empty: a thread each (tests make it fail).
  TaskGroup::Runner runner;

  Duration handshakeTimeout{15000};
  Duration writeTimeout{90000};
  Duration pingEvery{20000};
  // Nothing read from the hub for pingIdle: a WebSocket ping goes out, which the hub must
  // answer; nothing for silenceLimit: the connection is closed and dialled again.
  Duration pingIdle{30000};
  Duration silenceLimit{60000};
  // A registration that fails, or a node token the hub refuses again, waits before the
  // next try: registerRetry first, doubling up to registerRetryMax.
  Duration registerRetry{2000};
  Duration registerRetryMax{300000};
  Duration blockedWait{600000};
  Duration elsewhereWait{60000};
  Duration longConnection{60000};
  Duration backoffStart{1000};
  Duration backoffMax{30000};
  Duration updateJitter{20000};
  size_t readLimit = 4u << 20;
  // A message that holds the session's reader longer than this is logged, and a hold that
  // lasts is told while it lasts (every readerRetell): the hub's messages wait behind it.
  Duration readerSlow{5000};
  Duration readerRetell{60000};

  Duration fetchTimeout{90000};
  Duration tunnelDialTimeout{10000};
  Duration tunnelWriteTimeout{60000};
  Duration tunnelReadTimeout{300000};
  Duration queueWait{30000};
  int maxRequests = 32;
  int maxTunnels = 64;

  // The defaults, with QUORLIN_HUB_SILENCE_SECONDS (tests) shortening silenceLimit, and
  // pingIdle to half of it; it can only shorten them.
  static NodeOptions fromEnv();
};

// The hub's text messages: all keys optional, but a key of the wrong type spoils the whole
// message (it is then skipped), as a strict decoder would.
struct HubMsg {
  std::string t, method, url, body, host, kind;
  uint32_t id = 0;
  int64_t port = 0;
  bool render = false;
  std::vector<std::pair<std::string, std::string>> headers;
};
bool parseHubMsg(const std::string& text, HubMsg& m);
// A binary frame's tunnel id (its first four bytes, big-endian; kRelayFrame for the member
// relay); none for a frame too short to name one.
inline constexpr uint32_t kRelayFrame = 0xFFFFFFFF;
std::optional<uint32_t> hubFrameId(std::string_view frame);

// What the hub session asks of the rest of the node: the settings it connects with, the
// registration, and where the hub's pushes and member-relay frames go.
struct NodeHooks {
  Store* store = nullptr;
  std::function<Status()> registerNode;
  std::function<void()> jobWaiting;
  std::function<void()> replan;
  std::function<void()> updateAnnounced;
  std::function<void()> noticeWaiting;
  // A points or moment event for the companion.
  std::function<void(const std::string& kind, const std::string& body)> companionEvent;
  std::function<void()> restartStage;
  std::function<void(std::string_view frame)> relayFrame;
};

class Node {
 public:
  explicit Node(NodeHooks h, NodeOptions o = {});
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Cancels the running connection loop and starts a fresh one, which decides from the
  // settings whether to connect.
  void Reload();
  // Cancels the loop; an open connection gets close code 1001 "updating".
  void Stop();
  // Ends the loops and tunnels for good and waits for every task they run, so nothing the
  // hub sends reaches the other components afterwards.
  void Shutdown();
  // "signed-out", "disabled", "connecting", "connected", "blocked" or "elsewhere".
  std::string Status() const;
  void setStatus(const std::string& s);
  bool connected() const { return Status() == "connected"; }
  Stats GetStats() const;
  // Request and tunnel slots in use.
  int requestsRunning() const { return reqBusy_.load(); }
  int tunnelSlotsTaken() const { return tunBusy_.load(); }

  // Every message to the hub passes the one write lock `wmu`. "not connected" without a session.
  q::Status write(bool binary, std::string_view data);
  q::Status sendJSON(const json& v);
  bool sendText(const std::string& msg) { return write(false, msg).ok(); }
  bool sendBinary(const std::string& frame) { return write(true, frame).ok(); }
  // Identity of the current connection (nullptr when none), only for comparisons.
  const void* connOf() const;
  // True as soon as a connection other than `old` is current, false after `limit`.
  bool waitReconnect(const void* old, Duration limit) const;

  struct Tunnel;
  struct Request;

 private:
  using ConnPtr = std::shared_ptr<WsConn>;

  void loop(Ctx token);
  std::pair<int, q::Status> run(const Ctx& token, const std::string& nodeToken);
  void cleanup(const ConnPtr& c);
  // The message is handed over whole: pass it with std::move where the caller is done with it.
  q::Status writeOn(const ConnPtr& c, bool binary, std::string data);
  q::Status sendOn(const ConnPtr& c, const json& v) { return writeOn(c, false, dumpJSON(v)); }
  void onText(const ConnPtr& c, const std::string& text);
  void onBinary(const ConnPtr& c, std::string&& frame);
  void onPush(const std::string& kind, const std::string& body);
  struct ReaderWatch;
  void watchReader(ReaderWatch& w);
  q::Status registerNow();
  std::string hubURL() const;
  // Runs fn as a task the destructor waits for; false, with a log line, when no thread can
  // be had and `what` is dropped.
  [[nodiscard]] bool spawn(std::string_view what, std::function<void()> fn);
  void stageRestarts();

  // Requests and tunnels (node_fetch.cpp).
  ClientOptions fetchOptions(bool decodeGzip) const;
  void handleRequest(ConnPtr c, json msg);
  q::Status fetch(const Ctx& ctx, const ConnPtr& c, uint32_t id, const json& msg);
  void cancelRequest(const std::shared_ptr<Request>& r);
  void cancelRequestFrom(const ConnPtr& c, uint32_t id);
  void openTunnel(ConnPtr c, uint32_t id, std::string host, int64_t port);
  void tunnelData(const ConnPtr& c, uint32_t id, std::string&& frame);
  void closeTunnelFrom(const ConnPtr& c, uint32_t id);
  void closeTunnel(const std::shared_ptr<Tunnel>& t, bool notify);
  void collectWork(const ConnPtr& c, std::vector<std::shared_ptr<Request>>& rs,
                   std::vector<std::shared_ptr<Tunnel>>& ts);
  void tunnelWriter(std::shared_ptr<Tunnel> t);
  void tunnelReader(std::shared_ptr<Tunnel> t);
  bool takeSlot(std::atomic<int>& slots, int max);

  NodeHooks h_;
  NodeOptions o_;
  Ctx life_;  // ends with the Node: every task watches it

  mutable std::mutex mu_;  // conn_, status word, cancel_
  ConnPtr conn_;
  std::string status_ = "signed-out";
  std::optional<Ctx> cancel_;
  mutable std::mutex wmu_;  // serialises every write to the hub

  std::mutex rmu_;  // reqs_ and tunnels_
  std::map<uint32_t, std::shared_ptr<Request>> reqs_;
  std::map<uint32_t, std::shared_ptr<Tunnel>> tunnels_;
  std::atomic<int> reqBusy_{0}, tunBusy_{0};

  std::atomic<int64_t> requests_{0}, bytes_{0}, tunnelsOpened_{0}, openNow_{0}, renders_{0}, failures_{0};
  std::atomic<int64_t> since_{0};

  // Pushes that start delayed work: at most one update check waits and one stage restart is
  // due besides one running, so a flood of pushes joins them instead of starting a task each.
  std::atomic<bool> updatePending_{false};
  std::mutex pushMu_;
  bool restartDue_ = false, restartRunning_ = false;

  DropLog drops_;
  DropLog slowReads_{Duration(30000), "held reads"};
  Retry loopRetry_;  // the connection loop's start, while no thread can be had

  std::unique_ptr<HttpClient> fetchClient_;  // gzip asked for and decoded
  std::unique_ptr<HttpClient> rawClient_;    // HEAD and Range requests: the answer as sent

  TaskGroup tasks_;
};

}  // namespace q
