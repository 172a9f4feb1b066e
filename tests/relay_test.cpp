// The member relay: its wire format, reassembly under hostile input, the hub path, and both
// HTTP ends against a fake hub and a loopback local service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "base/http_client.h"
#include "base/http_server.h"
#include "base/files.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_service.h"
#include "gossip.h"
#include "node.h"
#include "peers.h"
#include "relay.h"
#include "split.h"
#include "log_lines.h"
#include "mesh.h"
#include "node_proc.h"
#include "testutil.h"

using namespace q;
using namespace q::test;

namespace {

std::string chunk(uint32_t id, uint32_t index, uint32_t count, uint8_t kind, std::string_view piece) {
  return chunkHead({id, index, count, kind}) + std::string(piece);
}

std::string frameFrom(const std::string& member, uint32_t id, uint32_t index, uint32_t count, uint8_t kind,
                      std::string_view piece) {
  return hubFrameHead(member, {id, index, count, kind}) + std::string(piece);
}

std::string offlineNotice(const std::string& member) {
  std::string f = "\xFF\xFF\xFF\xFF";
  f.push_back(char(member.size() >> 8));
  f.push_back(char(member.size()));
  return f + member;
}

// A relay frame as the fake hub received it: destination and chunk.
struct SentFrame {
  std::string to;
  ChunkHead h;
  std::string piece;
};
std::optional<SentFrame> parseSent(const HubFrame& f) {
  if (!f.binary || f.data.size() < 6 || f.data.compare(0, 4, "\xFF\xFF\xFF\xFF") != 0) return std::nullopt;
  size_t n = size_t((unsigned char)f.data[4]) << 8 | (unsigned char)f.data[5];
  SentFrame s;
  s.to = f.data.substr(6, n);
  auto h = parseChunkHead(std::string_view(f.data).substr(6 + n));
  if (!h) return std::nullopt;
  s.h = *h;
  s.piece = f.data.substr(6 + n + kChunkHead);
  return s;
}

// A loopback service for served requests.
struct Site {
  HttpServer srv;
  int port = 0;
  explicit Site(Handler h) : srv(ServerOptions{std::move(h)}) {
    auto l = listenTCP("127.0.0.1:0");
    port = l->port();
    srv.start(std::move(*l));
  }
  ~Site() { srv.shutdown(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// A relay on a hub session that is connected to a fake hub.
struct RelayRig {
  TempDir dir;
  FakeHub hub;
  std::unique_ptr<Store> store;
  std::unique_ptr<Node> node;
  std::unique_ptr<Relay> relayPtr;
  std::string target;
  std::unique_ptr<HttpServer> ui;
  int uiPort = 0;

  explicit RelayRig(RelayOptions ro = {}, bool connect = true) {
    auto st = Store::open(dir.path);
    (*st)->Update([](Settings& s) {
      s.session = "sess";
      s.nodeToken = "tok";
      s.nodeId = "n-self";
    });
    store = std::move(*st);
    NodeOptions no;
    no.hubURL = hub.url();
    no.registerNode = [] { return okStatus(); };
    no.backoffStart = 20ms;
    no.backoffMax = 100ms;
    no.writeTimeout = 5s;
    NodeHooks nh;
    nh.store = store.get();
    nh.relayFrame = [this](std::string_view frame) {
      if (relayPtr) relayPtr->deliver(frame);
    };
    node = std::make_unique<Node>(std::move(nh), no);
    relayPtr = std::make_unique<Relay>(*node, [this] { return target; }, ro);
    if (connect) this->connect();
  }
  ~RelayRig() {
    if (ui) ui->shutdown();
    node->Shutdown();
  }
  Relay& relay() { return *relayPtr; }
  void connect() {
    node->Reload();
    ASSERT_TRUE(hub.waitMsg("hello", 5s));
    ASSERT_TRUE(eventually([&] { return node->Status() == "connected"; }));
  }
  // The caller side on a local server of its own.
  std::string serveCallerSide() {
    ui = std::make_unique<HttpServer>(ServerOptions{[this](ServerRequest& r, ResponseWriter& w) { relay().ServeHTTP(r, w); }});
    auto l = listenTCP("127.0.0.1:0");
    uiPort = l->port();
    ui->start(std::move(*l));
    return "http://127.0.0.1:" + std::to_string(uiPort);
  }
  // The next message the relay sends is the busy answer to request id.
  void expectBusyAnswer(uint32_t id) {
    auto m = nextMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first.h.id, id);
    auto a = decodeMessage(m->second);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->head.status, 503);
    EXPECT_EQ(a->head.error, "relay busy");
  }
  // The next relay frames the node sent through the hub, joined into their payload.
  std::optional<std::pair<SentFrame, std::string>> nextMessage(Duration d = 5s) {
    std::string payload;
    std::optional<SentFrame> first;
    for (;;) {
      auto f = hub.waitFor([](const HubFrame& f) { return parseSent(f).has_value(); }, d);
      if (!f) return std::nullopt;
      auto s = *parseSent(*f);
      if (!first) first = s;
      payload += s.piece;
      if (s.h.index + 1 == s.h.count) return std::make_pair(*first, payload);
    }
  }
  // Sends a whole message to this node through the hub, as from `member`.
  void sendFrom(const std::string& member, uint32_t id, uint8_t kind, const std::string& payload) {
    size_t count = std::max<size_t>(1, (payload.size() + kHubPiece - 1) / kHubPiece);
    for (size_t i = 0; i < count; i++)
      hub.sendBinary(frameFrom(member, id, uint32_t(i), uint32_t(count), kind,
                               std::string_view(payload).substr(i * kHubPiece, kHubPiece)));
  }
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = char((i * 131 + i / 4099) & 0xFF);
  return s;
}

ClientResponse call(const std::string& url, const std::string& method = "GET", const std::string& body = "",
                    Headers h = {}) {
  ClientOptions co;
  co.timeout = 20s;
  co.shared = false;
  HttpClient c(co);
  ClientRequest r;
  r.method = method;
  r.url = url;
  r.body = body;
  r.hasBody = !body.empty();
  r.headers = std::move(h);
  auto res = c.Do(r);
  EXPECT_TRUE(res.ok()) << (res.ok() ? "" : res.error().msg);
  return res.ok() ? *res : ClientResponse{};
}

}  // namespace

TEST(RelayWire, MessagesRoundTripAndBadOnesSayWhy) {
  relayHeader h;
  h.method = "POST";
  h.path = "/v1/x?y=1";
  h.headers.add("X-A", "1");
  h.headers.add("X-A", "2");
  auto m = decodeMessage(encodeMessage(h, std::string("body\0bytes", 10)));
  ASSERT_TRUE(m.ok()) << m.error().msg;
  EXPECT_EQ(m->head.method, "POST");
  EXPECT_EQ(m->head.path, "/v1/x?y=1");
  EXPECT_EQ(m->head.headers.values("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(m->body, std::string("body\0bytes", 10));
  // Empty members stay out of the header.
  relayHeader notFound;
  notFound.status = 404;
  std::string head = encodeHead(notFound);
  EXPECT_EQ(head.substr(4), R"({"status":404})");

  struct Case {
    std::string name, bytes, err;
  } cases[] = {
      {"three bytes", "abc", "short relay message"},
      {"length past the end", std::string("\0\0\0\x09{}", 6), "bad relay header"},
      {"not json", std::string("\0\0\0\x02{x", 6), ""},
      {"not an object", std::string("\0\0\0\x02[]", 6), "bad relay header"},
      {"status of the wrong type", std::string("\0\0\0\x0e{\"status\":\"a\"}", 18), "bad relay header"},
      {"header values not a list", std::string("\0\0\0\x13{\"headers\":{\"a\":1}}", 23), "bad relay header"},
  };
  for (auto& c : cases) {
    auto r = decodeMessage(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    if (!c.err.empty()) {
      EXPECT_TRUE(startsWith(r.error().msg, c.err)) << c.name << ": " << r.error().msg;
    }
  }
  // Names and values that would break an HTTP head, in either direction.
  for (auto [k, v] : {std::pair<std::string, std::string>{"X-A", "1\r\nX-B: 2"}, {"X A", "1"}, {"", "1"}}) {
    relayHeader bad;
    bad.status = 200;
    bad.headers.add(k, v);
    auto r = decodeMessage(encodeMessage(bad, ""));
    ASSERT_FALSE(r.ok()) << k;
    EXPECT_TRUE(startsWith(r.error().msg, "bad relay header: invalid header field")) << r.error().msg;
  }
  EXPECT_EQ(shortId("n-abcdefghijk"), "abcdefgh");
  EXPECT_EQ(shortId("xy"), "xy");
  EXPECT_EQ(canonicalHeader("x-quorlin-EGRESS"), "X-Quorlin-Egress");
}

TEST(RelayWire, HubPiecesAndFrames) {
  RelayRig r;
  struct Case {
    size_t size;
    std::vector<size_t> pieces;
  } cases[] = {{0, {0}}, {kHubPiece, {kHubPiece}}, {kHubPiece + 1, {kHubPiece, 1}}};
  uint32_t id = 40;
  for (auto& c : cases) {
    std::string payload(c.size, 'p');
    ASSERT_TRUE(r.relay().hubSend("n-peer", ++id, kRelayGossip, Payload{"", payload}).ok());
    for (size_t i = 0; i < c.pieces.size(); i++) {
      auto f = r.hub.waitFor([](const HubFrame& f) { return parseSent(f).has_value(); }, 5s);
      ASSERT_TRUE(f) << c.size;
      auto s = *parseSent(*f);
      EXPECT_EQ(s.to, "n-peer");
      EXPECT_EQ(s.h.id, id);
      EXPECT_EQ(s.h.index, i);
      EXPECT_EQ(s.h.count, c.pieces.size());
      EXPECT_EQ(s.h.kind, kRelayGossip);
      EXPECT_EQ(s.piece.size(), c.pieces[i]) << c.size;
    }
  }
  EXPECT_EQ(r.relay().sent.load(), int64_t(2 * kHubPiece + 1));
  // Without a mesh link the path word is the hub's.
  auto [via, st] = r.relay().sendVia("n-peer", 99, kRelayGossip, Payload{"", "x"});
  EXPECT_EQ(via, "hub");
  EXPECT_TRUE(st.ok());
}

TEST(RelayReassembly, HostileChunksTable) {
  RelayRig r({}, false);
  std::mutex mu;
  std::vector<std::string> got;
  r.relay().gossip = [&](const std::string& from, const std::string& msg) {
    std::lock_guard lk(mu);
    got.push_back(from + ":" + msg);
  };
  auto delivered = [&] {
    std::lock_guard lk(mu);
    return got;
  };
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    bool completes;
    bool keepsPartial;
  } cases[] = {
      {"short chunk", {std::string(12, '\0')}, false, false},
      {"count zero", {chunk(1, 0, 0, kRelayGossip, "a")}, false, false},
      {"count over the limit", {chunk(1, 0, 1640, kRelayRequest, "a")}, false, false},
      {"index equal to count", {chunk(1, 2, 2, kRelayGossip, "a")}, false, false},
      {"count at the limit", {chunk(1, 0, 1639, kRelayRequest, "a")}, false, true},
      {"gossip over its count", {chunk(1, 0, 20, kRelayGossip, "a")}, false, false},
      {"gossip at its count", {chunk(1, 0, 19, kRelayGossip, "a")}, false, true},
      {"unknown kind", {chunk(1, 0, 1, 9, "a")}, false, false},
      {"ping is not for the relay", {chunk(0, 0, 1, kRelayPing, "12345678")}, false, false},
      {"an answer nobody asked for", {chunk(7, 0, 1, kRelayAnswer, encodeMessage({}, "x"))}, false, false},
      {"pieces out of order, one twice", {chunk(3, 1, 2, kRelayGossip, "cd"), chunk(3, 1, 2, kRelayGossip, "cd"),
                                          chunk(3, 0, 2, kRelayGossip, "ab")}, true, false},
  };
  for (auto& c : cases) {
    RelayRig fresh({}, false);
    std::vector<std::string> mine;
    std::mutex mmu;
    fresh.relay().gossip = [&](const std::string& from, const std::string& msg) {
      std::lock_guard lk(mmu);
      mine.push_back(msg);
    };
    for (auto& ch : c.chunks) fresh.relay().deliverPayload("n-a", ch);
    if (c.completes) {
      EXPECT_TRUE(eventually([&] {
        std::lock_guard lk(mmu);
        return mine.size() == 1;
      })) << c.name;
      std::lock_guard lk(mmu);
      EXPECT_EQ(mine, std::vector<std::string>{"abcd"}) << c.name;
    }
    EXPECT_EQ(fresh.relay().partialBytes() > 0, c.keepsPartial) << c.name;
    if (!c.completes) {
      EXPECT_EQ(fresh.relay().received.load(), 0) << c.name;
    }
  }

  // Same id from two members, or under another kind or count: separate messages.
  r.relay().deliverPayload("n-a", chunk(5, 0, 2, kRelayGossip, "A0"));
  r.relay().deliverPayload("n-b", chunk(5, 0, 2, kRelayGossip, "B0"));
  r.relay().deliverPayload("n-a", chunk(5, 0, 1, kRelayGossip, "one"));  // a resend in one piece
  r.relay().deliverPayload("n-b", chunk(5, 1, 2, kRelayGossip, "B1"));
  r.relay().deliverPayload("n-a", chunk(5, 1, 2, kRelayGossip, "A1"));
  ASSERT_TRUE(eventually([&] { return delivered().size() == 3; }));
  auto all = delivered();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"n-a:A0A1", "n-a:one", "n-b:B0B1"}));
  EXPECT_EQ(r.relay().partialBytes(), 0u);
}

