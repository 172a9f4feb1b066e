// Direct links: the signal format, the address filter, the link tables (chunking, marks,
// back-off, pong ages, reaper) against a fake channel, the GStreamer stack on loopback, and
// two node processes in their own network namespaces.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "log_lines.h"
#include "base/log.h"
#include "gossip.h"
#include "link_sdp.h"
#include "mesh.h"
#include "relay.h"
#include "sdpcheck.h"
#include "testutil.h"

using namespace q;
using q::test::linkOffer;
using q::test::linkSDP;

namespace {

constexpr int64_t kS = 1000000000;

// ---- the fake library -------------------------------------------------------------------

struct FakeChannel : RtcChannel {
  std::mutex mu;
  Events ev;
  std::vector<std::string> sent;
  std::atomic<uint64_t> amount{0}, lowMark{0};
  std::optional<std::string> failWith;
  void bind(Events e) override {
    std::lock_guard lk(mu);
    ev = std::move(e);
  }
  Status send(std::string_view m) override {
    std::lock_guard lk(mu);
    if (failWith) return Error(*failWith);
    sent.emplace_back(m);
    return {};
  }
  uint64_t buffered() override { return amount; }
  void setLowMark(uint64_t b) override { lowMark = b; }
  Events events() {
    std::lock_guard lk(mu);
    return ev;
  }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return std::move(sent);
  }
};

struct FakePeer : RtcPeer {
  RtcConfig cfg;
  Events ev;
  std::mutex mu;
  std::shared_ptr<FakeChannel> ch;
  std::vector<std::pair<std::string, std::string>> remote;
  std::vector<std::string> cands;
  std::optional<RtcPair> pair = RtcPair{"host", "192.0.2.1:5000", "host", "192.0.2.2:5000"};
  std::atomic<bool> closed{false};
  std::string offered;
  Result<std::shared_ptr<RtcChannel>> createChannel(const std::string&) override {
    std::lock_guard lk(mu);
    ch = std::make_shared<FakeChannel>();
    return std::shared_ptr<RtcChannel>(ch);
  }
  Status createOffer() override {
    offered = "offer";
    return {};
  }
  Status createAnswer() override {
    offered = "answer";
    return {};
  }
  Status setRemote(const std::string& type, const std::string& sdp) override {
    if (sdp.find("\r\ns=refused\r\n") != std::string::npos) return Error("the library refused it");
    std::lock_guard lk(mu);
    remote.emplace_back(type, sdp);
    return {};
  }
  Status addCandidate(const IceCandidate& c) override {
    std::lock_guard lk(mu);
    cands.push_back(c.candidate);
    return {};
  }
  std::string localSDP(Duration) override { return "v=0 " + offered; }
  std::optional<RtcPair> selectedPair() override { return pair; }
  std::string pcState() override { return closed ? "closed" : "connected"; }
  std::function<void()> onClose;  // runs in close(), before it returns
  void close() override {
    if (onClose) onClose();
    closed = true;
  }
  std::shared_ptr<FakeChannel> channel() {
    std::lock_guard lk(mu);
    return ch;
  }
};

struct FakeStack : RtcStack {
  std::mutex mu;
  std::vector<std::shared_ptr<FakePeer>> peers;
  std::optional<RtcPair> pair = RtcPair{"host", "192.0.2.1:5000", "host", "192.0.2.2:5000"};
  std::function<void()> onClose;  // given to every new peer
  Ended ended;
  void onEnded(Ended f) override {
    std::lock_guard lk(mu);
    ended = std::move(f);
  }
  Result<std::shared_ptr<RtcPeer>> newPeer(const RtcConfig& c, RtcPeer::Events e) override {
    auto p = std::make_shared<FakePeer>();
    p->cfg = c;
    p->ev = std::move(e);
    std::lock_guard lk(mu);
    p->pair = pair;
    p->onClose = onClose;
    peers.push_back(p);
    return std::shared_ptr<RtcPeer>(p);
  }
  size_t count() {
    std::lock_guard lk(mu);
    return peers.size();
  }
  std::shared_ptr<FakePeer> last() {
    std::lock_guard lk(mu);
    return peers.empty() ? nullptr : peers.back();
  }
};

struct Signal {
  std::string to;
  meshSignal s;
};

// A mesh on the fake library with a hand-driven clock.
struct Rig {
  ScopedEnv links{"QUORLIN_MESH", std::nullopt};  // the tests' default is off
  std::shared_ptr<FakeStack> stack = std::make_shared<FakeStack>();
  std::atomic<int64_t> clock{1700000000 * kS};
  std::string self = "n-a";
  std::set<std::string> allowed = {"n-b", "n-c"};
  std::set<std::string> partners;  // of those, the group's and chain's
  std::mutex mu;
  std::vector<Signal> signals;
  std::vector<std::pair<std::string, std::string>> delivered;
  Result<std::vector<IceServer>> ice = std::vector<IceServer>{};
  std::atomic<int> iceCalls{0};
  std::unique_ptr<Mesh> mesh;

  explicit Rig(MeshOptions o = {}) {
    MeshHooks h;
    h.selfId = [this] { return self; };
    h.allowed = [this](const std::string& id) { return allowed.count(id) > 0; };
    h.partner = [this](const std::string& id) { return partners.count(id) > 0; };
    h.signal = [this](const std::string& to, const std::string& bytes) {
      std::lock_guard lk(mu);
      signals.push_back({to, *decodeSignal(bytes)});
      return okStatus();
    };
    h.deliver = [this](const std::string& from, std::string_view c) {
      std::lock_guard lk(mu);
      delivered.emplace_back(from, std::string(c));
    };
    h.fetchIce = [this] {
      iceCalls++;
      return ice;
    };
    h.interfaces = [] { return std::vector<NetIf>{{"eth0", "192.0.2.1"}}; };
    h.stack = [this]() -> Result<std::shared_ptr<RtcStack>> { return std::shared_ptr<RtcStack>(stack); };
    h.nowNs = [this] { return clock.load(); };
    o.reapEvery = 1h;  // the test reaps by hand
    o.logSpacing = 0ms;
    mesh = std::make_unique<Mesh>(std::move(h), o);
  }
  void advance(int64_t seconds) { clock += seconds * kS; }
  std::vector<Signal> takeSignals() {
    mesh->waitTasks();
    std::lock_guard lk(mu);
    return std::move(signals);
  }
  // An open link to member that answered its first ping: it carries messages.
  std::shared_ptr<FakeChannel> openLink(const std::string& member) {
    size_t before = stack->count();
    mesh->want(member);
    EXPECT_EQ(stack->count(), before + 1);
    auto ch = stack->last()->channel();
    ch->events().open();
    mesh->waitTasks();
    auto sent = ch->taken();
    EXPECT_EQ(sent.size(), 1u);  // the first ping
    if (sent.empty()) return ch;
    std::string pong = sent[0];
    pong[12] = char(kRelayPong);
    advance(0);
    ch->events().message(pong);
    return ch;
  }
};

std::string pingAt(int64_t ns, uint8_t kind) {
  std::string m(21, '\0');
  m[12] = char(kind);
  for (int i = 0; i < 8; i++) m[13 + i] = char(uint64_t(ns) >> (56 - 8 * i));
  return m;
}

}  // namespace

TEST(MeshSignals, FormatTable) {
  struct Case {
    std::string in;
    bool ok;
    std::string t, sdp;
  } cases[] = {
      {R"({"t":"want"})", true, "want", ""},
      {R"({"t":"offer","sdp":"v=0\r\n"})", true, "offer", "v=0\r\n"},
      {R"({"t":"bye","extra":1})", true, "bye", ""},
      {R"({"t":"hello"})", false, "", ""},
      {R"({"t":5})", false, "", ""},
      {R"({"sdp":"v=0"})", false, "", ""},
      {R"([1,2])", false, "", ""},
      {"not json", false, "", ""},
      {R"({"t":"cand","cand":{"sdpMLineIndex":-1}})", false, "", ""},
      {R"({"t":"offer","sdp":")" + std::string(70000, 'x') + R"("})", false, "", ""},
  };
  for (auto& c : cases) {
    auto s = decodeSignal(c.in);
    EXPECT_EQ(s.has_value(), c.ok) << c.in.substr(0, 60);
    if (s && c.ok) {
      EXPECT_EQ(s->t, c.t);
      EXPECT_EQ(s->sdp, c.sdp);
    }
  }
  EXPECT_EQ(encodeSignal({"want", "", std::nullopt}), R"({"t":"want"})");
  EXPECT_EQ(encodeSignal({"offer", "v=0", std::nullopt}), R"({"sdp":"v=0","t":"offer"})");
  auto c = decodeSignal(
      R"({"t":"cand","cand":{"candidate":"candidate:1 1 UDP 1 192.0.2.9 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"u"}})");
  ASSERT_TRUE(c && c->cand);
  EXPECT_EQ(c->cand->sdpMid, "0");
  EXPECT_EQ(c->cand->usernameFragment, "u");
}

TEST(MeshAddresses, InterfaceAndAddressFilter) {
  for (auto n : {"docker0", "br-1a2b", "veth1234", "virbr0", "vmnet8", "vboxnet0", "cni0", "flannel.1", "lxcbr0",
                 "lxdbr0", "podman1", "vEthernet (WSL)", "bridge0", "VirtualBox Host-Only", "VMware Network Adapter",
                 "Hyper-V Virtual Ethernet", "wsl0"})
    EXPECT_TRUE(deniedInterface(n)) << n;
  for (auto n : {"eth0", "wlan0", "enp3s0", "lanA", "tun0"}) EXPECT_FALSE(deniedInterface(n)) << n;

  std::vector<NetIf> ifs = {{"lo", "127.0.0.1", true, true},      {"lo", "::1", true, true},
                            {"eth0", "203.0.113.10", true, false}, {"eth0", "fe80::1", true, false},
                            {"eth1", "169.254.7.7", true, false},  {"docker0", "172.17.0.1", true, false},
                            {"eth2", "198.51.100.1", false, false}, {"eth0", "2001:db8::10", true, false},
                            {"eth0", "203.0.113.10", true, false}};
  EXPECT_EQ(usableAddresses(ifs, false), (std::vector<std::string>{"203.0.113.10", "2001:db8::10"}));
  EXPECT_EQ(usableAddresses(ifs, true), (std::vector<std::string>{"127.0.0.1", "::1", "203.0.113.10", "2001:db8::10"}));

  // One address per subnet, the outbound one where it is among them.
  struct Case {
    std::vector<NetIf> ifs;
    std::vector<std::string> want;
  };
  auto at = [](const char* name, const char* addr, int prefix, bool outbound = false) {
    NetIf n{name, addr};
    n.prefix = prefix;
    n.outbound = outbound;
    return n;
  };
  for (auto& c : std::vector<Case>{
           {{at("eth0", "192.168.1.5", 24), at("wlan0", "192.168.1.9", 24)}, {"192.168.1.5"}},
           {{at("eth0", "192.168.1.5", 24), at("eth0", "192.168.1.9", 24, true)}, {"192.168.1.9"}},
           {{at("eth0", "192.168.1.5", 24), at("eth0", "192.168.2.5", 24)}, {"192.168.1.5", "192.168.2.5"}},
           {{at("eth0", "10.0.0.5", 8), at("eth1", "10.1.0.5", 16)}, {"10.0.0.5"}},
           {{at("eth0", "2001:db8::5", 64), at("eth0", "2001:db8::6", 64), at("eth0", "192.168.1.5", 24)},
            {"2001:db8::5", "192.168.1.5"}},
           {{at("eth0", "192.168.1.5", -1), at("wlan0", "192.168.1.9", -1)}, {"192.168.1.5", "192.168.1.9"}},
       })
    EXPECT_EQ(usableAddresses(c.ifs, false), c.want) << c.ifs[0].addr << " " << c.ifs[1].addr;
}

