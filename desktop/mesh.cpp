#include "mesh.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/http_client.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "netguard.h"
#include "nethealth.h"
#include "peers.h"
#include "relay.h"
#include "sdpcheck.h"

namespace q {

namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kIdleS = 600;
constexpr int64_t kOpenWithinS = 60;
constexpr size_t kPingSize = 21;
constexpr size_t kMaxCandidate = 2048;
constexpr size_t kMaxEarlyMembers = 256;
constexpr size_t kMaxIceEntries = 16;
constexpr int64_t kForgetBackoffS = 3600;
constexpr int64_t kChurnWindowS = 60;
constexpr int64_t kHelperSuspectS = 3600;

void putBE64(std::string& s, size_t at, int64_t v) {
  for (int i = 0; i < 8; i++) s[at + i] = char(uint64_t(v) >> (56 - 8 * i));
}

int64_t getBE64(std::string_view s, size_t at) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | uint8_t(s[at + i]);
  return int64_t(v);
}

int64_t wallNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// As Go prints a duration rounded to the millisecond: "730ms", "1.5s".
std::string millisText(int64_t ms) {
  if (ms < 1000) return fmt::format("{}ms", ms);
  std::string s = fmt::format("{}.{:03}", ms / 1000, ms % 1000);
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s + "s";
}

bool linkLocal(const std::string& a) {
  if (startsWith(a, "169.254.")) return true;
  std::string l = lower(a);
  return l.size() >= 4 && l[0] == 'f' && l[1] == 'e' && (l[2] == '8' || l[2] == '9' || l[2] == 'a' || l[2] == 'b');
}

bool loopbackAddr(const std::string& a) { return startsWith(a, "127.") || a == "::1"; }

}  // namespace

// Service lists name their servers as "turn:host:port?transport=udp".
Result<std::vector<IceServer>> parseIceList(const std::string& body) {
  auto j = parseJSON(body);
  if (!j) return j.error();
  if (!j->is_object()) return Error("ice: not an object");
  std::vector<IceServer> out;
  JReader r(*j, "", {.maxEntries = 64});
  r.objects("iceServers", [&](JReader& e) {
    IceServer s;
    e.texts("urls", s.urls);
    e.text("username", s.username);
    e.text("credential", s.credential);
    if (s.urls.size() > 8) s.urls.resize(8);
    if (!s.urls.empty() && out.size() < kMaxIceEntries) out.push_back(std::move(s));
  });
  if (!r.ok()) return Error("ice: " + r.error()->msg);
  return out;
}

// ---- signals ---------------------------------------------------------------------------

std::string encodeSignal(const meshSignal& s) {
  json j = {{"t", s.t}};
  if (!s.sdp.empty()) j["sdp"] = s.sdp;
  if (s.cand)
    j["cand"] = {{"candidate", s.cand->candidate},
                 {"sdpMid", s.cand->sdpMid},
                 {"sdpMLineIndex", s.cand->sdpMLineIndex},
                 {"usernameFragment", s.cand->usernameFragment}};
  return dumpJSON(j);
}

std::optional<meshSignal> decodeSignal(std::string_view bytes) {
  auto j = parseJSON(bytes, 8);
  if (!j || !j->is_object()) return std::nullopt;
  meshSignal s;
  JReader r(*j, "", {.anyCase = false});
  r.text("t", s.t);
  r.text("sdp", s.sdp);
  if (const json* c = r.object("cand"); c && c->is_object()) {
    JReader cr = r.at(*c, "cand");
    IceCandidate k;
    cr.text("candidate", k.candidate);
    cr.text("sdpMid", k.sdpMid);
    cr.text("usernameFragment", k.usernameFragment);
    cr.whole("sdpMLineIndex", k.sdpMLineIndex, 0, 65535);
    if (k.candidate.size() > kMaxCandidate) return std::nullopt;
    s.cand = std::move(k);
  }
  if (!r.ok() || s.sdp.size() > kMaxLinkSDP) return std::nullopt;
  static const std::set<std::string> kinds = {"want", "offer", "answer", "cand", "bye"};
  if (!kinds.count(s.t)) return std::nullopt;
  return s;
}

// ---- addresses -------------------------------------------------------------------------

bool deniedInterface(std::string_view name) {
  std::string n = lower(name);
  for (const char* p : {"docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "cni", "flannel", "lxc", "lxd", "podman",
                        "vethernet", "bridge"})
    if (startsWith(n, p)) return true;
  for (const char* w : {"virtualbox", "vmware", "hyper-v", "wsl"})
    if (n.find(w) != std::string::npos) return true;
  return false;
}