TEST(RelayReassembly, AFloodingSenderIsBoundedAndOthersAreServed) {
  RelayOptions o;
  o.maxPerSender = 4u << 20;
  o.maxTotal = 6u << 20;
  o.maxPartialsPerSender = 8;
  o.maxMessage = 3u << 20;
  RelayRig r(o, false);
  std::atomic<int> done{0};
  r.relay().gossip = [&](const std::string&, const std::string&) { done++; };
  std::string piece(256 << 10, 'f');
  // Many unfinished messages, one that grows past a message's bound, and first pieces that
  // claim room for 1,639 pieces.
  for (uint32_t id = 1; id <= 40; id++) r.relay().deliverPayload("n-flood", chunk(id, 0, 2, kRelayRequest, piece));
  for (uint32_t i = 0; i < 15; i++) r.relay().deliverPayload("n-flood", chunk(100, i, 16, kRelayRequest, piece));
  for (uint32_t id = 200; id < 210; id++) r.relay().deliverPayload("n-flood", chunk(id, 0, 1639, kRelayRequest, piece));
  EXPECT_LE(r.relay().partialBytes(), o.maxPerSender);
  // Another member's message still completes.
  r.relay().deliverPayload("n-fine", chunk(1, 0, 2, kRelayGossip, piece));
  r.relay().deliverPayload("n-fine", chunk(1, 1, 2, kRelayGossip, piece));
  EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
  EXPECT_LE(r.relay().partialBytes(), o.maxTotal);
}

namespace {
// The partner n-p's 50 MiB request reaches the echo service whole and its answer comes back.
void expectPartnersRequestEchoed(RelayRig& r, std::chrono::seconds wait) {
  std::string up = pattern(50u << 20);
  relayHeader rh;
  rh.method = "POST";
  rh.path = "/echo";
  r.sendFrom("n-p", 7, kRelayRequest, encodeMessage(rh, up));
  std::optional<relayMessage> a;
  for (;;) {
    auto m = r.nextMessage(wait);
    ASSERT_TRUE(m);
    if (m->first.h.id != 7) continue;
    a = *decodeMessage(m->second);
    break;
  }
  EXPECT_EQ(a->head.status, 200);
  EXPECT_EQ(a->body, sha256Hex(up) + " " + std::to_string(up.size()));
}
}  // namespace

TEST(RelayReassembly, StrangersJunkNeverCrowdsOutAPartner) {
  Site site([](ServerRequest& q, ResponseWriter& w) {
    auto body = q.readBody(kMaxRelayBody);
    w.write(body.ok() ? sha256Hex(*body) + " " + std::to_string(body->size()) : "unread");
  });
  RelayRig r;
  r.target = site.base();
  r.relay().allow = [](const std::string& id) { return id == "n-p"; };
  r.relay().allowGossip = [](const std::string& id) { return id == "n-p"; };
  // Four strangers send first pieces of gossip that claim 19 hub pieces each, and first pieces
  // of requests that claim 1,639.
  std::string junk(kHubPiece, 'j');
  uint32_t id = 1000;
  for (int round = 0; round < 28; round++)
    for (int s = 0; s < 4; s++) {
      std::string from = "n-junk" + std::to_string(s);
      r.hub.sendBinary(frameFrom(from, ++id, 0, kMaxGossipChunks, kRelayGossip, junk));
      if (round < 4) r.hub.sendBinary(frameFrom(from, ++id, 0, kMaxChunks, kRelayRequest, junk));
    }
  // The partner's 50 MiB request is kept whole and answered.
  expectPartnersRequestEchoed(r, 20s);
  EXPECT_GE(r.relay().droppedMsgs.load(), 112 + 16);
  EXPECT_EQ(r.relay().partialBytes(), 0u);
}

// A member the hub merely heard from is a gossip neighbour at the next round, and then passes
// the gossip admission; what it can hold here is one gossip message, whatever shape its
// pieces take, while a partner's 50 MiB request and its gossip go through whole.
TEST(RelayReassembly, HubGossipersKeepOneMessageEachAndAPartnerGoesThrough) {
  Site site([](ServerRequest& q, ResponseWriter& w) {
    auto body = q.readBody(kMaxRelayBody);
    w.write(body.ok() ? sha256Hex(*body) + " " + std::to_string(body->size()) : "unread");
  });
  std::unique_ptr<Gossip> g;  // outlives the relay's tasks, which ask it
  RelayOptions o;
  o.refusalLife = 1ms;  // the strangers' first refusal is not what this test waits out
  RelayRig r(o);
  r.target = site.base();
  g = std::make_unique<Gossip>(GossipHooks{r.store.get(), {}});
  g->net.hubHeard = [&] { return r.relay().hubHeard(); };
  g->net.isPartner = [](const std::string& id) { return id == "n-p"; };
  r.relay().allow = g->net.isPartner;
  r.relay().allowGossip = [&](const std::string& id) { return g->admits(id); };
  std::mutex mu;
  std::map<std::string, std::vector<size_t>> whole;
  r.relay().gossip = [&](const std::string& from, const std::string& msg) {
    std::lock_guard lk(mu);
    whole[from].push_back(msg.size());
  };
  auto wholeFrom = [&](const std::string& from) {
    std::lock_guard lk(mu);
    return whole[from];
  };

  // One 100-byte chunk each through the hub; at the next round they are neighbours.
  std::vector<std::string> strangers;
  for (int s = 0; s < 4; s++) strangers.push_back("n-junk" + std::to_string(s));
  for (auto& s : strangers) r.hub.sendBinary(frameFrom(s, 1, 0, 1, kRelayGossip, std::string(100, 'x')));
  ASSERT_TRUE(eventually([&] { return r.relay().hubHeard().size() == 4; }));
  g->round();
  for (auto& s : strangers) ASSERT_TRUE(g->admits(s)) << s;

  // Unfinished gossip in every shape, from each of them, with new ids each time.
  std::string full(kHubPiece, 'j'), big(2u << 20, 'b'), small(10, 's');
  struct Shape {
    const char* name;
    std::vector<std::pair<uint32_t, const std::string*>> pieces;  // index, piece
    uint32_t count;
  } shapes[] = {
      {"first pieces that claim 19 hub pieces", {{0, &full}}, kMaxGossipChunks},
      {"two of three pieces, never the last", {{0, &full}, {1, &full}}, 3},
      {"a small first piece, then a big one", {{0, &small}, {1, &big}}, 2},
      {"the last piece first, then the rest", {{18, &full}, {1, &full}, {2, &full}}, kMaxGossipChunks},
  };
  uint32_t id = 100;
  int64_t dropsBefore = r.relay().droppedMsgs.load();
  std::atomic<bool> flooding{true};
  std::atomic<size_t> peak{0};
  std::thread watch([&] {
    while (flooding) {
      peak = std::max(peak.load(), r.relay().partialBytes());
      std::this_thread::sleep_for(1ms);
    }
  });
  const int reps = 3;
  for (int rep = 0; rep < reps; rep++)
    for (auto& shape : shapes)
      for (auto& s : strangers) {
        ++id;
        for (auto [index, piece] : shape.pieces)
          r.hub.sendBinary(frameFrom(s, id, index, shape.count, kRelayGossip, *piece));
      }
  // The partner's gossip behind the flood: once it is in, every frame before it was handled.
  std::string news = pattern(900u << 10);
  r.sendFrom("n-p", 1, kRelayGossip, news);
  ASSERT_TRUE(eventually([&] { return wholeFrom("n-p").size() == 1; }));
  flooding = false;
  watch.join();
  EXPECT_EQ(wholeFrom("n-p"), std::vector<size_t>{news.size()});
  // A message each for the strangers, and the partner's while it came in.
  size_t room = 4 * kMaxGossipMessage;
  EXPECT_LE(peak.load(), room + news.size());
  EXPECT_LE(r.relay().partialBytes(), room);
  // All but a few were refused, each counted.
  EXPECT_GE(r.relay().droppedMsgs.load() - dropsBefore, int64_t(4 * reps * std::size(shapes)) - 4 * 4);

  // The partner's 50 MiB request is kept whole and answered meanwhile.
  expectPartnersRequestEchoed(r, 30s);
  EXPECT_LE(r.relay().partialBytes(), room);
}

