// Partner lists: fetching on demand, the partner tests, the state list and the network view.
#include <gtest/gtest.h>

#include <atomic>

#include "base/http_client.h"
#include "base/http_server.h"
#include "config.h"
#include "fakes/fake_service.h"
#include "peers.h"
#include "testutil.h"
#include "ui.h"

using namespace q;

namespace {

// Keeps the order of the ids as given, so a test can pass them unsorted and see who sorts. The GPU
// name is made from the id ("g-n-b" for "n-b"), which shows later that a description stayed with
// its member.
splitPeers answerOf(std::vector<std::string> ids) {
  splitPeers sp;
  sp.peers = ids;
  for (auto& id : ids) sp.members.push_back({{"id", id}, {"role", "stage"}, {"gpu", "g-" + id}});
  return sp;
}

// The partner lists and the directory cache with their own store; no direct links.
struct PeersRig {
  // Declared before the store, so it is destroyed after it and the store's directory outlives the
  // store.
  TempDir dir;
  std::unique_ptr<Store> store;
  peerSet group, chain;
  DirectoryCache directory;
  PeersHooks hooks;
  PeersRig() {
    auto st = Store::open(dir.path);
    (*st)->Update([](Settings& s) {
      s.nodeId = "n-self";
      s.nodeToken = "tok";
    });
    // The store moves into its owner before the hooks take its address. The hooks keep plain
    // pointers to the rig's own members, so the rig must stay where it is while they are in use.
    store = std::move(*st);
    hooks.store = store.get();
    hooks.group = &group;
    hooks.chain = &chain;
    hooks.directory = &directory;
  }
};

}  // namespace

// Goes through the life of one set: no source, a miss that fetches, misses inside the wait, then
// sources that are replaced, fail or are removed during their own fetch.
TEST(PeerSet, FetchesOnAMissAtMostEveryTenSeconds) {
  peerSet s;
  std::atomic<int> fetches{0};
  EXPECT_FALSE(s.has("n-a"));  // no source: never fetches
  s.set([&]() -> Result<splitPeers> {
    fetches++;
    return answerOf({"n-b", "n-a"});
  });
  EXPECT_TRUE(s.has("n-a"));
  EXPECT_FALSE(s.has("n-x"));  // within 10 s of the last fetch: no second one
  EXPECT_FALSE(s.has("n-y"));
  EXPECT_EQ(fetches.load(), 1);
  auto l = s.list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].id, "n-a");  // sorted
  EXPECT_EQ(l[1].gpu, "g-n-b");

  // A failed fetch keeps the last good list.
  s.set([&]() -> Result<splitPeers> { return answerOf({"n-a"}); });
  // The last fetch was moments ago, yet this one runs: setting a source also ends the wait of the
  // one before.
  EXPECT_TRUE(s.has("n-a"));
  s.set([&]() -> Result<splitPeers> { return Error("down"); });
  EXPECT_FALSE(s.has("n-a"));  // a new source starts empty
  // An answer that comes back after the source was removed is discarded.
  s.set([&]() -> Result<splitPeers> {
    // The source changes the set from inside its own fetch. This works only if the set holds no
    // plain lock while it calls the source, and if it checks afterwards that the source is still
    // the same one.
    s.set({});
    return answerOf({"n-late"});
  });
  EXPECT_FALSE(s.has("n-late"));
  EXPECT_TRUE(s.list().empty());
}