TEST(MeshSend, ChunksCountersAndPaths) {
  Rig r;
  auto ch = r.openLink("n-b");
  EXPECT_EQ(ch->lowMark, kLinkLow);

  EXPECT_EQ(r.mesh->Send("n-b", 7, kRelayRequest, Payload{}), "direct");
  auto sent = ch->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 13u);
  auto h = parseChunkHead(sent[0]);
  EXPECT_EQ(h->id, 7u);
  EXPECT_EQ(h->count, 1u);
  EXPECT_EQ(h->kind, kRelayRequest);

  std::string head = "HEAD", body(61441 - 4, 'b');
  EXPECT_EQ(r.mesh->Send("n-b", 8, kRelayAnswer, Payload{head, body}), "direct");
  sent = ch->taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].size(), 13u + 61440);
  EXPECT_EQ(sent[1].size(), 13u + 1);
  EXPECT_EQ(parseChunkHead(sent[1])->index, 1u);
  EXPECT_EQ(parseChunkHead(sent[1])->count, 2u);
  EXPECT_EQ(sent[0].substr(13) + sent[1].substr(13), head + body);

  auto st = r.mesh->Stats();
  EXPECT_EQ(st["direct"], 61441);
  EXPECT_EQ(st["turn"], 0);
  EXPECT_EQ(st["peers"], (json{{"n-b", "direct"}}));
  EXPECT_EQ(r.mesh->pathOf("n-b"), "direct");
  EXPECT_EQ(r.mesh->pathOf("n-x"), "direct");
  EXPECT_EQ(r.mesh->OpenPeers(), std::vector<std::string>{"n-b"});
  EXPECT_EQ(r.mesh->OpenedAt("n-b"), r.clock.load());
  EXPECT_EQ(r.mesh->OpenedAt("n-c"), 0);

  // A pair through a relay candidate is "turn", and its bytes count there.
  r.stack->pair = RtcPair{"relay", "198.51.100.1:49152", "host", "192.0.2.2:5000"};
  auto tc = r.openLink("n-c");
  EXPECT_EQ(r.mesh->Send("n-c", 9, kRelayRequest, Payload{"", std::string(100, 'x')}), "turn");
  EXPECT_EQ(r.mesh->Stats()["turn"], 100);
  EXPECT_EQ(r.mesh->pathOf("n-c"), "turn");

  // A send error drops the link; the hub takes the message.
  ch->failWith = "boom";
  LogLines log;
  EXPECT_EQ(r.mesh->Send("n-b", 10, kRelayRequest, Payload{"", "x"}), std::nullopt);
  EXPECT_TRUE(log.has("mesh: n-b closed (send: boom); using the hub"));
  EXPECT_EQ(r.mesh->OpenPeers(), std::vector<std::string>{"n-c"});
}

TEST(MeshSend, WhenALinkRefuses) {
  Rig r;
  // No link: refused, and a link is asked for in the background.
  EXPECT_EQ(r.mesh->Send("n-b", 1, kRelayRequest, Payload{}), std::nullopt);
  r.mesh->waitTasks();
  EXPECT_EQ(r.stack->count(), 1u);
  // Not allowed: refused, nothing asked.
  EXPECT_EQ(r.mesh->Send("n-z", 1, kRelayRequest, Payload{}), std::nullopt);
  EXPECT_EQ(r.mesh->Send("", 1, kRelayRequest, Payload{}), std::nullopt);
  EXPECT_EQ(r.mesh->Send("n-a", 1, kRelayRequest, Payload{}), std::nullopt);
  r.mesh->waitTasks();
  EXPECT_EQ(r.stack->count(), 1u);

  // Open but never measured: refused.
  auto ch = r.stack->last()->channel();
  ch->events().open();
  r.mesh->waitTasks();
  EXPECT_EQ(r.mesh->Send("n-b", 2, kRelayRequest, Payload{}), std::nullopt);
  EXPECT_EQ(r.mesh->Links(), json::object());  // nobody is warm
  r.mesh->KeepWarm({"n-b"});
  EXPECT_EQ(r.mesh->Links(), (json{{"n-b", {{"path", "checking"}, {"rttMs", 0}}}}));

  // A pong with time stamp 0 measures nothing; one measured at 0 ms stores 1.
  ch->events().message(pingAt(0, kRelayPong));
  EXPECT_EQ(r.mesh->Send("n-b", 3, kRelayRequest, Payload{}), std::nullopt);
  ch->events().message(pingAt(r.clock, kRelayPong));
  EXPECT_EQ(r.mesh->Links(), (json{{"n-b", {{"path", "direct"}, {"rttMs", 1}}}}));
  r.advance(1);
  ch->events().message(pingAt(r.clock - 250000000, kRelayPong));
  EXPECT_EQ(r.mesh->Links()["n-b"]["rttMs"], 250);
  EXPECT_TRUE(r.mesh->Send("n-b", 4, kRelayRequest, Payload{}));

  // The last pong 46 s old: refused without asking for a new link; keep-warm then drops it.
  ch->taken();
  r.advance(46);
  EXPECT_EQ(r.mesh->Send("n-b", 5, kRelayRequest, Payload{}), std::nullopt);
  r.mesh->waitTasks();
  EXPECT_EQ(r.stack->count(), 1u);
  LogLines log;
  r.mesh->KeepWarm({"n-b"});
  r.mesh->waitTasks();
  EXPECT_TRUE(log.has("mesh: n-b closed (no answer to pings for 45 s); using the hub"));
  EXPECT_TRUE(r.stack->last()->closed);
  EXPECT_EQ(r.mesh->Links(), (json{{"n-b", {{"path", "hub"}, {"rttMs", 0}}}}));
  EXPECT_EQ(r.mesh->retryInS("n-b"), 30);

  // Links switched off: nothing is sent and keep-warm changes nothing.
  ScopedEnv off("QUORLIN_MESH", "off");
  r.advance(3600);
  r.mesh->KeepWarm({"n-c"});
  r.mesh->waitTasks();
  EXPECT_EQ(r.stack->count(), 1u);
  EXPECT_EQ(r.mesh->Links(), (json{{"n-b", {{"path", "hub"}, {"rttMs", 0}}}}));
  EXPECT_FALSE(r.mesh->offerSignal("n-b", R"({"t":"want"})"));
}

// A task the mesh cannot start (no thread) is dropped with one line and nothing is left
// stuck: the member is asked for again at the next need, and a link whose drop found no
// thread stops carrying messages and is reaped.
TEST(MeshSend, TasksThatFindNoThreadLeaveNothingStuck) {
  std::atomic<bool> noThreads{false};
  MeshOptions o;
  o.runner = [&noThreads](std::function<void()> fn) -> Status {
    if (noThreads) return Error("no thread for a task: test");
    std::thread(std::move(fn)).detach();
    return okStatus();
  };
  Rig r(o);
  LogLines log;
  noThreads = true;
  for (int i = 0; i < 3; i++) EXPECT_EQ(r.mesh->Send("n-b", 1, kRelayRequest, Payload{}), std::nullopt);
  EXPECT_EQ(r.stack->count(), 0u);
  EXPECT_EQ(log.count("mesh: could not ask for a link to n-b: no thread for a task: test"), 1);
  noThreads = false;
  EXPECT_EQ(r.mesh->Send("n-b", 1, kRelayRequest, Payload{}), std::nullopt);
  r.mesh->waitTasks();
  EXPECT_EQ(r.stack->count(), 1u);

  auto ch = r.stack->last()->channel();
  ch->events().open();
  r.mesh->waitTasks();
  ch->events().message(pingAt(r.clock, kRelayPong));
  EXPECT_TRUE(r.mesh->Send("n-b", 2, kRelayRequest, Payload{}));
  noThreads = true;
  ch->events().close();
  EXPECT_EQ(r.mesh->Send("n-b", 3, kRelayRequest, Payload{}), std::nullopt);
  r.advance(61);
  r.mesh->reap();  // drops it; its close finds no thread either and waits for the next pass
  EXPECT_FALSE(r.stack->last()->closed);
  noThreads = false;
  r.mesh->reap();
  r.mesh->waitTasks();
  EXPECT_TRUE(r.stack->last()->closed);
  EXPECT_TRUE(log.has("mesh: n-b closed (idle); using the hub"));
}

TEST(MeshSend, PingsAndPongs) {
  Rig r;
  auto ch = r.openLink("n-b");
  // A ping is answered with the same bytes as a pong; nothing is delivered.
  ch->events().message(pingAt(12345, kRelayPing));
  r.mesh->waitTasks();
  auto sent = ch->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], pingAt(12345, kRelayPong));
  // Keep-warm pings an open link with the clock's time.
  r.mesh->KeepWarm({"n-b"});
  r.mesh->waitTasks();
  sent = ch->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], pingAt(r.clock, kRelayPing));
  // Anything else is a relay chunk for the relay.
  ch->events().message("0123456789abcdef");
  std::lock_guard lk(r.mu);
  ASSERT_EQ(r.delivered.size(), 1u);
  EXPECT_EQ(r.delivered[0], std::make_pair(std::string("n-b"), std::string("0123456789abcdef")));
}

TEST(MeshSend, BufferedAmountMarks) {
  MeshOptions o;
  o.lowWait = 300ms;
  Rig r(o);
  auto ch = r.openLink("n-b");
  ch->amount = kLinkHigh + 1;
  std::atomic<bool> done{false};
  std::optional<std::string> via;
  std::thread t([&] {
    via = r.mesh->Send("n-b", 1, kRelayRequest, Payload{"", "x"});
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ch->taken().empty());  // held above the high mark
  ch->amount = kLinkLow;
  ch->events().low();
  t.join();
  EXPECT_EQ(via, "direct");
  EXPECT_EQ(ch->taken().size(), 1u);

  // A buffer that never drains: the send gives up, and the link stays.
  ch->amount = kLinkHigh + 1;
  EXPECT_EQ(r.mesh->Send("n-b", 2, kRelayRequest, Payload{"", "y"}), std::nullopt);
  EXPECT_TRUE(ch->taken().empty());
  EXPECT_EQ(r.mesh->OpenPeers(), std::vector<std::string>{"n-b"});
  ch->amount = 4194304;  // at the mark is not above it
  EXPECT_EQ(r.mesh->Send("n-b", 3, kRelayRequest, Payload{"", "z"}), "direct");
}

TEST(MeshBackoff, DelaysDoubleToHalfAnHourAndTwoMinutesWhileWarm) {
  Rig r;
  r.self = "n-z";  // the greater id asks with "want", and backs off each time
  r.allowed.insert("n-a");
  for (int64_t want : {30, 60, 120, 240, 480, 960, 1800, 1800}) {
    r.mesh->want("n-a");
    EXPECT_EQ(r.mesh->retryInS("n-a"), want);
    r.mesh->want("n-a");  // inside the back-off: nothing is sent
    r.advance(want + 1);
  }
  auto sent = r.takeSignals();
  EXPECT_EQ(sent.size(), 8u);
  for (auto& s : sent) EXPECT_EQ(s.s.t, "want");
  r.mesh->KeepWarm({"n-a"});  // its want goes out at once: the back-off has passed
  r.mesh->waitTasks();
  EXPECT_EQ(r.mesh->retryInS("n-a"), 120);
  r.mesh->Back("n-a");
  EXPECT_EQ(r.mesh->retryInS("n-a"), std::nullopt);

  // The smaller id offers at once on a "want", even inside its back-off.
  Rig a;
  a.mesh->want("n-b");
  a.stack->last()->ev.pcState("failed");
  a.mesh->waitTasks();
  EXPECT_EQ(a.mesh->retryInS("n-b"), 30);
  a.takeSignals();
  a.mesh->handle("n-b", R"({"t":"want"})");
  a.mesh->waitTasks();
  EXPECT_EQ(a.stack->count(), 2u);
  auto offers = a.takeSignals();
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].to, "n-b");
  EXPECT_EQ(offers[0].s.t, "offer");
  EXPECT_EQ(offers[0].s.sdp, "v=0 offer");
}

TEST(MeshSignals, OffersAnswersCandidatesAndAdmission) {
  Rig r;
  r.self = "n-m";
  // An offer from a member that is neither partner nor neighbour makes no link.
  r.mesh->handle("n-q", linkOffer("x"));
  EXPECT_EQ(r.stack->count(), 0u);

  // Candidates before the offer wait (64 of them) and go in after the remote description.
  auto cand = [](int port) { return fmt::format("candidate:1 1 UDP 2015363327 198.51.100.2 {} typ host", port); };
  for (int i = 0; i < 65; i++) r.mesh->handle("n-b", encodeSignal({"cand", "", IceCandidate{cand(i), "0", "u", 0}}));
  r.mesh->handle("n-b", linkOffer("first"));
  ASSERT_EQ(r.stack->count(), 1u);
  auto first = r.stack->last();
  ASSERT_EQ(first->remote.size(), 1u);
  EXPECT_EQ(first->remote[0], std::make_pair(std::string("offer"), linkSDP("first")));
  ASSERT_EQ(first->cands.size(), 64u);
  EXPECT_EQ(first->cands.front(), cand(0));
  EXPECT_EQ(first->cands.back(), cand(63));
  r.mesh->handle("n-b", encodeSignal({"cand", "", IceCandidate{cand(9999), "0", "u", 0}}));
  EXPECT_EQ(first->cands.back(), cand(9999));
  auto sent = r.takeSignals();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].s.t, "answer");
  EXPECT_EQ(sent[0].s.sdp, "v=0 answer");

  // A second offer replaces the link; the old connection is closed without a back-off.
  auto ch = std::make_shared<FakeChannel>();
  first->ev.channel(ch);
  ch->events().open();
  r.mesh->waitTasks();
  EXPECT_EQ(r.mesh->OpenPeers(), std::vector<std::string>{"n-b"});
  r.mesh->handle("n-b", linkOffer("second"));
  r.mesh->waitTasks();
  EXPECT_EQ(r.stack->count(), 2u);
  EXPECT_TRUE(first->closed);
  EXPECT_EQ(r.mesh->retryInS("n-b"), std::nullopt);
  EXPECT_TRUE(r.mesh->OpenPeers().empty());

  // An offer the library refuses drops the new link with the reason; "bye" drops the link.
  LogLines log;
  r.mesh->handle("n-c", linkOffer("refused"));
  EXPECT_TRUE(log.has("mesh: n-c could not connect (offer: the library refused it); using the hub")) << log.all();
  r.mesh->handle("n-b", R"({"t":"bye"})");
  EXPECT_TRUE(log.has("mesh: n-b could not connect (peer said bye); using the hub"));
  r.mesh->waitTasks();
  EXPECT_TRUE(r.stack->last()->closed);
}