TEST(RelayReassembly, ASendersStalledMessagesGoAtItsBound) {
  RelayOptions o;
  o.maxPartialsPerSender = 4;
  o.idleAtBound = 100ms;
  RelayRig r(o, false);
  std::atomic<int> done{0};
  r.relay().gossip = [&](const std::string&, const std::string&) { done++; };
  for (uint32_t id = 1; id <= 4; id++) r.relay().deliverPayload("n-n", chunk(id, 0, 2, kRelayGossip, "stalled"));
  // Refused while the stalled ones are fresh; taken once they have stopped growing. Whole
  // messages reach the gossip on a task: a busy machine may finish the next attempt first.
  uint32_t id = 100;
  ASSERT_TRUE(eventually([&] {
    ++id;
    r.relay().deliverPayload("n-n", chunk(id, 0, 2, kRelayGossip, "a"));
    r.relay().deliverPayload("n-n", chunk(id, 1, 2, kRelayGossip, "b"));
    return done.load() >= 1;
  }));
  // No stalled message is left (7 bytes each); on a slow machine the bound can pass between an
  // attempt's two halves, leaving its 1-byte second half as a partial of its own.
  EXPECT_LT(r.relay().partialBytes(), 7u);
}

TEST(RelayReassembly, OldPartialsAreCleanedUp) {
  struct Case {
    const char* name;
    Duration life, idle;
  } cases[] = {{"old", 50ms, 1h}, {"idle", 1h, 50ms}};
  for (auto& c : cases) {
    RelayOptions o;
    o.gcEvery = 20ms;
    o.partialLife = c.life;
    o.idleLife = c.idle;
    RelayRig r(o, false);
    r.relay().deliverPayload("n-a", chunk(1, 0, 3, kRelayGossip, "x"));
    EXPECT_GT(r.relay().partialBytes(), 0u) << c.name;
    EXPECT_TRUE(eventually([&] { return r.relay().partialBytes() == 0; })) << c.name;
  }
}

TEST(RelayHub, ResendsOnlyBigPayloadsAfterAReconnect) {
  RelayOptions o;
  o.reconnectWait = 5s;
  RelayRig r(o, false);
  // Not connected: a small payload fails at once, a big one waits for the connection.
  auto small = r.relay().hubSend("n-p", 1, kRelayGossip, Payload{"", std::string(1024, 's')});
  EXPECT_EQ(small.error().msg, "not connected");
  std::vector<std::string> lines;
  std::mutex mu;
  setLogSink([&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  });
  std::string big(100 << 10, 'b');
  std::thread t([&] { EXPECT_TRUE(r.relay().hubSend("n-p", 2, kRelayGossip, Payload{"", big}).ok()); });
  std::this_thread::sleep_for(100ms);
  r.connect();
  t.join();
  setLogSink({});
  auto m = r.nextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first.h.id, 2u);
  EXPECT_EQ(m->second, big);
  std::lock_guard lk(mu);
  bool told = false;
  for (auto& l : lines)
    told |= l.find("relay: -> p: 102400 B through the hub failed (not connected), connection is back, sending again (2 of 3)") !=
            std::string::npos;
  EXPECT_TRUE(told);
}

TEST(RelayCaller, PathsBodiesAnswersAndOffline) {
  RelayRig r;
  std::string base = r.serveCallerSide();
  struct Case {
    std::string url;
    int status;
    std::string body;
  } bad[] = {{"/relay/abc", 400, "use /relay/<node>/<path>\n"}, {"/relay//x", 400, "use /relay/<node>/<path>\n"}};
  for (auto& c : bad) {
    auto a = call(base + c.url);
    EXPECT_EQ(a.status, c.status) << c.url;
    EXPECT_EQ(a.body, c.body) << c.url;
  }
  auto over = call(base + "/relay/n-b/up", "POST", std::string(kMaxRelayBody + 1, 'o'));
  EXPECT_EQ(over.status, 413);

  // A request with a query crosses; an answer from another member is not taken; the real
  // answer is written with its status, headers and body.
  std::promise<ClientResponse> res;
  std::thread t([&] {
    Headers h;
    h.set("X-Test", "yes");
    res.set_value(call(base + "/relay/n-b/v1/x?y=1", "POST", "hello", h));
  });
  auto m = r.nextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first.to, "n-b");
  EXPECT_EQ(m->first.h.kind, kRelayRequest);
  auto req = decodeMessage(m->second);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->head.method, "POST");
  EXPECT_EQ(req->head.path, "/v1/x?y=1");
  EXPECT_EQ(req->head.headers.get("X-Test"), "yes");
  EXPECT_FALSE(req->head.headers.has("Host"));
  EXPECT_FALSE(req->head.headers.has("Content-Length"));
  EXPECT_EQ(req->body, "hello");
  relayHeader ah;
  ah.status = 201;
  ah.headers.set("X-Back", "1");
  r.sendFrom("n-other", m->first.h.id, kRelayAnswer, encodeMessage(ah, "wrong"));
  r.sendFrom("n-b", m->first.h.id, kRelayAnswer, encodeMessage(ah, "right"));
  auto a = res.get_future().get();
  t.join();
  EXPECT_EQ(a.status, 201);
  EXPECT_EQ(a.body, "right");
  EXPECT_EQ(a.headers.get("X-Back"), "1");

  // /relay/abc/ sends "/"; the member going offline fails the wait with 502.
  std::promise<ClientResponse> res2;
  std::thread t2([&] { res2.set_value(call(base + "/relay/n-b/")); });
  auto m2 = r.nextMessage();
  ASSERT_TRUE(m2);
  EXPECT_EQ(decodeMessage(m2->second)->head.path, "/");
  r.hub.sendBinary(offlineNotice("n-b"));
  auto a2 = res2.get_future().get();
  t2.join();
  EXPECT_EQ(a2.status, 502);
  EXPECT_EQ(a2.headers.get("X-Quorlin-Relay-Error"), "member n-b is offline");

  // An answer in pieces smaller than its length field and header, last piece first: the
  // header is put together across pieces, apart from the body.
  std::promise<ClientResponse> res3;
  std::thread t3([&] { res3.set_value(call(base + "/relay/n-b/pieces")); });
  auto m3 = r.nextMessage();
  ASSERT_TRUE(m3);
  relayHeader ph;
  ph.status = 202;
  ph.headers.set("X-Pieces", "small");
  std::string msg = encodeMessage(ph, "the body");
  uint32_t count = uint32_t((msg.size() + 2) / 3);
  for (uint32_t i = count; i-- > 0;)
    r.hub.sendBinary(frameFrom("n-b", m3->first.h.id, i, count, kRelayAnswer, std::string_view(msg).substr(i * 3, 3)));
  auto a3 = res3.get_future().get();
  t3.join();
  EXPECT_EQ(a3.status, 202);
  EXPECT_EQ(a3.body, "the body");
  EXPECT_EQ(a3.headers.get("X-Pieces"), "small");
}

