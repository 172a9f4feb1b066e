/*
 * Simulates the account service for a set of made-up members, together with a relay hub and a STUN
 * server on the local machine. The constructor makes each member's id, tokens and key, gives the
 * token map to the hub and only then starts the HTTP server. Each request goes through serve(),
 * which counts the route, turns the bearer token into a member index and builds the answer from
 * that member's data. The call counts are guarded by mu_, as requests and tests both use them.
 */
#include "fakes/fake_network.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "base/util.h"
#include "gossip.h"

namespace q::test {

namespace {

const char* kCountries[] = {"NL", "DE", "FR", "PL", "SE", "ES", "IT", "CZ"};

void reply(ResponseWriter& w, int status, const json& v) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(v.dump());
}

}  // namespace

// The group size is raised to at least 1 because group() divides by it.
FakeNetwork::FakeNetwork(int members, int groupSize) : groupSize_(groupSize < 1 ? 1 : groupSize) {
  authority_ = *ed25519FromSeed(randomBytes(32));
  stun_ = std::make_unique<fake::FakeStun>("127.0.0.1", 0);
  for (int i = 0; i < members; i++) {
    SimMember m;
    // Member 7 becomes n-007 with the token tok-n-007 and the session token sess-n-007; both lead
    // to index 7 in serve(), but the hub is given only the first.
    m.id = fmt::format("n-{:03d}", i);
    m.token = "tok-" + m.id;
    // Countries repeat after eight members, so member 9 gets DE like member 1.
    m.country = kCountries[i % std::size(kCountries)];
    m.seed = randomBytes(32);
    m.pubB64 = base64Encode(ed25519FromSeed(m.seed)->pub);
    byToken_[m.token] = i;
    byToken_["sess-" + m.id] = i;  // the member's session, as the account calls send it
    memberOfToken_[m.token] = m.id;
    members_.push_back(std::move(m));
  }
  active_ = members;
  hub_ = std::make_unique<FakeHub>();
  hub_->forwardRelay(memberOfToken_);
  server_ = std::make_unique<HttpServer>(
      ServerOptions{[this](ServerRequest& q, ResponseWriter& w) { serve(q, w); }});
  // Port 0 lets the system pick a free one, which is read before the listener is moved into the
  // server.
  auto l = listenTCP("127.0.0.1:0");
  port_ = l->port();
  server_->start(std::move(*l));
}

FakeNetwork::~FakeNetwork() { server_->shutdown(); }

void FakeNetwork::restartHub() {
  // Read before the old hub is destroyed: the new one must listen on the same port so that nodes
  // can reconnect to the URL they have.
  int port = hub_->port();
  hub_.reset();
  // The old sessions' sockets may hold the port for a moment while they close.
  for (int i = 0;; i++) {
    try {
      hub_ = std::make_unique<FakeHub>(false, port);
      break;
    } catch (const std::exception&) {
      // Gives up after 100 pauses of 100 ms, about ten seconds, and passes on the bind error.
      if (i == 100) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // A new hub starts without forwarding, so the token map has to be given again.
  hub_->forwardRelay(memberOfToken_);
}

std::vector<int> FakeNetwork::group(int member) const {
  std::vector<int> out;
  // Integer division finds the block's first member: with groups of 4, member 7 gives 7 / 4 * 4 =
  // 4, so 4 to 7. If only 6 are active, that leaves 4 and 5.
  int first = member / groupSize_ * groupSize_;
  for (int i = first; i < first + groupSize_ && i < active_; i++) out.push_back(i);
  return out;
}

std::map<std::string, int64_t> FakeNetwork::calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int64_t FakeNetwork::totalCalls() const {
  int64_t n = 0;
  for (auto& [route, c] : calls()) n += c;
  return n;
}

int FakeNetwork::memberOf(const ServerRequest& req) const {
  std::string auth = req.headers.get("Authorization");
  if (!startsWith(auth, "Bearer ")) return -1;
  // 7 is the length of "Bearer ". An unknown token gives -1, which serve() answers with 401.
  auto it = byToken_.find(auth.substr(7));
  return it == byToken_.end() ? -1 : it->second;
}

void FakeNetwork::serve(ServerRequest& req, ResponseWriter& w) {
  (void)req.readBody(4 << 20);
  std::string route = req.method + " " + req.path;
  {
    std::lock_guard lk(mu_);
    // Counted before the token check, so refused and unknown routes appear in calls() as well.
    calls_[route]++;
  }
  int me = memberOf(req);
  if (me < 0) return reply(w, 401, {{"error", "unknown node token"}});
  // Read once, so the whole answer is worked out with the same number of members.
  const int n = active_;
  if (route == "POST /v1/node/heartbeat") return reply(w, 200, {{"plan", json::array()}});
  if (route == "GET /v1/node/neighbors") {
    json contacts = json::array();
    for (int d : {1, -1, 2, -2}) {
      // Neighbours lie on a ring. C++ keeps the sign in %, so n is added before the second one:
      // member 0 of 5 with d = -1 gives (-1 + 5) % 5 = 4. A lone member only meets itself and gets
      // an empty list.
      int o = ((me + d) % n + n) % n;
      if (o != me) contacts.push_back({{"id", members_[o].id}, {"country", members_[o].country}});
    }
    // The time is one day from now in Unix seconds. The signature starts empty and is filled in
    // once the other fields are set, since it is made over them.
    gossipCert c{
        members_[me].id, members_[me].pubB64,
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() +
            86400,
        ""};
    c.sig = base64Encode(ed25519Sign(authority_, certMessage(c)));
    // The certificate is put into an otherwise blank envelope just to get its JSON from the shared
    // encoder. The authority's public key goes along so that the node can check the signature.
    return reply(w, 200,
                 {{"neighbors", contacts},
                  {"cert", envelopeJSON({"", "", c, 0})["cert"]},
                  {"authority", base64Encode(authority_.pub)},
                  {"country", members_[me].country}});
  }
  if (route == "GET /v1/node/split/peers") {
    json peers = json::array(), list = json::array();
    // The list includes the asking member itself.
    for (int o : group(me)) {
      peers.push_back(members_[o].id);
      list.push_back({{"id", members_[o].id}, {"country", members_[o].country}, {"role", "stage"}});
    }
    return reply(w, 200, {{"peers", peers}, {"members", list}});
  }
  if (route == "GET /v1/me")
    return reply(w, 200,
                 {{"email", members_[me].id + "@example.org"},
                  {"points", {{"total", 1200 + me}}},
                  {"today", {{"points", 12}, {"bytes", 1 << 20}, {"bwPts", 12}}}});
  if (route == "GET /v1/node/ice") {
    json servers = json::array();
    // If the STUN server did not start, the list is empty and the call still succeeds.
    if (stun_->ok()) servers.push_back({{"urls", {"stun:127.0.0.1:" + std::to_string(stun_->port())}}});
    return reply(w, 200, {{"iceServers", servers}});
  }
  if (route == "GET /v1/node/notices") return reply(w, 200, {{"notices", json::array()}});
  if (route == "POST /v1/node/jobs/next") {
    // A long poll that brings no job; ends early when the node goes away.
    (void)req.ctx.waitFor(std::chrono::seconds(25));
    // A 204 carries no body, so this does not go through reply(), which writes JSON each time.
    w.writeHeader(204);
    return;
  }
  reply(w, 404, {{"error", "not found"}});
}

}  // namespace q::test