TEST(MeshSignals, IceListPolicyAndCache) {
  Rig r;
  // A failed call, then an empty list: the default STUN server stays for 6 h.
  r.ice = Error("boom");
  r.mesh->want("n-b");
  ASSERT_EQ(r.stack->count(), 1u);
  EXPECT_EQ(r.stack->last()->cfg.servers, (std::vector<IceServer>{{{kDefaultStun}, "", ""}}));
  EXPECT_FALSE(r.stack->last()->cfg.relayOnly);
  EXPECT_EQ(r.stack->last()->cfg.addresses, std::vector<std::string>{"192.0.2.1"});
  r.ice = std::vector<IceServer>{};
  r.mesh->want("n-c");
  EXPECT_EQ(r.iceCalls, 1);
  r.advance(21601);
  IceServer stun{{"stun:192.0.2.50:3478"}, "", ""}, turn{{"turn:192.0.2.51:3478"}, "u", "secret"};
  r.ice = std::vector<IceServer>{stun, turn};
  r.mesh->reap();  // clears the unopened links
  r.mesh->waitTasks();  // and closes them: a member's next link waits for its closing ones
  r.mesh->Back("n-b");
  {
    ScopedEnv policy("QUORLIN_ICE_POLICY", "direct");
    r.mesh->want("n-b");
    EXPECT_EQ(r.iceCalls, 2);
    EXPECT_EQ(r.stack->last()->cfg.servers, std::vector<IceServer>{stun});
  }
  r.advance(61);
  r.mesh->reap();
  r.mesh->waitTasks();
  r.mesh->Back("n-b");
  {
    ScopedEnv policy("QUORLIN_ICE_POLICY", "relay");
    r.mesh->want("n-b");
    EXPECT_EQ(r.stack->last()->cfg.servers, (std::vector<IceServer>{stun, turn}));
    EXPECT_TRUE(r.stack->last()->cfg.relayOnly);
  }
}

TEST(MeshReaper, IdleUnopenedAndWarmLinks) {
  Rig r;
  auto b = r.openLink("n-b");
  auto c = r.openLink("n-c");
  r.mesh->KeepWarm({"n-c"});
  r.mesh->waitTasks();
  r.advance(601);
  r.takeSignals();
  r.mesh->handle("n-d", encodeSignal({"cand", "", IceCandidate{"candidate:1 1 UDP 1 192.0.2.4 9 typ host", "0", "", 0}}));
  LogLines log;
  r.mesh->reap();
  EXPECT_TRUE(log.has("mesh: n-b closed (idle); using the hub"));
  EXPECT_FALSE(log.has("n-c closed"));
  auto sent = r.takeSignals();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, "n-b");
  EXPECT_EQ(sent[0].s.t, "bye");
  EXPECT_EQ(r.mesh->OpenPeers(), std::vector<std::string>{"n-c"});

  // A link that has not opened 61 s after its creation goes, warm or not.
  r.allowed.insert("n-d");
  r.mesh->KeepWarm({"n-c", "n-d"});
  r.mesh->waitTasks();
  EXPECT_EQ(r.mesh->Links()["n-d"], (json{{"path", "connecting"}, {"rttMs", 0}}));
  r.advance(61);
  r.mesh->reap();
  EXPECT_TRUE(log.has("mesh: n-d could not connect (idle); using the hub"));
  EXPECT_EQ(r.mesh->Links()["n-d"], (json{{"path", "hub"}, {"rttMs", 0}}));
  // The candidate that came before any link was forgotten by the first round.
  r.mesh->handle("n-d", linkOffer("o"));
  EXPECT_TRUE(r.stack->last()->cands.empty());
}

namespace {

// Opens the link of the i-th pipeline made, and answers its first ping. An answering side
// gets its channel from the other side.
void openNth(Rig& r, size_t i) {
  std::shared_ptr<FakePeer> p;
  {
    std::lock_guard lk(r.stack->mu);
    p = r.stack->peers.at(i);
  }
  auto ch = p->channel();
  if (!ch) {
    ch = std::make_shared<FakeChannel>();
    {
      std::lock_guard lk(p->mu);
      p->ch = ch;
    }
    p->ev.channel(ch);
  }
  ch->events().open();
  r.mesh->waitTasks();
  auto sent = ch->taken();
  ASSERT_FALSE(sent.empty());
  std::string pong = sent[0];
  pong[12] = char(kRelayPong);
  ch->events().message(pong);
}

// The stack's closes wait until released, so the links stay closing meanwhile; what they wait
// on lives as long as the links do.
struct HeldCloses {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  explicit HeldCloses(FakeStack& s) {
    s.onClose = [st = st] {
      std::unique_lock lk(st->mu);
      st->cv.wait(lk, [&] { return st->released; });
    };
  }
  ~HeldCloses() { release(); }
  void release() {
    {
      std::lock_guard lk(st->mu);
      st->released = true;
    }
    st->cv.notify_all();
  }
};

std::vector<std::string> signalled(Rig& r, const std::string& t) {
  std::vector<std::string> to;
  for (auto& s : r.takeSignals())
    if (s.s.t == t) to.push_back(s.to);
  return to;
}

}  // namespace

// Descriptions and candidates of any shape but the node's own are dropped before a pipeline
// is made or the library sees them, one line each, and the member's link stays as it was. A
// test build's option lets them through, for tests of the library under them.
TEST(MeshShape, OtherShapesMakeNothingAndLeaveTheLink) {
  using q::test::craftedSDP, q::test::kSomeFingerprint, q::test::namedCandidate, q::test::sdpSignal;
  MeshOptions o;
  o.dropSpacing = 0ms;
  Rig r(o);
  r.mesh->handle("n-b", linkOffer("first"));
  openNth(r, 0);
  auto linked = r.stack->last();
  size_t cands = linked->cands.size();
  LogLines log;
  struct Case {
    std::string signal, line;
  } cases[] = {
      {sdpSignal("offer", craftedSDP(kSomeFingerprint)),
       "mesh: an offer from n-b dropped: its media section is not a data channel"},
      {sdpSignal("offer", linkSDP() + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"),
       "mesh: an offer from n-b dropped: it has more than one media section"},
      {sdpSignal("answer", craftedSDP(kSomeFingerprint)),
       "mesh: an answer from n-b dropped: its media section is not a data channel"},
      {namedCandidate(), "mesh: a candidate from n-b dropped: its address is not an IP address"},
      {encodeSignal({"cand", "", IceCandidate{"candidate:1 1 UDP 1 192.0.2.4 9 typ host", "1", "", 1}}),
       "mesh: a candidate from n-b dropped: its section is not the data channel's"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    r.mesh->handle("n-b", c.signal);
    r.mesh->waitTasks();
    EXPECT_EQ(log.count(c.line), 1) << log.all();
  }
  EXPECT_EQ(r.stack->count(), 1u);
  EXPECT_FALSE(linked->closed);
  EXPECT_TRUE(linked->remote.size() == 1 && linked->cands.size() == cands);
  EXPECT_EQ(r.mesh->OpenPeers(), std::vector<std::string>{"n-b"});
  // Nor does a candidate wait for a link to come.
  r.mesh->handle("n-c", namedCandidate());
  r.mesh->handle("n-c", linkOffer("c"));
  EXPECT_TRUE(r.stack->last()->cands.empty());

  for (auto& [lift, made] : {std::pair<const char*, bool>{"", false}, {"bounds", false}, {"bounds,shape", true}}) {
    SCOPED_TRACE(lift);
    ScopedEnv env("QUORLIN_TEST_MESH_LIFT", lift);
    Rig lifted(nodeMeshOptions());
    lifted.mesh->handle("n-b", namedCandidate());
    lifted.mesh->handle("n-b", sdpSignal("offer", craftedSDP(kSomeFingerprint)));
    EXPECT_EQ(lifted.stack->count(), made ? 1u : 0u);
    if (made) {
      EXPECT_EQ(lifted.stack->last()->cands.size(), 1u);
    }
  }
}

// The library's process ends: every link closes as a lost one does, with the cause, tells its
// member, and leaves no back-off; the members whose signals the process took just before get
// no link for an hour, whatever they send.
TEST(MeshHelper, TheLibrarysProcessEndingClosesLinksAndBarsTheMembersItListenedTo) {
  Rig r;
  r.allowed.insert("n-d");
  auto b = r.openLink("n-b");
  auto c = r.openLink("n-c");
  r.takeSignals();
  std::shared_ptr<FakePeer> pb, pc;
  {
    std::lock_guard lk(r.stack->mu);
    pb = r.stack->peers.at(0);
    pc = r.stack->peers.at(1);
  }
  EXPECT_EQ(pb->cfg.member, "n-b");
  LogLines log;
  pb->ev.lost("link helper ended: SIGSEGV");
  pc->ev.lost("link helper ended: SIGSEGV");
  r.stack->ended("SIGSEGV", {"n-c", "n-d"});
  auto bye = signalled(r, "bye");
  std::sort(bye.begin(), bye.end());
  EXPECT_EQ(bye, (std::vector<std::string>{"n-b", "n-c"}));
  EXPECT_TRUE(log.has("mesh: n-b closed (link helper ended: SIGSEGV); using the hub"));
  EXPECT_TRUE(log.has("mesh: n-c closed (link helper ended: SIGSEGV); using the hub"));
  EXPECT_EQ(log.count("mesh: the link helper ended (SIGSEGV) right after signals of n-c, n-d: no direct link to them "
                      "for an hour"),
            1);
  EXPECT_TRUE(pb->closed && pc->closed);
  EXPECT_EQ(r.mesh->OpenPeers(), std::vector<std::string>{});

  // n-b comes back at the next want; n-c and n-d do not, even when they ask or offer.
  EXPECT_EQ(r.mesh->retryInS("n-b"), std::nullopt);
  size_t made = r.stack->count();
  r.mesh->want("n-b");
  EXPECT_EQ(r.stack->count(), made + 1);
  for (const char* m : {"n-c", "n-d"}) {
    r.mesh->handle(m, R"({"t":"want"})");
    r.mesh->handle(m, linkOffer("o"));
    r.mesh->want(m);
  }
  EXPECT_EQ(r.stack->count(), made + 1);
  r.advance(3601);
  r.mesh->reap();
  r.mesh->want("n-d");
  EXPECT_EQ(r.stack->count(), made + 2);
}

// Links past the bound are left to the hub with one line for the lot: a few set up at a
// time, partners first, and a partner may take the place of another member's link, never
// of a partner's.
TEST(MeshBound, PartnersFirstAndAFewSetUpsAtATime) {
  MeshOptions o;
  o.maxLinks = 4;
  o.maxSettingUp = 2;
  Rig r(o);
  std::vector<std::string> ns;
  for (char c : std::string("bcdefghi")) {
    ns.push_back(std::string("n-") + c);
    r.allowed.insert(ns.back());
  }
  LogLines log;
  // Eight neighbours to keep warm: two are set up; the rest cost no pipeline and no task.
  r.mesh->KeepWarm({}, ns);
  r.mesh->waitTasks();
  EXPECT_EQ(r.stack->count(), 2u);
  auto offered = signalled(r, "offer");  // the two attempts run side by side
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(offered, (std::vector<std::string>{"n-b", "n-c"}));
  EXPECT_EQ(log.count("mesh: no link to "), 1) << log.all();
  EXPECT_TRUE(log.has("mesh: no link to n-d: 2 links are being set up; the hub carries its messages"));
  // Open, they make room for the next two; then the bound is reached.
  openNth(r, 0);
  openNth(r, 1);
  r.mesh->KeepWarm({}, ns);
  r.mesh->waitTasks();
  ASSERT_EQ(r.stack->count(), 4u);
  openNth(r, 2);
  openNth(r, 3);
  r.mesh->KeepWarm({}, ns);
  EXPECT_EQ(r.mesh->Send("n-h", 1, kRelayRequest, Payload{}), std::nullopt);  // to the hub, no attempt
  r.mesh->waitTasks();
  EXPECT_EQ(r.stack->count(), 4u);
  EXPECT_EQ(r.mesh->OpenPeers(), (std::vector<std::string>{"n-b", "n-c", "n-d", "n-e"}));
  // An offer from another member changes nothing.
  r.mesh->handle("n-f", linkOffer("f"));
  EXPECT_EQ(r.stack->count(), 4u);
  EXPECT_EQ(log.count("mesh: no link to "), 1);  // still the one line: the rest counted

  // A partner takes the place of the least used other link; the member is told.
  r.advance(5);
  for (auto& id : {"n-b", "n-d", "n-e"}) EXPECT_TRUE(r.mesh->Send(id, 2, kRelayRequest, Payload{}));
  r.partners = {"n-p", "n-q", "n-r", "n-s", "n-t"};
  r.allowed.insert(r.partners.begin(), r.partners.end());
  r.takeSignals();
  r.mesh->KeepWarm({"n-p"}, ns);
  r.mesh->waitTasks();
  ASSERT_EQ(r.stack->count(), 5u);
  EXPECT_TRUE(log.has("mesh: n-c closed (making room for partner n-p); using the hub")) << log.all();
  EXPECT_EQ(std::count_if(r.stack->peers.begin(), r.stack->peers.end(), [](auto& fp) { return fp->closed.load(); }), 1);
  auto sent = r.takeSignals();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].to, "n-c");
  EXPECT_EQ(sent[0].s.t, "bye");
  EXPECT_EQ(sent[1].to, "n-p");
  EXPECT_EQ(sent[1].s.t, "offer");
  // A partner's offer does the same, and an open partner link is never given up for another.
  openNth(r, 4);
  r.mesh->handle("n-q", linkOffer("q"));
  openNth(r, 5);
  r.mesh->handle("n-r", linkOffer("r"));
  openNth(r, 6);
  r.mesh->handle("n-s", linkOffer("s"));
  openNth(r, 7);
  EXPECT_EQ(r.mesh->OpenPeers(), (std::vector<std::string>{"n-p", "n-q", "n-r", "n-s"}));
  r.mesh->handle("n-t", linkOffer("t"));
  EXPECT_EQ(r.stack->count(), 8u);
  EXPECT_EQ(r.mesh->OpenPeers(), (std::vector<std::string>{"n-p", "n-q", "n-r", "n-s"}));
}