TEST(Partners, TestsListsAndState) {
  PeersRig r;
  PeersHooks& p = r.hooks;
  std::atomic<int> fetches{0};
  // "n-both" is in both lists with a different role in each, which shows below how a duplicate is
  // settled.
  r.group.set([&]() -> Result<splitPeers> {
    fetches++;
    auto sp = answerOf({"n-g", "n-both"});
    sp.members[1]["role"] = "head";
    return sp;
  });
  r.chain.set([&]() -> Result<splitPeers> {
    fetches++;
    return answerOf({"n-c", "n-both"});
  });
  // An empty id and the node's own id are turned down before either list is asked, so the fetch
  // count stays at 0.
  EXPECT_FALSE(isPartner(p, ""));
  EXPECT_FALSE(isPartner(p, "n-self"));
  EXPECT_EQ(fetches.load(), 0);
  EXPECT_TRUE(isPartner(p, "n-c"));
  EXPECT_TRUE(isPartner(p, "n-g"));
  EXPECT_FALSE(isPartner(p, "n-none"));

  std::atomic<int> knocks{0};
  p.gossip.isNeighbor = [](const std::string& id) { return id == "n-near"; };
  p.gossip.knock = [&] { knocks++; };
  EXPECT_TRUE(allowedPeer(p, "n-near"));
  EXPECT_TRUE(allowedPeer(p, "n-c"));
  EXPECT_FALSE(allowedPeer(p, "n-far"));
  // Of the three ids only "n-far" is neither neighbour nor partner, and only that refusal knocks.
  EXPECT_EQ(knocks.load(), 1);

  auto ps = partners(p);
  std::vector<std::string> ids;
  for (auto& m : ps) ids.push_back(m.id);
  // The group comes first in sorted order, then what the chain adds. "n-both" appears once, at its
  // place in the group.
  EXPECT_EQ(ids, (std::vector<std::string>{"n-both", "n-g", "n-c"}));
  EXPECT_EQ(ps[0].role, "head");  // the group's description wins
  json st = peersState(p);
  ASSERT_EQ(st.size(), 3u);
  // With no direct link set up in the rig, a partner is reported as reached through the hub with a
  // round trip of 0.
  EXPECT_EQ(st[0]["link"], (json{{"path", "hub"}, {"rttMs", 0}}));
  EXPECT_EQ(st[2]["gpu"], "g-n-c");
}

// The steps build on each other: a failure, a view that fills the cache, an expired cache without
// the service, then gossip, then no token. Their order matters.
TEST(Partners, NetworkViewCachesAndFallsBack) {
  PeersRig r;
  PeersHooks& p = r.hooks;
  FakeService svc;
  ScopedEnv api("QUORLIN_API", svc.url());
  // The handler holds the hooks by reference, so hooks assigned later in the test apply to the
  // running server.
  HttpServer srv(ServerOptions{[&](ServerRequest& q, ResponseWriter& w) { apiNetwork(p, q, w); }});
  auto l = listenTCP("127.0.0.1:0");
  int port = l->port();
  srv.start(std::move(*l));
  auto get = [&] {
    HttpClient c;
    ClientRequest q;
    q.url = "http://127.0.0.1:" + std::to_string(port) + "/api/network";
    auto res = c.Do(q);
    EXPECT_TRUE(res.ok());
    return res.ok() ? *res : ClientResponse{};
  };
  svc.on("GET /v1/node/directory", FakeReply{500, "no"});
  auto failed = get();
  // The failure is not cached. The count of 2 below is this request and the first good one; had
  // the failure been kept, the next call would not have reached the service.
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, "{\"error\":\"directory: 500 Internal Server Error\"}\n");
  svc.onJSON("GET /v1/node/directory", {{"members", json::array()}, {"source", "service"}});
  auto a = get();
  auto b = get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(b.body, a.body);
  EXPECT_EQ(svc.count("GET /v1/node/directory"), 2u);  // the second good view came from the cache
  EXPECT_EQ(svc.last()->headers.get("Authorization"), "Bearer tok");

  // Without the service: gossip's directory when it knows members, else the error.
  r.directory.fetchedAt = 0;
  // The zeroed fetch time makes the cached view too old to serve. Without that, the next call
  // would answer from the cache and never notice that the service is gone.
  ScopedEnv down("QUORLIN_API", "http://127.0.0.1:9");
  auto none = get();
  EXPECT_EQ(none.status, 502);
  EXPECT_NE(none.body.find("\"error\""), std::string::npos);
  p.gossip.knowsMembers = [] { return true; };
  p.gossip.directory = [] { return std::string(R"({"members":[],"source":"gossip"})"); };
  auto gossip = get();
  EXPECT_EQ(gossip.status, 200);
  EXPECT_EQ(gossip.body, R"({"members":[],"source":"gossip"})");

  // Gossip could still answer here, so the 503 shows that the missing token is checked before the
  // fallback.
  r.store->Update([](Settings& s) { s.nodeToken.clear(); });
  auto early = get();
  EXPECT_EQ(early.status, 503);
  EXPECT_EQ(early.body, "{\"error\":\"not connected to the network yet\"}\n");
  srv.shutdown();
}