TEST(RelayServing, OrderOfChecksAndWhatReachesTheService) {
  std::mutex mu;
  std::vector<std::pair<std::string, Headers>> seen;
  std::atomic<int> hold{0};
  std::atomic<bool> release{false};
  Site site([&](ServerRequest& q, ResponseWriter& w) {
    {
      std::lock_guard lk(mu);
      seen.emplace_back(q.method + " " + q.target, q.headers);
    }
    if (q.path == "/hold") {
      hold++;
      // Also let go when the server shuts down, so a failed check cannot hang the test.
      while (!release && !q.ctx.waitFor(5ms)) {
      }
    }
    w.headers().set("X-Served", "1");
    w.write("served " + q.path);
  });
  RelayRig r;
  std::atomic<bool> admit{true};
  r.relay().allow = [&](const std::string& id) { return admit.load() && id != "n-stranger"; };
  r.relay().teServer = [&] { return std::pair<std::string, std::string>{site.base(), "wtok"}; };
  uint32_t id = 0;
  auto ask = [&](const std::string& from, const std::string& method, const std::string& path, Headers h = {},
                 const std::string& body = "") {
    relayHeader rh;
    rh.method = method;
    rh.path = path;
    rh.headers = h;
    r.sendFrom(from, ++id, kRelayRequest, encodeMessage(rh, body));
    return id;
  };
  auto answerOf = [&](uint32_t want) -> std::optional<relayMessage> {
    for (;;) {
      auto m = r.nextMessage(10s);
      if (!m) return std::nullopt;
      if (m->first.h.id != want) continue;
      EXPECT_EQ(m->first.h.kind, kRelayAnswer);
      auto d = decodeMessage(m->second);
      if (!d) return std::nullopt;
      return *d;
    }
  };

  struct Case {
    std::string name, from, method, path;
    bool withTarget;
    int status;
    std::string error;
  } cases[] = {
      {"stranger", "n-stranger", "GET", "/x", true, 403, "not a partner in this member's group"},
      {"te with GET", "n-p", "GET", "/kpimg/v1/te", true, 404, "only POST /kpimg/v1/te"},
      {"te other path", "n-p", "POST", "/kpimg/v1/other", true, 404, "only POST /kpimg/v1/te"},
      {"no target", "n-p", "GET", "/x", false, 503, "no local service for relay"},
      {"dot dot", "n-p", "GET", "/../x", true, 400, "bad path"},
      {"dot dot inside", "n-p", "GET", "/a/..b", true, 400, "bad path"},
      {"no leading slash", "n-p", "GET", "x", true, 400, "bad path"},
      {"served", "n-p", "GET", "/v1/ok?q=1", true, 200, ""},
  };
  for (auto& c : cases) {
    r.target = c.withTarget ? site.base() : "";
    auto a = answerOf(ask(c.from, c.method, c.path));
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->head.status, c.status) << c.name;
    EXPECT_EQ(a->head.error, c.error) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(a->body, "served /v1/ok");
      EXPECT_EQ(a->head.headers.get("X-Served"), "1");
    }
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 1u);  // nothing refused reached the service
    EXPECT_EQ(seen[0].first, "GET /v1/ok?q=1");
  }

  // The egress header of another member never reaches the service; the text encoder gets its token.
  r.target = site.base();
  Headers h;
  h.set("x-quorlin-egress", "stolen");
  h.set("x-custom", "kept");
  ASSERT_TRUE(answerOf(ask("n-p", "POST", "/v1/e", h, "b")));
  auto te = answerOf(ask("n-p", "POST", "/kpimg/v1/te", {}, "t"));
  ASSERT_TRUE(te);
  EXPECT_EQ(te->body, "served /v1/te");
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_FALSE(seen[1].second.has("X-Quorlin-Egress"));
    EXPECT_EQ(seen[1].second.get("X-Custom"), "kept");
    EXPECT_EQ(seen[2].first, "POST /v1/te");
    EXPECT_EQ(seen[2].second.get("X-VL-Internal"), "wtok");
  }
  // A line break in another member's header would start a second request that carries the token.
  struct Bad {
    std::string key, value, error;
  } bads[] = {
      {"X-Note", "a\r\n\r\nGET /anything HTTP/1.1", "bad relay header: invalid header field value for \"X-Note\""},
      {"X-Note\r\nX-Quorlin-Egress", "stolen", "bad relay header: invalid header field name"},
      {"X-Note", std::string("a\0b", 3), "bad relay header: invalid header field value for \"X-Note\""},
  };
  for (auto& b : bads) {
    Headers bh;
    bh.add(b.key, b.value);
    auto a = answerOf(ask("n-p", "POST", "/kpimg/v1/te", bh, "t"));
    ASSERT_TRUE(a) << b.key;
    EXPECT_EQ(a->head.status, 400) << b.key;
    EXPECT_EQ(a->head.error, b.error) << b.key;
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seen.size(), 3u);  // nothing of them reached the service
  }

  // Sixteen at once are served; the seventeenth is refused at once.
  std::vector<uint32_t> held;
  for (int i = 0; i < 16; i++) held.push_back(ask("n-p", "GET", "/hold"));
  ASSERT_TRUE(eventually([&] { return hold.load() == 16; }, 10s));
  auto busy = answerOf(ask("n-p", "GET", "/x"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->head.status, 503);
  EXPECT_EQ(busy->head.error, "relay busy");
  release = true;
  // The held requests give their places back as their answers go out.
  ASSERT_TRUE(eventually([&] {
    auto a = answerOf(ask("n-p", "GET", "/x"));
    return a && a->head.error != "relay busy";
  }, 10s));

  // A 200 KiB request with a 100 KiB answer marks video serving; smaller ones do not.
  EXPECT_FALSE(r.relay().servingVideoWithin(90s));
  Site big([](ServerRequest&, ResponseWriter& w) { w.write(std::string(100 << 10, 'v')); });
  r.target = big.base();
  ASSERT_TRUE(answerOf(ask("n-p", "POST", "/small", {}, std::string(100 << 10, 'x'))));
  EXPECT_FALSE(r.relay().servingVideoWithin(90s));
  ASSERT_TRUE(answerOf(ask("n-p", "POST", "/big", {}, std::string(200 << 10, 'x'))));
  EXPECT_TRUE(r.relay().servingVideoWithin(90s));
}

TEST(RelayServing, RefusedRequestsAreNeverBuffered) {
  RelayRig r;
  r.relay().allow = [](const std::string&) { return false; };
  r.target = "http://127.0.0.1:9";
  std::string piece(kHubPiece, 'z');
  // The first of three pieces brings the refusal; no piece is kept.
  r.hub.sendBinary(frameFrom("n-x", 77, 0, 3, kRelayRequest, piece));
  auto m = r.nextMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->first.h.id, 77u);
  EXPECT_EQ(decodeMessage(m->second)->head.status, 403);
  r.hub.sendBinary(frameFrom("n-x", 77, 1, 3, kRelayRequest, piece));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.relay().partialBytes(), 0u);
}

// A path the local service would read as leaving its root, in any spelling the decoder
// takes, is refused before anything reaches it; what only looks alike is served as sent.
TEST(RelayServing, DotSegmentsAreRefusedInEveryEncoding) {
  std::mutex mu;
  std::vector<std::string> seen;
  Site site([&](ServerRequest& q, ResponseWriter& w) {
    std::lock_guard lk(mu);
    seen.push_back(q.target);
    w.write("ok");
  });
  RelayRig r;
  r.target = site.base();
  struct Case {
    std::string path;
    bool served;
  } cases[] = {
      {"/%2e%2e/x", false},        {"/%2E%2E/x", false},     {"/%2e%2E/x", false},
      {"/%2E./x", false},          {"/.%2e/x", false},       {"/a/%2e%2e", false},
      {"/a/%2e", false},           {"/./x", false},          {"/a/%2e/b", false},
      {"/a%2f%2e%2e%2fb", false},  {"/%2e%2e%5cx", false},   {"/a/%2e%2e?q=1", false},
      {"/x%2", false},             {"/x%zz", false},         {"/..%2fx", false},
      {"/a/%2e%2e#x", false},      {"/%2e%2e#/etc/passwd", false}, {"/a/%2E.#?q", false},
      {"/a/%2e#", false},
      // Read as a dot segment by servers that cut parameters, trim spaces or stop at a NUL.
      {"/a/%2e%2e;/b", false},     {"/%2e%2e;x/etc/passwd", false}, {"/a/%2e;/b", false},
      {"/.%2e;jsessionid=1/x", false}, {"/a/%2e%2e%3b/b", false}, {"/a/%2e%2e%00/b", false},
      {"/a/%2e%2e%20/b", false},   {"/a/%2e%20%20;x/b", false},
      // Control bytes and bytes that are not UTF-8, an overlong "." among them.
      {"/a/%c0%ae%c0%ae/b", false}, {"/a/%c0%ae/b", false},  {"/v1/x%0a", false},
      {"/v1/%7f", false},          {"/v1/%ff", false},
      {"/a.b/c./.d", true},        {"/%2e%2ex/y", true},     {"/%252e%252e/x", true},
      {"/x?up=%2e%2e", true},      {"/v1/%41", true},        {"/v1/m;v=2/x", true},
      {"/v1/caf%C3%A9", true},     {"/v1/a%20b/.x;y", true},
  };
  uint32_t id = 500;
  for (auto& c : cases) {
    relayHeader rh;
    rh.method = "GET";
    rh.path = c.path;
    r.sendFrom("n-p", ++id, kRelayRequest, encodeMessage(rh, ""));
    std::optional<relayMessage> a;
    while (!a) {
      auto m = r.nextMessage(10s);
      ASSERT_TRUE(m) << c.path;
      if (m->first.h.id == id) a = *decodeMessage(m->second);
    }
    if (c.served) {
      EXPECT_EQ(a->head.status, 200) << c.path << ": " << a->head.error;
    } else {
      EXPECT_EQ(a->head.status, 400) << c.path;
      EXPECT_EQ(a->head.error, "bad path") << c.path;
    }
  }
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"/a.b/c./.d", "/%2e%2ex/y", "/%252e%252e/x", "/x?up=%2e%2e", "/v1/%41",
                                            "/v1/m;v=2/x", "/v1/caf%C3%A9", "/v1/a%20b/.x;y"}));
}

// A refusal is asked again once its own life is over, however long an admission would hold.
TEST(RelayServing, ARefusalEndsWithItsLife) {
  Site site([](ServerRequest&, ResponseWriter& w) { w.write("served"); });
  RelayOptions o;
  o.verdictLife = 1h;
  o.refusalLife = 100ms;
  RelayRig r(o);
  r.target = site.base();
  std::atomic<bool> partner{false};
  r.relay().allow = [&](const std::string&) { return partner.load(); };
  uint32_t id = 0;
  auto status = [&] {
    relayHeader rh;
    rh.method = "GET";
    rh.path = "/x";
    r.sendFrom("n-new", ++id, kRelayRequest, encodeMessage(rh, ""));
    for (;;) {
      auto m = r.nextMessage(10s);
      if (!m) return 0;
      if (m->first.h.id == id) return decodeMessage(m->second)->head.status;
    }
  };
  EXPECT_EQ(status(), 403);
  partner = true;  // the partner list now names the member
  EXPECT_TRUE(eventually([&] { return status() == 200; }, 10s));
}

TEST(RelayServing, ASlowPartnerLookupHoldsUpNoOtherTraffic) {
  // The service's partner list answers only when it is shut down.
  auto svc = std::make_unique<FakeService>();
  FakeReply slow = FakeReply::json({{"peers", json::array()}});
  slow.delay = 20s;
  svc->on("GET /v1/peers", slow);
  std::string peersURL = svc->url() + "/v1/peers";
  RelayRig r;
  peerSet group, chain;
  DirectoryCache directory;
  PeersHooks partnerTest;
  partnerTest.store = r.store.get();
  partnerTest.group = &group;
  partnerTest.chain = &chain;
  partnerTest.directory = &directory;
  group.set([peersURL]() -> Result<splitPeers> {
    ClientOptions co;
    co.timeout = 30s;
    co.shared = false;
    HttpClient c(co);
    ClientRequest rq;
    rq.url = peersURL;
    (void)c.Do(rq);
    return splitPeers{};
  });
  r.relay().allow = [&](const std::string& id) { return isPartner(partnerTest, id); };
  std::vector<std::string> lines;
  std::mutex mu;
  relayLog().reset();  // earlier tests' error lines may have spent this minute's budget
  setLogSink([&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  });
  relayHeader rh;
  rh.method = "PUT";
  rh.path = "/v1/thing";
  r.sendFrom("n-new", 5, kRelayRequest, encodeMessage(rh, "x"));
  ASSERT_TRUE(svc->waitFor("GET /v1/peers", 1, 10s));

  // While that lookup waits, another member's answer reaches its caller.
  std::string base = r.serveCallerSide();
  std::promise<ClientResponse> res;
  std::thread t([&] { res.set_value(call(base + "/relay/n-b/v1/x")); });
  auto m = r.nextMessage();
  ASSERT_TRUE(m);
  relayHeader ah;
  ah.status = 200;
  r.sendFrom("n-b", m->first.h.id, kRelayAnswer, encodeMessage(ah, "flowing"));
  auto a = res.get_future().get();
  t.join();
  EXPECT_EQ(a.body, "flowing");
  EXPECT_EQ(svc->count("GET /v1/peers"), 1u);  // the lookup is still waiting

  // The lookup ends without the member: it is refused, and the line names the request.
  svc.reset();
  std::optional<relayMessage> refusal;
  for (;;) {
    auto n = r.nextMessage(20s);
    ASSERT_TRUE(n);
    if (n->first.h.id != 5) continue;
    refusal = *decodeMessage(n->second);
    break;
  }
  EXPECT_EQ(refusal->head.status, 403);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    for (auto& l : lines)
      if (l.find("relay: <- new PUT /v1/thing: 0 B in, local 403, 0 B back via hub") != std::string::npos) return true;
    return false;
  }));
  setLogSink({});
}