TEST(MeshBound, RefusalsSayWhy) {
  struct Case {
    size_t links, settingUp, open;  // the bound, and how many of the links made are opened
    std::string line;
  } cases[] = {
      {2, 2, 2, "mesh: no link to n-d: 2 links are open or being opened, the most there may be; the hub carries its messages"},
      {4, 2, 0, "mesh: no link to n-d: 2 links are being set up; the hub carries its messages"},
  };
  for (auto& c : cases) {
    MeshOptions o;
    o.maxLinks = c.links;
    o.maxSettingUp = c.settingUp;
    o.dropSpacing = 0ms;
    Rig r(o);
    r.allowed.insert("n-d");
    LogLines log;
    r.mesh->want("n-b");
    if (c.open > 0) openNth(r, 0);
    r.mesh->want("n-c");
    if (c.open > 1) openNth(r, 1);
    r.mesh->want("n-d");
    EXPECT_TRUE(log.has(c.line)) << log.all();
  }
}

// An offer flood from one member: every offer replaces the link, and the links it replaced
// still hold their pipelines until they are closed, so offers past the member's own bound are
// refused and the last link stays.
TEST(MeshBound, ClosingLinksCountUntilClosed) {
  MeshOptions o;
  o.maxLinks = 2;
  o.maxSettingUp = 1;
  Rig r(o);
  r.self = "n-m";
  HeldCloses held(*r.stack);
  LogLines log;
  for (int i = 0; i < 20; i++) r.mesh->handle("n-b", linkOffer("again"));
  EXPECT_EQ(r.stack->count(), 3u);  // the first and two that replaced it
  EXPECT_TRUE(eventually([&] { return r.mesh->closing() == 2; }));
  EXPECT_TRUE(log.has("mesh: no link to n-b: 2 of its links are still closing; the hub carries its messages"))
      << log.all();
  EXPECT_FALSE(r.stack->last()->closed);
  held.release();
  r.mesh->waitTasks();
  EXPECT_EQ(r.mesh->closing(), 0u);
  r.mesh->handle("n-b", linkOffer("again"));
  EXPECT_EQ(r.stack->count(), 4u);
}

// Links still closing, in the orders they may come: one member's churn holds back only that
// member, and a partner finds room though the others' links fill the whole and the ones it
// takes the place of only go on to close.
TEST(MeshBound, ClosingLinksOfOneMemberHoldBackThatMember) {
  struct Case {
    std::string name;
    std::string offers;  // one letter a member: b, c others, p a partner
    std::string made;    // '+' an offer that made a pipeline, '-' one refused
    size_t closing;      // links still closing afterwards
    std::string line;    // a refusal logged
  } cases[] = {
      {"one member's churn, then a partner", "bbbbp", "+++-+", 2, "n-b: 2 of its links are still closing"},
      {"a partner, then one member's churn", "pbbbb", "++++-", 2, "n-b: 2 of its links are still closing"},
      {"two members' churn fills the whole, then a partner", "bbbccp", "++++-+", 3, "n-c: 2 links are still closing"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshOptions o;
    o.maxLinks = 2;
    o.maxSettingUp = 2;
    o.dropSpacing = 0ms;
    Rig r(o);
    r.self = "n-a";
    r.partners = {"n-p"};
    r.allowed.insert("n-p");
    HeldCloses held(*r.stack);
    LogLines log;
    std::string made;
    std::shared_ptr<FakePeer> partnerLink;
    for (char m : c.offers) {
      size_t before = r.stack->count();
      r.mesh->handle(std::string("n-") + m, linkOffer("o"));
      made += r.stack->count() > before ? '+' : '-';
      if (m == 'p' && r.stack->count() > before) partnerLink = r.stack->last();
    }
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(r.mesh->closing(), c.closing);  // counted before any close has run
    EXPECT_TRUE(log.has("mesh: no link to " + c.line + "; the hub carries its messages")) << log.all();
    ASSERT_TRUE(partnerLink);
    EXPECT_FALSE(partnerLink->closed);
    held.release();
    r.mesh->waitTasks();
    EXPECT_EQ(r.mesh->closing(), 0u);
  }
}

// Every pipeline a member causes counts, whatever ended the one before: past a few a minute
// its offers and wants are refused with one line, a link it has stays, and the next minute it
// may have one again. Other members are not held back.
TEST(MeshBound, PipelinesOfOneMemberAFewAMinute) {
  struct Case {
    std::string name;
    std::vector<std::string> round;  // signals from n-b, a second apart
    std::string line;                // the one refusal logged
    bool kept;                       // the last link made stays open
  } cases[] = {
      {"offers replacing its link", {"offer"}, "mesh: an offer from n-b dropped: 4 links were made for it within a minute; the link stays", true},
      {"offer, bye", {"offer", "bye"}, "mesh: an offer from n-b dropped: 4 links were made for it within a minute", false},
      {"want, bye", {"want", "bye"}, "mesh: a want from n-b dropped: 4 links were made for it within a minute", false},
      {"wants replacing its open link", {"open", "want"},
       "mesh: a want from n-b dropped: 4 links were made for it within a minute; the link stays", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshOptions o;
    o.dropSpacing = 1h;
    Rig r(o);
    LogLines log;
    for (int i = 0; i < 50; i++) {
      r.advance(1);
      for (auto& t : c.round) {
        if (t == "offer") r.mesh->handle("n-b", linkOffer("again"));
        else if (t == "open" && r.stack->count() > 0 && r.mesh->OpenPeers().empty()) openNth(r, r.stack->count() - 1);
        else if (t != "open") r.mesh->handle("n-b", fmt::format(R"({{"t":"{}"}})", t));
        r.mesh->waitTasks();  // each link closed before the next: the closing bound stays out of it
      }
    }
    ASSERT_EQ(r.stack->count(), size_t(kMaxPipelinesOfOne));
    EXPECT_EQ(log.count("mesh: an offer from n-b dropped: ") + log.count("mesh: a want from n-b dropped: "), 1)
        << log.all();
    EXPECT_TRUE(log.has(c.line)) << log.all();
    EXPECT_EQ(!r.stack->last()->closed, c.kept);
    r.mesh->handle("n-c", linkOffer("c"));
    EXPECT_EQ(r.stack->count(), size_t(kMaxPipelinesOfOne) + 1);
    r.advance(60);
    r.mesh->handle("n-b", c.round[0] == "want" ? R"({"t":"want"})" : linkOffer("later"));
    r.mesh->waitTasks();
    EXPECT_EQ(r.stack->count(), size_t(kMaxPipelinesOfOne) + 2);
  }
}

namespace {

// Two meshes in this process on the GStreamer stack, signalling to each other directly.
struct GstPair {
  ScopedEnv links{"QUORLIN_MESH", std::nullopt};
  struct Side {
    std::string id;
    std::atomic<Mesh*> other{nullptr};
    std::mutex mu;
    std::string got;  // payload bytes of delivered chunks
    bool keep = true;  // false: chunks are only counted
    std::string lastOffer;  // the last offer signal it sent
    std::atomic<size_t> chunks{0};
    std::unique_ptr<Mesh> mesh;
  };
  Side a, b;
  GstPair() {
    a.id = "n-a";
    b.id = "n-b";
    make(a, b);
    make(b, a);
    a.other = b.mesh.get();
    b.other = a.mesh.get();
  }
  ~GstPair() {
    a.other = nullptr;
    b.other = nullptr;
    a.mesh.reset();
    b.mesh.reset();
  }
  static void make(Side& s, Side& peer) {
    MeshHooks h;
    h.selfId = [&s] { return s.id; };
    h.allowed = [&peer](const std::string& id) { return id == peer.id; };
    h.signal = [&s](const std::string&, const std::string& bytes) {
      if (auto sig = decodeSignal(bytes); sig && sig->t == "offer") {
        std::lock_guard lk(s.mu);
        s.lastOffer = bytes;
      }
      if (Mesh* m = s.other.load()) m->offerSignal(s.id, bytes);
      return okStatus();
    };
    h.deliver = [&s](const std::string&, std::string_view c) {
      std::lock_guard lk(s.mu);
      if (s.keep) s.got.append(c.substr(kChunkHead));
      s.chunks++;
    };
    h.fetchIce = [] { return Result<std::vector<IceServer>>(std::vector<IceServer>{}); };
    h.interfaces = [] { return std::vector<NetIf>{{"lo", "127.0.0.1", true, true}}; };
    h.stack = gstStack;
    MeshOptions o;
    o.allowLoopback = true;
    o.stun = "";     // nothing to ask on a machine without a way out
    o.pipelines = 1000;  // the teardown test replaces links as fast as offers come
    s.mesh = std::make_unique<Mesh>(std::move(h), o);
  }
};

}  // namespace

TEST(MeshGst, LoopbackLinkCarriesChunksAndCloses) {
  auto lib = gstStack();
  if (!lib) GTEST_SKIP() << "GStreamer is not installed: " << lib.error().msg;
  LogLines log;
  GstPair p;
  // The smaller id offers when asked for a link by the greater one's first send.
  EXPECT_EQ(p.b.mesh->Send("n-a", 1, kRelayRequest, Payload{}), std::nullopt);
  ASSERT_TRUE(eventually([&] { return p.a.mesh->Links().empty() && p.a.mesh->live() == 1 && p.b.mesh->live() == 1; },
                         30s));
  p.a.mesh->KeepWarm({"n-b"});
  ASSERT_TRUE(eventually([&] { return p.a.mesh->Links()["n-b"]["path"] == "direct"; }, 30s)) << p.a.mesh->Links();
  EXPECT_GE(p.a.mesh->Links()["n-b"]["rttMs"].get<int64_t>(), 1);
  EXPECT_TRUE(log.has("mesh: n-b open via direct (host 127.0.0.1:"));

  std::string big(3u << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 131 + (i >> 12));
  EXPECT_EQ(p.a.mesh->Send("n-b", 2, kRelayAnswer, Payload{"", big}), "direct");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(p.b.mu);
    return p.b.got.size() >= big.size();
  }, 30s));
  {
    std::lock_guard lk(p.b.mu);
    EXPECT_TRUE(p.b.got == big);
  }
  EXPECT_EQ(p.b.chunks, (big.size() + kLinkPiece - 1) / kLinkPiece);
  EXPECT_EQ(p.a.mesh->Stats()["direct"], big.size());

  // One side closes: the other hears it on the channel and goes back to the hub.
  p.a.other = nullptr;
  p.b.mesh.reset();
  ASSERT_TRUE(eventually([&] { return p.a.mesh->live() == 0; }, 30s));
  EXPECT_TRUE(eventually([&] { return log.has("mesh: n-b closed (channel closed); using the hub"); }));
}