namespace {

// Whether a and b lie in one subnet, by the shorter of their masks.
bool sameSubnet(const NetIf& a, const NetIf& b) {
  auto x = parseIP(a.addr), y = parseIP(b.addr);
  if (!x || !y || x->v6 != y->v6 || a.prefix < 0 || b.prefix < 0) return false;
  int bits = std::min({a.prefix, b.prefix, x->v6 ? 128 : 32});
  for (int i = 0; i < bits; i++) {
    uint8_t m = uint8_t(0x80 >> (i % 8));
    if ((x->b[i / 8] & m) != (y->b[i / 8] & m)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> usableAddresses(const std::vector<NetIf>& ifs, bool allowLoopback) {
  std::vector<const NetIf*> kept;
  for (auto& i : ifs) {
    if (!i.up || i.addr.empty() || deniedInterface(i.name) || linkLocal(i.addr)) continue;
    if ((i.loopback || loopbackAddr(i.addr)) && !allowLoopback) continue;
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&](const NetIf* k) { return k->addr == i.addr || sameSubnet(*k, i); });
    if (same == kept.end()) kept.push_back(&i);
    else if (i.outbound && !(*same)->outbound) *same = &i;
  }
  std::vector<std::string> out;
  for (auto* k : kept) out.push_back(k->addr);
  return out;
}

// ---- one link --------------------------------------------------------------------------

struct Mesh::Peer {
  std::string node;
  std::shared_ptr<RtcPeer> pc;
  std::atomic<bool> open{false}, turn{false}, closing{false}, opening{false}, replying{false};
  std::mutex mu;  // dc, remoteSet, pending
  std::shared_ptr<RtcChannel> dc;
  bool remoteSet = false;
  std::vector<IceCandidate> pending;
  std::mutex sendMu;
  std::atomic<int> senders{0};  // sends holding or waiting for sendMu
  Wake low;
  std::atomic<int64_t> lastUse{0};  // Unix seconds
  int64_t started = 0;              // Unix ns
  std::atomic<int64_t> rttMs{0}, lastPong{0}, openedAt{0};
  bool partner = false;  // under the mesh's mu_
  bool retired = false;  // under the mesh's mu_: out of peers_ and counted as closing until closed

  std::shared_ptr<RtcChannel> channel() {
    std::lock_guard lk(mu);
    return dc;
  }
};

// ---- the mesh --------------------------------------------------------------------------

MeshOptions nodeMeshOptions() {
  MeshOptions o;
  if (!kTestBuild) return o;
  for (auto& w : split(getenvStr("QUORLIN_TEST_MESH_LIFT"), ',')) {
    if (w == "bounds") {
      o.pipelines = std::numeric_limits<int>::max();
      o.closingOfOne = std::numeric_limits<size_t>::max();
    } else if (w == "shape") {
      o.checkShape = false;
    }
  }
  return o;
}

Mesh::Mesh(MeshHooks h, MeshOptions o) : h_(std::move(h)), o_(std::move(o)) { start(); }

void Mesh::limited(const std::string& key, const std::string& line, bool isError) { log_->print(key, line, isError); }

void Mesh::start() {
  logLimiter::Options lo;
  lo.spacing = o_.logSpacing;
  log_ = std::make_unique<logLimiter>(lo);
  refusals_ = std::make_unique<DropLog>(o_.dropSpacing);
  taskDrops_ = std::make_unique<DropLog>(o_.dropSpacing);
  churn_ = std::make_unique<DropLog>(o_.dropSpacing);
  shapes_ = std::make_unique<DropLog>(o_.dropSpacing);
  if (!h_.nowNs) h_.nowNs = wallNs;
  if (!h_.interfaces) h_.interfaces = listInterfaces;
  life_ = Ctx::withCancel(Ctx::background());
  // Signals wait in their queue until the consumer runs.
  consumerStart_.arm("mesh: signal handling", [this] {
    return startThread(consumer_, [this] {
      while (!life_.done())
        if (auto s = signals_.pop(life_, 1h)) handle(s->first, s->second);
    });
  });
  reaperStart_.arm("mesh: the reaper", [this] {
    return startThread(reaper_, [this] {
      while (sleepCtx(life_, o_.reapEvery)) reap();
    });
  });
}

Mesh::~Mesh() {
  std::shared_ptr<RtcStack> stack;
  {
    std::lock_guard lk(mu_);
    stack = stack_;
  }
  if (stack) stack->onEnded(nullptr);  // returns once no call of it runs
  consumerStart_.disarm();  // no start runs after this: the threads' handles are ours to join
  reaperStart_.disarm();
  life_.cancel();
  signals_.close();
  if (consumer_.joinable()) consumer_.join();
  if (reaper_.joinable()) reaper_.join();
  tasks_.wait();
  std::map<std::string, std::shared_ptr<Peer>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(peers_);
  }
  for (auto& [id, p] : all) {
    p->open = false;
    if (!p->closing.exchange(true) && p->pc) p->pc->close();
  }
  tasks_.wait();
  closeUnclosed();
}

bool Mesh::off() const { return getenvStr("QUORLIN_MESH") == "off"; }

void Mesh::debug(const std::string& line) const {
  static const bool on = !getenvStr("QUORLIN_MESH_DEBUG").empty();
  if (on) logf("mesh debug: {}", line);
}

std::shared_ptr<Mesh::Peer> Mesh::peer(const std::string& member) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(member);
  return it == peers_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<RtcStack>> Mesh::stackOnce() {
  {
    std::lock_guard lk(mu_);
    if (stack_) return stack_;
  }
  if (!h_.stack) return Error("no WebRTC library");
  auto s = h_.stack();
  if (!s) return s.error();
  std::shared_ptr<RtcStack> made, now;
  {
    std::lock_guard lk(mu_);
    if (!stack_) made = stack_ = *s;
    now = stack_;
  }
  // Not under mu_, which the call takes.
  if (made)
    made->onEnded([this](const std::string& cause, const std::vector<std::string>& members) {
      if (!members.empty()) helperEnded(cause, members);
    });
  return now;
}

// Members whose signals the library's process took just before it ended may have ended it:
// they get no link for an hour, whatever they send meanwhile.
void Mesh::helperEnded(const std::string& cause, const std::vector<std::string>& members) {
  {
    std::lock_guard lk(mu_);
    for (auto& m : members) {
      barred_[m] = now() + kHelperSuspectS * kSecond;
      failed_[m] = std::max(failed_[m], barred_[m]);
    }
  }
  logf("mesh: the link helper ended ({}) right after signals of {}: no direct link to them for an hour", cause,
       join(members, ", "));
}

bool Mesh::barred(const std::string& member) const {
  std::lock_guard lk(mu_);
  auto it = barred_.find(member);
  return it != barred_.end() && now() < it->second;
}

std::vector<IceServer> Mesh::iceServers() {
  {
    std::lock_guard lk(mu_);
    if (!ice_.empty() && now() - iceAt_ < kIceLifeS * kSecond) return ice_;
  }
  std::vector<IceServer> list = {IceServer{{o_.stun}, "", ""}};
  if (h_.fetchIce)
    if (auto r = h_.fetchIce(); r.ok() && !r->empty()) list = *r;
  std::lock_guard lk(mu_);
  ice_ = list;
  iceAt_ = now();
  return list;
}

int64_t Mesh::retryLocked(const std::string& member) {
  int n = fails_[member];
  fails_[member] = n + 1;
  int64_t delayS = std::min<int64_t>(30LL << std::min(n, 6), 1800);
  if (warm_.count(member)) delayS = std::min<int64_t>(delayS, 120);
  return now() + delayS * kSecond;
}

std::optional<int64_t> Mesh::retryInS(const std::string& member) const {
  std::lock_guard lk(mu_);
  auto it = failed_.find(member);
  if (it == failed_.end()) return std::nullopt;
  return (it->second - now() + kSecond / 2) / kSecond;
}

void Mesh::Back(const std::string& member) {
  std::lock_guard lk(mu_);
  fails_.erase(member);
  failed_.erase(member);
}

// The caller holds mu_; the stack is loaded.
Result<std::shared_ptr<Mesh::Peer>> Mesh::newPeer(const std::string& member, const std::vector<IceServer>& list) {
  if (!stack_) return Error("no WebRTC library");
  RtcConfig c;
  std::string policy = getenvStr("QUORLIN_ICE_POLICY");
  for (auto& s : list)
    if (policy != "direct" || s.username.empty()) c.servers.push_back(s);
  c.relayOnly = policy == "relay";
  c.addresses = usableAddresses(h_.interfaces(), o_.allowLoopback);
  c.member = member;
  // With no address left the library would gather on every interface, or never finish.
  if (c.addresses.empty()) return Error("no network address for direct links");
  auto p = std::make_shared<Peer>();
  p->node = member;
  p->started = now();
  p->lastUse = now() / kSecond;
  std::weak_ptr<Peer> w = p;
  RtcPeer::Events ev;
  ev.iceState = [this, member](const std::string& s) { debug(member + " ice " + s); };
  ev.pcState = [this, w, member](const std::string& s) {
    debug(member + " pc " + s);
    auto p = w.lock();
    if (!p) return;
    // Without a thread the link stays until the reaper or a failed send drops it.
    if (s == "disconnected") {
      dropTask("watch the disconnected link to", p->node, tasks_.spawn([this, p] {
        if (sleepCtx(life_, o_.disconnectWait) && p->pc->pcState() == "disconnected") drop(p, "disconnected");
      }));
    } else if (s == "failed" || s == "closed") {
      auto st = tasks_.spawn([this, p, s] { drop(p, "connection " + s); });
      if (!st.ok()) p->open = false;  // its messages go through the hub meanwhile
      dropTask("drop the link to", p->node, st);
    }
  };
  ev.channel = [this, w](std::shared_ptr<RtcChannel> ch) {
    if (auto p = w.lock()) attach(p, std::move(ch));
  };
  // The link went with the library's process: not the member's doing, so no back-off; the
  // member hears at once, so that it sends nothing more into the link.
  ev.lost = [this, w](const std::string& why) {
    auto p = w.lock();
    if (!p) return;
    auto st = tasks_.spawn([this, p, why] {
      if (p->openedAt != 0 && !p->closing) signal(p->node, "bye");
      drop(p, why, false);
    });
    if (!st.ok()) p->open = false;
    dropTask("drop the link to", p->node, st);
    if (p->openedAt != 0 && h_.lostWithHelper) h_.lostWithHelper(p->node);
  };
  auto pc = stack_->newPeer(c, std::move(ev));
  if (!pc) return pc.error();
  p->pc = *pc;
  made_[member].push_back(now());
  return p;
}

void Mesh::attach(const std::shared_ptr<Peer>& p, std::shared_ptr<RtcChannel> ch) {
  {
    std::lock_guard lk(p->mu);
    if (p->dc) return;  // one channel per link
    p->dc = ch;
  }
  ch->setLowMark(kLinkLow);
  std::weak_ptr<Peer> w = p;
  RtcChannel::Events ev;
  ev.open = [this, w] {
    if (auto p = w.lock()) dropTask("open the link to", p->node, tasks_.spawn([this, p] { opened(p); }));
  };
  ev.close = [this, w] {
    if (auto p = w.lock()) {
      auto st = tasks_.spawn([this, p] { drop(p, "channel closed"); });
      if (!st.ok()) p->open = false;
      dropTask("drop the link to", p->node, st);
    }
  };
  ev.low = [w] {
    if (auto p = w.lock()) p->low.notify();
  };
  ev.message = [this, w](std::string_view m) {
    if (auto p = w.lock()) onMessage(p, m);
  };
  ch->bind(std::move(ev));
}

void Mesh::opened(const std::shared_ptr<Peer>& p) {
  if (life_.done() || p->closing || p->opening.exchange(true)) return;
  auto pair = p->pc->selectedPair();
  p->pc->widenBuffers();
  bool turn = pair && (pair->localType == "relay" || pair->remoteType == "relay");
  if (pair)
    limited("mesh-open|" + p->node,
            fmt::format("mesh: {} open via {} ({} {} ↔ {} {}) in {}", p->node, turn ? "turn" : "direct",
                        pair->localType, pair->localAddr, pair->remoteType, pair->remoteAddr,
                        millisText((now() - p->started + 500000) / 1000000)),
            false);
  p->turn = turn;
  int64_t t = now();
  p->lastPong = t;
  p->openedAt = t;
  p->open = true;
  {
    std::lock_guard lk(mu_);
    fails_.erase(p->node);
  }
  ping(p);
}

void Mesh::ping(const std::shared_ptr<Peer>& p) {
  auto ch = p->channel();
  if (!ch || p->closing) return;
  std::string m(kPingSize, '\0');
  m[12] = char(kRelayPing);
  putBE64(m, 13, now());
  Status st;
  {
    std::lock_guard lk(p->sendMu);
    st = ch->send(m);
  }
  if (!st.ok()) drop(p, "ping: " + st.error().msg);
}

// On the library's thread: nothing here waits.
void Mesh::onMessage(const std::shared_ptr<Peer>& p, std::string_view m) {
  if (m.size() == kPingSize && uint8_t(m[12]) == kRelayPing) {
    if (p->replying.exchange(true)) return;  // a reply is on its way; a flood gets one
    auto st = tasks_.spawn([p, pong = std::string(m)]() mutable {
      pong[12] = char(kRelayPong);
      if (auto ch = p->channel()) {
        std::lock_guard lk(p->sendMu);
        (void)ch->send(pong);
      }
      p->replying = false;
    });
    if (!st.ok()) p->replying = false;  // the next ping is answered
    dropTask("answer a ping from", p->node, st);
    return;
  }
  if (m.size() == kPingSize && uint8_t(m[12]) == kRelayPong) {
    int64_t stamp = getBE64(m, 13);
    if (stamp <= 0) return;
    int64_t t = now();
    p->rttMs = std::max<int64_t>(1, (t - stamp) / 1000000);
    p->lastPong = t;
    return;
  }
  p->lastUse = now() / kSecond;
  if (h_.deliver) h_.deliver(p->node, m);
}

void Mesh::drop(const std::shared_ptr<Peer>& p, const std::string& reason, bool backoff) {
  bool mine = false;
  {
    std::lock_guard lk(mu_);
    auto it = peers_.find(p->node);
    if (it != peers_.end() && it->second == p) {
      peers_.erase(it);
      retireLocked(p);
      if (backoff) failed_[p->node] = retryLocked(p->node);
      mine = true;
    }
  }
  if (mine) {
    if (p->openedAt != 0)
      limited("mesh-drop|" + p->node, fmt::format("mesh: {} closed ({}); using the hub", p->node, reason), false);
    else
      limited("mesh-drop|" + p->node, fmt::format("mesh: {} could not connect ({}); using the hub", p->node, reason),
              false);
  }
  p->open = false;
  closeLater(p);
}

// A link leaving peers_ is counted as closing in the same hold of the lock, so that it
// counts against the room for new ones at every moment until its pipeline is gone.
void Mesh::retireLocked(const std::shared_ptr<Peer>& p) {
  if (p->retired) return;
  p->retired = true;
  closing_++;
  closingOf_[p->node]++;
}

void Mesh::closed(const std::shared_ptr<Peer>& p) {
  std::lock_guard lk(mu_);
  if (!p->retired) return;
  closing_--;
  if (auto c = closingOf_.find(p->node); c != closingOf_.end() && --c->second == 0) closingOf_.erase(c);
}

void Mesh::closeLater(const std::shared_ptr<Peer>& p) {
  if (p->closing.exchange(true)) return;
  p->low.notify();
  auto st = tasks_.spawn([this, p] {
    if (p->pc) p->pc->close();
    closed(p);
  });
  if (st.ok()) return;
  // Never closed here: the caller may be one of the link's own callbacks, or hold a lock that
  // one of them waits for. The reaper closes it.
  dropTask("close the link to", p->node, st);
  std::lock_guard lk(unclosedMu_);
  unclosed_.push_back(p);
}

void Mesh::closeUnclosed() {
  std::vector<std::shared_ptr<Peer>> left;
  {
    std::lock_guard lk(unclosedMu_);
    left.swap(unclosed_);
  }
  for (auto& p : left) {
    if (p->pc) p->pc->close();
    closed(p);
  }
}

void Mesh::dropTask(const std::string& what, const std::string& member, const Status& st) {
  if (!st.ok()) taskDrops_->note(fmt::format("mesh: could not {} {}: {}", what, member, st.error().msg));
}

void Mesh::refuse(const std::string& member, const std::string& why) {
  refusals_->note(fmt::format("mesh: no link to {}: {}; the hub carries its messages", member, why));
}

// The hook asks the partner lists, which may fetch them: only where the admission test just did.
bool Mesh::partnerOf(const std::string& member) {
  {
    std::lock_guard lk(mu_);
    if (partners_.count(member)) return true;
  }
  return h_.partner && h_.partner(member);
}

// Why the member may have no further pipeline this minute; empty when it may.
std::string Mesh::churnLocked(const std::string& member) {
  auto it = made_.find(member);
  if (it == made_.end()) return {};
  std::erase_if(it->second, [&](int64_t at) { return now() - at >= kChurnWindowS * kSecond; });
  size_t n = it->second.size();
  if (n == 0) made_.erase(it);
  if (n < size_t(o_.pipelines)) return {};
  return fmt::format("{} links were made for it within a minute", n);
}

// Room for one more pipeline, to member, in place of its own link when it has one. A partner
// may take the place of other members' links: those still being set up first, then the least
// used. Closing links count against the whole, since their threads are still there; a member
// whose own links are still closing waits for them, and partners have room of their own above
// the whole, since the links they take the place of only go on to close.
Mesh::Room Mesh::roomLocked(const std::string& member, bool partner, bool displace) {
  Room r;
  if (auto why = churnLocked(member); !why.empty()) return {why, {}};
  if (auto c = closingOf_.find(member); c != closingOf_.end() && c->second >= o_.closingOfOne)
    return {fmt::format("{} of its links are still closing", c->second), {}};
  size_t links = 0, settingUp = 0;
  for (auto& [id, p] : peers_) {
    if (id == member) continue;
    links++;
    if (!p->open) settingUp++;
  }
  // Attempts about to begin count as set-ups; a partner's goes before any other member's,
  // which then finds no room when it begins.
  for (auto& [id, isPartner] : wanting_)
    if (id != member && !peers_.count(id) && (isPartner || !partner)) {
      links++;
      settingUp++;
    }
  size_t ceiling = o_.maxLinks + o_.maxSettingUp + (partner ? o_.maxSettingUp : 0);
  if (peers_.size() + closing_ >= ceiling)
    return {fmt::format("{} links are still closing", closing_.load()), {}};
  auto full = [&] { return links >= o_.maxLinks || settingUp >= o_.maxSettingUp; };
  auto why = [&] {
    return links >= o_.maxLinks
               ? fmt::format("{} links are open or being opened, the most there may be", links)
               : fmt::format("{} links are being set up", settingUp);
  };
  if (!full()) return r;
  if (!partner) return {why(), {}};
  while (full()) {
    bool unopenedOnly = settingUp >= o_.maxSettingUp;
    std::shared_ptr<Peer> victim;
    for (auto& [id, p] : peers_) {
      if (id == member || p->partner || partners_.count(id) || (unopenedOnly && p->open)) continue;
      auto rank = [](const std::shared_ptr<Peer>& q) {
        return std::make_pair(q->open.load(), q->lastUse.load());
      };
      if (!victim || rank(p) < rank(victim)) victim = p;
    }
    if (!victim) {
      for (auto& d : r.displaced) peers_[d->node] = d;  // nothing taken after all
      return {why(), {}};
    }
    links--;
    if (!victim->open) settingUp--;
    peers_.erase(victim->node);
    r.displaced.push_back(victim);
  }
  if (!displace) {
    for (auto& d : r.displaced) peers_[d->node] = d;
    r.displaced.clear();
  }
  return r;
}

// Links given up for a partner: told to their members, and closed.
void Mesh::displaced(std::vector<std::shared_ptr<Peer>> gone, const std::string& partner) {
  if (gone.empty()) return;
  {
    std::lock_guard lk(mu_);
    for (auto& p : gone)
      if (!peers_.count(p->node)) failed_[p->node] = retryLocked(p->node);
  }
  for (auto& p : gone) {
    std::string reason = "making room for partner " + partner;
    if (p->openedAt != 0)
      limited("mesh-drop|" + p->node, fmt::format("mesh: {} closed ({}); using the hub", p->node, reason),
              false);
    else
      limited("mesh-drop|" + p->node,
              fmt::format("mesh: {} could not connect ({}); using the hub", p->node, reason), false);
    signal(p->node, "bye");
    p->open = false;
    closeLater(p);
  }
}

void Mesh::signal(const std::string& member, const std::string& t, const std::string& sdp) {
  if (!h_.signal) return;
  auto st = h_.signal(member, encodeSignal({t, sdp, std::nullopt}));
  if (!st.ok()) limited("mesh-signal|" + member, fmt::format("mesh: signal to {}: {}", member, st.error().msg), true);
}

void Mesh::flush(const std::shared_ptr<Peer>& p) {
  std::vector<IceCandidate> taken;
  {
    std::lock_guard lk(p->mu);
    p->remoteSet = true;
    taken.swap(p->pending);
  }
  for (auto& c : taken) (void)p->pc->addCandidate(c);
}

// The bound is asked first, so a member that would be refused costs no thread.
void Mesh::wantLater(const std::string& member, bool partner) {
  std::string refused;
  {
    std::lock_guard lk(mu_);
    if (wanting_.count(member)) return;  // one attempt at a time per member
    if (!peers_.count(member)) refused = roomLocked(member, partner, false).refused;
    if (refused.empty()) wanting_[member] = partner;
  }
  if (!refused.empty()) return refuse(member, refused);
  auto st = tasks_.spawn([this, member, partner] {
    if (!life_.done()) want(member, partner);
    std::lock_guard lk(mu_);
    wanting_.erase(member);
  });
  if (st.ok()) return;
  dropTask("ask for a link to", member, st);
  std::lock_guard lk(mu_);
  wanting_.erase(member);
}

void Mesh::want(const std::string& member) { want(member, partnerOf(member)); }

void Mesh::want(const std::string& member, bool partner) {
  std::string self = h_.selfId ? h_.selfId() : "";
  debug(fmt::format("want {} (self {})", member, self));
  bool offering = !self.empty() && self < member;
  std::vector<IceServer> list;
  if (offering) {
    list = iceServers();
    if (auto s = stackOnce(); !s) {
      limited("mesh|" + member, fmt::format("mesh: {}: {}", member, s.error().msg), true);
      return;
    }
  }
  std::unique_lock lk(mu_);
  if (peers_.count(member) || self.empty()) return;
  if (auto f = failed_.find(member); f != failed_.end() && now() < f->second) return;
  if (auto b = barred_.find(member); b != barred_.end() && now() < b->second) return;
  // The asking side makes room when the offer comes; asking without room would be in vain.
  auto room = roomLocked(member, partner, offering);
  if (!room.refused.empty()) {
    lk.unlock();
    refuse(member, room.refused);
    return;
  }
  if (!offering) {
    failed_[member] = retryLocked(member);
    lk.unlock();
    signal(member, "want");
    return;
  }
  auto made = newPeer(member, list);
  if (!made) {
    failed_[member] = retryLocked(member);
    for (auto& d : room.displaced) peers_[d->node] = d;  // given back: nothing took their place
    lk.unlock();
    limited("mesh|" + member, fmt::format("mesh: {}: {}", member, made.error().msg), true);
    return;
  }
  auto p = *made;
  p->partner = partner;
  peers_[member] = p;
  for (auto& d : room.displaced) retireLocked(d);
  lk.unlock();
  displaced(std::move(room.displaced), member);
  auto ch = p->pc->createChannel("relay");
  if (!ch) return drop(p, ch.error().msg);
  attach(p, *ch);
  if (auto st = p->pc->createOffer(); !st.ok()) return drop(p, st.error().msg);
  std::string sdp = p->pc->localSDP(o_.gatherCap);
  if (!p->closing) signal(member, "offer", sdp);
}

bool Mesh::offerSignal(const std::string& from, std::string signal) {
  if (off()) return false;
  return signals_.tryPush({from, std::move(signal)});
}

void Mesh::handle(const std::string& from, std::string_view bytes) {
  debug(fmt::format("signal from {}: {}", from, bytes.substr(0, 80)));
  auto s = decodeSignal(bytes);
  if (!s) return;
  if ((s->t == "want" || s->t == "offer") && !(h_.allowed && h_.allowed(from))) {
    debug(fmt::format("refusing {} from {}: not a group partner", s->t, from));
    return;
  }
  if ((s->t == "want" || s->t == "offer") && barred(from)) return;
  if (s->t == "bye") {
    if (auto p = peer(from)) drop(p, "peer said bye");
    return;
  }
  if (s->t == "cand") {
    if (!s->cand) return;
    // The library would look up a name, on a thread that outlives the link.
    if (o_.checkShape) {
      auto st = checkCandidate(s->cand->candidate);
      if (st.ok() && s->cand->sdpMLineIndex != 0) st = Error("its section is not the data channel's");
      if (!st.ok()) return shapes_->note(fmt::format("mesh: a candidate from {} dropped: {}", from, st.error().msg));
    }
    if (auto p = peer(from)) {
      bool now = false;
      {
        std::lock_guard lk(p->mu);
        if (p->remoteSet) now = true;
        else if (p->pending.size() < kMaxEarly) p->pending.push_back(*s->cand);
      }
      if (now) (void)p->pc->addCandidate(*s->cand);
      return;
    }
    std::lock_guard lk(mu_);
    if (!early_.count(from) && early_.size() >= kMaxEarlyMembers) return;
    auto& e = early_[from];
    if (e.size() < kMaxEarly) e.push_back(*s->cand);
    return;
  }
  std::string self = h_.selfId ? h_.selfId() : "";
  if (s->t == "want") {
    if (!self.empty() && self < from) {
      std::unique_lock lk(mu_);
      if (auto why = churnLocked(from); !why.empty()) {
        bool linked = peers_.count(from) > 0;
        lk.unlock();
        return churn_->note(
            fmt::format("mesh: a want from {} dropped: {}{}", from, why, linked ? "; the link stays" : ""));
      }
    }
    // A member asks only when it holds no link: an open link here has lost its other end,
    // and messages sent on it would never arrive.
    if (auto p = peer(from); p && p->open && !self.empty() && self < from) drop(p, "the member asked for a new link");
    Back(from);
    if (!self.empty() && self < from) want(from);
    return;
  }
  if (s->t == "offer") {
    // Any other shape reaches parts of the library that a link of ours never uses.
    if (auto st = checkLinkSDP(s->sdp); !st.ok() && o_.checkShape)
      return shapes_->note(fmt::format("mesh: an offer from {} dropped: {}", from, st.error().msg));
    bool partner = partnerOf(from);
    auto list = iceServers();
    if (auto st = stackOnce(); !st) return;
    std::unique_lock lk(mu_);
    // Refused, the offer changes nothing: a link it would have replaced stays. A member that
    // causes links faster than a link could be used keeps the one it has.
    std::shared_ptr<Peer> old;
    if (auto it = peers_.find(from); it != peers_.end()) old = it->second;
    if (auto why = churnLocked(from); !why.empty()) {
      lk.unlock();
      return churn_->note(
          fmt::format("mesh: an offer from {} dropped: {}{}", from, why, old ? "; the link stays" : ""));
    }
    auto room = roomLocked(from, partner, true);
    if (!room.refused.empty()) {
      lk.unlock();
      refuse(from, room.refused);
      return;
    }
    if (old) {
      peers_.erase(from);
      retireLocked(old);
      old->open = false;
    }
    auto made = newPeer(from, list);
    if (!made) {
      for (auto& d : room.displaced) peers_[d->node] = d;  // given back: nothing took their place
      lk.unlock();
      if (old) closeLater(old);
      return;
    }
    auto p = *made;
    p->partner = partner;
    peers_[from] = p;
    for (auto& d : room.displaced) retireLocked(d);
    if (auto e = early_.find(from); e != early_.end()) {
      std::lock_guard pl(p->mu);
      p->pending = std::move(e->second);
      early_.erase(e);
    }
    lk.unlock();
    if (old) closeLater(old);
    displaced(std::move(room.displaced), from);
    if (auto st = p->pc->setRemote("offer", s->sdp); !st.ok()) return drop(p, "offer: " + st.error().msg);
    flush(p);
    if (auto st = p->pc->createAnswer(); !st.ok()) return drop(p, "answer: " + st.error().msg);
    auto st = tasks_.spawn([this, p, from] {
      std::string sdp = p->pc->localSDP(o_.gatherCap);
      if (!p->closing) signal(from, "answer", sdp);
    });
    if (!st.ok()) {
      dropTask("answer the offer of", from, st);
      drop(p, "no thread to answer");
    }
    return;
  }
  if (s->t == "answer") {
    auto p = peer(from);
    if (!p) return;
    if (auto st = checkLinkSDP(s->sdp); !st.ok() && o_.checkShape)
      return shapes_->note(fmt::format("mesh: an answer from {} dropped: {}", from, st.error().msg));
    if (auto st = p->pc->setRemote("answer", s->sdp); !st.ok()) return drop(p, "answer: " + st.error().msg);
    flush(p);
  }
}

// ---- sending -----------------------------------------------------------------------------

std::optional<std::string> Mesh::Send(const std::string& to, uint32_t id, uint8_t kind, const Payload& pl) {
  if (off() || to.empty() || (h_.selfId && to == h_.selfId())) return std::nullopt;
  auto p = peer(to);
  if (!p || !p->open) {
    if (h_.allowed && h_.allowed(to)) wantLater(to, partnerOf(to));
    return std::nullopt;
  }
  if (p->rttMs == 0 || now() - p->lastPong > kPongMaxAgeS * kSecond) return std::nullopt;
  auto ch = p->channel();
  if (!ch) return std::nullopt;
  p->lastUse = now() / kSecond;
  // A flood of answers queues on the hub, not as threads waiting here for a payload each.
  if (p->senders.fetch_add(1, std::memory_order_relaxed) >= kMaxLinkSenders) {
    p->senders.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_relaxed); }
  } leave{p->senders};
  size_t size = pl.size();
  uint64_t mark = 0;
  // The buffer's low signal is a wake-up, not a count: the amount is read again each time.
  auto waitFor = [&](const std::function<bool()>& done) {
    auto until = Clock::now() + o_.lowWait;
    while (!done()) {
      if (p->closing || life_.done() || Clock::now() >= until) return false;
      p->low.wait(life_, std::min<Duration>(50ms, std::chrono::duration_cast<Duration>(until - Clock::now())));
    }
    return true;
  };
  {
    std::lock_guard sl(p->sendMu);
    uint32_t count = uint32_t(std::max<size_t>(1, (size + kLinkPiece - 1) / kLinkPiece));
    std::string msg;
    for (uint32_t i = 0; i < count; i++) {
      if (!waitFor([&] { return ch->buffered() <= kLinkHigh; })) return std::nullopt;
      size_t off = size_t(i) * kLinkPiece;
      size_t n = std::min(kLinkPiece, size - off);
      msg = chunkHead({id, i, count, kind});
      pl.copy(off, n, msg);
      if (auto st = ch->send(msg); !st.ok()) {
        // A link going with the link helper is closed by its lost event, with the helper's end.
        if (st.error().kind != RtcChannel::kLostWithStack) drop(p, "send: " + st.error().msg);
        return std::nullopt;
      }
    }
    mark = ch->sentTotal();
  }
  // Where the buffer goes with another process, the payload is sent once it has left the
  // buffer; a link lost before then leaves the payload to the hub, whole.
  if (!waitFor([&] { return ch->drainedTotal() >= mark; })) return std::nullopt;
  bool turn = p->turn;
  (turn ? turnBytes_ : directBytes_) += int64_t(size);
  return std::string(turn ? "turn" : "direct");
}