// Everything slow behind the hub session: a link library whose new link never comes back
// (it is waited for under the mesh's lock, as a name look-up or gathering would keep it), and
// a member check that does not answer. The session's reader goes on reading all the same.
TEST(RelayHub, TheHubReaderWaitsForNoLinkAndNoCheck) {
  ScopedEnv meshOn("QUORLIN_MESH", std::nullopt);  // the tests' default is off
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<int> waiting{0};
    void pass() {
      waiting++;
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return open; });
    }
    void release() {
      {
        std::lock_guard lk(mu);
        open = true;
      }
      cv.notify_all();
    }
  };
  struct StuckStack : RtcStack {
    Gate& g;
    explicit StuckStack(Gate& g) : g(g) {}
    Result<std::shared_ptr<RtcPeer>> newPeer(const RtcConfig&, RtcPeer::Events) override {
      g.pass();
      return Error("the link library gave up");
    }
  };
  Gate links, checks;
  RelayRig r;
  Finally open([&] {
    links.release();
    checks.release();
  });
  auto stack = std::make_shared<StuckStack>(links);
  MeshHooks mh;
  mh.selfId = [] { return std::string("n-self"); };
  mh.allowed = [](const std::string&) { return true; };
  mh.signal = [&r](const std::string& to, const std::string& bytes) {
    return r.relay().hubSend(to, 0, kRelaySignal, Payload{{}, bytes});
  };
  mh.deliver = [&r](const std::string& from, std::string_view c) { r.relay().deliverPayload(from, c); };
  mh.fetchIce = [] { return Result<std::vector<IceServer>>(std::vector<IceServer>{}); };
  mh.interfaces = [] { return std::vector<NetIf>{{"lo", "127.0.0.1", true, true}}; };
  mh.stack = [stack]() -> Result<std::shared_ptr<RtcStack>> { return std::shared_ptr<RtcStack>(stack); };
  MeshOptions mo;
  mo.allowLoopback = true;
  mo.stun = "";
  r.relay().mesh = std::make_unique<Mesh>(std::move(mh), mo);
  r.relay().allow = [&](const std::string&) {
    checks.pass();
    return true;
  };

  r.relay().mesh->KeepWarm({"n-z"});  // this node offers to n-z: its link is made, and made to wait
  ASSERT_TRUE(eventually([&] { return links.waiting.load() == 1; }));
  for (int i = 0; i < 600; i++)  // more offers than the signal queue holds
    r.hub.sendBinary(frameFrom("n-o" + std::to_string(i % 3), 0, 0, 1, kRelaySignal, R"({"t":"want"})"));
  relayHeader rh;
  rh.method = "GET";
  rh.path = "/v1/x";
  r.sendFrom("n-c", 7, kRelayRequest, encodeMessage(rh, ""));
  ASSERT_TRUE(eventually([&] { return checks.waiting.load() == 1; }));
  r.sendFrom("n-g", 8, kRelayGossip, "{}");
  r.hub.sendJSON({{"t", "req"}, {"id", 41}, {"method", "GET"}, {"url", "http://127.0.0.1:9/"}});

  // Both the link and the check still wait; what came after them was read and answered.
  auto err = r.hub.waitMsg("err", 10s);
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["id"], 41);
  EXPECT_TRUE(r.relay().heardGossipViaHub("n-g", 1min));
  EXPECT_EQ(links.waiting.load(), 1);
  EXPECT_EQ(checks.waiting.load(), 1);
  EXPECT_EQ(r.node->Status(), "connected");
}

TEST(RelayServing, ARequestThatOutgrewItsSendersCheckIsAnsweredBusy) {
  RelayOptions o;
  o.maxPending = 1u << 20;
  RelayRig r(o);
  r.target = "http://127.0.0.1:9";
  std::promise<void> go;
  std::shared_future<void> decided = go.get_future().share();
  std::atomic<bool> asked{false};
  r.relay().allow = [&, decided](const std::string&) {
    asked = true;
    decided.wait();
    return true;
  };
  relayHeader rh;
  rh.method = "POST";
  rh.path = "/up";
  r.sendFrom("n-p", 9, kRelayRequest, encodeMessage(rh, std::string(3u << 20, 'u')));
  // Its first piece was kept when the check began; past the bound nothing is.
  ASSERT_TRUE(eventually([&] { return asked && r.relay().partialBytes() == 0; }));
  go.set_value();
  r.expectBusyAnswer(9);
}

// Senders that hold the node's bound for unfinished messages between them leave a partner
// its share: the biggest holder's largest request is refused, and its caller told at once.
TEST(RelayReassembly, FewSendersNeverHoldTheWholeBound) {
  Site site([](ServerRequest& q, ResponseWriter& w) {
    auto body = q.readBody(kMaxRelayBody);
    w.write(body.ok() ? sha256Hex(*body) + " " + std::to_string(body->size()) : "unread");
  });
  RelayOptions o;
  o.maxTotal = 14u << 20;
  o.maxPerSender = 4u << 20;
  o.idleAtBound = 1h;  // nobody is idle: only the shares make room
  RelayRig r(o);
  r.target = site.base();
  relayHeader rh;
  rh.method = "POST";
  rh.path = "/up";
  std::string head = encodeMessage(rh, "");
  std::string piece(256 << 10, 'h');
  // Six senders, each with one request whose header and 9 later pieces of 12 came: 13.5 MiB
  // in all.
  for (int s = 0; s < 6; s++) {
    std::string from = "n-s" + std::to_string(s);
    r.relay().deliverPayload(from, chunk(5, 0, 12, kRelayRequest, head));
    for (uint32_t i = 2; i < 11; i++) r.relay().deliverPayload(from, chunk(5, i, 12, kRelayRequest, piece));
  }
  EXPECT_GT(r.relay().partialBytes(), 13u << 20);
  EXPECT_LE(r.relay().partialBytes(), o.maxTotal);
  // The partner's 1 MiB request fits its share of 2 MiB: it is taken whole and answered.
  std::string up = pattern(1u << 20);
  r.sendFrom("n-p", 7, kRelayRequest, encodeMessage(rh, up));
  std::optional<relayMessage> mine, refused;
  std::string refusedTo;
  while (!mine || !refused) {
    auto m = r.nextMessage(20s);
    ASSERT_TRUE(m);
    auto a = decodeMessage(m->second);
    ASSERT_TRUE(a.ok());
    if (m->first.to == "n-p") mine = *a;
    else refused = *a, refusedTo = m->first.to;
  }
  EXPECT_EQ(mine->head.status, 200);
  EXPECT_EQ(mine->body, sha256Hex(up) + " " + std::to_string(up.size()));
  EXPECT_EQ(refused->head.status, 503);
  EXPECT_EQ(refused->head.error, "relay busy");
  EXPECT_EQ(refusedTo.substr(0, 3), "n-s");
  EXPECT_LE(r.relay().partialBytes(), o.maxTotal);
}