// The descriptions the library makes for the node, offer and answer, with the candidates in
// them, have the shape the node takes.
TEST(MeshGst, OwnOffersAndAnswersHaveTheShapeTaken) {
  auto lib = gstStack();
  if (!lib) GTEST_SKIP() << "GStreamer is not installed: " << lib.error().msg;
  RtcConfig rc;
  rc.addresses = {"127.0.0.1"};
  auto a = (*lib)->newPeer(rc, {});
  auto b = (*lib)->newPeer(rc, {});
  ASSERT_TRUE(a && b);
  struct Close {
    std::shared_ptr<RtcPeer> a, b;
    ~Close() {
      a->close();
      b->close();
    }
  } close{*a, *b};
  ASSERT_TRUE((*a)->createChannel("relay"));
  ASSERT_TRUE((*a)->createOffer().ok());
  std::string offer = (*a)->localSDP(4s);
  ASSERT_TRUE((*b)->setRemote("offer", offer).ok());
  ASSERT_TRUE((*b)->createAnswer().ok());
  std::string answer = (*b)->localSDP(4s);
  for (auto* sdp : {&offer, &answer}) {
    EXPECT_NE(sdp->find("\r\na=candidate:"), std::string::npos) << *sdp;
    auto st = checkLinkSDP(*sdp);
    EXPECT_EQ(st.ok() ? "" : st.error().msg, "") << *sdp;
  }
}

// The linked member floods offers while the link carries traffic both ways: each offer
// replaces the link and closes the one before, whose events may still be under way on the
// library's threads. Each round n-a offers afresh (dropping its own open link), and once the
// link is open its offer comes again and again, as a flood through the hub would bring it.
// Built for the sanitizers too.
TEST(MeshTeardown, OffersReplacingOpenLinksUnderTraffic) {
  auto lib = gstStack();
  if (!lib) GTEST_SKIP() << "GStreamer is not installed: " << lib.error().msg;
  GstPair p;
  p.a.keep = p.b.keep = false;
  std::atomic<bool> run{true};
  auto pump = [&](Mesh* m, const char* to) {
    std::string body(4096, 'x');
    for (uint32_t id = 1; run; id++)
      if (!m->Send(to, id, kRelayAnswer, Payload{"", body}))
        std::this_thread::sleep_for(2ms);  // no link at the moment: the next try
  };
  std::thread ta([&] { pump(p.a.mesh.get(), "n-b"); });
  std::thread tb([&] { pump(p.b.mesh.get(), "n-a"); });
  struct Stop {
    std::atomic<bool>& run;
    std::thread &a, &b;
    ~Stop() {
      run = false;
      a.join();
      b.join();
    }
  } stop{run, ta, tb};

  // Open at both ends; the pumps send on it as soon as it has answered a ping.
  auto linkedAgain = [&](Duration within) {
    return eventually([&] { return p.a.mesh->live() == 1 && p.b.mesh->live() == 1; }, within);
  };
  auto offerAfresh = [&] {  // whatever a's link is doing
    p.a.mesh->offerSignal("n-b", R"({"t":"bye"})");
    p.a.mesh->offerSignal("n-b", R"({"t":"want"})");
  };
  int replacedOpen = 0, replays = 0;
  auto until = Clock::now() + 60s;
  for (int round = 0; round < 12 && Clock::now() < until; round++) {
    offerAfresh();
    if (!linkedAgain(10s)) continue;
    replacedOpen++;
    // Traffic on it both ways before it is replaced, where the machine gives it any soon.
    size_t a0 = p.a.chunks, b0 = p.b.chunks;
    eventually([&] { return p.a.chunks > a0 + 2 && p.b.chunks > b0 + 2; }, 2s);
    std::string offer;
    {
      std::lock_guard lk(p.a.mu);
      offer = p.a.lastOffer;
    }
    for (int i = 0; i < 8; i++) replays += p.b.mesh->offerSignal("n-a", offer) ? 1 : 0;
  }
  EXPECT_GE(replacedOpen, 3) << "too few open links were replaced to show anything";
  EXPECT_GE(replays, 24);

  // Afterwards a link carries traffic both ways again, and every replaced one was closed.
  offerAfresh();
  EXPECT_TRUE(linkedAgain(60s)) << "a: " << p.a.mesh->Links() << " b: " << p.b.mesh->Links();
  EXPECT_TRUE(eventually([&] { return p.a.mesh->closing() == 0 && p.b.mesh->closing() == 0; }, 30s));
}

// ---- two node processes in their own network namespaces ---------------------------------

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <random>

#include "base/http_client.h"
#include "base/proc.h"
#include "base/util.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_service.h"
#include "fakes/fake_stun.h"
#include "hub_member.h"
#include "link_helper_proc.h"
#include "netns.h"
#include "node_proc.h"
#include "pids_cgroup.h"

using namespace q::test;

namespace {

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The offer signal of a real peer of the library, gathered on addr; "" when it could not make one.
std::string realOffer(RtcStack& lib, const std::string& addr) {
  RtcConfig rc;
  rc.addresses = {addr};
  auto x = lib.newPeer(rc, {});
  if (!x) return "";
  std::string offer;
  if ((*x)->createChannel("relay") && (*x)->createOffer().ok())
    offer = encodeSignal({"offer", (*x)->localSDP(4s), std::nullopt});
  (*x)->close();
  return offer;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + i / 4099) & 0xFF);
  return s;
}

// Two namespaces joined by a veth pair: 198.51.100.1 in the first, 198.51.100.2 in the second.
// Routed, they sit in subnets of their own (198.51.100.1/24 on a bridge `lan`, 192.0.2.2/24)
// behind a third namespace that forwards between them and holds 203.0.113.1, a machine's way
// out. The interfaces are not named veth*, which the link filter leaves out.
struct NetPair {
  std::string a, b, c, lan, ia, ib, err;  // namespaces, a's network in c, the nodes' interfaces
  bool ok = false;
  explicit NetPair(bool routed = false) {
    std::string tag = std::to_string(::getpid() % 100000);
    a = "qmesh-a" + tag;
    b = "qmesh-b" + tag;
    ia = "qla" + tag;
    ib = "qlb" + tag;
    std::vector<std::vector<std::string>> steps = {{"ip", "netns", "add", a}, {"ip", "netns", "add", b}};
    if (!routed) {
      steps.insert(steps.end(), {
          {"ip", "link", "add", ia, "type", "veth", "peer", "name", ib},
          {"ip", "link", "set", ia, "netns", a},
          {"ip", "link", "set", ib, "netns", b},
          {"ip", "-n", a, "addr", "add", "198.51.100.1/24", "dev", ia},
          {"ip", "-n", b, "addr", "add", "198.51.100.2/24", "dev", ib},
      });
    } else {
      c = "qmesh-c" + tag;
      lan = "qbr" + tag;
      std::string ca = "qca" + tag, cb = "qcb" + tag;
      steps.insert(steps.end(), {
          {"ip", "netns", "add", c},
          {"ip", "link", "add", ia, "type", "veth", "peer", "name", ca},
          {"ip", "link", "add", ib, "type", "veth", "peer", "name", cb},
          {"ip", "link", "set", ia, "netns", a},
          {"ip", "link", "set", ib, "netns", b},
          {"ip", "link", "set", ca, "netns", c},
          {"ip", "link", "set", cb, "netns", c},
          {"ip", "-n", a, "addr", "add", "198.51.100.1/24", "dev", ia},
          {"ip", "-n", b, "addr", "add", "192.0.2.2/24", "dev", ib},
          {"ip", "-n", c, "link", "add", lan, "type", "bridge"},
          {"ip", "-n", c, "link", "set", ca, "master", lan},
          {"ip", "-n", c, "addr", "add", "198.51.100.254/24", "dev", lan},
          {"ip", "-n", c, "addr", "add", "192.0.2.254/24", "dev", cb},
          {"ip", "-n", c, "addr", "add", "203.0.113.1/32", "dev", "lo"},
          {"ip", "-n", c, "link", "set", ca, "up"},
          {"ip", "-n", c, "link", "set", lan, "up"},
          {"ip", "-n", c, "link", "set", cb, "up"},
          {"ip", "-n", c, "link", "set", "lo", "up"},
          {"ip", "netns", "exec", c, "sysctl", "-qw", "net.ipv4.ip_forward=1"},
      });
    }
    steps.insert(steps.end(), {
        {"ip", "-n", a, "link", "set", ia, "up"},
        {"ip", "-n", b, "link", "set", ib, "up"},
        {"ip", "-n", a, "link", "set", "lo", "up"},
        {"ip", "-n", b, "link", "set", "lo", "up"},
    });
    if (routed)
      steps.insert(steps.end(), {{"ip", "-n", a, "route", "add", "default", "via", "198.51.100.254"},
                                 {"ip", "-n", b, "route", "add", "default", "via", "192.0.2.254"}});
    ok = shAll(steps, err);
  }
  ~NetPair() {
    sh({"ip", "netns", "del", a});  // takes the veth pairs with it
    sh({"ip", "netns", "del", b});
    if (!c.empty()) sh({"ip", "netns", "del", c});
  }
};

int tcpSocket(const std::string& ns) {
  int fd = -1;
  inNetns(ns, [&] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  return fd;
}

sockaddr_in loopAddr(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}

// 127.0.0.1:port in one namespace, forwarded to 127.0.0.1:port in another: the fakes stay
// on this namespace's loopback and the nodes reach them on theirs.
class PortBridge {
 public:
  PortBridge(const std::string& from, const std::string& to, int port) : to_(to), port_(port) {
    lfd_ = tcpSocket(from);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto sa = loopAddr(port);
    ok_ = ::bind(lfd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(lfd_, 64) == 0;
    // Port 0: the one this side was given, forwarded to the same port on the other side.
    socklen_t sl = sizeof sa;
    if (ok_ && port == 0 && ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&sa), &sl) == 0) port_ = ntohs(sa.sin_port);
    th_ = std::thread([this] { acceptLoop(); });
  }
  ~PortBridge() {
    stop_ = true;
    ::shutdown(lfd_, SHUT_RDWR);
    th_.join();
    ::close(lfd_);
    std::lock_guard lk(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : pumps_) t.join();
    for (int fd : open_) ::close(fd);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      int u = tcpSocket(to_);
      auto sa = loopAddr(port_);
      if (::connect(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(c);
        ::close(u);
        continue;
      }
      std::lock_guard lk(mu_);
      open_.push_back(c);
      open_.push_back(u);
      pumps_.emplace_back([c, u] { pump(c, u); });
      pumps_.emplace_back([c, u] { pump(u, c); });
    }
  }
  static void pump(int in, int out) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(out, buf + off, size_t(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          ::shutdown(in, SHUT_RD);
          return;
        }
        off += w;
      }
    }
    ::shutdown(out, SHUT_WR);
  }

  std::string to_;
  int port_, lfd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread th_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> pumps_;
};

ClientResponse call(const std::string& url, const std::string& method = "GET", const std::string& body = "") {
  ClientOptions co;
  co.timeout = 60s;
  co.shared = false;
  HttpClient c(co);
  ClientRequest r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.hasBody = !body.empty();
  r.headers.set("X-Quorlin", "1");
  auto res = c.Do(r);
  EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().msg);
  return res.ok() ? *res : ClientResponse{};
}

json stateOf(const NodeProc& n) { return parseJSON(call(n.base() + "/api/state").body).valueOr(json()); }

std::string want(const std::string& body) { return "200 " + sha256Hex(body) + " " + std::to_string(body.size()); }

// The hub, the service and the relay target on this side; two nodes, each in its namespace.
struct Mesh2 {
  ScopedEnv links{"QUORLIN_MESH", std::nullopt};  // the nodes inherit it
  NetPair net;
  std::vector<std::unique_ptr<fake::FakeStun>> stuns;  // one on each side's loopback
  FakeHub hub;
  FakeService svc;
  std::unique_ptr<HttpServer> site;
  int sitePort = 0;
  std::vector<std::unique_ptr<PortBridge>> bridges;
  std::unique_ptr<NodeProc> a, b;