// ---- keep-warm, reaping and reports --------------------------------------------------------

void Mesh::KeepWarm(const std::vector<std::string>& partners, const std::vector<std::string>& neighbours) {
  if (off()) return;
  std::string self = h_.selfId ? h_.selfId() : "";
  std::vector<std::pair<std::string, bool>> wants;  // partners first
  std::vector<std::shared_ptr<Peer>> checks;
  {
    std::lock_guard lk(mu_);
    partners_ = std::set<std::string>(partners.begin(), partners.end());
    partners_.erase(self);
    warm_ = partners_;
    warm_.insert(neighbours.begin(), neighbours.end());
    warm_.erase(self);
    std::set<std::string> seen;
    for (auto* list : {&partners, &neighbours})
      for (auto& id : *list) {
        if (id == self || !seen.insert(id).second) continue;
        auto it = peers_.find(id);
        if (it == peers_.end()) {
          auto f = failed_.find(id);
          if (f == failed_.end() || now() > f->second) wants.emplace_back(id, partners_.count(id) > 0);
        } else {
          it->second->partner = partners_.count(id) > 0;
          if (it->second->open) checks.push_back(it->second);
        }
      }
  }
  for (auto& [id, partner] : wants) wantLater(id, partner);
  for (auto& p : checks) {
    if (now() - p->lastPong <= kPongMaxAgeS * kSecond)
      dropTask("ping", p->node, tasks_.spawn([this, p] { ping(p); }));
    else drop(p, "no answer to pings for 45 s");
  }
}