// The node's bound is shared among the senders admitted for what they hold, in whatever order
// they came: a sender whose check still runs takes nobody's room and is refused at the bound,
// and senders refused earlier shrink no share. Six partners fill the bound with 2 MiB each.
TEST(RelayReassembly, OnlyAdmittedSendersHoldingBytesShareTheBound) {
  Site site([](ServerRequest& q, ResponseWriter& w) {
    auto body = q.readBody(kMaxRelayBody);
    w.write(body.ok() ? sha256Hex(*body) + " " + std::to_string(body->size()) : "unread");
  });
  enum Step { refusedStrangers, fill, checkedRequest, checkedGossip, partner };
  struct Case {
    const char* name;
    std::vector<Step> order;
    int fillersRefused;  // answered busy to make room
    int partnerStatus;   // 0: the partner sends nothing
    Duration idle = 1h;  // when a message counts as stalled; by default none does
  } cases[] = {
      {"partners fill the bound, then a request whose sender is being checked", {fill, checkedRequest}, 0, 0},
      {"partners fill the bound, then gossip whose sender is being checked", {fill, checkedGossip}, 0, 0},
      {"partners' stalled messages fill the bound, then a request whose sender is being checked",
       {fill, checkedRequest},
       0,
       0,
       0ms},
      {"partners fill the bound, then a partner's request", {fill, partner}, 1, 200},
      {"thirty refused strangers, partners fill the bound, then a partner's request",
       {refusedStrangers, fill, partner},
       1,
       200},
  };
  relayHeader rh;
  rh.method = "POST";
  rh.path = "/up";
  const std::string head = encodeMessage(rh, "");
  const std::string piece(256 << 10, 'h');
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayOptions o;
    o.maxTotal = (12u << 20) + (384u << 10);
    o.maxPerSender = 4u << 20;
    o.maxPending = 1u << 20;
    o.idleAtBound = c.idle;
    o.verdictLife = 1h;
    o.refusalLife = 1h;
    RelayRig r(o);
    r.target = site.base();
    // n-x's check waits until the end; the partners are n-p and n-s0 to n-s5.
    std::promise<void> go;
    std::shared_future<void> checked = go.get_future().share();
    bool released = false;
    auto release = [&] {
      if (!released) go.set_value();
      released = true;
    };
    Finally unblock{release};
    auto admit = [checked](const std::string& id) {
      if (id == "n-x") checked.wait();
      return id == "n-p" || startsWith(id, "n-s");
    };
    r.relay().allow = admit;
    r.relay().allowGossip = admit;
    // Every partner's check is done before the case begins.
    std::vector<std::string> partners = {"n-p"};
    for (int s = 0; s < 6; s++) partners.push_back("n-s" + std::to_string(s));
    for (auto& p : partners) r.sendFrom(p, 1, kRelayRequest, encodeMessage(rh, "warm"));
    for (size_t i = 0; i < partners.size(); i++) {
      auto m = r.nextMessage(20s);
      ASSERT_TRUE(m);
      ASSERT_EQ(decodeMessage(m->second)->head.status, 200);
    }

    std::string up = pattern(1u << 20);
    std::set<std::string> awaited = {"n-z"};
    for (Step step : c.order) {
      size_t before = r.relay().partialBytes();
      switch (step) {
        case refusedStrangers:
          for (int s = 0; s < 30; s++)
            r.relay().deliverPayload("n-r" + std::to_string(s), chunk(2, 0, 2, kRelayRequest, head));
          for (int s = 0; s < 30; s++) {
            auto m = r.nextMessage(20s);
            ASSERT_TRUE(m);
            ASSERT_EQ(decodeMessage(m->second)->head.status, 403);
          }
          break;
        case fill:
          for (auto& p : partners) {
            if (p == "n-p") continue;
            r.relay().deliverPayload(p, chunk(5, 0, 10, kRelayRequest, head));
            for (uint32_t i = 1; i <= 8; i++) r.relay().deliverPayload(p, chunk(5, i, 10, kRelayRequest, piece));
          }
          EXPECT_GT(r.relay().partialBytes(), 12u << 20);
          break;
        case checkedRequest:
          r.relay().deliverPayload("n-x", chunk(9, 0, 3, kRelayRequest, head + std::string(640 << 10, 'x')));
          EXPECT_EQ(r.relay().partialBytes(), before);  // refused at the bound, not kept
          awaited.insert("n-x");
          break;
        case checkedGossip:
          r.relay().deliverPayload("n-x", chunk(9, 0, 2, kRelayGossip, std::string(640 << 10, 'g')));
          EXPECT_EQ(r.relay().partialBytes(), before);
          break;
        case partner:
          r.relay().deliverPayload("n-p", chunk(7, 0, 5, kRelayRequest, head));
          for (uint32_t i = 1; i <= 4; i++)
            r.relay().deliverPayload(
                "n-p", chunk(7, i, 5, kRelayRequest, std::string_view(up).substr((i - 1) * piece.size(), piece.size())));
          awaited.insert("n-p");
          break;
      }
      EXPECT_LE(r.relay().partialBytes(), o.maxTotal);
    }
    // A refused stranger last: its refusal leaves behind every refusal made before it.
    release();
    r.relay().deliverPayload("n-z", chunk(3, 0, 2, kRelayRequest, head));
    int fillersRefused = 0;
    std::map<std::string, relayMessage> got;
    while (got.size() < awaited.size()) {
      auto m = r.nextMessage(20s);
      ASSERT_TRUE(m);
      auto a = decodeMessage(m->second);
      ASSERT_TRUE(a.ok());
      if (startsWith(m->first.to, "n-s")) {
        EXPECT_EQ(a->head.status, 503);
        EXPECT_EQ(a->head.error, "relay busy");
        fillersRefused++;
      } else {
        got[m->first.to] = *a;
      }
    }
    EXPECT_EQ(fillersRefused, c.fillersRefused);
    EXPECT_EQ(got["n-z"].head.status, 403);
    if (awaited.count("n-x")) {
      EXPECT_EQ(got["n-x"].head.status, 403);
    }
    if (c.partnerStatus) {
      EXPECT_EQ(got["n-p"].head.status, c.partnerStatus);
      EXPECT_EQ(got["n-p"].body, sha256Hex(up) + " " + std::to_string(up.size()));
    }
  }
}

// A request past its sender's bound is told at once, not left to wait out its answer time.
TEST(RelayReassembly, ARequestOverItsSendersBoundIsAnsweredAtOnce) {
  RelayOptions o;
  o.maxPerSender = 1u << 20;
  RelayRig r(o);
  r.target = "http://127.0.0.1:9";
  relayHeader rh;
  rh.method = "POST";
  rh.path = "/big";
  r.sendFrom("n-p", 11, kRelayRequest, encodeMessage(rh, std::string(3u << 20, 'b')));
  r.expectBusyAnswer(11);
  EXPECT_TRUE(eventually([&] { return r.relay().partialBytes() == 0; }));
}

// One sender's requests in service are bounded: past the bound each is answered busy at once,
// and the relay starts no thread for it; those within it are served.
TEST(RelayServing, ASendersRequestsInServiceAreBounded) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> arrived{0};
  Site site([&](ServerRequest& q, ResponseWriter& w) {
    arrived++;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    w.write("done " + q.path);
  });
  RelayOptions o;
  o.maxServingPerSender = 3;
  RelayRig r(o);
  r.target = site.base();
  relayHeader rh;
  rh.method = "GET";
  rh.path = "/slow";
  for (uint32_t id = 1; id <= 20; id++) r.sendFrom("n-p", id, kRelayRequest, encodeMessage(rh, ""));
  std::map<uint32_t, int> status;
  while (status.size() < 17) {
    auto m = r.nextMessage(10s);
    ASSERT_TRUE(m) << status.size();
    status[m->first.h.id] = decodeMessage(m->second)->head.status;
  }
  for (auto& [id, st] : status) EXPECT_EQ(st, 503) << id;
  EXPECT_TRUE(eventually([&] { return arrived == 3; }));
  // Another member is not held up by this one's bound.
  r.sendFrom("n-q", 99, kRelayRequest, encodeMessage(rh, ""));
  EXPECT_TRUE(eventually([&] { return arrived == 4; }));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  int served = 0;
  while (served < 4) {
    auto m = r.nextMessage(10s);
    ASSERT_TRUE(m);
    EXPECT_EQ(decodeMessage(m->second)->head.status, 200);
    served++;
  }
  // Its slots come back as its answers have gone: its requests are served again.
  bool again = false;
  for (uint32_t id = 50; id < 60 && !again; id++) {
    r.sendFrom("n-p", id, kRelayRequest, encodeMessage(rh, ""));
    auto m = r.nextMessage(10s);
    ASSERT_TRUE(m);
    again = decodeMessage(m->second)->head.status == 200;
  }
  EXPECT_TRUE(again);
}

// A request that arrives whole a second time (the hub connection came back and its sender
// sent it again, or a direct send gave up and the whole went through the hub) is not run
// again: it gets the first run's answer, or an error that says it was served.
// Two sendings of one request wait for their sender's check, one whole, one in part: the
// verdict runs the whole one once and drops the other's part (the next entry of the table).
TEST(RelayServing, ARequestWholeAndInPartWhileItsSenderIsCheckedRunsOnce) {
  std::atomic<int> runs{0};
  Site site([&](ServerRequest&, ResponseWriter& w) {
    runs++;
    w.write("ran");
  });
  RelayRig r;
  r.target = site.base();
  std::promise<void> go;
  std::shared_future<void> decided = go.get_future().share();
  std::atomic<bool> asked{false};
  r.relay().allow = [&, decided](const std::string&) {
    asked = true;
    decided.wait();
    return true;
  };
  relayHeader rh;
  rh.method = "POST";
  rh.path = "/pay";
  const std::string m = encodeMessage(rh, "order 1");
  r.relay().deliverPayload("n-p", chunk(7, 0, 1, kRelayRequest, m));
  r.relay().deliverPayload("n-p", chunk(7, 0, 3, kRelayRequest, m.substr(0, 4)));
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  go.set_value();
  auto a = r.nextMessage(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->first.h.id, 7u);
  EXPECT_EQ(decodeMessage(a->second)->body, "ran");
  EXPECT_TRUE(eventually([&] { return r.relay().partialBytes() == 0; }));
  EXPECT_EQ(runs.load(), 1);
}

TEST(RelayServing, ARequestSentAgainWholeRunsOnce) {
  std::atomic<int> runs{0};
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  Site site([&](ServerRequest& q, ResponseWriter& w) {
    int n = ++runs;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !hold; });
    w.write(fmt::format("run {} of {}", n, q.readBody(1 << 20).valueOr("")));
  });
  relayHeader rh;
  rh.method = "POST";
  rh.path = "/pay";
  const std::string pay = encodeMessage(rh, "order 1"), other = encodeMessage(rh, "order 2");
  enum Way { hub, link, linkHalf };
  struct Step {
    Way way;
    const std::string* msg;
    int status = 0;  // 0: no answer comes of it
    std::string body;
  };
  const std::string served = "this request was already served; its answer is no longer kept";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int runs;
    size_t keep = 16u << 20;
  } cases[] = {
      {"sent again through the hub after a reconnect",
       {{hub, &pay, 200, "run 1 of order 1"}, {hub, &pay, 200, "run 1 of order 1"}},
       1},
      {"a direct send that gave up after all its pieces went, then the hub",
       {{link, &pay, 200, "run 1 of order 1"}, {hub, &pay, 200, "run 1 of order 1"}},
       1},
      {"a direct send that gave up part-way, then the hub",
       {{linkHalf, &pay, 0, ""}, {hub, &pay, 200, "run 1 of order 1"}},
       1},
      {"the answer is past the budget for kept answers",
       {{hub, &pay, 200, "run 1 of order 1"}, {link, &pay, 409, ""}, {hub, &pay, 409, ""}},
       1,
       8},
      {"another request under the id (its sender started again)",
       {{hub, &pay, 200, "run 1 of order 1"}, {hub, &other, 200, "run 2 of order 2"}},
       2},
  };
  for (auto& c : cases) {
    RelayOptions o;
    o.maxKeptBytes = c.keep;
    RelayRig r(o);
    r.target = site.base();
    runs = 0;
    for (auto& st : c.steps) {
      const std::string& m = *st.msg;
      size_t piece = 5, count = (m.size() + piece - 1) / piece;
      if (st.way == hub) r.sendFrom("n-p", 7, kRelayRequest, m);
      for (size_t i = 0; st.way != hub && i < (st.way == link ? count : count / 2); i++)
        r.relay().deliverPayload(
            "n-p", chunk(7, uint32_t(i), uint32_t(count), kRelayRequest, m.substr(i * piece, piece)));
      if (st.status == 0) continue;
      auto a = r.nextMessage(10s);
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(a->first.h.id, 7u) << c.name;
      auto d = decodeMessage(a->second);
      ASSERT_TRUE(d.ok()) << c.name;
      EXPECT_EQ(d->head.status, st.status) << c.name;
      EXPECT_EQ(d->body, st.body) << c.name;
      EXPECT_EQ(d->head.error, st.status == 409 ? served : "") << c.name;
    }
    EXPECT_EQ(runs.load(), c.runs) << c.name;
    EXPECT_EQ(r.relay().partialBytes(), 0u) << c.name;  // the half a gave-up send left is gone too
  }

  // Sent again while the first is still being served: one run, one answer.
  RelayRig r;
  r.target = site.base();
  runs = 0;
  {
    std::lock_guard lk(mu);
    hold = true;
  }
  r.sendFrom("n-p", 8, kRelayRequest, pay);
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  r.sendFrom("n-p", 8, kRelayRequest, pay);
  for (size_t i = 0; i < pay.size(); i += 5)
    r.relay().deliverPayload(
        "n-p", chunk(8, uint32_t(i / 5), uint32_t((pay.size() + 4) / 5), kRelayRequest, pay.substr(i, 5)));
  ASSERT_TRUE(eventually([&] { return r.relay().repeatMsgs == 2; }));
  {
    std::lock_guard lk(mu);
    hold = false;
  }
  cv.notify_all();
  std::vector<std::pair<uint32_t, std::string>> answers;
  auto next = [&] {
    auto a = r.nextMessage(10s);
    if (a) answers.emplace_back(a->first.h.id, decodeMessage(a->second)->body);
    return a.has_value();
  };
  ASSERT_TRUE(next());
  // Sent once the answer to 8 is out, so that its own cannot overtake it.
  r.sendFrom("n-p", 9, kRelayRequest, other);
  while (answers.back().first != 9) ASSERT_TRUE(next());
  EXPECT_EQ(answers, (std::vector<std::pair<uint32_t, std::string>>{{8, "run 1 of order 1"},
                                                                    {9, "run 2 of order 2"}}));
  EXPECT_EQ(runs.load(), 2);
}

