#include "gossip.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

#include "base/ed25519.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/util.h"
#include "config.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_service.h"
#include "node_proc.h"
#include "testutil.h"

using namespace q;
using q::test::FakeHub;
using namespace std::chrono_literals;

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(netNow().time_since_epoch()).count();
}
int64_t nowS() { return nowMs() / 1000; }

// The network's authority and members with certified keys.
struct Authority {
  Ed25519Key key = *ed25519FromSeed(std::string(32, 'A'));
  std::string pubB64() const { return base64Encode(key.pub); }
  gossipCert certify(const std::string& node, const std::string& pubB64, int64_t exp) const {
    gossipCert c{node, pubB64, exp, ""};
    c.sig = base64Encode(ed25519Sign(key, certMessage(c)));
    return c;
  }
};

struct Member {
  std::string id;
  Ed25519Key key;
  gossipCert cert;
  Member(const Authority& a, std::string node, char seed) : id(std::move(node)) {
    key = *ed25519FromSeed(std::string(32, seed));
    cert = a.certify(id, base64Encode(key.pub), nowS() + 3600);
  }
  gossipEnvelope record(int64_t at, const std::string& gpu = "RTX") const {
    gossipStatus st;
    st.node = id;
    st.at = at;
    st.gpu = gpu;
    gossipEnvelope e;
    e.body = encodeStatus(st);
    e.sig = base64Encode(ed25519Sign(key, e.body));
    e.cert = cert;
    return e;
  }
};

std::string message(const std::vector<gossipEnvelope>& envs) {
  json recs = json::array();
  for (auto& e : envs) recs.push_back(envelopeJSON(e));
  return json{{"records", recs}}.dump();
}

struct GossipFixture : ::testing::Test {
  FakeService svc;
  TempDir dir;
  ScopedEnv api{"QUORLIN_API", svc.url()};
  Authority auth;
  std::unique_ptr<Store> store;
  std::unique_ptr<Gossip> g;
  Gossip::Clock::time_point t = Gossip::Clock::now();
  std::mutex sendMu;  // hub sends run in tasks of their own

  void SetUp() override {
    auto s = Store::open(dir.path);
    ASSERT_TRUE(s.ok());
    store = std::move(s.value());
    store->Update([](Settings& st) {
      st.nodeId = "self";
      st.nodeToken = "tok-1";
    });
    make();
  }
  void make() {
    g.reset();
    g = std::make_unique<Gossip>(GossipHooks{store.get(), {}});
    g->now = [this] { return t; };
    g->net.isPartner = [](const std::string&) { return true; };
  }
  // The neighbours answer: the authority, this member's certificate, contacts.
  void answer(std::vector<std::string> contacts = {}, std::optional<gossipCert> cert = {}) {
    json ns = json::array();
    for (auto& c : contacts) ns.push_back({{"id", c}, {"country", "NL"}});
    gossipCert own = cert ? *cert : auth.certify("self", g->PubKey(), nowS() + 3600);
    svc.onJSON("GET /v1/node/neighbors",
               {{"neighbors", ns}, {"cert", envelopeJSON({"", "", own, 0})["cert"]}, {"authority", auth.pubB64()},
                {"country", "DE"}});
  }
  void round() {
    g->round();
    g->waitSends();
  }
  void refreshNow() {
    t += 1h;  // past any earlier call's minimum age
    g->refresh(0s);
  }
};