  explicit Mesh2(bool routed = false) : net(routed) {
    if (!net.ok) return;
    hub.forwardRelay({{"tok-a", "n-a"}, {"tok-b", "n-b"}, {"tok-c", "n-c"}});
    svc.on("GET /v1/node/neighbors", [](const FakeRequest& r) {
      std::string other = r.headers.get("Authorization") == "Bearer tok-a" ? "n-b" : "n-a";
      return FakeReply::json({{"neighbors", {{{"id", other}, {"country", "NL"}}}}, {"country", "NL"}});
    });
    // No name to look up: a STUN server on each namespace's own loopback.
    for (auto& ns : {net.a, net.b}) inNetns(ns, [&] { stuns.push_back(std::make_unique<fake::FakeStun>("127.0.0.1", 3478)); });
    svc.onJSON("GET /v1/node/ice", {{"iceServers", {{{"urls", {"stun:127.0.0.1:3478"}}}}}});
    site = std::make_unique<HttpServer>(ServerOptions{[](ServerRequest& q, ResponseWriter& w) {
      if (q.path == "/big") return (void)w.write(std::string(4u << 20, 'b'));
      auto body = q.readBody(kMaxRelayBody);
      w.write(body.ok() ? sha256Hex(*body) + " " + std::to_string(body->size()) : "unread");
    }});
    auto l = listenTCP("127.0.0.1:0");
    sitePort = l->port();
    site->start(std::move(*l));
    for (auto& ns : {net.a, net.b})
      for (int port : {hub.port(), svc.port(), sitePort}) bridges.push_back(std::make_unique<PortBridge>(ns, "", port));
  }
  ~Mesh2() {
    a.reset();
    b.reset();
    bridges.clear();
    if (site) site->shutdown();
  }
  std::unique_ptr<NodeProc> start(const std::string& ns, const std::string& id, const std::string& bin = QUORLIN_BIN) {
    std::unique_ptr<NodeProc> n;
    // The UI port must be free on this side too, where parallel tests take ports: the bridge
    // takes one here first and the node listens on the same one in its namespace.
    auto ui = std::make_unique<PortBridge>("", ns, 0);
    EXPECT_TRUE(ui->ok());
    NodeProcOptions o{.id = id, .token = "tok-" + id.substr(2), .hubURL = hub.url(),
                      .target = "http://127.0.0.1:" + std::to_string(sitePort), .api = svc.url(), .port = ui->port(),
                      .bin = bin};
    bridges.push_back(std::move(ui));
    inNetns(ns, [&] { n = std::make_unique<NodeProc>(o); });
    return n;
  }
  std::string echo(const std::string& body) {
    auto r = call(a->relayURL("n-b/echo"), "POST", body);
    return std::to_string(r.status) + " " + r.body;
  }
  // Starts n-a and n-b and waits for their hub sessions.
  bool startBoth() {
    a = start(net.a, "n-a");
    b = start(net.b, "n-b");
    return hub.waitSessions(2, 30s);
  }
  // Sends body from a to b through the relay, whole each time, until done() holds.
  bool echoUntil(const std::string& body, const std::function<bool()>& done) {
    return eventually([&] {
      EXPECT_EQ(echo(body), want(body));
      return done();
    }, 90s);
  }
};

// The link helper the node started: none once it is gone.
pid_t helperOf(pid_t node) {
  auto all = linkHelpersOf(node);
  return all.empty() ? 0 : all.front();
}

}  // namespace

// The node's link helper crashes, and is killed, while links to two members carry 8-MiB
// requests: the node lives and keeps its hub session, every request gets its whole answer
// (through the hub when its link went), new links come up after the helper's back-off, and
// no helper outlives its node, however the node ends.
TEST(MeshProcess, TheLinkHelperEndingLeavesTheNodeServing) {
  Mesh2 m;
  if (!m.net.ok) GTEST_SKIP() << "no network namespaces here (" << m.net.err << ")";
  ScopedEnv debug("QUORLIN_MESH_DEBUG", std::nullopt);
  m.a = m.start(m.net.a, "n-a");
  m.b = m.start(m.net.b, "n-b");
  auto c = m.start(m.net.b, "n-c");
  ASSERT_TRUE(m.hub.waitSessions(3, 30s));
  std::string body = pattern(8u << 20);
  auto echo = [&](const std::string& to) {
    auto r = call(m.a->relayURL(to + "/echo"), "POST", body);
    return std::to_string(r.status) + " " + r.body;
  };
  auto linked = [&] { return stateOf(*m.a)["split"]["mesh"]["peers"] == json{{"n-b", "direct"}, {"n-c", "direct"}}; };
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(echo("n-b"), want(body));
    EXPECT_EQ(echo("n-c"), want(body));
    return linked();
  }, 90s)) << m.a->log();
  pid_t node = m.a->child->pid();
  // The library is mapped by the helper alone.
  std::string maps = readFile("/proc/" + std::to_string(node) + "/maps").valueOr("");
  for (const char* lib : {"libgstreamer-1.0", "libgstwebrtc", "libnice", "libgstsctp"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  EXPECT_NE(readFile("/proc/" + std::to_string(helperOf(node)) + "/maps").valueOr("").find("libnice"),
            std::string::npos);

  for (int sig : {SIGSEGV, SIGKILL}) {
    // A sanitizer's own handler takes the crash and exits with 1.
#if defined(__SANITIZE_ADDRESS__)
    std::string name = sig == SIGSEGV ? "exit code 1" : "SIGKILL";
#else
    std::string name = sig == SIGSEGV ? "SIGSEGV" : "SIGKILL";
#endif
    SCOPED_TRACE(name);
    pid_t helper = helperOf(node);
    ASSERT_GT(helper, 0);
    // A request to each member, and the helper ends once the node has handed it the first MiB of
    // them: both are under way on their links.
    // Past the 2 s after the links' last signals, so that no member counts as having caused the end.
    std::this_thread::sleep_for(3s);
    auto readBy = [](pid_t p) {
      std::string io = readFile("/proc/" + std::to_string(p) + "/io").valueOr("");
      auto at = io.find("rchar: ");
      return at == std::string::npos ? int64_t(0) : std::atoll(io.c_str() + at + 7);
    };
    int64_t before = readBy(helper);
    std::string got[2];
    std::vector<std::thread> ts;
    for (int i = 0; i < 2; i++) ts.emplace_back([&, i] { got[i] = echo(i == 0 ? "n-b" : "n-c"); });
    EXPECT_TRUE(eventually([&] { return readBy(helper) - before > (1 << 20); }, 60s));
    ASSERT_EQ(::kill(helper, sig), 0);
    for (auto& t : ts) t.join();
    EXPECT_EQ(got[0], want(body));
    EXPECT_EQ(got[1], want(body));
    ASSERT_TRUE(eventually([&] { return m.a->log().find("link helper: ended (" + name + ")") != std::string::npos; }))
        << m.a->log();
    EXPECT_TRUE(m.a->child->alive());
    EXPECT_EQ(m.hub.sessions(), 3);
    EXPECT_TRUE(stateOf(*m.a).is_object());
    if (sig == SIGSEGV) {
      std::string lg = m.a->log();
      EXPECT_NE(lg.find("mesh: n-b closed (link helper ended: " + name + "); using the hub"), std::string::npos) << lg;
      EXPECT_NE(lg.find("mesh: n-c closed (link helper ended: " + name + "); using the hub"), std::string::npos) << lg;
    }
    // The next requests ask for links again, which a new helper carries once its back-off passed.
    ASSERT_TRUE(eventually([&] {
      EXPECT_EQ(echo("n-b"), want(body));
      EXPECT_EQ(echo("n-c"), want(body));
      return linked();
    }, 90s)) << m.a->log();
    EXPECT_NE(helperOf(node), helper);
    EXPECT_FALSE(pidAlive(helper));
  }

  // No helper outlives its node: not at a quit, nor when the node is killed outright.
  pid_t helperA = helperOf(node), helperB = helperOf(m.b->child->pid());
  ASSERT_GT(helperA, 0);
  ASSERT_GT(helperB, 0);
  ASSERT_EQ(::kill(node, SIGTERM), 0);
  EXPECT_TRUE(m.a->child->wait(30s).has_value());
  EXPECT_TRUE(eventually([&] { return !pidAlive(helperA); }));
  ASSERT_EQ(::kill(m.b->child->pid(), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !pidAlive(helperB); }));
}

// A partner floods a node with requests over their direct link, some asking for 4 MiB answers,
// while the node runs in a pids control group of 1,500 tasks: its threads stay bounded, every
// request gets its answer or the busy answer at once, and afterwards it still keeps its hub
// session, answers its UI and serves its partner.
TEST(MeshProcess, ARequestFloodOverALinkLeavesTheNodeServing) {
  Mesh2 m;
  if (!m.net.ok) GTEST_SKIP() << "no network namespaces here (" << m.net.err << ")";
  PidsCgroup g(1500);
  if (!g.ok()) GTEST_SKIP() << "no pids cgroup here (" << g.err << ")";
  ScopedEnv debug("QUORLIN_MESH_DEBUG", std::nullopt);
  m.a = m.start(m.net.a, "n-a");
  m.b = m.start(m.net.b, "n-b");
  ASSERT_TRUE(m.b->child && g.add(m.b->child->pid()));
  ASSERT_TRUE(m.hub.waitSessions(2, 30s));
  std::string body = pattern(64u << 10);
  ASSERT_TRUE(m.echoUntil(body, [&] { return stateOf(*m.a)["split"]["mesh"]["direct"].get<int64_t>() > 0; }))
      << m.a->log();

  constexpr int kRequests = 1500, kCallers = 96;
  std::atomic<int> next{0}, served{0}, busy{0}, big{0};
  std::mutex mu;
  std::vector<std::string> other;
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; t++)
    callers.emplace_back([&] {
      ClientOptions co;
      co.timeout = 120s;
      co.shared = false;
      HttpClient c(co);
      for (int i; (i = next++) < kRequests;) {
        bool wantBig = i % 30 == 0;
        ClientRequest r;
        r.url = m.a->relayURL(wantBig ? "n-b/big" : "n-b/echo");
        r.headers.set("X-Quorlin", "1");
        auto res = c.Do(r);
        if (res.ok() && res->status == 200) {
          served++;
          if (wantBig && res->body.size() == (4u << 20)) big++;
        } else if (res.ok() && res->status == 503 && res->headers.get("X-Quorlin-Relay-Error") == "relay busy") {
          busy++;
        } else {
          std::lock_guard lk(mu);
          other.push_back(res.ok() ? std::to_string(res->status) + " " + res->body.substr(0, 120) : res.error().msg);
        }
      }
    });
  int peak = 0;
  pid_t b = m.b->child->pid();
  auto threads = [b] {
    auto st = readFile("/proc/" + std::to_string(b) + "/status").valueOr("");
    auto at = st.find("Threads:");
    return at == std::string::npos ? 0 : std::atoi(st.c_str() + at + 8);
  };
  while (next.load() < kRequests + kCallers) {
    peak = std::max(peak, threads());
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : callers) t.join();
  EXPECT_TRUE(other.empty()) << other.size() << " others, first: " << other.front();
  EXPECT_EQ(served + busy, kRequests);
  EXPECT_GT(served, 0);
  EXPECT_GT(big, 0);
  EXPECT_LT(peak, 400) << "threads of the flooded node";
  ASSERT_TRUE(m.b->child->alive()) << m.b->log();
  EXPECT_EQ(m.hub.sessions(), 2);
  EXPECT_EQ(stateOf(*m.b)["split"]["mesh"]["peers"], (json{{"n-a", "direct"}}));
  EXPECT_EQ(m.echo(body), want(body));
}

TEST(MeshProcess, RelayedRequestsGoDirectAndFallBackToTheHub) {
  Mesh2 m;
  if (!m.net.ok) GTEST_SKIP() << "no network namespaces here (" << m.net.err << ")";
  ScopedEnv debug("QUORLIN_MESH_DEBUG", std::nullopt);
  m.a = m.start(m.net.a, "n-a");
  m.b = m.start(m.net.b, "n-b");
  ASSERT_TRUE(m.hub.waitSessions(2, 30s));

  // The first request goes through the hub and asks for a link; later ones take it.
  std::string body = pattern(3u << 20);
  int64_t direct = 0;
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(m.echo(body), want(body));
    direct = stateOf(*m.a)["split"]["mesh"]["direct"].get<int64_t>();
    return direct > 0;
  }, 90s)) << m.a->log();
  EXPECT_GE(direct, int64_t(body.size()));
  EXPECT_NE(m.a->log().find("mesh: n-b open via direct (host 198.51.100.1:"), std::string::npos);
  EXPECT_EQ(stateOf(*m.a)["split"]["mesh"]["peers"], (json{{"n-b", "direct"}}));
  // b's end of the link opens on its own thread: on a loaded machine a moment later than a's.
  EXPECT_TRUE(eventually([&] { return stateOf(*m.b)["split"]["mesh"]["peers"] == json{{"n-a", "direct"}}; }, 30s))
      << stateOf(*m.b)["split"]["mesh"].dump();
  // No description or credential reached the log without debug lines.
  EXPECT_EQ(m.a->log().find("a=fingerprint"), std::string::npos);
  EXPECT_EQ(m.a->log().find("mesh debug:"), std::string::npos);

  // b dies without a word: a notices the silent link and drops it.
  m.b->child->kill();
  ASSERT_TRUE(eventually([&] { return m.a->log().find("mesh: n-b closed (") != std::string::npos; }, 150s))
      << m.a->log();
  EXPECT_EQ(stateOf(*m.a)["split"]["mesh"]["peers"], json::object());

  // b comes back without links: the same traffic goes through the hub, whole.
  {
    ScopedEnv off("QUORLIN_MESH", "off");
    m.b = m.start(m.net.b, "n-b");
  }
  ASSERT_TRUE(m.hub.waitSessions(3, 30s));
  EXPECT_TRUE(eventually([&] { return m.echo(body) == want(body); }, 30s)) << m.a->log() << m.b->log();
  EXPECT_EQ(stateOf(*m.a)["split"]["mesh"]["direct"].get<int64_t>(), direct);
}