// A link on a stand-in for the link helper's stack: what the node sends over it is kept, and
// the test ends it as the helper's end does.
struct HelperLink : RtcStack, RtcPeer, RtcChannel, std::enable_shared_from_this<HelperLink> {
  std::mutex mu;
  std::condition_variable cv;
  RtcPeer::Events pev;
  RtcChannel::Events cev;
  std::vector<std::string> sent;
  Result<std::shared_ptr<RtcPeer>> newPeer(const RtcConfig&, RtcPeer::Events e) override {
    pev = std::move(e);
    return std::shared_ptr<RtcPeer>(shared_from_this());
  }
  Result<std::shared_ptr<RtcChannel>> createChannel(const std::string&) override {
    return std::shared_ptr<RtcChannel>(shared_from_this());
  }
  Status createOffer() override { return {}; }
  Status createAnswer() override { return {}; }
  Status setRemote(const std::string&, const std::string&) override { return {}; }
  Status addCandidate(const IceCandidate&) override { return {}; }
  std::string localSDP(Duration) override { return "v=0"; }
  std::optional<RtcPair> selectedPair() override { return RtcPair{"host", "127.0.0.1:1", "host", "127.0.0.1:2"}; }
  std::string pcState() override { return "connected"; }
  void close() override {}
  void bind(RtcChannel::Events e) override {
    std::lock_guard lk(mu);
    cev = std::move(e);
  }
  Status send(std::string_view m) override {
    std::lock_guard lk(mu);
    sent.emplace_back(m);
    cv.notify_all();
    return {};
  }
  uint64_t buffered() override { return 0; }
  void setLowMark(uint64_t) override {}
  // The next n messages the node sent over the link.
  std::vector<std::string> take(size_t n) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 10s, [&] { return sent.size() >= n; })) return {};
    std::vector<std::string> out(sent.begin(), sent.begin() + long(n));
    sent.erase(sent.begin(), sent.begin() + long(n));
    return out;
  }
};

// The link helper ends while a request is on its link: the request's bytes never reached the
// member, or the member ran it and its answer went with the link. Either way the request goes
// again through the hub under its id, runs once at the member, and its caller gets the answer whole.
TEST(RelayCaller, ARequestOnALinkTheLinkHelperTookGoesAgainThroughTheHub) {
  ScopedEnv meshOn("QUORLIN_MESH", std::nullopt);  // the tests' default is off
  std::atomic<int> runs{0};
  Site site([&](ServerRequest& q, ResponseWriter& w) {
    w.write(fmt::format("run {} of ", ++runs) + q.readBody(1 << 20).valueOr(""));
  });
  const std::string body = pattern(100000);
  for (bool reachedMember : {false, true}) {
    SCOPED_TRACE(reachedMember ? "the answer went with the link" : "the request went with the link");
    runs = 0;
    RelayRig a, member;
    member.target = site.base();
    auto link = std::make_shared<HelperLink>();
    MeshHooks mh;
    mh.selfId = [] { return std::string("n-self"); };
    mh.allowed = [](const std::string&) { return true; };
    mh.signal = [](const std::string&, const std::string&) { return okStatus(); };
    mh.deliver = [&a](const std::string& from, std::string_view c) { a.relay().deliverPayload(from, c); };
    mh.lostWithHelper = [&a](const std::string& m) { a.relay().linkLost(m); };
    mh.fetchIce = [] { return Result<std::vector<IceServer>>(std::vector<IceServer>{}); };
    mh.interfaces = [] { return std::vector<NetIf>{{"lo", "127.0.0.1", true, true}}; };
    mh.stack = [link]() -> Result<std::shared_ptr<RtcStack>> { return std::shared_ptr<RtcStack>(link); };
    MeshOptions mo;
    mo.allowLoopback = true;
    mo.stun = "";
    a.relay().mesh = std::make_unique<Mesh>(std::move(mh), mo);
    a.relay().mesh->want("n-z");  // this node offers: its id is the lesser
    {
      std::lock_guard lk(link->mu);
      ASSERT_TRUE(link->cev.open);
    }
    link->cev.open();
    auto ping = link->take(1);
    ASSERT_EQ(ping.size(), 1u);
    ping[0][12] = char(kRelayPong);
    link->cev.message(ping[0]);
    ASSERT_TRUE(eventually([&] { return a.relay().mesh->Stats()["peers"] == json{{"n-z", "direct"}}; }));

    std::string url = a.serveCallerSide() + "/relay/n-z/pay";
    auto answered = std::async(std::launch::async, [&] { return call(url, "POST", body); });
    auto onLink = link->take((body.size() + 200) / kLinkPiece + 1);
    ASSERT_FALSE(onLink.empty());
    auto head = parseChunkHead(onLink[0]);
    ASSERT_TRUE(head);
    ASSERT_EQ(head->count, onLink.size());
    std::string request;
    for (auto& c : onLink) request += c.substr(kChunkHead);
    if (reachedMember) {
      for (auto& c : onLink) member.relay().deliverPayload("n-a", c);
      auto lostAnswer = member.nextMessage(10s);
      ASSERT_TRUE(lostAnswer);
      EXPECT_EQ(lostAnswer->first.h.id, head->id);
    }
    link->pev.lost("link helper ended: SIGSEGV");

    auto again = a.nextMessage(10s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->first.to, "n-z");
    EXPECT_EQ(again->first.h.id, head->id);
    EXPECT_EQ(again->first.h.kind, kRelayRequest);
    EXPECT_EQ(again->second, request);
    member.sendFrom("n-a", head->id, kRelayRequest, again->second);
    auto answer = member.nextMessage(10s);
    ASSERT_TRUE(answer);
    a.sendFrom("n-z", head->id, kRelayAnswer, answer->second);
    auto got = answered.get();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "run 1 of " + body);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(member.relay().repeatMsgs.load(), reachedMember ? 1 : 0);
  }
}

// What the node remembers of the requests it ran is bounded in ids and in answer bytes, and
// both bounds are shared: a stranger's flood takes room from itself, never from a partner
// within its share.
TEST(RelayServing, RememberedRequestsAreBoundedAndShared) {
  ServedRequests::Options o;
  o.maxIds = 100;
  o.maxBytes = 1000;
  auto t0 = Clock::now();
  auto answer = [](size_t n) {
    auto k = std::make_shared<ServedRequests::Kept>();
    k->body.assign(n, 'a');
    return k;
  };
  using Seen = ServedRequests::Seen;
  auto serve = [&](ServedRequests& s, const std::string& from, uint32_t id, size_t bytes) {
    ASSERT_EQ(s.begin(from, id, 1, t0).seen, Seen::fresh) << from << " " << id;
    s.done(from, id, answer(bytes), t0);
  };
  auto seen = [&](ServedRequests& s, const std::string& from, uint32_t id) {
    auto l = s.begin(from, id, 1, t0 + 1s);
    if (l.seen == Seen::fresh) s.forget(from, id);
    return l.seen;
  };
  struct Batch {
    const char* from;
    int ids;
    size_t bytes;  // of each answer
  };
  struct Expect {
    const char* from;
    uint32_t id;
    Seen seen;  // fresh: forgotten (checked last: it notes the id anew)
  };
  struct Case {
    const char* name;
    std::vector<Batch> batches;
    std::vector<Expect> expect;
  } cases[] = {
      {"a stranger's flood after a partner's requests",
       {{"n-partner", 40, 10}, {"n-stranger", 1000, 10}},
       {{"n-partner", 0, Seen::kept},
        {"n-partner", 39, Seen::kept},
        {"n-stranger", 999, Seen::kept},
        {"n-stranger", 0, Seen::fresh}}},
      {"a partner past its share of the bytes: its answers make way, its ids stay",
       {{"n-partner", 40, 100}, {"n-stranger", 1000, 10}},
       {{"n-partner", 0, Seen::served},
        {"n-partner", 39, Seen::kept},
        {"n-stranger", 999, Seen::kept},
        {"n-stranger", 0, Seen::fresh}}},
      {"a stranger alone held the bounds, then a partner takes its share",
       {{"n-stranger", 300, 10}, {"n-partner", 40, 10}},
       {{"n-partner", 0, Seen::kept},
        {"n-partner", 39, Seen::kept},
        {"n-stranger", 299, Seen::kept},
        {"n-stranger", 0, Seen::fresh}}},
  };
  for (auto& c : cases) {
    ServedRequests s(o);
    for (auto& b : c.batches)
      for (int i = 0; i < b.ids; i++) serve(s, b.from, uint32_t(i), b.bytes);
    EXPECT_LE(s.ids(), o.maxIds) << c.name;
    EXPECT_LE(s.keptBytes(), o.maxBytes) << c.name;
    for (auto& e : c.expect)
      EXPECT_EQ(seen(s, e.from, e.id), e.seen) << c.name << ": " << e.from << " " << e.id;
  }

  // In service, a request is seen as served whatever its bytes; done, only with the same bytes.
  ServedRequests s(o);
  EXPECT_EQ(s.begin("n-p", 1, 1, t0).seen, Seen::fresh);
  EXPECT_EQ(s.begin("n-p", 1, 2, t0).seen, Seen::serving);
  EXPECT_TRUE(s.inService("n-p", 1));
  s.done("n-p", 1, answer(5), t0);
  EXPECT_EQ(s.begin("n-p", 1, 1, t0).seen, Seen::kept);
  // Answers are kept for a while, ids longer; then both are gone.
  s.prune(t0 + o.keptLife);
  EXPECT_EQ(s.begin("n-p", 1, 1, t0 + o.keptLife).seen, Seen::served);
  s.prune(t0 + o.life);
  EXPECT_EQ(s.ids(), 0u);
  EXPECT_EQ(s.keptBytes(), 0u);
}