TEST(GossipRing, NeighboursOfTheRing) {
  std::vector<std::string> ring;
  // Formatted, not `"m" + text`: that sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105651).
  for (int i = 0; i < 9; i++) ring.push_back(fmt::format("m{}", i));
  auto of = [&](int n, int index) {
    std::vector<std::string> r(ring.begin(), ring.begin() + n);
    return Gossip::ringNeighbors(r, index);
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(of(5, 0), (V{"m1", "m4", "m2", "m3"}));
  EXPECT_EQ(of(9, 0), (V{"m1", "m8", "m2", "m7", "m3", "m6"}));
  EXPECT_EQ(of(2, 1), (V{"m0"}));
  EXPECT_EQ(of(7, 0), (V{"m1", "m6", "m2", "m5"}));  // n/3 = 2 adds nothing new
  EXPECT_TRUE(of(1, 0).empty());
  EXPECT_TRUE(of(5, -1).empty());
  EXPECT_EQ(Gossip::ringHash("a"), sha256Hex(std::string("ring\0a", 6)));
}

TEST_F(GossipFixture, VerificationChecksInOrder) {
  Member m(auth, "m1", 'm');
  std::string a = auth.key.pub;
  EXPECT_TRUE(g->verify(a, m.record(nowMs())).ok());

  struct Case {
    const char* name;
    std::string authority;
    gossipEnvelope env;
    const char* err;
  };
  auto tampered = m.record(nowMs());
  tampered.body.replace(tampered.body.find("RTX"), 3, "GTX");
  auto badCert = m.record(nowMs());
  badCert.cert.node = "m2";
  auto expired = m.record(nowMs());
  expired.cert = auth.certify("m1", base64Encode(m.key.pub), nowS() - 2);
  Member other(auth, "m2", 'o');
  auto aboutOther = m.record(nowMs());
  {  // signed by m1's certified key, but the body names m2
    gossipStatus st;
    st.node = "m2";
    st.at = nowMs();
    aboutOther.body = encodeStatus(st);
    aboutOther.sig = base64Encode(ed25519Sign(m.key, aboutOther.body));
  }
  auto uncertified = m.record(nowMs());
  uncertified.cert = other.cert;  // a key without a certificate of its own signed the record
  std::vector<Case> cases = {
      {"no authority", "", m.record(nowMs()), "no authority key yet"},
      {"cert by another authority", std::string(32, 'x'), m.record(nowMs()), "certificate not signed by the network"},
      {"cert altered", a, badCert, "certificate not signed by the network"},
      {"cert expired", a, expired, "certificate expired"},
      {"body tampered", a, tampered, "bad record signature"},
      {"key without certificate", a, uncertified, "bad record signature"},
      {"record about another member", a, aboutOther, "record is not about the certified member"},
      {"601 s old", a, m.record(nowMs() - 601'000), "stale record"},
      {"61 s ahead", a, m.record(nowMs() + 61'000), "stale record"},
      // Times whose age would overflow.
      {"at near the lowest", a, m.record(INT64_MIN + 1), "record is not about the certified member"},
      {"at below zero", a, m.record(-1), "record is not about the certified member"},
      {"at near the highest", a, m.record(INT64_MAX), "record is not about the certified member"},
  };
  for (auto& c : cases) {
    auto r = g->verify(c.authority, c.env);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().msg, c.err) << c.name;
  }
  EXPECT_TRUE(g->verify(a, m.record(nowMs() - 599'000)).ok());
  EXPECT_TRUE(g->verify(a, m.record(nowMs() + 59'000)).ok());
  auto lastSecond = m.record(nowMs());
  lastSecond.cert = auth.certify("m1", base64Encode(m.key.pub), nowS() + 1);
  EXPECT_TRUE(g->verify(a, lastSecond).ok());
}

TEST_F(GossipFixture, ReceivingStoresNewerRecordsAndCountsRefusals) {
  Member m(auth, "m1", 'm');
  // Before the authority is known every record is refused.
  g->onMessage("m1", message({m.record(nowMs())}));
  EXPECT_EQ(g->rejected.load(), 1);
  EXPECT_TRUE(g->Known().empty());

  answer();
  refreshNow();
  std::vector<std::string> backs;
  g->net.back = [&](const std::string& id) { backs.push_back(id); };
  int64_t at = nowMs() - 300'000;
  t += 3s;
  g->onMessage("m9", message({m.record(at)}));
  ASSERT_EQ(g->Known().count("m1"), 1u);
  EXPECT_EQ(g->Known()["m1"].env.hops, 1);
  EXPECT_EQ(g->Known()["m1"].via, "m9");

  // 1.5 s later the same sender is dropped uncounted; after 2 s it is heard.
  t += 1500ms;
  int64_t recv = g->recvMsgs;
  g->onMessage("m9", message({m.record(at + 1000)}));
  EXPECT_EQ(g->recvMsgs, recv);
  t += 500ms;
  g->onMessage("m9", message({m.record(at)}));  // the same at: skipped
  EXPECT_EQ(g->recvMsgs, recv + 1);
  EXPECT_EQ(g->accepted.load(), 1);
  t += 2s;
  g->onMessage("m9", message({m.record(at - 5000)}));  // a replayed older record
  EXPECT_EQ(g->accepted.load(), 1);
  t += 2s;
  g->onMessage("m9", message({m.record(at + 121'000)}));
  EXPECT_EQ(g->accepted.load(), 2);
  EXPECT_EQ(backs, std::vector<std::string>{"m1"});

  // A record about this member is skipped; 401 records are dropped whole, 400 are read.
  Member self(auth, "self", 's');
  t += 2s;
  g->onMessage("m9", message({self.record(nowMs())}));
  EXPECT_EQ(g->Known().count("self"), 0u);
  std::vector<gossipEnvelope> many(401, Member(auth, "m2", 'n').record(nowMs()));
  t += 2s;
  recv = g->recvMsgs;
  g->onMessage("m9", message(many));
  EXPECT_EQ(g->Known().count("m2"), 0u);
  many.pop_back();
  t += 2s;
  g->onMessage("m9", message(many));
  EXPECT_EQ(g->Known().count("m2"), 1u);
  EXPECT_EQ(g->recvMsgs, recv + 2);

  // Senders that are neither neighbours nor partners, and oversize or broken messages.
  g->net.isPartner = [](const std::string&) { return false; };
  t += 2s;
  recv = g->recvMsgs;
  g->onMessage("stranger", message({Member(auth, "m3", 'q').record(nowMs())}));
  EXPECT_EQ(g->recvMsgs, recv);
  g->onMessage("m1", std::string(kGossipMaxMsg + 1, ' '));  // m1 is fresh in the table: a neighbour
  EXPECT_EQ(g->recvMsgs, recv);
  for (std::string bad : {"", "[", "{\"records\":7}", "{\"records\":[1,{\"body\":\"!!\"}]}"}) {
    t += 2s;
    g->onMessage("m1", bad);
  }
  EXPECT_EQ(g->Known().size(), 2u);
}

TEST_F(GossipFixture, OwnRecordIsSignedWithACertificateForItsOwnKey) {
  g->signSelf();
  EXPECT_FALSE(jbool(g->State(), "certified"));
  // A certificate for another key is never taken.
  answer({}, auth.certify("self", base64Encode(std::string(32, 'z')), nowS() + 3600));
  refreshNow();
  EXPECT_FALSE(jbool(g->State(), "certified"));
  answer();
  refreshNow();
  EXPECT_TRUE(jbool(g->State(), "certified"));

  std::map<std::string, gossipLink> links = {{"m2", {"m2", "direct", 40}}};
  g->net.links = [&] { return links; };
  gossipStatus st;
  st.os = "linux";
  st.cores = 8;
  g->SetSelf(st);
  std::vector<std::string> bodies;
  std::string sentTo;
  g->net.hubSend = [&](const std::string& to, int kind, const std::string& msg) {
    std::lock_guard lk(sendMu);
    EXPECT_EQ(kind, kRelayKindGossip);
    auto recs = parseJSON(msg).value()["records"];
    for (auto& r : recs) bodies.push_back(envelopeFrom(r).value().body);
    sentTo = to;
    return Status{};
  };
  answer({"m2"});
  refreshNow();
  round();
  ASSERT_EQ(bodies.size(), 1u);
  auto own = decodeStatus(bodies[0]).value();
  EXPECT_EQ(own.node, "self");
  EXPECT_EQ(own.country, "DE");
  EXPECT_EQ(own.version, kVersion);
  EXPECT_EQ(own.os, "linux");
  ASSERT_EQ(own.links.size(), 1u);
  EXPECT_EQ(own.links[0].rttMs, 40);

  // A new round-trip time alone signs nothing new; another field does, and so do 240 s.
  auto signedAt = [&] { return decodeStatus(bodies.back()).value().at; };
  bodies.clear();
  links["m2"].rttMs = 90;
  t += 10s;
  round();
  EXPECT_TRUE(bodies.empty());
  links["m2"].path = "turn";
  t += 10s;
  round();
  ASSERT_EQ(bodies.size(), 1u);
  int64_t first = signedAt();
  bodies.clear();
  t += 241s;
  round();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_GE(signedAt(), first);
}

TEST_F(GossipFixture, NeighboursFromContactsThenTheRing) {
  answer({"c2", "c1", "self"});
  refreshNow();
  EXPECT_EQ(g->Neighbors(), (std::vector<std::string>{"c1", "c2"}));  // sorted, never self
  EXPECT_TRUE(g->isNeighbor("c1"));

  // Three fresh members: still the contacts; four: the ring.
  std::vector<Member> ms;
  for (char c : std::string("abcd")) ms.emplace_back(auth, std::string("r") + c, c);
  for (int i = 0; i < 3; i++) {
    t += 2s;
    g->onMessage("c1", message({ms[i].record(nowMs())}));
  }
  refreshNow();
  EXPECT_EQ(g->Neighbors(), (std::vector<std::string>{"c1", "c2"}));
  t += 2s;
  g->onMessage("c1", message({ms[3].record(nowMs())}));
  round();
  auto n = g->Neighbors();
  std::sort(n.begin(), n.end());
  EXPECT_EQ(n, (std::vector<std::string>{"ra", "rb", "rc", "rd"}));  // a ring of 5: all four

  // A member heard through the hub 179 s ago joins; at 181 s it does not.
  std::map<std::string, Gossip::Clock::time_point> heard = {{"h1", t - 179s}};
  g->net.hubHeard = [&] { return heard; };
  round();
  n = g->Neighbors();
  EXPECT_NE(std::find(n.begin(), n.end(), "h1"), n.end());
  heard["h1"] = t - 181s;
  round();
  n = g->Neighbors();
  EXPECT_EQ(std::find(n.begin(), n.end(), "h1"), n.end());

  // Of 400 members heard through the hub, the latest few join, and nobody else.
  // Formatted, not `"h" + text`: that sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105651).
  for (int i = 0; i < 400; i++) heard[fmt::format("h{}", 1000 + i)] = t - 170s + std::chrono::milliseconds(100 * i);
  round();
  n = g->Neighbors();
  ASSERT_EQ(n.size(), 4 + kGossipHubNeighbours);
  EXPECT_EQ(std::vector<std::string>(n.begin() + 4, n.end()),
            (std::vector<std::string>{"h1399", "h1398", "h1397", "h1396"}));
}

// Of the members heard gossiping through the hub, a round takes first those whose gossip here
// carried their own record, verified, then those whose gossip was admitted (another's record,
// even this member's own, proves nothing of its sender), each the latest first; ids that
// merely sent a chunk come last, however recently they sent it.
TEST_F(GossipFixture, HubNeighboursAreMembersWhoseGossipCountedFirst) {
  using Ago = std::chrono::seconds;
  struct Event {
    std::string from;
    Ago ago;            // heard through the hub this long before the round
    // "": only heard; "verified": its own record; "admitted": no record; "relayed": m2's
    // record; "ours": this member's own record
    const char* gossip;
  };
  std::vector<Event> strangers;
  for (int i = 1; i <= 5; i++) strangers.push_back({"j" + std::to_string(i), Ago(31 - i), ""});
  auto with = [&](std::vector<Event> first) {
    first.insert(first.end(), strangers.begin(), strangers.end());
    return first;
  };
  struct Case {
    const char* name;
    std::vector<Event> order;
    Ago later;  // between the gossip and the round
    std::vector<std::string> hubNeighbours;
  } cases[] = {
      {"two members' gossip verified, then five ids heard after them",
       with({{"m1", Ago(50), "verified"}, {"m2", Ago(40), "verified"}}),
       Ago(0),
       {"m2", "m1", "j5", "j4"}},
      {"a partner's gossip admitted after an older member's verified, then five ids",
       with({{"m1", Ago(100), "verified"}, {"p1", Ago(90), "admitted"}}),
       Ago(0),
       {"m1", "p1", "j5", "j4"}},
      {"a member's gossip verified over 180 s before the round counts as heard only",
       with({{"m1", Ago(60), "verified"}}),
       Ago(181),
       {"j5", "j4", "j3", "j2"}},
      {"a partner's gossip that carried another member's record, after an older member's own",
       with({{"m1", Ago(100), "verified"}, {"p1", Ago(90), "relayed"}}),
       Ago(0),
       {"m1", "p1", "j5", "j4"}},
      {"a partner's gossip that carried this member's own record, after an older member's own",
       with({{"m1", Ago(100), "verified"}, {"p1", Ago(90), "ours"}}),
       Ago(0),
       {"m1", "p1", "j5", "j4"}},
  };
  for (auto& c : cases) {
    make();
    g->net.isPartner = [](const std::string& id) { return id == "p1"; };
    answer({"c1", "c2"});
    refreshNow();
    // The members are known through a contact; the strangers are not.
    Member m1(auth, "m1", '1'), m2(auth, "m2", '2'), self(auth, "self", 's');
    t += 2s;
    g->onMessage("c1", message({m1.record(nowMs()), m2.record(nowMs())}));
    std::map<std::string, Gossip::Clock::time_point> heard;
    for (auto& e : c.order) {
      t += 2s;  // past the spacing of one sender's messages
      std::string kind = e.gossip;
      if (kind == "verified") g->onMessage(e.from, message({(e.from == "m1" ? m1 : m2).record(nowMs())}));
      if (kind == "admitted") g->onMessage(e.from, message({}));
      if (kind == "relayed") g->onMessage(e.from, message({m2.record(nowMs() + 1)}));
      if (kind == "ours") g->onMessage(e.from, message({self.record(nowMs())}));
    }
    t += c.later;
    for (auto& e : c.order) heard[e.from] = t - e.ago;
    g->net.hubHeard = [&] { return heard; };
    round();
    auto n = g->Neighbors();
    ASSERT_EQ(n.size(), 2 + kGossipHubNeighbours) << c.name;
    EXPECT_EQ(std::vector<std::string>(n.begin(), n.begin() + 2), (std::vector<std::string>{"c1", "c2"})) << c.name;
    EXPECT_EQ(std::vector<std::string>(n.begin() + 2, n.end()), c.hubNeighbours) << c.name;
  }
}

TEST_F(GossipFixture, RoundsSendWhatEachNeighbourLacks) {
  answer({"b", "c", "d"});
  refreshNow();
  std::map<std::string, std::vector<std::string>> got;  // neighbour -> record nodes
  std::vector<std::string> order;
  g->net.hubSend = [&](const std::string& to, int, const std::string& msg) {
    std::lock_guard lk(sendMu);
    order.push_back(to);
    json recs = parseJSON(msg).value()["records"];
    for (auto& r : recs) got[to].push_back(decodeStatus(envelopeFrom(r).value().body).value().node);
    return Status{};
  };
  Member b(auth, "b", 'b'), x(auth, "x", 'x');
  t += 2s;
  g->onMessage("b", message({b.record(nowMs()), x.record(nowMs())}));
  round();
  // Without open links at most two neighbours get a message through the hub per round.
  EXPECT_EQ(order.size(), 2u);
  // A record from b is never sent back to b, nor a record about b to b; the own record is
  // signed at the round's start and goes last.
  EXPECT_EQ(got["b"], (std::vector<std::string>{"self"}));
  EXPECT_EQ(got["c"], (std::vector<std::string>{"b", "x", "self"}));
  order.clear();
  got.clear();
  round();
  EXPECT_EQ(order, std::vector<std::string>{"d"});  // c already has them
  order.clear();

  // A neighbour heard through the hub gets its message beyond the limit; a direct link takes
  // what it can; a re-opened link gets everything again.
  std::map<std::string, int64_t> marks = {{"c", 1}};
  std::vector<std::string> linked;
  g->net.openPeers = [&] { return std::vector<std::string>{"c"}; };
  g->net.openedAt = [&](const std::string& id) { return marks[id]; };
  g->net.linkSend = [&](const std::string& to, int, const std::string&) {
    linked.push_back(to);
    return to == "c";
  };
  round();
  EXPECT_EQ(linked, std::vector<std::string>{"c"});  // a new link: the whole table again
  EXPECT_TRUE(order.empty());  // an open link somewhere: the hub only for members heard there
  linked.clear();
  round();
  EXPECT_TRUE(linked.empty());
  marks["c"] = 2;
  round();
  EXPECT_EQ(linked, std::vector<std::string>{"c"});
}

// A message the hub could not deliver (its offline notice for the member came back, while the
// send was on its way or after it) does not count as sent: the next round sends its records
// again, instead of the full resend ten rounds later.
TEST_F(GossipFixture, WhatTheHubCouldNotDeliverGoesAgain) {
  struct Case {
    const char* name;
    std::string refusedOnItsWay;  // the notice comes before the hub send returns
    std::string refusedAfter;     // the notice comes between the rounds
    std::set<std::string> second;
  } cases[] = {
      {"every send arrived", "", "", {"d"}},
      {"c was offline, told after the send", "", "c", {"c", "d"}},
      {"c was offline, told while the send was on its way", "c", "", {"c", "d"}},
      {"a notice about a member nothing went to", "", "z", {"d"}},
  };
  for (auto& c : cases) {
    make();
    answer({"b", "c", "d"});
    refreshNow();
    std::set<std::string> order;  // the sends run at once
    g->net.hubSend = [&](const std::string& to, int, const std::string&) {
      {
        std::lock_guard lk(sendMu);
        order.insert(to);
      }
      if (to == c.refusedOnItsWay) g->offline(to);
      return Status{};
    };
    Member b(auth, "b", 'b'), x(auth, "x", 'x');
    t += 2s;
    g->onMessage("b", message({b.record(nowMs()), x.record(nowMs())}));
    round();
    EXPECT_EQ(order, (std::set<std::string>{"b", "c"})) << c.name;
    order.clear();
    if (!c.refusedAfter.empty()) g->offline(c.refusedAfter);
    round();
    EXPECT_EQ(order, c.second) << c.name;
  }
}

// What is remembered of members heard from is pruned once they are not heard for 180 s, but
// a neighbour's last message stays for the state view.
TEST_F(GossipFixture, MembersHeardLongAgoAreForgotten) {
  answer({"c1"});
  refreshNow();
  for (int i = 0; i < 50; i++) g->onMessage(fmt::format("p{}", i), message({}));  // partners, all
  g->onMessage("c1", message({}));
  EXPECT_EQ(g->talkers(), 51u);
  t += 179s;
  round();
  EXPECT_EQ(g->talkers(), 51u);
  t += 2s;
  round();
  EXPECT_EQ(g->talkers(), 1u);
  json n = g->State()["neighbors"];
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0]["talkedAgo"], 181);
}

TEST_F(GossipFixture, BigBacklogsLeaveInSlices) {
  // Without an own certificate no own record joins the backlog.
  answer({"n1"}, auth.certify("self", base64Encode(std::string(32, 'z')), nowS() + 3600));
  auto backlog = [&](int n, size_t gpuChars) {
    make();
    refreshNow();
    for (int i = 0; i < n; i += 100) {  // 100 records a message stay under 1 MiB
      std::vector<gossipEnvelope> recs;
      for (int k = i; k < i + 100; k++)
        recs.push_back(
            Member(auth, fmt::format("m{}", k), char('a' + k % 26)).record(nowMs(), std::string(gpuChars, 'g')));
      t += 2s;
      g->onMessage("x", message(recs));
    }
    ASSERT_EQ(g->Known().size(), size_t(n));
  };
  // What the first neighbour of the ring receives, round by round.
  auto rounds = [&](int n) {
    std::string first;
    std::vector<size_t> sizes;
    g->net.hubSend = [&](const std::string& to, int, const std::string& msg) {
    std::lock_guard lk(sendMu);
      if (first.empty()) first = to;
      if (to == first) sizes.push_back(parseJSON(msg).value()["records"].size());
      return Status{};
    };
    for (int i = 0; i < n; i++) round();
    return sizes;
  };
  backlog(500, 10);
  EXPECT_EQ(rounds(3), (std::vector<size_t>{400, 99}));  // never its own record
  backlog(400, 2800);  // about 1.5 MiB as one message
  EXPECT_EQ(rounds(3), (std::vector<size_t>{199, 200}));
}

TEST_F(GossipFixture, NeighboursCallOnlyWhenDue) {
  answer({"a", "b", "c", "d"});
  refreshNow();
  ASSERT_EQ(svc.count("GET /v1/node/neighbors"), 1u);
  EXPECT_EQ(svc.last()->headers.get("Authorization"), "Bearer tok-1");
  std::vector<Member> ms;
  for (char c : std::string("abcd")) ms.emplace_back(auth, std::string(1, c), c);
  for (auto& m : ms) {
    t += 2s;
    g->onMessage("a", message({m.record(nowMs())}));
  }
  auto at = t;
  t = at + 200s;
  g->refresh(60s);
  EXPECT_EQ(svc.count("GET /v1/node/neighbors"), 1u);
  g->knock();  // a stranger asked for a link
  g->refresh(60s);
  EXPECT_EQ(svc.count("GET /v1/node/neighbors"), 2u);
  t += 301s;
  g->refresh(60s);
  EXPECT_EQ(svc.count("GET /v1/node/neighbors"), 3u);

  // A missing authority keeps the old key; a failing call changes nothing.
  svc.onJSON("GET /v1/node/neighbors", {{"neighbors", json::array()}, {"country", "FR"}});
  refreshNow();
  EXPECT_TRUE(jbool(g->State(), "certified"));
  svc.on("GET /v1/node/neighbors", FakeReply{500, ""});
  refreshNow();
  t += 2s;
  g->onMessage("a", message({ms[0].record(nowMs() + 1000)}));
  EXPECT_EQ(g->accepted.load(), 5);  // the authority key is still known
}

TEST_F(GossipFixture, StateAndDirectoryViews) {
  EXPECT_EQ(parseJSON(g->directory()).value(),
            json::parse(R"({"members":[],"source":"gossip","totals":{"online":1}})"));
  answer({"a"});
  refreshNow();
  Member a(auth, "a", 'a');
  gossipStatus st;
  st.node = "a";
  st.at = nowMs() - 5000;
  st.gpu = "RX";
  st.links = {{"b", "direct", 3}, {"0", "hub", 0}};
  gossipEnvelope e;
  e.body = encodeStatus(st);
  e.sig = base64Encode(ed25519Sign(a.key, e.body));
  e.cert = a.cert;
  t += 2s;
  g->onMessage("a", message({e}));
  json s = g->State();
  EXPECT_EQ(s["known"], 1);
  EXPECT_EQ(s["edges"], json::parse(R"([["a","b"]])"));
  EXPECT_GE(s["heard"]["a"].get<int>(), 5);
  ASSERT_EQ(s["neighbors"].size(), 1u);
  EXPECT_EQ(s["neighbors"][0]["link"], json::parse(R"({"path":"hub","rttMs":0})"));
  EXPECT_EQ(s["neighbors"][0]["gpu"], "RX");
  EXPECT_EQ(s["neighbors"][0]["talkedAgo"], 0);
  auto d = parseJSON(g->directory()).value();
  EXPECT_EQ(d["members"][0]["id"], "a");
  EXPECT_EQ(d["totals"]["online"], 2);
}

TEST_F(GossipFixture, TableSurvivesARestart) {
  answer({"a"});
  refreshNow();
  Member a(auth, "a", 'a'), b(auth, "b", 'b'), old(auth, "old", 'o');
  t += 2s;
  g->onMessage("a", message({a.record(nowMs() - 300'000), b.record(nowMs())}));
  g->signSelf();
  g->saveTable();
  struct stat stt {};
  ASSERT_EQ(::stat(g->tablePath().c_str(), &stt), 0);
  EXPECT_EQ(stt.st_mode & 0777, 0600u);
  make();
  auto k = g->Known();
  ASSERT_EQ(k.size(), 2u);
  EXPECT_EQ(k["b"].via, "a");
  EXPECT_EQ(k["b"].env.hops, 1);

  // Hand-written files: the own record, an 11-minute-old one and a second copy are not
  // loaded; damaged or oversize files give an empty start.
  auto saved = [](const gossipEnvelope& e) { return json{{"env", envelopeJSON(e)}}; };
  Member self(auth, "self", 's');
  json file = {saved(self.record(nowMs())), saved(old.record(nowMs() - 660'000)), saved(a.record(nowMs(), "first")),
               saved(a.record(nowMs(), "second"))};
  ASSERT_TRUE(writeFile(g->tablePath(), file.dump(), 0600).ok());
  make();
  k = g->Known();
  ASSERT_EQ(k.size(), 1u);
  EXPECT_EQ(k["a"].st.gpu, "first");
  for (std::string bad : {std::string("{}"), std::string("[1]"), std::string("[{\"env\":{\"body\":\"%%\"}}]"),
                          file.dump() + std::string(64u << 20, ' ')}) {
    ASSERT_TRUE(writeFile(g->tablePath(), bad, 0600).ok());
    make();
    EXPECT_TRUE(g->Known().empty()) << bad.substr(0, 40);
  }
}

// Three node processes on one hub: the service certifies each member's key and names the
// other two as contacts; after two rounds each node has verified the records of both.
TEST(GossipProcess, ThreeNodesLearnEachOther) {
  Authority auth;
  FakeService svc;
  FakeHub hub;
  struct M {
    std::string id, token;
    Ed25519Key key;
  };
  std::vector<M> ms;
  for (char c : std::string("abc")) ms.push_back({std::string("n-") + c, std::string("tok-") + c, *ed25519FromSeed(std::string(32, c))});
  std::map<std::string, std::string> memberOfToken;
  for (auto& m : ms) memberOfToken[m.token] = m.id;
  hub.forwardRelay(memberOfToken);
  svc.on("GET /v1/node/neighbors", [&](const FakeRequest& r) {
    for (auto& m : ms) {
      if (r.headers.get("Authorization") != "Bearer " + m.token) continue;
      json ns = json::array();
      for (auto& o : ms)
        if (o.id != m.id) ns.push_back({{"ID", o.id}, {"Country", "NL"}});
      gossipCert c = auth.certify(m.id, base64Encode(m.key.pub), nowS() + 3600);
      return FakeReply::json({{"neighbors", ns},
                              {"cert", {{"node", c.node}, {"pub", c.pub}, {"exp", c.exp}, {"sig", c.sig}}},
                              {"authority", auth.pubB64()},
                              {"country", "NL"}});
    }
    return FakeReply{401, ""};
  });
  std::vector<std::unique_ptr<NodeProc>> nodes;
  for (auto& m : ms)
    nodes.push_back(std::make_unique<NodeProc>(NodeProcOptions{
        .id = m.id, .token = m.token, .hubURL = hub.url(), .api = svc.url(), .gossipKey = base64Encode(m.key.seed)}));
  ASSERT_TRUE(hub.waitSessions(3, 15s));

  auto gossipOf = [](const NodeProc& n) {
    ClientOptions co;
    co.timeout = 5s;
    co.shared = false;
    HttpClient c(co);
    ClientRequest r;
    r.url = n.base() + "/api/state";
    r.headers.set("X-Quorlin", "1");
    auto res = c.Do(r);
    if (!res.ok() || res->status != 200) return json();
    return jobj(parseJSON(res->body).valueOr(json::object()), "gossip");
  };
  auto every = [&](const std::function<bool(const json&)>& pred, Duration d) {
    auto until = Clock::now() + d;
    for (;;) {
      bool all = true;
      for (auto& n : nodes) all = all && pred(gossipOf(*n));
      if (all || Clock::now() > until) return all;
      std::this_thread::sleep_for(200ms);
    }
  };
  // Each node fetches its certificate at its first round, 30 s after its start, and sends
  // its record right away. A member drops gossip until it knows the authority and its
  // contacts, and marks nothing for a resend, so the hub holds the first round's messages
  // until all three are certified, as nodes that started at different times would be.
  hub.holdRelay(true);
  ASSERT_TRUE(every([](const json& g) { return jbool(g, "certified"); }, 60s));
  hub.holdRelay(false);
  ASSERT_TRUE(every([](const json& g) { return jint(g, "known") == 2; }, 40s)) << gossipOf(*nodes[0]).dump();
  for (auto& n : nodes) {
    json g = gossipOf(*n);
    EXPECT_TRUE(jbool(g, "certified"));
    EXPECT_EQ(jint(g, "rejected"), 0);
    EXPECT_EQ(g["heard"].size(), 2u);
  }
}

}  // namespace
