#include "peers.h"

#include <algorithm>

#include "app.h"
#include "base/http_client.h"
#include "base/log.h"
#include "mesh.h"
#include "nethealth.h"
#include "relay.h"
#include "split.h"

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
  fetch_ = f ? std::make_shared<Fetch>(std::move(f)) : nullptr;
  ids_.clear();
  members_.clear();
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
  std::stable_sort(out.begin(), out.end(), [](const PeerInfo& a, const PeerInfo& b) { return a.id < b.id; });
  return out;
}

bool App::isPartner(const std::string& id) {
  if (id.empty() || id == store->Get().nodeId) return false;
  return groupPartners.has(id) || chainPartners.has(id);
}

bool allowedPeer(App& app, const std::string& id) {
  if (app.isPartner(id)) return true;
  bool ok = !id.empty() && id != app.store->Get().nodeId && app.gossipPeers.isNeighbor &&
            app.gossipPeers.isNeighbor(id);
  if (!ok && !id.empty() && app.gossipPeers.knock) app.gossipPeers.knock();
  return ok;
}

std::vector<PeerInfo> partners(App& app) {
  std::vector<PeerInfo> out = app.groupPartners.list();
  std::set<std::string> seen;
  for (auto& p : out) seen.insert(p.id);
  for (auto& p : app.chainPartners.list())
    if (seen.insert(p.id).second) out.push_back(p);
  return out;
}

void partnersLoop(App& app, const Ctx& ctx) {
  while (sleepCtx(ctx, kPartnersEvery)) {
    app.groupPartners.refresh(kPartnersMaxAge);
    app.chainPartners.refresh(kPartnersMaxAge);
    std::vector<std::string> warm;
    for (auto& p : partners(app)) warm.push_back(p.id);
    if (app.gossipPeers.neighbors)
      for (auto& n : app.gossipPeers.neighbors()) warm.push_back(n);
    if (app.relay && app.relay->mesh) app.relay->mesh->KeepWarm(warm);
  }
}

json peersState(App& app) {
  json links = app.relay && app.relay->mesh ? app.relay->mesh->Links() : json::object();
  json out = json::array();
  for (auto& p : partners(app)) {
    json link = links.is_object() && links.contains(p.id) ? links[p.id] : json{{"path", "hub"}, {"rttMs", 0}};
    out.push_back({{"id", p.id}, {"country", p.country}, {"role", p.role}, {"gpu", p.gpu}, {"vramMB", p.vramMB},
                   {"cores", p.cores}, {"ramMB", p.ramMB}, {"ready", p.ready}, {"link", std::move(link)}});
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
void apiNetwork(App& app, ServerRequest&, ResponseWriter& w) {
  auto& d = app.directory;
  std::lock_guard lk(d.mu);
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  if (d.fetchedAt != 0 && now - d.fetchedAt <= kDirectoryLife.count()) return writeBody(w, d.body);
  std::string token = app.store->Get().nodeToken;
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
    if (app.gossipPeers.knowsMembers && app.gossipPeers.knowsMembers() && app.gossipPeers.directory)
      return writeBody(w, app.gossipPeers.directory());
    return writeJSON(w, 502, {{"error", r.error().msg}});
  }
  if (r->status != 200) return writeJSON(w, 502, {{"error", "directory: " + r->statusLine}});
  d.body = std::move(r->body);
  d.fetchedAt = now;
  writeBody(w, d.body);
}

}  // namespace q