// A flood of offline notices writes one line per interval (each is told to the gossip), and
// the members heard gossiping through the hub are forgotten once nobody asks about them, and
// bounded meanwhile: a full map makes way for a newcomer by forgetting the member heard
// longest ago, one whose gossip never counted here before any whose gossip did.
TEST(RelayCaller, OfflineNoticesAreRateLimitedAndHubGossipersPruned) {
  RelayOptions o;
  o.gcEvery = 20ms;
  o.hubHeardLife = 200ms;
  o.maxHubHeard = 8;
  RelayRig r(o, false);
  LogLines log;
  std::set<std::string> told;
  r.relay().offline = [&](const std::string& member) { told.insert(member); };
  for (int i = 0; i < 2000; i++) r.relay().deliver(offlineNotice("n-gone" + std::to_string(i % 7)));
  EXPECT_EQ(log.count("is offline"), 1);
  EXPECT_EQ(told.size(), 7u);

  auto ids = [](int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i <= to; i++) out.push_back("n-g" + std::to_string(i));
    return out;
  };
  struct Case {
    const char* name;
    std::vector<std::string> arrivals;
    std::vector<std::string> kept;  // in id order
    std::set<std::string> ranked = {};  // their gossip counted, just after they were heard
  } cases[] = {
      {"twenty members, room for eight", ids(0, 19), ids(12, 19)},
      {"one of them heard again before a newcomer",
       [&] {
         auto a = ids(0, 19);
         a.push_back("n-g12");
         a.push_back("n-g20");
         return a;
       }(),
       {"n-g12", "n-g14", "n-g15", "n-g16", "n-g17", "n-g18", "n-g19", "n-g20"}},
      {"two members whose gossip counted, then eighteen ids that only sent a chunk",
       ids(0, 19),
       {"n-g0", "n-g1", "n-g14", "n-g15", "n-g16", "n-g17", "n-g18", "n-g19"},
       {"n-g0", "n-g1"}},
      {"every member's gossip counted: the one heard longest ago makes way",
       ids(0, 8),
       ids(1, 8),
       {"n-g0", "n-g1", "n-g2", "n-g3", "n-g4", "n-g5", "n-g6", "n-g7", "n-g8"}},
  };
  for (auto& c : cases) {
    RelayOptions lasting;
    lasting.maxHubHeard = 8;
    RelayRig full(lasting, false);
    for (auto& id : c.arrivals) {
      full.relay().deliver(frameFrom(id, 1, 0, 2, kRelayGossip, "x"));
      if (c.ranked.count(id)) full.relay().rankHubGossip(id);
    }
    std::vector<std::string> kept;
    for (auto& [id, at] : full.relay().hubHeard()) kept.push_back(id);
    EXPECT_EQ(kept, c.kept) << c.name;
    EXPECT_TRUE(full.relay().heardGossipViaHub(c.arrivals.back(), 10s)) << c.name;
    bool g0Kept = std::find(c.kept.begin(), c.kept.end(), "n-g0") != c.kept.end();
    EXPECT_EQ(full.relay().heardGossipViaHub("n-g0", 10s), g0Kept) << c.name;
  }

  for (int i = 0; i < 20; i++)
    r.relay().deliver(frameFrom("n-g" + std::to_string(i), 1, 0, 2, kRelayGossip, "x"));
  EXPECT_LE(r.relay().hubHeard().size(), 8u);
  EXPECT_TRUE(eventually([&] { return r.relay().hubHeard().empty(); }));
}

// What another member sends reaches the log as one line with its query values masked.
TEST(RelayLog, OutsideValuesCannotForgeLinesOrLeakQueries) {
  RelayRig r;
  r.relay().allow = [](const std::string&) { return true; };
  r.target = "http://127.0.0.1:9";  // nothing listens: every request fails and is logged
  std::mutex mu;
  std::vector<std::string> lines;
  relayLog().reset();  // earlier tests' error lines may have spent this minute's budget
  setLogSink([&](const std::string& l) {
    std::lock_guard lk(mu);
    lines.push_back(l);
  });
  struct Sink {
    ~Sink() { setLogSink({}); }
  } sink;
  struct Case {
    std::string from, method, path, want;
  } cases[] = {
      {"n-p", "GET", "/v1/x?key=secret&n=2", "relay: <- p GET /v1/x?key=***&n=***: 0 B in, local 502"},
      {"n-p", "GET", "/v1/y\n2026/01/01 00:00:00 forged", "relay: <- p GET /v1/y\\n2026/01/01 00:00:00 forged: "},
      {"n-\x1b[2J", "PO\rST", "/v1/z", "relay: <- \\x1b[2J PO\\rST /v1/z: "},
  };
  uint32_t id = 0;
  for (auto& c : cases) {
    relayHeader rh;
    rh.method = c.method;
    rh.path = c.path;
    r.sendFrom(c.from, ++id, kRelayRequest, encodeMessage(rh, ""));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return std::any_of(lines.begin(), lines.end(), [&](auto& l) { return l.find(c.want) != std::string::npos; });
    })) << c.want;
  }
  std::lock_guard lk(mu);
  for (auto& l : lines) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l;
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
  }
}

TEST(RelayLog, SpacingAndErrorBudget) {
  std::vector<std::string> out;
  auto now = Clock::now();
  logLimiter l({.print = [&](const std::string& s) { out.push_back(s); }, .now = [&] { return now; }});
  for (int i = 0; i < 5; i++) l.print("k", "ordinary " + std::to_string(i), false);
  now += 5s;
  l.print("k", "later", false);
  EXPECT_EQ(out, (std::vector<std::string>{"ordinary 0", "later (+4 more since)"}));
  out.clear();
  now += 61s;
  for (int i = 0; i < 31; i++) l.print("e", "error", true);
  EXPECT_EQ(out.size(), 30u);
  now += 61s;
  l.print("e", "error", true);
  EXPECT_EQ(out.back(), "error (+1 more since)");
}

TEST(RelayProcess, TwoNodesThroughOneHub) {
  FakeHub hub;
  hub.forwardRelay({{"tok-a", "n-a"}, {"tok-b", "n-b"}});
  const std::string answer = pattern(50u << 20);
  std::atomic<bool> slowSeen{false};
  Site site([&](ServerRequest& q, ResponseWriter& w) {
    if (q.path == "/echo") {
      auto body = q.readBody(kMaxRelayBody);
      w.write(body.ok() ? sha256Hex(*body) + " " + std::to_string(body->size()) : "unread");
    } else if (q.path == "/big") {
      w.headers().set("Content-Length", std::to_string(answer.size()));
      w.write(answer);
    } else if (q.path == "/slow") {
      slowSeen = true;
      q.ctx.waitFor(30s);
    }
  });
  FakeService svc;
  json dir = {{"members", {{{"id", "n-b"}}}}, {"source", "service"}};
  svc.onJSON("GET /v1/node/directory", dir);
  NodeProc a("n-a", "tok-a", hub.url(), "", svc.url());
  NodeProc b("n-b", "tok-b", hub.url(), site.base());
  ASSERT_TRUE(hub.waitSessions(2, 15s));
  ASSERT_TRUE(eventually([&] { return b.log().find("relay: QUORLIN_RELAY_TARGET is set: every member may reach " +
                                                   site.base()) != std::string::npos; }));
  ASSERT_TRUE(eventually([&] { return a.log().find("relay: QUORLIN_RELAY_TARGET") == std::string::npos; }));

  std::string up = pattern(5u << 20);
  auto echo = call(a.relayURL("n-b/echo"), "POST", up);
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(echo.body, sha256Hex(up) + " " + std::to_string(up.size()));

  auto big = call(a.relayURL("n-b/big"));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body.size(), answer.size());
  EXPECT_TRUE(big.body == answer);

  // a has no relay target set: its partner test decides, and n-b is no partner of it.
  auto refused = call(b.relayURL("n-a/x"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.headers.get("X-Quorlin-Relay-Error"), "not a partner in this member's group");

  // The network view and the partner list of the state document.
  Headers mark;
  mark.set("X-Quorlin", "1");
  std::string ui = "http://127.0.0.1:" + std::to_string(a.port);
  auto net = call(ui + "/api/network", "GET", "", mark);
  EXPECT_EQ(net.status, 200);
  EXPECT_EQ(parseJSON(net.body).valueOr(json()), dir);
  auto state = parseJSON(call(ui + "/api/state", "GET", "", mark).body).valueOr(json());
  EXPECT_EQ(state["peers"], json::array());

  // b goes away while a's caller waits: the hub's notice ends the wait.
  std::promise<ClientResponse> res;
  std::thread t([&] { res.set_value(call(a.relayURL("n-b/slow"))); });
  ASSERT_TRUE(eventually([&] { return slowSeen.load(); }, 10s));
  b.child->kill();
  auto gone = res.get_future().get();
  t.join();
  EXPECT_EQ(gone.status, 502);
  EXPECT_EQ(gone.headers.get("X-Quorlin-Relay-Error"), "member n-b is offline");
  EXPECT_NE(a.log().find("relay: peer n-b is offline"), std::string::npos);
}
