/*
 * Keeps a table of signed status records, at most one per member, and spreads them between
 * neighbours. loop drives the sending side: refresh fetches the certificate, the authority key and
 * some contacts, then round signs this node's own record, drops old ones, chooses neighbours and
 * sends them what they have not had. onMessage is the receiving side and stores a record only
 * after verify accepts it. Each stored record gets a rising sequence number, and sentTo_ holds the
 * highest one sent to a member, so the two together decide what is still due. The shared state is
 * guarded by mu_, and methods ending in Locked expect the caller to hold it.
 */
#include "gossip.h"

#include <algorithm>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "account.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "nethealth.h"

namespace q {

using namespace std::chrono_literals;

namespace {

int64_t netMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(netNow().time_since_epoch()).count();
}

// A record's time is read within [0, kLatestAtMs], so its age is a difference that cannot overflow.
constexpr int64_t kLatestAtMs = int64_t(1) << 50;

// Negative when the record's time is ahead of this node's clock; verify allows that for up to a
// minute.
int64_t ageMs(int64_t atMs) { return netMs() - atMs; }

// How long a member that gossiped through the hub stays a neighbour for it, and how long what
// its gossip proved counts for its place.
constexpr auto kHubHeardWithin = 180s;

int64_t wholeSecondsSince(int64_t atMs) { return ageMs(atMs) / 1000; }

void readCert(JReader& r, gossipCert& c) {
  r.text("node", c.node);
  r.text("pub", c.pub);
  r.whole("exp", c.exp);
  r.text("sig", c.sig);
}

json certJSON(const gossipCert& c) { return {{"node", c.node}, {"pub", c.pub}, {"exp", c.exp}, {"sig", c.sig}}; }

}  // namespace

// Writes the text that gets signed. Empty, zero and false fields are left out. Without withRtt the
// text serves only for comparison: round-trip times shift constantly and would make every status
// look changed.
std::string encodeStatus(const gossipStatus& st, bool withRtt) {
  ojson j;
  j["node"] = st.node;
  j["at"] = st.at;
  auto opt = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  opt("country", st.country);
  opt("os", st.os);
  opt("version", st.version);
  opt("gpu", st.gpu);
  if (st.vramMB) j["vramMB"] = st.vramMB;
  if (st.cores) j["cores"] = st.cores;
  if (st.ramMB) j["ramMB"] = st.ramMB;
  if (!st.ready.empty()) j["ready"] = st.ready;
  if (st.busy) j["busy"] = true;
  if (!st.links.empty()) {
    ojson ls = ojson::array();
    for (auto& l : st.links) {
      ojson o = {{"id", l.id}, {"path", l.path}};
      if (withRtt && l.rttMs) o["rttMs"] = l.rttMs;
      ls.push_back(std::move(o));
    }
    j["links"] = std::move(ls);
  }
  return dumpJSON(j);
}