// a has two interfaces on one network, as with wired and wireless on one LAN, and the strict
// reverse-path check some systems turn on; b has a second address on its interface. Both
// reach a STUN server through their default routes.
TEST(MeshProcess, TwoAddressesInOneSubnetGatherFromOne) {
  Mesh2 m(true);
  if (!m.net.ok) GTEST_SKIP() << "no network namespaces here (" << m.net.err << ")";
  std::string tag = m.net.ia.substr(3), a2 = "qlA" + tag, c2 = "qcA" + tag, err;
  struct Gone {
    std::string link;
    ~Gone() { sh({"ip", "link", "del", link}); }  // left here only when a step failed
  } gone{a2};
  auto strict = [&](const std::string& dev) {
    return std::vector<std::string>{"ip", "netns", "exec", m.net.a, "sysctl", "-qw", "net.ipv4.conf." + dev + ".rp_filter=1"};
  };
  ASSERT_TRUE(shAll({{"ip", "link", "add", a2, "type", "veth", "peer", "name", c2},
                     {"ip", "link", "set", a2, "netns", m.net.a},
                     {"ip", "link", "set", c2, "netns", m.net.c},
                     {"ip", "-n", m.net.c, "link", "set", c2, "master", m.net.lan},
                     {"ip", "-n", m.net.c, "link", "set", c2, "up"},
                     {"ip", "-n", m.net.a, "addr", "add", "198.51.100.11/24", "dev", a2},
                     {"ip", "-n", m.net.a, "link", "set", a2, "up"},
                     strict("all"), strict(m.net.ia), strict(a2),
                     {"ip", "-n", m.net.b, "addr", "add", "192.0.2.12/24", "dev", m.net.ib}}, err))
      << err;
  std::unique_ptr<fake::FakeStun> stun;
  inNetns(m.net.c, [&] { stun = std::make_unique<fake::FakeStun>("203.0.113.1", 3478); });
  ASSERT_TRUE(stun->ok());
  m.svc.onJSON("GET /v1/node/ice", {{"iceServers", {{{"urls", {"stun:203.0.113.1:3478"}}}}}});
  ASSERT_TRUE(m.startBoth());
  ASSERT_TRUE(m.echoUntil(pattern(64u << 10), [&] {
    return stateOf(*m.a)["split"]["mesh"]["peers"] == json{{"n-b", "direct"}};
  })) << m.a->log();
  EXPECT_NE(m.a->log().find("mesh: n-b open via direct (host 198.51.100.1:"), std::string::npos) << m.a->log();
  // Each side asked from its outbound address alone, so no answer was left to wait for.
  for (auto& [from, n] : stun->answered()) {
    EXPECT_TRUE(startsWith(from, "198.51.100.1:") || startsWith(from, "192.0.2.2:")) << from;
  }
}

TEST(MeshProcess, RelayOnlyPolicyGoesThroughTurn) {
  Mesh2 m;
  if (!m.net.ok) GTEST_SKIP() << "no network namespaces here (" << m.net.err << ")";
  if (::access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  TempDir dir;
  std::unique_ptr<Child> turn;
  inNetns(m.net.a, [&] {
    auto c = Child::start(ChildOptions{
        .argv = {"/usr/bin/turnserver", "-n", "--listening-ip=198.51.100.1", "--relay-ip=198.51.100.1",
                 "--listening-port=3478", "--lt-cred-mech", "--user=mesh:s3cret", "--realm=quorlin", "--no-tls",
                 "--no-dtls", "--no-cli", "--userdb=" + dir.path + "/turn.db", "--pidfile=" + dir.path + "/turn.pid",
                 "--log-file=stdout"},
        .logPath = dir.path + "/turn.txt"});
    ASSERT_TRUE(c.ok());
    turn = std::move(*c);
  });
  ASSERT_TRUE(eventually([&] { return readFile(dir.path + "/turn.txt").valueOr("").find("SQLite DB connection success") != std::string::npos; }, 20s))
      << readFile(dir.path + "/turn.txt").valueOr("");
  m.svc.onJSON("GET /v1/node/ice", {{"iceServers", {{{"urls", {"turn:198.51.100.1:3478?transport=udp"}},
                                                     {"username", "mesh"}, {"credential", "s3cret"}}}}});
  ScopedEnv policy("QUORLIN_ICE_POLICY", "relay");
  ASSERT_TRUE(m.startBoth());
  ASSERT_TRUE(m.echoUntil(pattern(1u << 20), [&] {
    return stateOf(*m.a)["split"]["mesh"]["turn"].get<int64_t>() > 0;
  })) << m.a->log();
  EXPECT_EQ(stateOf(*m.a)["split"]["mesh"]["peers"], (json{{"n-b", "turn"}}));
  EXPECT_NE(m.a->log().find("mesh: n-b open via turn (relay 198.51.100.1:"), std::string::npos) << m.a->log();
  EXPECT_EQ(stateOf(*m.a)["split"]["mesh"]["direct"], 0);
  EXPECT_EQ(m.a->log().find("s3cret"), std::string::npos);
  m.a.reset();
  m.b.reset();
  turn->stop();
}

TEST(MeshProcess, TheHeartbeatCarriesTheLinkAndItsMoveToDirect) {
  Mesh2 m;
  if (!m.net.ok) GTEST_SKIP() << "no network namespaces here (" << m.net.err << ")";
  m.svc.onJSON("POST /v1/node/heartbeat", json::object());
  auto beatOfA = [](const FakeRequest& r) {
    return r.route() == "POST /v1/node/heartbeat" && r.headers.get("Authorization") == "Bearer tok-a";
  };
  m.a = m.start(m.net.a, "n-a");
  m.b = m.start(m.net.b, "n-b");
  ASSERT_TRUE(m.hub.waitSessions(2, 30s));
  // a's first beat is answered while no link exists yet.
  ASSERT_TRUE(m.svc.waitFor(beatOfA, 1, 30s));
  auto first = m.svc.requests();
  auto firstBeat = std::find_if(first.begin(), first.end(), beatOfA)->jsonBody();
  EXPECT_EQ(firstBeat["meshLive"], 0);
  EXPECT_EQ(firstBeat["mesh"], json::object());

  std::string body = pattern(1u << 20);
  ASSERT_TRUE(eventually([&] {
    EXPECT_EQ(m.echo(body), want(body));
    return stateOf(*m.a)["split"]["mesh"]["peers"] == json{{"n-b", "direct"}};
  }, 90s)) << m.a->log();
  // The next beat of the minute is posted, though the hub session stayed connected, and
  // names the link.
  auto direct = [&](const FakeRequest& r) {
    if (!beatOfA(r)) return false;
    json j = r.jsonBody();
    return j["meshLive"] == 1 && j["mesh"].contains("n-b") && j["mesh"]["n-b"]["path"] == "direct";
  };
  ASSERT_TRUE(m.svc.waitFor(direct, 1, 150s)) << m.a->log();
  for (auto& r : m.svc.requests())
    if (direct(r)) {
      EXPECT_TRUE(r.jsonBody()["mesh"]["n-b"].contains("rttMs"));
    }
}

// Through the binary: 400 member ids that each send one gossip chunk through the hub, and 300
// that each send an offer, cost the node no link each. In a pids cgroup as on a login session
// it gets every thread it asks for, keeps running and its hub session, answers its UI, and
// serves the member it talks to over its link.
TEST(MeshProcess, ManyMemberIdsCostNoLinkEach) {
  auto lib = gstStack();
  if (!lib) GTEST_SKIP() << "GStreamer is not installed: " << lib.error().msg;
  PidsCgroup cg(1500);
  if (!cg.ok()) GTEST_SKIP() << "no pids cgroup here (" << cg.err << ")";
  Mesh2 m;
  if (!m.net.ok) GTEST_SKIP() << "no network namespaces here (" << m.net.err << ")";
  m.b = m.start(m.net.b, "n-b");
  ASSERT_TRUE(m.hub.waitSessions(1, 30s));
  m.a = m.start(m.net.a, "n-a");  // the latest session: what the hub sends goes to a
  ASSERT_TRUE(m.a->child && cg.add(m.a->child->pid()));
  ASSERT_TRUE(m.hub.waitSessions(2, 30s));
  std::string body = pattern(64u << 10);
  ASSERT_TRUE(m.echoUntil(body, [&] { return stateOf(*m.a)["split"]["mesh"]["peers"] == json{{"n-b", "direct"}}; }))
      << m.a->log();

  // A real offer, from a peer of the library in this process; nobody answers its candidates.
  std::string offer = realOffer(**lib, "127.0.0.1");
  ASSERT_FALSE(offer.empty());
  for (int i = 0; i < 400; i++)
    m.hub.sendBinary(hubFrameHead(fmt::format("n-m{:03}", i), {1, 0, 1, kRelayGossip}) + std::string(100, 'g'));
  for (int i = 0; i < 300; i++)
    m.hub.sendBinary(hubFrameHead(fmt::format("n-o{:03}", i), {0, 0, 1, kRelaySignal}) + offer);

  // The next round takes the latest few hub senders as neighbours, and keep-warm then asks
  // for links to them: each is set up, or refused for the bound.
  auto hubNeighbours = [&] {
    std::vector<std::string> out;
    json st = stateOf(*m.a);
    for (auto& n : st["gossip"]["neighbors"])
      if (startsWith(n["id"].get<std::string>(), "n-m")) out.push_back(n["id"]);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return !hubNeighbours().empty(); }, 90s)) << m.a->log();
  EXPECT_EQ(hubNeighbours().size(), kGossipHubNeighbours);
  ASSERT_TRUE(eventually([&] {
    std::string lg = m.a->log();
    if (lg.find("mesh: no link to n-m") != std::string::npos) return true;
    json st = stateOf(*m.a);
    for (auto& n : st["gossip"]["neighbors"])
      if (startsWith(n["id"].get<std::string>(), "n-m") && n["link"]["path"] != "hub") return true;
    return false;
  }, 60s)) << m.a->log();

  EXPECT_FALSE(m.a->child->ended());
  EXPECT_EQ(cg.refused(), 0) << cg.current() << " tasks in the cgroup";
  EXPECT_LT(cg.current(), 750);
  EXPECT_EQ(m.hub.sessions(), 2);
  EXPECT_TRUE(m.hub.connected());
  EXPECT_EQ(stateOf(*m.a)["split"]["mesh"]["peers"], (json{{"n-b", "direct"}}));
  EXPECT_EQ(m.echo(body), want(body));
  auto back = call(m.b->relayURL("n-a/echo"), "POST", body);
  EXPECT_EQ(std::to_string(back.status) + " " + back.body, want(body));
  // One line for the lot at a time, not one a member.
  std::string lg = m.a->log();
  EXPECT_LE(countOf(lg, "mesh: no link to "), 20u) << lg;
}

