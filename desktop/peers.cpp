/*
 * Keeps the nodes this one works with and answers who counts as a partner or an allowed peer. Two
 * peerSet caches, group and chain, are filled by their Fetch functions; partnersLoop renews them
 * regularly and a failed lookup can renew them early. The gossip hooks are optional and add
 * neighbours and a substitute directory. apiNetwork has a separate cache with its own lock.
 */
#include "peers.h"

#include <algorithm>

#include "base/http_client.h"
#include "base/log.h"
#include "base/router.h"
#include "config.h"
#include "nethealth.h"

namespace q {

PeerInfo peerInfoFrom(const json& j) {
  PeerInfo p;
  if (!j.is_object()) return p;
  p.id = jstr(j, "id");
  p.country = jstr(j, "country");
  p.role = jstr(j, "role");
  p.gpu = jstr(j, "gpu");
  p.vramMB = jint(j, "vramMB");
  p.cores = jint(j, "cores");
  p.ramMB = jint(j, "ramMB");
  p.ready = jstrs(j, "ready");
  p.containerGpu = jbool(j, "containerGpu");
  p.seen = jstr(j, "seen");
  return p;
}

void peerSet::set(Fetch f) {
  std::lock_guard lk(mu_);
  // Shared ownership lets a refresh that is already running finish its call on the old function
  // while this one replaces it.
  fetch_ = f ? std::make_shared<Fetch>(std::move(f)) : nullptr;
  ids_.clear();
  members_.clear();
  // With no fetch time, the next refresh asks the new source at once, whatever its maxAge.
  fetched_.reset();
}

void peerSet::refresh(Duration maxAge) {
  std::shared_ptr<Fetch> f;
  {
    std::lock_guard lk(mu_);
    if (!fetch_ || (fetched_ && Clock::now() - *fetched_ < maxAge)) return;
    fetched_ = Clock::now();  // concurrent callers do not fetch as well
    f = fetch_;
  }
  // Called without the lock, so has and list can still read the old data meanwhile. The time was
  // stamped beforehand, so a failed fetch also waits out maxAge before the next try.
  auto got = (*f)();
  if (!got) return;
  std::set<std::string> ids(got->peers.begin(), got->peers.end());
  std::vector<PeerInfo> members;
  if (got->members.is_array())
    for (auto& m : got->members) members.push_back(peerInfoFrom(m));
  std::lock_guard lk(mu_);
  if (!fetch_) return;  // the source was removed meanwhile
  ids_ = std::move(ids);
  members_ = std::move(members);
}

bool peerSet::has(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (ids_.count(id)) return true;
  }
  // A miss may only mean stale data, so it is checked again after a refresh. The age limit keeps a
  // run of unknown ids from causing a fetch each.
  refresh(kPartnerMissAge);
  std::lock_guard lk(mu_);
  return ids_.count(id) > 0;
}

std::vector<PeerInfo> peerSet::list() const {
  std::vector<PeerInfo> out;
  {
    std::lock_guard lk(mu_);
    out = members_;
  }
  // Sorted on the copy, after the lock is released; the order does not depend on how the source
  // lists its members.
  std::stable_sort(out.begin(), out.end(), [](const PeerInfo& a, const PeerInfo& b) { return a.id < b.id; });
  return out;
}

bool isPartner(const PeersHooks& p, const std::string& id) {
  if (id.empty() || id == p.store->Get().nodeId) return false;
  // The chain is asked only when the group does not have the id. Either call may fetch, so this
  // can block.
  return p.group->has(id) || p.chain->has(id);
}

bool allowedPeer(const PeersHooks& p, const std::string& id) {
  if (isPartner(p, id)) return true;
  const GossipPeers& g = p.gossip;
  bool ok = !id.empty() && id != p.store->Get().nodeId && g.isNeighbor && g.isNeighbor(id);
  // A refused id still sets off the knock, but the answer of this call stays no.
  if (!ok && !id.empty() && g.knock) g.knock();
  return ok;
}

std::vector<PeerInfo> partners(const PeersHooks& p) {
  std::vector<PeerInfo> out = p.group->list();
  std::set<std::string> seen;
  for (auto& m : out) seen.insert(m.id);
  // On a shared id the group's entry wins: group a, b and chain b, c give a and b from the group,
  // then c from the chain.
  for (auto& m : p.chain->list())
    if (seen.insert(m.id).second) out.push_back(m);
  return out;
}

void partnersLoop(const PeersHooks& p, const Ctx& ctx) {
  // The wait comes first, so nothing is refreshed right at the start; the loop ends with ctx.
  while (sleepCtx(ctx, kPartnersEvery)) {
    p.group->refresh(kPartnersMaxAge);
    p.chain->refresh(kPartnersMaxAge);
    std::vector<std::string> ids;
    for (auto& m : partners(p)) ids.push_back(m.id);
    std::vector<std::string> neighbours =
        p.gossip.neighbors ? p.gossip.neighbors() : std::vector<std::string>{};
    if (p.keepWarm) p.keepWarm(ids, neighbours);
  }
}

json peersState(const PeersHooks& p) {
  json links = p.links ? p.links() : json::object();
  json out = json::array();
  for (auto& m : partners(p)) {
    // A partner without a link entry is reported on the "hub" path with a round trip of 0.
    json link = links.is_object() && links.contains(m.id) ? links[m.id] : json{{"path", "hub"}, {"rttMs", 0}};
    out.push_back({{"id", m.id}, {"country", m.country}, {"role", m.role}, {"gpu", m.gpu}, {"vramMB", m.vramMB},
                   {"cores", m.cores}, {"ramMB", m.ramMB}, {"ready", m.ready}, {"link", std::move(link)}});
  }
  return out;
}

namespace {

void writeBody(ResponseWriter& w, const std::string& body) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(body);
}

}  // namespace

// The cache's lock is held through the service call, so concurrent views wait for one call.
void apiNetwork(const PeersHooks& p, ServerRequest&, ResponseWriter& w) {
  auto& d = *p.directory;
  std::lock_guard lk(d.mu);
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  // Time is read after the lock is won, so a view that waited finds the body just fetched. A
  // fetchedAt of 0 means nothing is cached yet.
  if (d.fetchedAt != 0 && now - d.fetchedAt <= kDirectoryLife.count()) return writeBody(w, d.body);
  std::string token = p.store->Get().nodeToken;
  if (token.empty()) return writeJSON(w, 503, {{"error", "not connected to the network yet"}});
  ClientRequest rq;
  rq.url = apiBase() + "/v1/node/directory";
  rq.headers.set("Authorization", "Bearer " + token);
  rq.headers.set("User-Agent", kUserAgent);
  rq.timeout = kDirectoryTimeout;
  rq.maxBody = kDirectoryMax;
  rq.failOverMax = true;
  auto r = serviceHTTP().Do(rq);
  if (!r && r.error().kind == "too_large") return writeJSON(w, 502, {{"error", "directory: answer larger than 8 MiB"}});
  if (!r) {
    const GossipPeers& g = p.gossip;
    // Gossip stands in only when the request itself failed, not for a status other than 200. Its
    // answer is not cached, so the next view tries the service again.
    if (g.knowsMembers && g.knowsMembers() && g.directory) return writeBody(w, g.directory());
    return writeJSON(w, 502, {{"error", r.error().msg}});
  }
  if (r->status != 200) return writeJSON(w, 502, {{"error", "directory: " + r->statusLine}});
  d.body = std::move(r->body);
  // Only a 200 answer gets here, so errors never replace the cached body. Its life counts from
  // before the request.
  d.fetchedAt = now;
  writeBody(w, d.body);
}

}  // namespace q