// The reader is asked for errors once, after all fields, so a record with a bad field is refused
// whole and never returned half filled.
Result<gossipStatus> decodeStatus(std::string_view body) {
  auto j = parseJSON(body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error("record: not an object");
  gossipStatus st;
  JReader r(*j, "record");
  r.text("node", st.node);
  r.whole("at", st.at, 0, kLatestAtMs);
  r.text("country", st.country);
  r.text("os", st.os);
  r.text("version", st.version);
  r.text("gpu", st.gpu);
  r.whole("vramMB", st.vramMB);
  r.whole("cores", st.cores);
  r.whole("ramMB", st.ramMB);
  r.texts("ready", st.ready);
  r.boolean("busy", st.busy);
  r.objects("links", [&](JReader& l) {
    gossipLink k;
    l.text("id", k.id);
    l.text("path", k.path);
    l.whole("rttMs", k.rttMs);
    st.links.push_back(std::move(k));
  });
  if (!r.ok()) return *r.error();
  return st;
}

// The body travels as Base64 of the exact signed bytes. Sending it as nested JSON would let a
// relaying member write it differently and break the signature.
json envelopeJSON(const gossipEnvelope& e) {
  return {{"body", base64Encode(e.body)}, {"sig", e.sig}, {"cert", certJSON(e.cert)}, {"hops", e.hops}};
}

Result<gossipEnvelope> envelopeFrom(const json& j) {
  if (!j.is_object()) return Error("envelope: not an object");
  gossipEnvelope e;
  std::string body;
  JReader r(j, "envelope");
  r.text("body", body);
  r.text("sig", e.sig);
  // The hop count lies outside the signed body, so each member that passes the record on can raise
  // it without the author's key.
  r.whole("hops", e.hops, 0, INT64_MAX);
  if (const json* c = r.object("cert")) {
    JReader cr = r.at(*c, "envelope.cert");
    readCert(cr, e.cert);
  }
  if (!r.ok()) return *r.error();
  auto b = base64Decode(body);
  if (!b.ok()) return Error("envelope.body: not Base64");
  e.body = std::move(*b);
  return e;
}

// Builds the bytes the authority's signature covers, so a change of layout makes existing
// certificates fail. The zero bytes keep the fields apart: without them node "ab" with pub "c"
// would read the same as node "a" with pub "bc".
std::string certMessage(const gossipCert& c) {
  std::string m(kGossipCertTag, sizeof kGossipCertTag);
  m += c.node;
  m.push_back('\0');
  m += c.pub;
  m.push_back('\0');
  m += std::to_string(c.exp);
  return m;
}

// The seed is kept in the settings so the public key survives a restart; refresh accepts only a
// certificate made for that key. A stored seed that does not decode to 32 bytes is replaced and
// saved at once.
Gossip::Gossip(GossipHooks h) : net(std::move(h.net)), store_(*h.store) {
  Settings s = store_.Get();
  auto seed = base64Decode(s.gossipKey);
  if (seed.ok() && seed->size() == 32) {
    seed_ = std::move(*seed);
  } else {
    seed_ = randomBytes(32);
    store_.Update([&](Settings& st) { st.gossipKey = base64Encode(seed_); });
  }
  loadTable(s.nodeId);
}

// The key pair is made at its first use: that starts the crypto library, which a node that
// never gossips (signed out, idle) does not need in memory.
const Ed25519Key& Gossip::key() const {
  // Callers on several threads may arrive together: one makes the key, the others wait. It does
  // not change afterwards, so the returned reference can be used without a lock.
  std::call_once(keyOnce_, [this] {
    if (auto k = ed25519FromSeed(seed_)) priv_ = std::move(*k);
    else priv_ = Ed25519Key{seed_, {}};  // the library failed: records go out unsigned and are refused
  });
  return priv_;
}

// Sends through the hub run as tasks that use this object, so they must end before its members go.
Gossip::~Gossip() { tasks_.wait(); }

std::string Gossip::PubKey() const { return base64Encode(key().pub); }

std::string Gossip::ownId() const { return store_.Get().nodeId; }

// Only keeps the status. The next signSelf puts it in a record and sets the node, country,
// version, links and time itself, whatever st held there.
void Gossip::SetSelf(const gossipStatus& st) {
  std::lock_guard lk(mu_);
  self_ = st;
}

bool Gossip::freshLocked(const gossipEntry& e) const { return ageMs(e.st.at) < kGossipFreshMs; }

// A replaced record gets a new number too, so an update counts as unsent for members who already
// had the older one.
void Gossip::storeLocked(const std::string& id, gossipEntry e) {
  e.seen = ++seq_;
  table_[id] = std::move(e);
}

// Puts this node's own record in the table, where round treats it like the others. Without a
// certificate for the current id it does nothing, since other members would refuse the record.
void Gossip::signSelf() {
  std::string id = ownId();
  std::lock_guard lk(mu_);
  if (!cert_ || id.empty() || cert_->node != id) return;
  gossipStatus st = self_;
  st.node = id;
  st.country = country_;
  st.version = kVersion;
  st.links.clear();
  // The hook runs with mu_ held, so it must not wait for anything that needs mu_.
  if (net.links)
    for (auto& [peer, l] : net.links()) st.links.push_back({peer, l.path, l.rttMs});
  std::sort(st.links.begin(), st.links.end(), [](auto& a, auto& b) { return a.id < b.id; });
  // The time is zeroed for the comparison, or no two texts would match. An unchanged status is
  // signed again only after 240 s: at 200 s the old record stays, at 250 s a new one keeps it from
  // going stale elsewhere. A record missing from the table is also made anew.
  st.at = 0;
  std::string cmp = encodeStatus(st, false);
  if (cmp == selfSig_ && selfAt_ && now() - *selfAt_ < 240s && table_.count(id)) return;
  st.at = netMs();
  gossipEntry e;
  // The real time must be set before this encoding, and the signature covers these very bytes.
  e.env.body = encodeStatus(st);
  e.env.sig = base64Encode(ed25519Sign(key(), e.env.body));
  e.env.cert = *cert_;
  e.env.hops = 0;
  e.st = std::move(st);
  e.got = now();
  storeLocked(id, std::move(e));
  selfSig_ = std::move(cmp);
  selfAt_ = now();
}

// Follows a chain: the authority's key proves the certificate, the certificate's key proves the
// body, and the body must name the certified member. It takes the authority as an argument and
// needs no lock.
Result<gossipStatus> Gossip::verify(const std::string& authority, const gossipEnvelope& env) const {
  if (authority.size() != 32) return Error("no authority key yet");
  auto csig = base64Decode(env.cert.sig);
  if (!csig.ok() || !ed25519Verify(authority, certMessage(env.cert), *csig))
    return Error("certificate not signed by the network");
  int64_t nowS = std::chrono::duration_cast<std::chrono::seconds>(netNow().time_since_epoch()).count();
  if (env.cert.exp < nowS) return Error("certificate expired");
  auto pub = base64Decode(env.cert.pub);
  auto sig = base64Decode(env.sig);
  if (!pub.ok() || !sig.ok() || pub->size() != 32 || !ed25519Verify(*pub, env.body, *sig))
    return Error("bad record signature");
  auto st = decodeStatus(env.body);
  // Without the comparison of names a member with a valid certificate could sign records about
  // somebody else.
  if (!st.ok() || st->node != env.cert.node) return Error("record is not about the certified member");
  int64_t age = ageMs(st->at);
  // A record may be up to 60 s ahead to allow for clocks that differ: 30 s ahead gives an age of
  // -30,000 and passes, 61 s ahead is refused.
  if (age > kGossipFreshMs || age < -60'000) return Error("stale record");
  return st;
}

// The cheap checks on size, sender and rate come first, so an unwelcome message costs no parsing
// or signature work.
void Gossip::onMessage(const std::string& from, const std::string& msg) {
  if (int64_t(msg.size()) > kGossipMaxMsg) return;
  if (!admits(from)) return;
  std::string authority;
  {
    std::lock_guard lk(mu_);
    auto t = now();
    auto it = lastFrom_.find(from);
    // One message per sender in two seconds. A dropped one does not move the time: of messages at
    // 0, 1 and 2.5 s, the first and the third are handled.
    if (it != lastFrom_.end() && t - it->second < 2s) return;
    lastFrom_[from] = t;
    // Copied under the lock so the slow signature checks below can run without it.
    authority = authority_;
  }
  recvMsgs++;
  if (net.ranked) net.ranked(from);
  auto j = parseJSON(msg);
  if (!j.ok() || !j->is_object()) return;
  const json* recs = jfind(*j, "records");
  // Too many records discard the whole message, while a single bad record further down is only
  // counted and skipped.
  if (!recs || !recs->is_array() || recs->size() > kGossipMaxRecords) return;
  std::string self = ownId();
  bool verified = false;
  for (const json& rj : *recs) {
    auto env = envelopeFrom(rj);
    Result<gossipStatus> st = env.ok() ? verify(authority, *env) : Result<gossipStatus>(env.error());
    if (!st.ok()) {
      rejected++;
      continue;
    }
    // Only the sender's own record proves who sent it: anyone can pass on another's.
    if (!verified && st->node == from) {
      // This comes before the comparison with the table, so a sender whose record is already known
      // still counts as verified.
      verified = true;
      std::lock_guard lk(mu_);
      verifiedFrom_[from] = now();
    }
    // A copy of our own record coming back must not replace the one signSelf keeps.
    if (st->node == self) continue;
    bool wake = false;
    // Copied because the status is moved into the entry before net.back needs the name.
    std::string node = st->node;
    {
      std::lock_guard lk(mu_);
      auto it = table_.find(node);
      // Only a strictly newer record is stored. This ends the circulation: a duplicate gets no new
      // sequence number and so is not passed on again.
      if (it != table_.end() && it->second.st.at >= st->at) continue;
      // A full table still takes updates for members it holds, but no new ones.
      if (it == table_.end() && table_.size() >= kGossipMaxTable) continue;
      // A member counts as back when its record time jumps by more than two minutes: from
      // 1,000,000 to 1,130,000 does, a step of exactly 120,000 does not. The hook is called after
      // the lock is released.
      wake = it != table_.end() && st->at - it->second.st.at > 120'000;
      gossipEntry e;
      e.env = std::move(*env);
      e.env.hops++;
      e.st = std::move(*st);
      e.got = now();
      // Remembered so that round does not send the record back to the member it came from.
      e.via = from;
      storeLocked(node, std::move(e));
      accepted++;
    }
    if (wake && net.back) net.back(node);
  }
}

void Gossip::loop(const Ctx& ctx) {
  int64_t counted = 0;
  const Duration every = envSeconds("QUORLIN_GOSSIP_SECONDS").value_or(30s);
  while (sleepCtx(ctx, every)) {
    if (store_.Get().nodeToken.empty()) continue;
    refresh(60s);
    // At the default 30 s, this saves on the 4th, 8th and 12th round, about every two minutes.
    if (counted % 4 == 3) saveTable();
    // Forgetting what was sent, on the first round and each tenth one after it, makes the
    // neighbours get all fresh records again and so repairs messages that were lost.
    if (counted % 10 == 0) {
      std::lock_guard lk(mu_);
      sentTo_.clear();
    }
    round();
    counted++;
  }
}

// Counts the fresh members besides this node. Below four, refresh keeps asking for contacts and
// chooseLocked uses those instead of the ring.
int Gossip::knownLocked() const {
  std::string self = ownId();
  int n = 0;
  for (auto& [id, e] : table_)
    if (id != self && freshLocked(e)) n++;
  return n;
}

void Gossip::refresh(Duration minAge) {
  std::string self = ownId();
  {
    std::lock_guard lk(mu_);
    int64_t nowS = std::chrono::duration_cast<std::chrono::seconds>(netNow().time_since_epoch()).count();
    auto t = now();
    // Any one reason makes a fetch due, for example a certificate with 2,999 s left. Even then
    // minAge limits how often it happens.
    bool due = !cert_ || cert_->exp - nowS < 3000 || knownLocked() < 4 || knocked_ || !fetched_ ||
               t - *fetched_ > 300s;
    if (!due || (fetched_ && t - *fetched_ < minAge)) return;
    // Set before the request, so a failed fetch also waits out minAge and a second caller does not
    // repeat it. A knock that arrives during the request stays set for the next call.
    fetched_ = t;
    knocked_ = false;
  }
  std::string token = store_.Get().nodeToken;
  if (token.empty()) return;
  ClientRequest rq;
  rq.method = "GET";
  rq.url = apiBase() + "/v1/node/neighbors";
  rq.headers.set("Authorization", "Bearer " + token);
  rq.headers.set("User-Agent", kUserAgent);
  rq.timeout = 20s;
  rq.maxBody = 16u << 20;
  rq.failOverMax = true;
  auto res = serviceHTTP().Do(rq);
  if (!res.ok() || res->status != 200) return;
  auto j = parseJSON(res->body);
  if (!j.ok() || !j->is_object()) return;
  JReader r(*j, "neighbors");
  std::map<std::string, std::string> contacts;
  r.objects("neighbors", [&](JReader& n) {
    std::string id, country;
    n.text("ID", id);
    n.text("Country", country);
    if (!id.empty() && id != self) contacts[id] = country;
  });
  std::optional<gossipCert> cert;
  if (const json* c = r.object("cert")) {
    JReader cr = r.at(*c, "neighbors.cert");
    cert.emplace();
    readCert(cr, *cert);
  }
  std::string authority, country;
  r.text("authority", authority);
  r.text("country", country);
  // Nothing is applied until the whole answer has been read without error; before that the old
  // certificate, key and contacts stay.
  if (!r.ok()) return;
  std::lock_guard lk(mu_);
  auto a = base64Decode(authority);
  if (a.ok() && a->size() == 32) authority_ = *a;
  // Records signed with our key would not verify under a certificate for another one, so such a
  // certificate is ignored and the current one kept.
  if (cert && cert->pub == base64Encode(key().pub)) cert_ = cert;
  country_ = country;
  contacts_ = std::move(contacts);
  chooseLocked();
}

// A member's place depends on its id alone, so nodes that know the same members arrive at the same
// ring without agreeing on it.
std::string Gossip::ringHash(const std::string& id) {
  std::string m = "ring";
  m.push_back('\0');
  m += id;
  return sha256Hex(m);
}

std::vector<std::string> Gossip::ringOrderLocked() const {
  std::string self = ownId();
  std::vector<std::string> ring;
  if (!self.empty()) ring.push_back(self);
  for (auto& [id, e] : table_)
    if (id != self && freshLocked(e)) ring.push_back(id);
  std::vector<std::pair<std::string, std::string>> keyed;
  for (auto& id : ring) keyed.emplace_back(ringHash(id), id);
  std::sort(keyed.begin(), keyed.end());
  ring.clear();
  for (auto& [h, id] : keyed) ring.push_back(id);
  return ring;
}

// Takes the members one and two places away on both sides, and a third of the ring away once it
// has more than six. With 9 members, index 0 gets 1, 8, 2, 7, 3 and 6; with 3 members the repeats
// fall out and it gets 1 and 2. The distances are symmetric, so on the same ring two members
// choose each other.
std::vector<std::string> Gossip::ringNeighbors(const std::vector<std::string>& ring, int index) {
  std::vector<std::string> out;
  int n = int(ring.size());
  if (n < 2 || index < 0 || index >= n) return out;
  std::vector<int> offsets = {1, 2};
  if (n > 6) offsets.push_back(n / 3);
  auto add = [&](int pos) {
    const std::string& id = ring[pos];
    if (pos == index || std::find(out.begin(), out.end(), id) != out.end()) return;
    out.push_back(id);
  };
  for (int d : offsets) {
    add((index + d) % n);
    // The remainder of a negative number is negative in C++: (0 - 2) % 9 is -2, and adding 9 gives
    // place 7.
    add(((index - d) % n + n) % n);
  }
  return out;
}

// Builds the neighbour list in three steps: contacts or ring, then members with an open link, then
// members heard through the hub. The map gives quick lookup and the country; the vector keeps the
// order of choice, which round follows when it sends.
void Gossip::chooseLocked() {
  std::string self = ownId();
  std::map<std::string, std::string> chosen;
  std::vector<std::string> order;
  auto countryOf = [&](const std::string& id) {
    auto it = table_.find(id);
    return it == table_.end() ? std::string() : it->second.st.country;
  };
  auto add = [&](const std::string& id, const std::string& country) {
    if (id == self || chosen.count(id)) return false;
    chosen[id] = country;
    order.push_back(id);
    return true;
  };
  if (knownLocked() < 4) {
    for (auto& [id, country] : contacts_) add(id, country);  // a map: sorted by id
  } else {
    auto ring = ringOrderLocked();
    auto at = std::find(ring.begin(), ring.end(), self);
    // Without an own id this node is not on the ring; -1 makes ringNeighbors return nothing.
    int index = at == ring.end() ? -1 : int(at - ring.begin());
    for (auto& id : ringNeighbors(ring, index)) add(id, countryOf(id));
  }
  // Tops the choice up to three members with an open link. If the ring gave one such member, up to
  // two more come from reach_; if it gave three, none are added.
  int linked = 0;
  for (auto& id : reach_)
    if (chosen.count(id)) linked++;
  for (auto& id : reach_) {
    if (linked >= 3) break;
    if (add(id, countryOf(id))) linked++;
  }
  if (net.hubHeard) {
    auto t = now();
    auto lately = [&](const std::map<std::string, Clock::time_point>& m, const std::string& id) {
      auto it = m.find(id);
      return it != m.end() && t - it->second < kHubHeardWithin;
    };
    // Anyone can send the hub a chunk under any id: members whose gossip here carried a record
    // that verified come first, then those whose gossip was admitted, then the rest.
    struct Heard {
      int rank;
      Clock::time_point when;
      std::string id;
    };
    std::vector<Heard> heard;
    for (auto& [id, when] : net.hubHeard())
      if (t - when < kHubHeardWithin && id != self && !chosen.count(id))
        heard.push_back({lately(verifiedFrom_, id) ? 2 : lately(lastFrom_, id) ? 1 : 0, when, id});
    // The latest first within a rank; ties by id, so the choice does not change between rounds.
    std::sort(heard.begin(), heard.end(), [](const Heard& a, const Heard& b) {
      if (a.rank != b.rank) return a.rank > b.rank;
      return a.when != b.when ? a.when > b.when : a.id < b.id;
    });
    // Cut only after sorting, so the limit drops the lowest ranks and the longest silent.
    if (heard.size() > kGossipHubNeighbours) heard.resize(kGossipHubNeighbours);
    for (auto& h : heard) add(h.id, countryOf(h.id));
  }
  neighbors_ = std::move(chosen);
  order_ = std::move(order);
}

// Wider than the chosen list: contacts and members with a fresh record count too, since another
// node's view of the ring may have chosen us when we did not choose it.
bool Gossip::isNeighbor(const std::string& id) {
  std::lock_guard lk(mu_);
  if (neighbors_.count(id) || contacts_.count(id)) return true;
  auto it = table_.find(id);
  return it != table_.end() && freshLocked(it->second);
}

// Takes mu_ inside isNeighbor, so it must be called without the lock, as onMessage does.
bool Gossip::admits(const std::string& id) { return isNeighbor(id) || (net.isPartner && net.isPartner(id)); }

// Only makes the next refresh due; its minimum age between fetches still holds.
void Gossip::knock() {
  std::lock_guard lk(mu_);
  knocked_ = true;
}

std::vector<std::string> Gossip::Neighbors() const {
  std::lock_guard lk(mu_);
  return order_;
}

// One sending round: sign, tidy the tables, choose neighbours, write the messages under the lock,
// then send them without it. The entries in due point into the table, so each message must be
// finished text before the lock is released.
void Gossip::round() {
  signSelf();
  std::vector<std::string> open = net.openPeers ? net.openPeers() : std::vector<std::string>{};
  std::sort(open.begin(), open.end());
  std::map<std::string, int64_t> marks;
  for (auto& id : open) marks[id] = net.openedAt ? net.openedAt(id) : 0;

  struct Out {
    std::string to, msg;
    int64_t mark;
  };
  std::vector<Out> outs;
  std::map<std::string, Clock::time_point> heard = net.hubHeard ? net.hubHeard() : decltype(heard){};
  {
    std::lock_guard lk(mu_);
    reach_ = open;
    for (auto& [id, mark] : marks) {
      auto it = linkAt_.find(id);
      // A different opening mark means a new link, and what went over the old one may not have
      // arrived, so the member gets everything again.
      if (it == linkAt_.end() || it->second != mark) {
        linkAt_[id] = mark;
        sentTo_.erase(id);
      }
    }
    for (auto it = table_.begin(); it != table_.end();)
      it = ageMs(it->second.st.at) > kGossipFreshMs ? table_.erase(it) : std::next(it);
    auto t = now();
    std::erase_if(verifiedFrom_, [&](auto& v) { return t - v.second >= kHubHeardWithin; });
    // A neighbour's stays for the state view's "talked" time.
    std::erase_if(lastFrom_,
                  [&](auto& v) { return t - v.second >= kHubHeardWithin && !neighbors_.count(v.first); });
    chooseLocked();
    for (auto& to : order_) {
      // With a mark of 40, records numbered 41 and 45 are due and 38 is not.
      int64_t sent = sentTo_.count(to) ? sentTo_[to] : 0;
      std::vector<const gossipEntry*> due;
      for (auto& [id, e] : table_)
        if (e.seen > sent && e.via != to && id != to) due.push_back(&e);
      if (due.empty()) continue;
      // Oldest first, so any shortening drops the newest. The mark is the last number kept, which
      // leaves the dropped ones due in the next round.
      std::sort(due.begin(), due.end(), [](auto* a, auto* b) { return a->seen < b->seen; });
      if (due.size() > kGossipMaxRecords) due.resize(kGossipMaxRecords);
      std::string msg;
      for (;;) {
        json recs = json::array();
        for (auto* e : due) recs.push_back(envelopeJSON(e->env));
        msg = dumpJSON(json{{"records", std::move(recs)}});
        if (int64_t(msg.size()) <= kGossipMaxMsg || due.size() <= 1) break;
        // Halves until the message fits, for example 12 records to 6 to 3, and stops at one.
        due.resize(due.size() / 2);
      }
      outs.push_back({to, std::move(msg), due.back()->seen});
    }
  }
  auto countLocked = [this](const Out& o) {
    sentMsgs++;
    int64_t& v = sentTo_[o.to];
    // Sends can finish out of order; the maximum keeps a late one from lowering the mark.
    v = std::max(v, o.mark);
  };
  // Unsent, or refused by the hub, a message waits for the next round: its mark stays.
  auto finish = [this, countLocked](const Out& o, bool ok) {
    std::lock_guard lk(mu_);
    // The entry exists because round counts the send before it starts the task. A refusal stays on
    // it until the member's last pending send has finished.
    auto it = hubSending_.find(o.to);
    bool refused = it->second.refused;
    if (--it->second.n == 0) hubSending_.erase(it);
    if (ok && !refused) countLocked(o);
  };
  int viaHub = 0;
  auto t = now();
  for (auto& o : outs) {
    if (net.linkSend && net.linkSend(o.to, kRelayKindGossip, o.msg)) {
      std::lock_guard lk(mu_);
      countLocked(o);
      continue;
    }
    auto h = heard.find(o.to);
    bool heardRecently = h != heard.end() && t - h->second < kHubHeardWithin;
    // The hub is the fallback when no link took the message. Members heard there lately get
    // theirs; others only if no link is open at all and fewer than two messages have gone this
    // way. With no links and four unheard neighbours, two are served and two wait.
    if (!net.hubSend || !((open.empty() && viaHub < 2) || heardRecently)) continue;
    viaHub++;
    {
      std::lock_guard lk(mu_);
      // Counted before the task is spawned, since the task may finish before spawn returns.
      hubSending_[o.to].n++;
    }
    if (auto st =
            tasks_.spawn([this, o, finish] { finish(o, net.hubSend(o.to, kRelayKindGossip, o.msg).ok()); });
        !st.ok()) {
      // No task will run, so the count is taken back here and the records stay due.
      finish(o, false);
      drops_.note("gossip: a round's send through the hub dropped: " + st.error().msg);
    }
  }
}

// A send already counted is forgotten with all that went to the member: the next round sends
// it every fresh record again, which it skips where it has them.
void Gossip::offline(const std::string& member) {
  std::lock_guard lk(mu_);
  sentTo_.erase(member);
  // A send still under way would otherwise set the mark again when it ends; the flag makes finish
  // leave it uncounted.
  if (auto it = hubSending_.find(member); it != hubSending_.end()) it->second.refused = true;
}

// Counts senders whose gossip was admitted, until round drops those silent for too long that are
// not neighbours.
size_t Gossip::talkers() const {
  std::lock_guard lk(mu_);
  return lastFrom_.size();
}

std::map<std::string, gossipEntry> Gossip::Known() const {
  std::string self = ownId();
  std::lock_guard lk(mu_);
  std::map<std::string, gossipEntry> out;
  for (auto& [id, e] : table_)
    if (id != self && freshLocked(e)) out[id] = e;
  return out;
}

json Gossip::State() const {
  // The links and known records are fetched before mu_ is taken, because Known locks it itself.
  // The rest is copied under one lock, and the JSON is built from the copies.
  auto links = net.links ? net.links() : std::map<std::string, gossipLink>{};
  auto known = Known();
  std::vector<std::string> order;
  std::map<std::string, std::string> nb;
  std::map<std::string, Clock::time_point> lastFrom;
  bool certified;
  {
    std::lock_guard lk(mu_);
    order = order_;
    nb = neighbors_;
    lastFrom = lastFrom_;
    certified = cert_.has_value();
  }
  auto t = now();
  json neighbors = json::array();
  for (auto& id : order) {
    json n = {{"id", id}, {"country", nb[id]}};
    auto l = links.find(id);
    // A neighbour without a direct link is shown as reached through the hub, with no measured
    // time.
    n["link"] = l == links.end() ? json{{"path", "hub"}, {"rttMs", 0}}
                                 : json{{"path", l->second.path}, {"rttMs", l->second.rttMs}};
    if (auto k = known.find(id); k != known.end()) {
      const gossipStatus& st = k->second.st;
      n["gpu"] = st.gpu;
      n["vramMB"] = st.vramMB;
      n["cores"] = st.cores;
      n["ready"] = st.ready;
      n["os"] = st.os;
      n["version"] = st.version;
      n["heardAgo"] = wholeSecondsSince(st.at);
    }
    if (auto f = lastFrom.find(id); f != lastFrom.end())
      n["talkedAgo"] = std::chrono::duration_cast<std::chrono::seconds>(t - f->second).count();
    neighbors.push_back(std::move(n));
  }
  json edges = json::array();
  json heard = json::object();
  for (auto& [a, e] : known) {
    heard[a] = wholeSecondsSince(e.st.at);
    // Both ends of a link may report it; taking it only from the smaller id lists it once. For "a"
    // and "b" the pair comes from a's record.
    for (auto& l : e.st.links)
      if (a < l.id) edges.push_back({a, l.id});
  }
  return {{"neighbors", std::move(neighbors)},
          {"known", known.size()},
          {"edges", std::move(edges)},
          {"certified", certified},
          {"heard", std::move(heard)},
          {"sent", sentMsgs.load()},
          {"received", recvMsgs.load()},
          {"accepted", accepted.load()},
          {"rejected", rejected.load()}};
}

std::string Gossip::directory() const {
  json members = json::array();
  for (auto& [id, e] : Known()) {  // a map: sorted by id
    const gossipStatus& st = e.st;
    members.push_back({{"id", id},
                       {"country", st.country},
                       {"os", st.os},
                       {"gpu", st.gpu},
                       {"vramMB", st.vramMB},
                       {"cores", st.cores},
                       {"ramMB", st.ramMB},
                       {"ready", st.ready},
                       {"busy", st.busy}});
  }
  // Known leaves this node out, so one is added for it. The size must be read before members is
  // moved away.
  size_t online = members.size() + 1;
  return dumpJSON(json{{"members", std::move(members)}, {"source", "gossip"}, {"totals", {{"online", online}}}});
}

}  // namespace q