namespace {

// Two loops that keep one core of this process's busy, for a node pinned beside them.
struct BusyCore {
  int cpu = -1;
  std::atomic<bool> run{true};
  std::vector<std::thread> loops;
  BusyCore() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return;
    for (int i = CPU_SETSIZE - 1; i >= 0 && cpu < 0; i--)
      if (CPU_ISSET(i, &set)) cpu = i;
    for (int i = 0; i < 2 && cpu >= 0; i++)
      loops.emplace_back([this] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
        while (run.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCore() { stop(); }
  void stop() {
    run = false;
    for (auto& t : loops)
      if (t.joinable()) t.join();
  }
  // Every thread of the process, and so every thread it starts later, on that core. Threads
  // come and go meanwhile: passes until one finds none left to move.
  bool pin(pid_t pid) const {
    if (cpu < 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    for (int pass = 0; pass < 20; pass++) {
      bool moved = false;
      std::error_code ec;
      for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        pid_t tid = std::atoi(e.path().filename().c_str());
        cpu_set_t now;
        if (::sched_getaffinity(tid, sizeof now, &now) != 0 || CPU_EQUAL(&now, &one)) continue;  // gone, or moved
        moved = ::sched_setaffinity(tid, sizeof one, &one) == 0 || moved;
      }
      if (ec) return false;
      if (!moved) return true;
    }
    return false;
  }
};

}  // namespace

// The linked member re-offers 2,000 times through the hub while its link is open, each offer
// a real one from a library peer in its namespace, and each, taken, a pipeline whose gathering
// ends about when the next offer replaces it. The node runs on one core that two busy loops
// share. It keeps running and its hub session, drops the offers past the first few of
// the minute with a line now and then, answers its UI and serves the member.
TEST(MeshProcess, ReoffersOfALinkedMemberOnABusyCore) {
  auto lib = gstStack();
  if (!lib) GTEST_SKIP() << "GStreamer is not installed: " << lib.error().msg;
  Mesh2 m;
  if (!m.net.ok) GTEST_SKIP() << "no network namespaces here (" << m.net.err << ")";
  ScopedEnv debug("QUORLIN_MESH_DEBUG", "1");  // a line for each signal taken: the pace of the flood
  // A STUN server that answers at once: gathering ends on the ICE agent's thread a moment
  // after it began.
  std::unique_ptr<fake::FakeStun> stun;
  inNetns(m.net.a, [&] { stun = std::make_unique<fake::FakeStun>("198.51.100.1", 3478); });
  ASSERT_TRUE(stun->ok());
  m.svc.onJSON("GET /v1/node/ice", {{"iceServers", {{{"urls", {"stun:198.51.100.1:3478"}}}}}});
  m.a = m.start(m.net.a, "n-a");
  ASSERT_TRUE(m.hub.waitSessions(1, 30s));
  m.b = m.start(m.net.b, "n-b");  // the latest session: what the test sends through the hub goes to b
  ASSERT_TRUE(m.hub.waitSessions(2, 30s));
  std::string body = pattern(64u << 10);
  ASSERT_TRUE(m.echoUntil(body, [&] { return stateOf(*m.b)["split"]["mesh"]["peers"] == json{{"n-a", "direct"}}; }))
      << m.b->log();

  std::string offer;
  inNetns(m.net.a, [&] { offer = realOffer(**lib, "198.51.100.1"); });
  ASSERT_NE(offer.find("198.51.100.1"), std::string::npos) << offer;

  BusyCore core;
  ASSERT_TRUE(core.pin(m.b->child->pid()));
  // At most a few offers wait in the node's queue at a time, so that none is lost to it.
  const std::string taken = "mesh debug: signal from n-a: ";
  const std::string frame = hubFrameHead("n-a", {0, 0, 1, kRelaySignal}) + offer;
  size_t sent = 0, seen = countOf(m.b->log(), taken);
  size_t base = seen;
  auto until = Clock::now() + 60s;
  while (sent < 2000 && Clock::now() < until && m.b->child->alive()) {
    if (sent + base - seen < 16) {
      m.hub.sendBinary(frame);
      sent++;
      continue;
    }
    std::this_thread::sleep_for(10ms);
    seen = countOf(m.b->log(), taken);
  }
  EXPECT_TRUE(eventually([&] { return !m.b->child->alive() || countOf(m.b->log(), taken) >= base + sent; }, 60s));
  core.stop();
  EXPECT_EQ(sent, 2000u) << "offers the node took within the minute";

  ASSERT_TRUE(m.b->child->alive()) << "after " << sent << " offers";
  EXPECT_EQ(m.hub.sessions(), 2);
  EXPECT_TRUE(m.hub.connected());
  EXPECT_TRUE(stateOf(*m.b)["split"].contains("mesh"));
  EXPECT_EQ(m.echo(body), want(body));
  std::string lg = m.b->log();
  size_t dropped = countOf(lg, "mesh: an offer from n-a dropped: ");
  EXPECT_GE(dropped, 1u) << lg.substr(lg.size() > 4000 ? lg.size() - 4000 : 0);
  EXPECT_LE(dropped, 12u);
  EXPECT_TRUE(m.b->child->alive());
}

namespace {

using q::test::craftedSDP, q::test::namedCandidate, q::test::sdpSignal, q::test::HubMember;

// A member without a node of its own, n-a on the hub, and node n-b in its namespace with a
// STUN server answering at once (in the other namespace, on the veth), so that gathering ends
// on the ICE agent's thread a moment after it begins.
struct Attack {
  Mesh2 m;
  std::unique_ptr<fake::FakeStun> stun;
  std::unique_ptr<HubMember> x;
  std::string ready;  // empty once set up; else what failed
  Attack(const std::string& bin, const std::optional<std::string>& lift) : lifted("QUORLIN_TEST_MESH_LIFT", lift) {
    if (!m.net.ok) return;
    inNetns(m.net.a, [&] { stun = std::make_unique<fake::FakeStun>("198.51.100.1", 3478); });
    if (!stun->ok()) {
      ready = "no STUN server";
      return;
    }
    m.svc.onJSON("GET /v1/node/ice", {{"iceServers", {{{"urls", {"stun:198.51.100.1:3478"}}}}}});
    m.b = m.start(m.net.b, "n-b", bin);
    if (!m.hub.waitSessions(1, 30s)) {
      ready = "the node has no hub session";
      return;
    }
    x = std::make_unique<HubMember>(m.hub.url(), "tok-a");
    if (!x->ok()) ready = "the member could not reach the hub: " + x->error();
  }
  // Signals the node has taken from n-a so far.
  size_t taken() const { return countOf(m.b->log(), "mesh debug: signal from n-a: "); }
  // Sends one signal once the node has taken all but a few of those before it, so that none
  // is lost to its queue.
  void send(const std::string& signal) {
    eventually([&] { return sent - taken() < 12 || !m.b->child->alive(); }, 60s);
    EXPECT_TRUE(x->signal("n-b", signal).ok());
    sent++;
  }
  // A real offer of the library's from the other namespace.
  std::string plainOffer(RtcStack& lib) {
    std::string offer;
    inNetns(m.net.a, [&] { offer = realOffer(lib, "198.51.100.1"); });
    return offer;
  }
  // The node's DTLS fingerprint line, the same for every link of its process: from its answer
  // to one plain offer.
  std::string fingerprint(RtcStack& lib) {
    send(plainOffer(lib));
    auto answer = x->next("n-b", "answer", 30s);
    send(R"({"t":"bye"})");
    if (!answer) return "";
    auto at = answer->sdp.find("a=fingerprint:");
    return at == std::string::npos ? "" : answer->sdp.substr(at, answer->sdp.find_first_of("\r\n", at) - at);
  }
  // Rounds of: an offer, a candidate of the data channel's section whose address is a name,
  // 0-20 ms, "bye".
  void rounds(int n, const std::function<std::string(int)>& offer) {
    std::mt19937 rng(62);
    for (int i = 0; i < n && m.b->child->alive(); i++) {
      send(offer(i));
      send(namedCandidate());
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 21));
      send(R"({"t":"bye"})");
    }
    EXPECT_TRUE(eventually([&] { return !m.b->child->alive() || taken() >= sent; }, 60s));
  }
  // The node lives through it all: its hub session, its UI.
  void expectServing() {
    ASSERT_TRUE(m.b->child->alive()) << "after " << sent << " signals";
    EXPECT_EQ(m.hub.sessions(), 2);  // the node's and the member's, neither replaced
    EXPECT_TRUE(stateOf(*m.b)["split"].contains("mesh"));
  }
  ScopedEnv debug{"QUORLIN_MESH_DEBUG", "1"};  // a line for each signal taken: the pace
  ScopedEnv lifted;
  size_t sent = 0;
};

// Lines of kind `what` and the count of those they stand for, theirs included.
size_t linesFor(const std::string& log, const std::string& what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
    size_t end = log.find('\n', at);
    std::string line = log.substr(at, end - at);
    n++;
    if (auto more = line.rfind(" ("); more != std::string::npos && endsWith(line, " more dropped before it)"))
      n += std::stoul(line.substr(more + 2));
  }
  return n;
}

}  // namespace

// The crafted offers that ended the node through the library's weak spots, each with the
// node's own fingerprint, a named candidate after it and "bye" 0-20 ms later, 300 rounds
// through the hub: the node takes none of them, makes no pipeline for any, and keeps serving.
TEST(MeshProcess, CraftedOffersMakeNoPipeline) {
  auto lib = gstStack();
  if (!lib) GTEST_SKIP() << "GStreamer is not installed: " << lib.error().msg;
  Attack a(QUORLIN_BIN, std::nullopt);
  if (!a.m.net.ok) GTEST_SKIP() << "no network namespaces here (" << a.m.net.err << ")";
  ASSERT_EQ(a.ready, "");
  std::string fp = a.fingerprint(**lib);
  ASSERT_TRUE(startsWith(fp, "a=fingerprint:sha-256 ")) << fp << a.m.b->log();
  // The plain offer's pipeline took its first step; none does after it.
  ASSERT_TRUE(eventually([&] { return a.taken() >= a.sent; }));
  size_t steps = countOf(a.m.b->log(), "mesh debug: n-a pc ");
  a.rounds(300, [&](int i) { return sdpSignal("offer", craftedSDP(fp, std::to_string(i))); });
  a.expectServing();
  // Every offer and candidate was refused before anything was made of it: the lines and the
  // counts they carry add up to all of them. The count of the last few comes with a later line.
  const std::string offers = "mesh: an offer from n-a dropped: its media section is not a data channel";
  const std::string cands = "mesh: a candidate from n-a dropped: its address is not an IP address";
  size_t extra = 0;
  auto until = Clock::now() + 60s;
  while (linesFor(a.m.b->log(), "mesh: an offer from n-a dropped: ") +
             linesFor(a.m.b->log(), "mesh: a candidate from n-a dropped: ") < 600 + extra &&
         Clock::now() < until) {
    a.send(namedCandidate());
    extra++;
    std::this_thread::sleep_for(200ms);
  }
  std::string lg = a.m.b->log();
  EXPECT_EQ(linesFor(lg, "mesh: an offer from n-a dropped: ") + linesFor(lg, "mesh: a candidate from n-a dropped: "),
            600 + extra)
      << lg.substr(lg.size() > 6000 ? lg.size() - 6000 : 0);
  EXPECT_NE(lg.find(offers), std::string::npos);
  EXPECT_NE(lg.find(cands), std::string::npos);
  EXPECT_EQ(countOf(lg, "mesh debug: n-a pc "), steps);
  a.expectServing();
}

// The same rounds with the shape check and the bounds lifted (the test build's option), so
// that each offer reaches the library in the link helper: the helper may end, the node must
// not, and it keeps its hub session and its UI.
TEST(MeshProcess, CraftedOffersReachingTheLinkHelperLeaveTheNodeRunning) {
  auto lib = gstStack();
  if (!lib) GTEST_SKIP() << "GStreamer is not installed: " << lib.error().msg;
  Attack a(QUORLIN_TEST_BIN, "bounds,shape");
  if (!a.m.net.ok) GTEST_SKIP() << "no network namespaces here (" << a.m.net.err << ")";
  ASSERT_EQ(a.ready, "");
  std::string fp = a.fingerprint(**lib);
  ASSERT_TRUE(startsWith(fp, "a=fingerprint:sha-256 ")) << fp << a.m.b->log();
  a.rounds(300, [&](int i) { return sdpSignal("offer", craftedSDP(fp, std::to_string(i))); });
  a.expectServing();
  std::string lg = a.m.b->log();
  EXPECT_EQ(lg.find("mesh: an offer from n-a dropped: "), std::string::npos) << "the check was not lifted";
  RecordProperty("helperEnds", int(countOf(lg, "link helper: ended (")));
  if (auto at = lg.find("link helper: ended ("); at != std::string::npos)
    RecordProperty("helperEnd", lg.substr(at, lg.find('\n', at) - at));
  // Signals the node took before the helper, if it ended, barred the member: all of them.
  EXPECT_EQ(a.taken(), a.sent);
}

// The plain teardown under the same pace: real offers of the library's, each replaced or
// ended by "bye" 0-20 ms later while its gathering ends on the agent's thread, with the
// bounds lifted so that each makes a pipeline. The library's end of a link must hold.
TEST(MeshProcess, PlainOffersEndedAtOnceWithTheBoundsLifted) {
  auto lib = gstStack();
  if (!lib) GTEST_SKIP() << "GStreamer is not installed: " << lib.error().msg;
  Attack a(QUORLIN_TEST_BIN, "bounds");
  if (!a.m.net.ok) GTEST_SKIP() << "no network namespaces here (" << a.m.net.err << ")";
  ASSERT_EQ(a.ready, "");
  std::string offer = a.plainOffer(**lib);
  ASSERT_NE(offer.find("198.51.100.1"), std::string::npos) << offer;
  a.rounds(300, [&](int) { return offer; });
  a.expectServing();
  std::string lg = a.m.b->log();
  EXPECT_EQ(lg.find("mesh: an offer from n-a dropped: "), std::string::npos) << "the bounds were not lifted";
  EXPECT_EQ(lg.find("mesh: no link to n-a"), std::string::npos);
  EXPECT_GT(countOf(lg, "mesh debug: n-a pc connecting"), 0u);  // a pipeline's first step
  EXPECT_EQ(lg.find("link helper: ended ("), std::string::npos) << lg.substr(lg.size() > 6000 ? lg.size() - 6000 : 0);
  EXPECT_NE(lg.find("mesh: n-a could not connect (peer said bye); using the hub"), std::string::npos);
}