void Mesh::reap() {
  closeUnclosed();
  std::vector<std::shared_ptr<Peer>> chosen;
  {
    std::lock_guard lk(mu_);
    early_.clear();
    int64_t t = now();
    // Back-offs long past: a member not tried for that long starts afresh.
    for (auto f = failed_.begin(); f != failed_.end();) {
      if (t - f->second > kForgetBackoffS * kSecond && !peers_.count(f->first)) {
        fails_.erase(f->first);
        f = failed_.erase(f);
      } else {
        ++f;
      }
    }
    std::erase_if(barred_, [&](const auto& kv) { return t >= kv.second; });
    for (auto m = made_.begin(); m != made_.end();) {
      std::erase_if(m->second, [&](int64_t at) { return t - at >= kChurnWindowS * kSecond; });
      m = m->second.empty() ? made_.erase(m) : std::next(m);
    }
    for (auto& [id, p] : peers_) {
      if (warm_.count(id) && p->open) continue;
      if (t / kSecond - p->lastUse > kIdleS || (!p->open && t - p->started > kOpenWithinS * kSecond))
        chosen.push_back(p);
    }
  }
  for (auto& p : chosen) {
    signal(p->node, "bye");
    drop(p, "idle");
  }
}

json Mesh::Links() const {
  json out = json::object();
  std::lock_guard lk(mu_);
  for (auto& id : warm_) {
    auto it = peers_.find(id);
    if (it == peers_.end()) {
      out[id] = {{"path", "hub"}, {"rttMs", 0}};
      continue;
    }
    auto& p = *it->second;
    if (!p.open) out[id] = {{"path", "connecting"}, {"rttMs", 0}};
    else if (p.rttMs == 0) out[id] = {{"path", "checking"}, {"rttMs", 0}};
    else out[id] = {{"path", p.turn ? "turn" : "direct"}, {"rttMs", p.rttMs.load()}};
  }
  return out;
}

json Mesh::Stats() const {
  json peers = json::object();
  {
    std::lock_guard lk(mu_);
    for (auto& [id, p] : peers_)
      if (p->open) peers[id] = p->turn ? "turn" : "direct";
  }
  return {{"direct", directBytes_.load()}, {"turn", turnBytes_.load()}, {"peers", std::move(peers)}};
}

int Mesh::live() const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto& [id, p] : peers_) n += p->open ? 1 : 0;
  return n;
}

std::vector<std::string> Mesh::OpenPeers() const {
  std::vector<std::string> out;
  std::lock_guard lk(mu_);
  for (auto& [id, p] : peers_)
    if (p->open) out.push_back(id);
  return out;  // the map keeps byte order
}

int64_t Mesh::OpenedAt(const std::string& member) const {
  auto p = peer(member);
  return p && p->open ? p->openedAt.load() : 0;
}

std::string Mesh::pathOf(const std::string& member) const {
  auto p = peer(member);
  return p && p->turn ? "turn" : "direct";
}

}  // namespace q
