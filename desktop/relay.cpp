#include "relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "mesh.h"
#include "node.h"

namespace q {

namespace {

void putBE32(std::string& out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}

uint32_t getBE32(std::string_view s, size_t at) {
  auto b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

int64_t unixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

void textError(ResponseWriter& w, int status, std::string_view text) {
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.write(std::string(text) + "\n");
}

// A served path must stay below the local service's root: no ".." anywhere, and no segment
// that is "." or ".." once decoded as the local service will decode it ("%2e%2E", or an
// escaped "/" or "\" around one). Many servers also drop a segment's ";" parameters or its
// trailing spaces, so those are cut before the dots are looked at; C servers stop at a NUL and
// some decoders read an overlong "%c0%ae" as ".", so no control byte and nothing but UTF-8 is
// let through. A path whose escapes do not decode is refused as well: how the service would
// read it is unknown. The check ends where the path does, at the query or at a fragment,
// which the HTTP client drops before the request leaves.
bool servablePath(std::string_view path) {
  if (path.empty() || path[0] != '/' || path.find("..") != std::string_view::npos) return false;
  std::string decoded;
  if (!percentDecode(path.substr(0, path.find_first_of("?#")), decoded)) return false;
  if (std::any_of(decoded.begin(), decoded.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }) ||
      validUTF8(decoded) != decoded)
    return false;
  std::string_view rest = decoded;
  for (;;) {
    size_t end = rest.find_first_of("/\\");
    std::string_view seg = rest.substr(0, end);
    seg = seg.substr(0, seg.find(';'));
    while (!seg.empty() && seg.back() == ' ') seg.remove_suffix(1);
    if (seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    rest.remove_prefix(end + 1);
  }
}

// Headers beyond this are not a relay header any engine sends.
constexpr size_t kMaxHeadJSON = 1u << 20;
// Answers are written to the caller in pieces, so the writer never holds a second copy.
constexpr size_t kWritePiece = 256u << 10;

}  // namespace

// ---- wire format -------------------------------------------------------------

void Payload::copy(size_t off, size_t n, std::string& out) const {
  if (off < head.size()) {
    size_t k = std::min(n, head.size() - off);
    out.append(head.substr(off, k));
    off += k;
    n -= k;
  }
  if (n > 0) out.append(body.substr(off - head.size(), n));
}

std::string encodeHead(const relayHeader& h) {
  json j = json::object();
  if (!h.method.empty()) j["method"] = h.method;
  if (!h.path.empty()) j["path"] = h.path;
  if (h.status != 0) j["status"] = h.status;
  if (!h.headers.empty()) {
    json hs = json::object();
    for (auto& [k, v] : h.headers.entries()) hs[k].push_back(v);
    j["headers"] = std::move(hs);
  }
  if (!h.error.empty()) j["error"] = h.error;
  std::string text = dumpJSON(j);
  std::string out;
  out.reserve(4 + text.size());
  putBE32(out, uint32_t(text.size()));
  out += text;
  return out;
}

std::string encodeMessage(const relayHeader& h, std::string_view body) {
  std::string out = encodeHead(h);
  out.append(body);
  return out;
}

namespace {

// The header of a message from its JSON; the body is the caller's.
Result<relayMessage> decodeHeader(std::string_view text) {
  if (text.size() > kMaxHeadJSON) return Error("relay header too large");
  auto j = parseJSON(text);
  if (!j) return j.error();
  if (!j->is_object()) return Error("bad relay header");
  relayMessage m;
  JReader r(*j, "", {.anyCase = false, .strict = true});
  r.text("method", m.head.method);
  r.text("path", m.head.path);
  r.text("error", m.head.error);
  r.whole("status", m.head.status, 0, 999);
  if (!r.ok()) return Error("bad relay header: " + r.error()->msg);
  if (auto hs = j->find("headers"); hs != j->end() && !hs->is_null()) {
    if (!hs->is_object()) return Error("bad relay header: headers");
    for (auto& [k, vs] : hs->items()) {
      if (!vs.is_array()) return Error("bad relay header: headers");
      for (auto& v : vs) {
        if (!v.is_string()) return Error("bad relay header: headers");
        m.head.headers.add(k, v.get<std::string>());
      }
    }
    // A line break in a name or value would add headers, or a second request, past every check here.
    if (std::string bad = badHeader(m.head.headers); !bad.empty()) return Error("bad relay header: " + bad);
  }
  return m;
}

// A message that arrived as its length-prefixed header and, apart, its body.
Result<relayMessage> decodeParts(std::string_view head, std::string body) {
  if (head.size() + body.size() < 4) return Error("short relay message");
  if (head.size() < 4 || getBE32(head, 0) != head.size() - 4) return Error("bad relay header");
  auto m = decodeHeader(head.substr(4));
  if (m) m->body = std::move(body);
  return m;
}

}  // namespace

Result<relayMessage> decodeMessage(std::string bytes) {
  if (bytes.size() < 4) return Error("short relay message");
  size_t n = getBE32(bytes, 0);
  if (n > bytes.size() - 4) return Error("bad relay header");
  auto m = decodeHeader(std::string_view(bytes).substr(4, n));
  if (!m) return m;
  bytes.erase(0, 4 + n);
  m->body = std::move(bytes);
  return m;
}

std::string chunkHead(const ChunkHead& h) {
  std::string out;
  out.reserve(kChunkHead);
  putBE32(out, h.id);
  putBE32(out, h.index);
  putBE32(out, h.count);
  out.push_back(char(h.kind));
  return out;
}

std::optional<ChunkHead> parseChunkHead(std::string_view chunk) {
  if (chunk.size() < kChunkHead) return std::nullopt;
  return ChunkHead{getBE32(chunk, 0), getBE32(chunk, 4), getBE32(chunk, 8), uint8_t(chunk[12])};
}

std::string hubFrameHead(const std::string& member, const ChunkHead& h) {
  std::string out;
  out.reserve(6 + member.size() + kChunkHead);
  putBE32(out, kRelayFrame);
  out.push_back(char(member.size() >> 8));
  out.push_back(char(member.size()));
  out += member;
  out += chunkHead(h);
  return out;
}

std::string shortId(std::string_view id) {
  if (startsWith(id, "n-")) id.remove_prefix(2);
  return logSafe(id.substr(0, 8));  // for log lines only
}

Headers pickHeaders(const Headers& h) {
  Headers out;
  for (auto& [k, v] : h.entries())
    if (!iequals(k, "Content-Length") && !iequals(k, "Connection") && !iequals(k, "Transfer-Encoding")) out.add(k, v);
  return out;
}

std::string canonicalHeader(std::string_view name) {
  for (char c : name)
    if (c == ' ' || c == ':' || (unsigned char)c < 0x21 || (unsigned char)c > 0x7e) return std::string(name);
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? char(std::toupper((unsigned char)c)) : char(std::tolower((unsigned char)c));
    up = c == '-';
  }
  return out;
}

// ---- the rate-limited log ------------------------------------------------------

void logLimiter::print(const std::string& key, const std::string& text, bool isError) {
  std::string line = text;
  {
    std::lock_guard lk(mu_);
    auto now = o_.now ? o_.now() : Clock::now();
    if (now - windowStart_ > o_.window) {
      windowStart_ = now;
      errors_ = 0;
    }
    bool may;
    if (isError) {
      may = errors_ + 1 <= o_.errorBudget;
      if (may) errors_++;
    } else {
      auto it = last_.find(key);
      may = it == last_.end() || now - it->second >= o_.spacing;
    }
    if (!may) {
      held_[key]++;
      return;
    }
    if (!isError) last_[key] = now;
    if (auto h = held_.find(key); h != held_.end() && h->second > 0) {
      line += fmt::format(" (+{} more since)", h->second);
      held_.erase(h);
    }
    if (last_.size() > o_.maxKeys) {
      last_.clear();
      held_.clear();
    }
  }
  if (o_.print) o_.print(line);
  else logf("{}", line);
}

void logLimiter::reset() {
  std::lock_guard lk(mu_);
  last_.clear();
  held_.clear();
  windowStart_ = {};
  errors_ = 0;
}

logLimiter& relayLog() {
  static logLimiter l;
  return l;
}

// ---- requests run once -----------------------------------------------------------

ServedRequests::Look ServedRequests::begin(const std::string& from, uint32_t id, uint64_t digest,
                                           Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto s = senders_.try_emplace(from).first;
  if (auto it = s->second.ids.find(id); it != s->second.ids.end()) {
    Entry& e = it->second;
    if (e.serving) return {Seen::serving, nullptr};
    if (now - e.at < o_.life && e.digest == digest) {
      if (e.kept && now - e.at < o_.keptLife) return {Seen::kept, e.kept};
      return {Seen::served, nullptr};
    }
    eraseLocked(s, id);
  }
  roomForIdLocked(s);
  Entry& e = s->second.ids[id];
  e.digest = digest;
  e.inDone = s->second.done.end();
  e.inKept = s->second.kept.end();
  ids_++;
  return {};
}

void ServedRequests::done(const std::string& from, uint32_t id, std::shared_ptr<const Kept> answer,
                          Clock::time_point now) {
  std::lock_guard lk(mu_);
  auto s = senders_.find(from);
  if (s == senders_.end()) return;
  auto it = s->second.ids.find(id);
  if (it == s->second.ids.end() || !it->second.serving) return;
  Entry& e = it->second;
  e.serving = false;
  e.at = now;
  e.inDone = s->second.done.insert(s->second.done.end(), id);
  e.inKept = s->second.kept.end();
  if (answer && roomForBytesLocked(s, answer->size())) {
    s->second.bytes += answer->size();
    bytes_ += answer->size();
    e.kept = std::move(answer);
    e.inKept = s->second.kept.insert(s->second.kept.end(), id);
  }
}

void ServedRequests::forget(const std::string& from, uint32_t id) {
  std::lock_guard lk(mu_);
  auto s = senders_.find(from);
  if (s == senders_.end()) return;
  if (auto it = s->second.ids.find(id); it != s->second.ids.end() && it->second.serving) eraseLocked(s, id);
  tidyLocked(s);
}

bool ServedRequests::inService(const std::string& from, uint32_t id) const {
  std::lock_guard lk(mu_);
  auto s = senders_.find(from);
  if (s == senders_.end()) return false;
  auto it = s->second.ids.find(id);
  return it != s->second.ids.end() && it->second.serving;
}

void ServedRequests::prune(Clock::time_point now) {
  std::lock_guard lk(mu_);
  for (auto s = senders_.begin(); s != senders_.end();) {
    Sender& d = s->second;
    while (!d.kept.empty() && now - d.ids.at(d.kept.front()).at >= o_.keptLife)
      unkeepLocked(d, d.ids.at(d.kept.front()));
    while (!d.done.empty() && now - d.ids.at(d.done.front()).at >= o_.life) eraseLocked(s, d.done.front());
    auto cur = s++;
    tidyLocked(cur);
  }
}

size_t ServedRequests::ids() const {
  std::lock_guard lk(mu_);
  return ids_;
}

size_t ServedRequests::keptBytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

void ServedRequests::unkeepLocked(Sender& s, Entry& e) {
  if (!e.kept) return;
  s.bytes -= e.kept->size();
  bytes_ -= e.kept->size();
  e.kept.reset();
  s.kept.erase(e.inKept);
  e.inKept = s.kept.end();
}

void ServedRequests::eraseLocked(SenderIt s, uint32_t id) {
  auto it = s->second.ids.find(id);
  if (it == s->second.ids.end()) return;
  unkeepLocked(s->second, it->second);
  if (!it->second.serving) s->second.done.erase(it->second.inDone);
  s->second.ids.erase(it);
  ids_--;
}

void ServedRequests::tidyLocked(SenderIt s) {
  if (s->second.ids.empty()) senders_.erase(s);
}

// Room for one more id of sender s: past the bound, the oldest of the one holding most goes
// when s is within its share, else s's own oldest. Ids in service never go (the serving slots
// bound them), so the bound may be passed by those.
void ServedRequests::roomForIdLocked(SenderIt s) {
  while (ids_ >= o_.maxIds) {
    size_t share = o_.maxIds / senders_.size();  // s is among them
    SenderIt victim = s;
    if (s->second.ids.size() < share) {
      victim = senders_.end();
      for (auto it = senders_.begin(); it != senders_.end(); ++it)
        if (it != s && !it->second.done.empty() &&
            (victim == senders_.end() || it->second.ids.size() > victim->second.ids.size()))
          victim = it;
      if (victim == senders_.end() || victim->second.ids.size() <= share) return;
    }
    if (victim->second.done.empty()) return;
    eraseLocked(victim, victim->second.done.front());
    if (victim != s) tidyLocked(victim);
  }
}

// Room for an answer of `want` bytes of sender s, by the same shares; false: only its id is kept.
bool ServedRequests::roomForBytesLocked(SenderIt s, size_t want) {
  if (want > o_.maxBytes) return false;
  while (bytes_ + want > o_.maxBytes) {
    size_t keepers = s->second.bytes == 0 ? 1 : 0;
    for (auto& [id, d] : senders_) keepers += d.bytes > 0;
    size_t share = o_.maxBytes / keepers;
    SenderIt victim = s;
    if (s->second.bytes + want <= share) {
      victim = senders_.end();
      for (auto it = senders_.begin(); it != senders_.end(); ++it)
        if (it != s && (victim == senders_.end() || it->second.bytes > victim->second.bytes)) victim = it;
      if (victim == senders_.end() || victim->second.bytes <= share) return false;
    }
    if (victim->second.kept.empty()) return false;
    Sender& v = victim->second;
    unkeepLocked(v, v.ids.at(v.kept.front()));
  }
  return true;
}

// ---- the relay -------------------------------------------------------------------

// One message being put together. Pieces are joined as they come in order; the room grows
// with what has arrived, never with what a first piece claims. The header of a request or
// answer is kept apart as it arrives, so its body needs no move at the end.
struct Relay::Partial {
  std::string from;
  uint32_t id = 0;
  uint8_t kind = 0;
  uint32_t total = 0, got = 0, joined = 0;
  std::vector<bool> have;
  bool split = false;    // a request or answer: header and body apart
  size_t headWant = 4;   // the length field, then the whole header
  std::string head, data;
  std::map<uint32_t, std::string> later;
  size_t laterBytes = 0;
  size_t charged = 0;  // what this partial counts against its sender's and the node's bounds
  Clock::time_point at, last;
  Gate gate = Gate::open;
  bool shed = false;   // pieces are counted, not kept: refused, or over the bound while the check ran
  bool told = false;   // the sender has had its refusal
  std::string method, path;  // of a request, once its header is in

  void join(std::string_view piece) {
    while (split && !piece.empty() && head.size() < headWant) {
      size_t k = std::min(piece.size(), headWant - head.size());
      head.append(piece.substr(0, k));
      piece.remove_prefix(k);
      if (head.size() == 4 && headWant == 4) headWant = 4 + size_t(getBE32(head, 0));
    }
    data.append(piece);
  }
  size_t bytes() const { return head.size() + data.size() + laterBytes; }
  bool complete() const { return got == total; }
  // Method and path for the log, from the header when it is whole.
  void nameFrom(std::string_view h) {
    if (kind != kRelayRequest || !method.empty() || h.size() < 4) return;
    size_t n = getBE32(h, 0);
    if (n > h.size() - 4) return;
    if (auto m = decodeHeader(h.substr(4, n))) {
      method = m->head.method;
      path = m->head.path;
    }
  }
  void forget() {
    std::string().swap(head);
    std::string().swap(data);
    later.clear();
    laterBytes = 0;
  }
};

namespace {

// A sender's count in one of the relay's byte maps, which hold no entry of 0.
size_t heldBy(const std::map<std::string, size_t>& m, const std::string& from) {
  auto it = m.find(from);
  return it == m.end() ? 0 : it->second;
}

void shiftHeld(std::map<std::string, size_t>& m, const std::string& from, size_t before, size_t after) {
  if (before == after) return;
  auto it = m.try_emplace(from, 0).first;
  it->second = it->second - before + after;
  if (it->second == 0) m.erase(it);
}

}  // namespace

struct Relay::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<relayMessage> answer;
  // The request is on a link, or may be while its send runs; resend: that link went with the
  // link helper before the answer came, so the request goes again through the hub.
  bool onLink = false, resend = false;
  bool offer(relayMessage m) {
    std::lock_guard lk(mu);
    if (answer) return false;
    answer = std::move(m);
    cv.notify_all();
    return true;
  }
  void wake() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
};

Relay::Relay(Node& node, std::function<std::string()> target, RelayOptions o)
    : node_(node),
      target_(std::move(target)),
      o_(o),
      served_({o.servedLife, o.keptLife, o.maxServed, o.maxKeptBytes}) {
  // Ids start anywhere: a node started again does not reuse the ids its last run's requests
  // are remembered under by the members that served them.
  std::string r = randomBytes(4);
  next_ = getBE32(r, 0);
  local_ = std::make_unique<HttpClient>(ClientOptions{.followRedirects = true, .receiveBuffer = 256 << 10});
  gcStart_.arm("relay: clean-up", [this] { return startThread(gc_, [this] { gcLoop(); }); });
}

Relay::~Relay() {
  mesh.reset();  // its links deliver here until they are closed
  gcStart_.disarm();  // no start runs after this: gc_ is ours to join
  life_.cancel();
  if (gc_.joinable()) gc_.join();
  {
    std::lock_guard lk(mu_);
    for (auto& [id, w] : waiting_) w->wake();
  }
  tasks_.wait();
}

void Relay::gcLoop() {
  while (!life_.waitFor(o_.gcEvery)) {
    {
      std::lock_guard lk(mu_);
      auto now = Clock::now();
      std::vector<std::string> old;
      for (auto& [k, p] : parts_)
        if (now - p->at > o_.partialLife || now - p->last > o_.idleLife) old.push_back(k);
      for (auto& k : old) dropPartialLocked(k);
    }
    served_.prune(Clock::now());
    {
      std::lock_guard lk(gmu_);
      auto now = Clock::now();
      for (auto& l : hubOrder_)
        while (!l.empty() && now - l.front().at >= o_.hubHeardLife) {
          hubGossip_.erase(l.front().id);
          l.pop_front();
        }
    }
    startRefuser();  // refusals whose task found no thread
  }
}

// The map is bounded: when full, the member heard longest ago makes way, one whose gossip
// never counted here before any whose gossip did, so a newcomer is always noted and a flood
// of ids that only send a chunk never pushes out the members a round ranks first.
void Relay::noteHubGossip(const std::string& from) {
  std::lock_guard lk(gmu_);
  auto now = Clock::now();
  if (auto it = hubGossip_.find(from); it != hubGossip_.end()) {
    it->second->at = now;
    auto& l = hubOrder_[it->second->ranked];
    l.splice(l.end(), l, it->second);
    return;
  }
  if (o_.maxHubHeard == 0) return;
  if (hubGossip_.size() >= o_.maxHubHeard) {
    auto& l = hubOrder_[0].empty() ? hubOrder_[1] : hubOrder_[0];
    hubGossip_.erase(l.front().id);
    l.pop_front();
  }
  hubGossip_[from] = hubOrder_[0].insert(hubOrder_[0].end(), {from, now, false});
}

void Relay::rankHubGossip(const std::string& member) {
  std::lock_guard lk(gmu_);
  auto it = hubGossip_.find(member);
  if (it == hubGossip_.end() || it->second->ranked) return;
  auto& to = hubOrder_[1];
  auto at = to.end();  // by when it was heard, usually at the end
  while (at != to.begin() && std::prev(at)->at > it->second->at) --at;
  it->second->ranked = true;
  to.splice(at, hubOrder_[0], it->second);
}

void Relay::dropPartialLocked(const std::string& key) {
  auto it = parts_.find(key);
  if (it == parts_.end()) return;
  auto& p = *it->second;
  heldBytes_ -= p.charged;
  shiftHeld(senderBytes_, p.from, p.charged, 0);
  if (p.gate == Gate::open) shiftHeld(admittedBytes_, p.from, p.charged, 0);
  if (p.kind == kRelayGossip) shiftHeld(senderGossip_, p.from, p.charged, 0);
  if (--senderParts_[p.from] == 0) senderParts_.erase(p.from);
  parts_.erase(it);
}

size_t Relay::partialBytes() const {
  std::lock_guard lk(mu_);
  return heldBytes_;
}

bool Relay::heardGossipViaHub(const std::string& member, Duration within) const {
  std::lock_guard lk(gmu_);
  auto it = hubGossip_.find(member);
  return it != hubGossip_.end() && Clock::now() - it->second->at < within;
}

std::map<std::string, Clock::time_point> Relay::hubHeard() const {
  std::lock_guard lk(gmu_);
  std::map<std::string, Clock::time_point> out;
  for (auto& l : hubOrder_)
    for (auto& h : l) out.emplace(h.id, h.at);
  return out;
}

bool Relay::servingVideoWithin(Duration d) const {
  int64_t at = bigAt.load();
  return at != 0 && unixMillis() - at < d.count();
}

// ---- sending ---------------------------------------------------------------------

std::pair<std::string, Status> Relay::sendVia(const std::string& to, uint32_t id, uint8_t kind, Payload p) {
  if (mesh && kind != kRelaySignal) {
    if (auto path = mesh->Send(to, id, kind, p)) {
      sent += int64_t(p.size());
      return {*path, {}};
    }
  }
  return {"hub", hubSend(to, id, kind, p)};
}

Status Relay::hubSend(const std::string& to, uint32_t id, uint8_t kind, Payload p) {
  Status st;
  for (int attempt = 1;; attempt++) {
    const void* conn = node_.connOf();
    st = hubSendOnce(to, id, kind, p);
    if (st.ok() || attempt >= kHubTries) return st;
    if (p.size() < kResendMin || !node_.waitReconnect(conn, o_.reconnectWait)) return st;
    logf("relay: -> {}: {} B through the hub failed ({}), connection is back, sending again ({} of {})", shortId(to),
         p.size(), st.error().msg, attempt + 1, kHubTries);
  }
}

Status Relay::hubSendOnce(const std::string& to, uint32_t id, uint8_t kind, Payload p) {
  if (to.size() > 0xFFFF) return Error("member id too long");
  size_t size = p.size();
  uint32_t count = uint32_t(std::max<size_t>(1, (size + kHubPiece - 1) / kHubPiece));
  for (uint32_t i = 0; i < count; i++) {
    size_t off = size_t(i) * kHubPiece;
    size_t n = std::min(kHubPiece, size - off);
    std::string frame = hubFrameHead(to, {id, i, count, kind});
    frame.reserve(frame.size() + n);
    p.copy(off, n, frame);
    if (auto st = node_.write(true, frame); !st.ok()) return st;
  }
  sent += int64_t(size);
  return {};
}

// ---- receiving -------------------------------------------------------------------

void Relay::deliver(std::string_view frame) {
  if (frame.size() < 6) return;
  size_t n = size_t((unsigned char)frame[4]) << 8 | (unsigned char)frame[5];
  if (frame.size() < 6 + n) return;
  std::string from(frame.substr(6, n));
  if (frame.size() == 6 + n) return failPeer(from);
  std::string_view chunk = frame.substr(6 + n);
  if (chunk.size() >= kChunkHead && uint8_t(chunk[12]) == kRelayGossip) noteHubGossip(from);
  deliverPayload(from, chunk);
}

void Relay::deliverPayload(const std::string& from, std::string_view chunk) {
  auto h = parseChunkHead(chunk);
  if (!h || h->count == 0 || h->count > kMaxChunks || h->index >= h->count) return;
  std::string_view piece = chunk.substr(kChunkHead);
  if (h->kind == kRelaySignal) {
    if (!mesh || h->count != 1 || getenvStr("QUORLIN_MESH") == "off") return;
    mesh->offerSignal(from, std::string(piece));
    return;
  }
  if (h->kind == kRelayGossip && h->count > kMaxGossipChunks) return;
  if (h->kind != kRelayRequest && h->kind != kRelayAnswer && h->kind != kRelayGossip) return;

  // A resend under another path has another count, so it never meets the first sending's pieces.
  std::string key = fmt::format("{}|{}|{}|{}", from, h->id, h->kind, h->count);
  auto dropped = [&](const char* why, bool isError = true) {
    droppedMsgs++;
    relayLog().print("in|" + from,
                     fmt::format("relay: <- {}: message {} dropped: {}", shortId(from), h->id, why), isError);
  };
  // Gossip past the sender's room: the rest of that message is counted, never kept.
  auto refuseGossip = [&](Partial& p) {
    shedLocked(p);
    p.told = true;
    dropped("over the bound for unfinished gossip", false);
  };

  std::vector<Ready> ready;
  bool ask = false;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    auto it = parts_.find(key);
    if (it == parts_.end()) {
      // Admission comes before any byte is kept, and never waits here: a sender not yet
      // judged is judged on a task of its own while its first pieces wait, bounded.
      Gate gate = Gate::open;
      if (h->kind == kRelayAnswer) {
        auto t = targets_.find(h->id);
        if (t == targets_.end() || t->second != from) return dropped("an answer nobody here asked that member for");
      } else if (h->kind == kRelayRequest ? bool(allow) : bool(allowGossip)) {
        gate = gateLocked(from, h->kind, now, ask);
        if (gate == Gate::refused && h->kind == kRelayGossip) {
          droppedMsgs++;  // gossip from a member who may not gossip here: not even a log line
          return;
        }
        if (gate == Gate::closed) return dropped("too many member checks at once");
      }
      if (senderParts_[from] >= o_.maxPartialsPerSender) evictIdleLocked(from, now);
      if (senderParts_[from] >= o_.maxPartialsPerSender) return dropped("too many unfinished messages");
      // The least a gossip message can hold, from whichever piece comes first: every piece
      // but the last is as long as this one.
      size_t claim = 0;
      if (h->kind == kRelayGossip && gate != Gate::refused)
        claim = h->index + 1 < h->count ? piece.size() * (h->count - 1) + 1 : piece.size();
      auto p = std::make_shared<Partial>();
      p->from = from;
      p->id = h->id;
      p->kind = h->kind;
      p->total = h->count;
      p->have.assign(h->count, false);
      p->split = h->kind != kRelayGossip;
      p->at = now;
      p->last = now;
      p->gate = gate;
      p->shed = gate == Gate::refused;
      it = parts_.emplace(key, std::move(p)).first;
      senderParts_[from]++;
      if (claim > 0 && !gossipRoomLocked(*it->second, claim, now)) refuseGossip(*it->second);
    }
    Partial& p = *it->second;
    if (p.have[h->index]) return;  // a repeated piece
    bool gone = false;  // dropped over a bound
    p.last = now;
    if (!p.shed && p.kind == kRelayGossip && !gossipRoomLocked(p, p.bytes() + piece.size(), now))
      refuseGossip(p);
    if (p.shed) {
      if (h->index == 0) p.nameFrom(piece);
    } else {
      storeLocked(p, h->index, piece);
      // What a sender keeps while it is being checked: the messages it was not yet admitted for.
      if (p.gate == Gate::pending && heldBy(senderBytes_, from) - heldBy(admittedBytes_, from) > o_.maxPending) {
        p.nameFrom(p.head);
        shedLocked(p);
      } else if (overLocked(p, now, ready)) {
        if (p.kind != kRelayRequest) {
          dropPartialLocked(key);
          dropped("over the bound for unfinished messages");
          gone = true;
        } else {
          // Its caller hears it at once, as soon as the header is in (here, or with its piece).
          relayLog().print("in|" + from,
                           fmt::format("relay: <- {}: message {} refused: over the bound for unfinished messages",
                                       shortId(from), h->id),
                           true);
          p.nameFrom(p.head);
          shedLocked(p);
        }
      }
    }
    if (!gone) {
      p.have[h->index] = true;
      p.got++;
      settleLocked(it, ready);
    }
  }
  if (ask) {
    if (auto st = tasks_.spawn([this, from, kind = h->kind] { judge(from, kind); }); !st.ok()) {
      // No check runs: a later piece asks again, and settles what waits meanwhile.
      std::lock_guard lk(mu_);
      asking_.erase(std::string(1, char('0' + h->kind)) + from);
      noTask(from, h->id, st.error());
    }
  }
  for (auto& r : ready) dispatch(std::move(r));
}

Relay::Gate Relay::gateLocked(const std::string& from, uint8_t kind, Clock::time_point now, bool& ask) {
  std::string vk = std::string(1, char('0' + kind)) + from;
  if (auto v = verdicts_.find(vk);
      v != verdicts_.end() && now - v->second.at < (v->second.yes ? o_.verdictLife : o_.refusalLife))
    return v->second.yes ? Gate::open : Gate::refused;
  if (asking_.count(vk)) return Gate::pending;
  if (asking_.size() >= o_.maxChecks) return Gate::closed;
  asking_.insert(vk);
  ask = true;
  return Gate::pending;
}

void Relay::judge(const std::string& from, uint8_t kind) {
  bool yes = kind == kRelayRequest ? allow(from) : allowGossip(from);
  std::vector<Ready> ready;
  {
    std::lock_guard lk(mu_);
    auto now = Clock::now();
    std::string vk = std::string(1, char('0' + kind)) + from;
    asking_.erase(vk);
    if (verdicts_.size() >= o_.maxVerdicts)
      std::erase_if(verdicts_,
                    [&](auto& v) { return now - v.second.at >= std::max(o_.verdictLife, o_.refusalLife); });
    if (verdicts_.size() >= o_.maxVerdicts) verdicts_.clear();
    verdicts_[vk] = {yes, now};
    // The sender's keys all begin with its id and "|". Settling a whole request drops what
    // other sendings of it left, which may be the next entries: the keys are taken first.
    std::vector<std::string> keys;
    for (auto it = parts_.lower_bound(from + "|"); it != parts_.end() && startsWith(it->first, from + "|"); ++it)
      keys.push_back(it->first);
    for (const auto& k : keys) {
      auto cur = parts_.find(k);
      if (cur == parts_.end()) continue;
      Partial& p = *cur->second;
      if (p.from != from || p.kind != kind || p.gate != Gate::pending) continue;
      p.gate = yes ? Gate::open : Gate::refused;
      if (yes) shiftHeld(admittedBytes_, from, 0, p.charged);
      if (!yes && kind == kRelayGossip) {
        droppedMsgs++;  // its later pieces meet the verdict and go at once
        dropPartialLocked(cur->first);
        continue;
      }
      if (!yes) {
        p.nameFrom(p.head);
        shedLocked(p);
      }
      settleLocked(cur, ready);
    }
  }
  for (auto& r : ready) dispatch(std::move(r));
}

void Relay::storeLocked(Partial& p, uint32_t index, std::string_view piece) {
  size_t before = p.charged;
  if (index == p.joined) {
    // Gossip's room is exactly what has arrived (a string's own growth could double it), so
    // its bound counts what it holds.
    if (size_t want = p.bytes() + piece.size(); !p.split && p.data.capacity() < want) {
      std::string grown;
      grown.reserve(want);
      grown.append(p.data);
      p.data.swap(grown);
    }
    p.join(piece);
    p.joined++;
    for (auto l = p.later.find(p.joined); l != p.later.end(); l = p.later.find(p.joined)) {
      p.join(l->second);
      p.laterBytes -= l->second.size();
      p.later.erase(l);
      p.joined++;
    }
  } else {
    p.later.emplace(index, std::string(piece));
    p.laterBytes += piece.size();
  }
  recharge(p, before);
}

void Relay::recharge(Partial& p, size_t before) {
  auto room = [](const std::string& b) { return b.empty() ? 0 : b.capacity(); };  // no count for the inline room
  p.charged = room(p.head) + room(p.data) + p.laterBytes;
  heldBytes_ = heldBytes_ - before + p.charged;
  shiftHeld(senderBytes_, p.from, before, p.charged);
  if (p.gate == Gate::open) shiftHeld(admittedBytes_, p.from, before, p.charged);
  if (p.kind == kRelayGossip) shiftHeld(senderGossip_, p.from, before, p.charged);
}

// Whether a gossip partial may hold `want` bytes within its sender's room; the sender's
// gossip that stopped growing makes way first.
bool Relay::gossipRoomLocked(Partial& p, size_t want, Clock::time_point now) {
  auto held = [&] { return heldBy(senderGossip_, p.from); };
  if (want <= p.charged) return true;
  if (want > o_.maxGossipPerSender) return false;
  if (held() - p.charged + want <= o_.maxGossipPerSender) return true;
  std::vector<std::string> idle;
  for (auto& [k, q] : parts_)
    if (q.get() != &p && q->from == p.from && q->kind == kRelayGossip && !q->shed &&
        now - q->last >= o_.idleAtBound)
      idle.push_back(k);
  for (auto& k : idle) {
    droppedMsgs++;
    dropPartialLocked(k);
  }
  return held() - p.charged + want <= o_.maxGossipPerSender;
}

void Relay::shedLocked(Partial& p) {
  size_t before = p.charged;
  p.shed = true;
  p.forget();
  recharge(p, before);
}

// Past a bound, the unfinished messages that stopped growing go first: the sender's own,
// then anyone's when the node's bound is reached. A sender still being checked makes no room
// in the node's bound and has no share of it: at the bound, its message is refused.
bool Relay::overLocked(Partial& p, Clock::time_point now, std::vector<Ready>& ready) {
  if (p.bytes() > o_.maxMessage) return true;
  if (heldBy(senderBytes_, p.from) > o_.maxPerSender) evictIdleLocked(p.from, now);
  if (heldBy(senderBytes_, p.from) > o_.maxPerSender) return true;
  if (heldBytes_ <= o_.maxTotal) return false;
  if (p.gate != Gate::open) return true;
  evictIdleLocked({}, now);
  return heldBytes_ > o_.maxTotal && !takeShareLocked(p, ready);
}

// Each admitted sender holding unfinished messages has an even share of the node's bound:
// one within its share takes room from the admitted sender who holds the most past theirs,
// whose largest message is refused. So a few senders can never hold it all.
bool Relay::takeShareLocked(Partial& p, std::vector<Ready>& ready) {
  while (heldBytes_ > o_.maxTotal) {
    size_t share = o_.maxTotal / std::max<size_t>(1, admittedBytes_.size());
    if (heldBy(admittedBytes_, p.from) > share) return false;
    auto top = admittedBytes_.end();
    for (auto it = admittedBytes_.begin(); it != admittedBytes_.end(); ++it)
      if (it->first != p.from && (top == admittedBytes_.end() || it->second > top->second)) top = it;
    if (top == admittedBytes_.end() || top->second <= share) return false;
    Partial* big = nullptr;
    // The sender's keys all begin with its id and "|".
    std::string prefix = top->first + "|";
    for (auto it = parts_.lower_bound(prefix); it != parts_.end() && startsWith(it->first, prefix); ++it) {
      Partial* q = it->second.get();
      if (q->from == top->first && q->gate == Gate::open && q->charged > 0 && (!big || q->charged > big->charged))
        big = q;
    }
    if (!big) return false;
    refuseOverLocked(*big, ready);
  }
  return true;
}

void Relay::refuseOverLocked(Partial& q, std::vector<Ready>& ready) {
  relayLog().print("in|" + q.from,
                   fmt::format("relay: <- {}: message {} refused: its sender holds more than its share of the bound "
                               "for unfinished messages",
                               shortId(q.from), q.id),
                   true);
  if (q.kind != kRelayRequest) {
    droppedMsgs++;
    dropPartialLocked(fmt::format("{}|{}|{}|{}", q.from, q.id, q.kind, q.total));
    return;
  }
  q.nameFrom(q.head);
  shedLocked(q);
  // Told now when its header is in, else when the header comes.
  if (!q.told && q.have[0] && q.gate != Gate::pending) {
    q.told = true;
    droppedMsgs++;
    ready.push_back({q.from, q.id, q.kind, {}, {}, 503, q.method, q.path});
  }
}

void Relay::evictIdleLocked(const std::string& from, Clock::time_point now) {
  std::vector<std::string> idle;
  for (auto& [k, q] : parts_)
    if ((from.empty() || q->from == from) && now - q->last >= o_.idleAtBound) idle.push_back(k);
  for (auto& k : idle) {
    droppedMsgs++;
    dropPartialLocked(k);
  }
}

// After a piece or a verdict: a refusal is due once the request's header is in, and a
// finished message leaves the table once its sender has been judged.
void Relay::settleLocked(PartIt it, std::vector<Ready>& ready) {
  Partial& p = *it->second;
  // A request that cannot be served is told so as soon as its header is in: refused, or
  // admitted after it outgrew what a sender may keep while its check runs.
  if (p.shed && p.gate != Gate::pending && p.kind == kRelayRequest && !p.told && p.have[0]) {
    p.told = true;
    droppedMsgs++;
    ready.push_back({p.from, p.id, p.kind, {}, {}, p.gate == Gate::refused ? 403 : 503, p.method, p.path});
  }
  if (!p.complete() || p.gate == Gate::pending) return;
  if (p.shed) {
    if (p.gate == Gate::open && p.kind != kRelayRequest && !p.told) droppedMsgs++;
  } else {
    ready.push_back({p.from, p.id, p.kind, std::move(p.head), std::move(p.data), 0, {}, {}});
    if (p.kind == kRelayRequest) dropSiblingsLocked(p);
  }
  dropPartialLocked(it->first);
}

// Once a request is whole, what another sending of it left (a direct send that gave up
// part-way, then the whole through the hub, under another chunk count) can only be a repeat.
void Relay::dropSiblingsLocked(const Partial& p) {
  std::string prefix = fmt::format("{}|{}|{}|", p.from, p.id, p.kind);
  std::vector<std::string> gone;
  for (auto it = parts_.lower_bound(prefix); it != parts_.end() && startsWith(it->first, prefix); ++it) {
    const Partial& q = *it->second;
    if (&q != &p && q.from == p.from && q.id == p.id && q.kind == p.kind) gone.push_back(it->first);
  }
  for (auto& k : gone) dropPartialLocked(k);
}

void Relay::noTask(const std::string& from, uint32_t id, const Error& e) {
  droppedMsgs++;
  relayLog().print("in|" + from, fmt::format("relay: <- {}: message {} dropped: {}", shortId(from), id, e.msg), true);
}

// Each message from a member is handled in a task of its own; one that finds no thread is
// dropped with a line, and a request among them is answered busy. The relay's own answers
// (refusals) never get a task each: they queue for one.
void Relay::dispatch(Ready r) {
  if (r.status > 0) return refuseLater({r.from, r.id, r.status, {}, r.method, r.path});
  received += int64_t(r.head.size() + r.body.size());
  if (r.kind == kRelayGossip) {
    if (!gossip) return;
    auto st = tasks_.spawn([this, from = r.from, msg = std::move(r.body)] { gossip(from, msg); });
    if (!st.ok()) noTask(r.from, r.id, st.error());
    return;
  }
  auto m = decodeParts(r.head, std::move(r.body));
  if (!m) {
    droppedMsgs++;
    relayLog().print("in|" + r.from, fmt::format("relay: <- {}: message {} dropped: bad message", shortId(r.from), r.id),
                     true);
    // The caller hears why at once instead of waiting out its answer time.
    if (r.kind == kRelayRequest) return refuseLater({r.from, r.id, 400, m.error().msg, {}, {}});
    relayMessage bad;
    bad.head.status = 502;
    bad.head.error = m.error().msg;
    m = std::move(bad);
  }
  if (r.kind == kRelayRequest) {
    // The same request again while it is served: the first's answer is the answer to both.
    if (served_.inService(r.from, r.id))
      return repeated(r.from, r.id, *m, "it is being served, its answer follows");
    // A sender's requests in service are bounded: past it, or without a thread, it is busy.
    if (!takeServing(r.from)) {
      droppedMsgs++;
      drops_.note(fmt::format("relay: <- {}: requests answered busy: too many of its requests in service",
                              shortId(r.from)));
      return refuseLater({r.from, r.id, 503, {}, m->head.method, m->head.path});
    }
    std::string method = m->head.method, path = m->head.path;
    auto st = tasks_.spawn([this, from = r.from, id = r.id, headHash = std::hash<std::string_view>{}(r.head),
                            m = std::move(*m)]() mutable {
      // A digest of the sender's own bytes: only the sender could make two of its requests meet.
      uint64_t digest = uint64_t(headHash) * 0x9E3779B97F4A7C15ull ^ std::hash<std::string_view>{}(m.body) ^
                        uint64_t(m.body.size()) << 40;
      serve(from, id, std::move(m), digest);
      giveServing(from);
    });
    if (!st.ok()) {
      giveServing(r.from);
      noTask(r.from, r.id, st.error());
      refuseLater({r.from, r.id, 503, {}, std::move(method), std::move(path)});
    }
    return;
  }
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lk(mu_);
    auto t = targets_.find(r.id);
    auto wi = waiting_.find(r.id);
    if (t == targets_.end() || t->second != r.from || wi == waiting_.end()) return;
    w = wi->second;
  }
  w->offer(std::move(*m));  // a second answer to the same id is dropped
}

bool Relay::takeServing(const std::string& from) {
  std::lock_guard lk(smu_);
  int& n = serving_[from];
  if (n >= o_.maxServingPerSender) return false;
  n++;
  return true;
}

void Relay::giveServing(const std::string& from) {
  std::lock_guard lk(smu_);
  if (auto it = serving_.find(from); it != serving_.end() && --it->second <= 0) serving_.erase(it);
}

void Relay::refuseLater(Refusal r) {
  {
    std::lock_guard lk(smu_);
    if (refusals_.size() >= o_.maxRefusals) {
      droppedMsgs++;
      drops_.note(fmt::format("relay: <- {}: message {} dropped: too many refusals waiting to be sent",
                              shortId(r.from), r.id));
      return;
    }
    refusals_.push_back(std::move(r));
  }
  startRefuser();
}

// One task sends the queued refusals; without a thread they wait for the next refusal or
// the clean-up's turn.
void Relay::startRefuser() {
  {
    std::lock_guard lk(smu_);
    if (refusing_ || refusals_.empty()) return;
    refusing_ = true;
  }
  if (auto st = tasks_.spawn([this] { sendRefusals(); }); !st.ok()) {
    std::lock_guard lk(smu_);
    refusing_ = false;
    drops_.note("relay: refusals wait: " + st.error().msg);
  }
}

void Relay::sendRefusals() {
  for (;;) {
    Refusal r;
    {
      std::lock_guard lk(smu_);
      if (refusals_.empty() || life_.done()) {
        refusing_ = false;
        return;
      }
      r = std::move(refusals_.front());
      refusals_.pop_front();
    }
    relayMessage m;
    m.head.method = r.method;
    m.head.path = r.path;
    if (r.error.empty()) {
      refuse(r.from, r.id, m, r.status);
      continue;
    }
    Answer a;
    a.status = r.status;
    a.error = r.error;
    answer(r.from, r.id, m, a, Clock::now());
  }
}

void Relay::linkLost(const std::string& member) {
  for (auto& w : waitersOf(member)) {
    std::lock_guard lk(w->mu);
    if (!w->onLink || w->answer) continue;
    w->resend = true;
    w->cv.notify_all();
  }
}

std::vector<std::shared_ptr<Relay::Waiter>> Relay::waitersOf(const std::string& member) {
  std::vector<std::shared_ptr<Waiter>> ws;
  std::lock_guard lk(mu_);
  for (auto& [id, to] : targets_)
    if (to == member)
      if (auto w = waiting_.find(id); w != waiting_.end()) ws.push_back(w->second);
  return ws;
}

void Relay::failPeer(const std::string& member) {
  // A flood of these notices is one line per interval.
  offline_.note(fmt::format("relay: peer {} is offline", logSafe(member)));
  if (offline) offline(member);
  for (auto& w : waitersOf(member)) {
    relayMessage m;
    m.head.status = 502;
    m.head.error = "member " + member + " is offline";
    w->offer(std::move(m));
  }
}

// ---- the caller side -------------------------------------------------------------

void Relay::ServeHTTP(ServerRequest& req, ResponseWriter& w) {
  std::string_view rest = req.path;
  if (startsWith(rest, "/relay/")) rest.remove_prefix(7);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return textError(w, 400, "use /relay/<node>/<path>");
  std::string member(rest.substr(0, slash));
  std::string path(rest.substr(slash + 1));
  if (!req.query.empty()) path += "?" + req.query;

  auto body = req.readBody(kMaxRelayBody);
  if (!body) {
    if (body.error().msg == "http: request body too large")
      return textError(w, 413, "request body larger than 96 MiB");
    return textError(w, 400, body.error().msg);
  }

  uint32_t id = nextId();
  auto waiter = std::make_shared<Waiter>();
  {
    std::lock_guard lk(mu_);
    waiting_[id] = waiter;
    targets_[id] = member;
  }
  struct Unregister {
    Relay* r;
    uint32_t id;
    ~Unregister() {
      std::lock_guard lk(r->mu_);
      r->waiting_.erase(id);
      r->targets_.erase(id);
    }
  } unregister{this, id};

  relayHeader head;
  head.method = req.method;
  head.path = "/" + path;
  head.headers = pickHeaders(req.headers);
  head.headers.del("Host");
  std::string headBytes = encodeHead(head);
  auto start = Clock::now();
  auto setOnLink = [&](bool on) {
    std::lock_guard lk(waiter->mu);
    waiter->onLink = on;
    waiter->resend = false;
  };
  if (mesh) setOnLink(true);
  auto [via, st] = sendVia(member, id, kRelayRequest, Payload{headBytes, *body});
  std::string key = "out|" + member;
  std::string sid = shortId(member), logPath = logSafe(head.path), logMethod = logSafe(req.method);
  auto notSent = [&](const Status& failed) {
    relayLog().print(key, fmt::format("relay: -> {} {} {}: {} B not sent: {}", sid, logMethod, logPath, body->size(),
                                      failed.error().msg), true);
    textError(w, 502, "relay: " + failed.error().msg);
  };
  if (!st.ok()) return notSent(st);
  size_t sentBytes = body->size();
  // A request on a link keeps its body until the answer, in case the link helper takes the
  // link down with the request or its answer still in it.
  auto release = [&] {
    body->clear();
    body->shrink_to_fit();
  };
  if (via == "hub") {
    setOnLink(false);
    release();
  }

  std::optional<relayMessage> got;
  bool gone = false;
  {
    CancelHook onGone(req.ctx, [waiter] { waiter->wake(); });
    CancelHook onEnd(life_, [waiter] { waiter->wake(); });
    std::unique_lock lk(waiter->mu);
    auto until = Clock::now() + o_.answerWait;
    while (!waiter->answer && !req.ctx.done() && !life_.done() && Clock::now() < until) {
      if (waiter->resend) {
        // Under the same id: the member runs a request once and answers a repeat with the answer it kept.
        waiter->onLink = waiter->resend = false;
        lk.unlock();
        relayLog().print(key, fmt::format("relay: -> {} {} {}: {} B sent again through the hub, its link went "
                                          "with the link helper", sid, logMethod, logPath, sentBytes), false);
        auto again = hubSend(member, id, kRelayRequest, Payload{headBytes, *body});
        if (!again.ok()) return notSent(again);
        via = "hub";
        release();
        lk.lock();
        continue;
      }
      waiter->cv.wait_until(lk, until);
    }
    if (waiter->answer) got = std::move(waiter->answer);
    else gone = req.ctx.done() || life_.done();
  }
  if (!got && !gone) {
    relayLog().print(key, fmt::format("relay: -> {} {}: {} B out via {}, no answer in 30 min", sid, logPath,
                                      sentBytes, via), true);
    return textError(w, 504, "relay timeout");
  }
  if (!got) {
    if (sentBytes > kBigBody)
      relayLog().print(key, fmt::format("relay: -> {} {}: {} B out via {}, caller gave up after {} ms with no answer",
                                        sid, logPath, sentBytes, via, msSince(start)), true);
    return;
  }
  relayMessage& a = *got;
  bool failed = a.head.status >= 400 || !a.head.error.empty();
  if (sentBytes > kBigBody || failed) {
    std::string line = fmt::format("relay: -> {} {} {}: {} B out via {}, answer {}, {} B back in {} ms", sid, logMethod,
                                   logPath, sentBytes, via, a.head.status, a.body.size(), msSince(start));
    if (!a.head.error.empty()) line += " (" + logSafe(a.head.error) + ")";
    relayLog().print(key, line, failed);
  }
  // An answer without a status is no answer the other side's engine gave.
  int status = a.head.status;
  if (status < 100 || status > 999) status = 502;
  for (auto& [k, v] : a.head.headers.entries()) w.headers().add(k, v);
  if (!a.head.error.empty()) w.headers().set("X-Quorlin-Relay-Error", a.head.error);
  if (!a.body.empty()) w.headers().set("Content-Length", std::to_string(a.body.size()));
  w.writeHeader(status);
  std::string_view rest2 = a.body;
  while (!rest2.empty()) {
    size_t n = std::min(kWritePiece, rest2.size());
    if (!w.write(rest2.substr(0, n))) break;
    rest2.remove_prefix(n);
  }
}

// ---- the serving side ------------------------------------------------------------

void Relay::refuse(const std::string& from, uint32_t id, const relayMessage& m, int status) {
  Answer a;
  a.status = status;
  a.error = status == 403 ? "not a partner in this member's group" : "relay busy";
  answer(from, id, m, a, Clock::now());
}

void Relay::repeated(const std::string& from, uint32_t id, const relayMessage& m, const char* what) {
  repeatMsgs++;
  relayLog().print("in|" + from,
                   fmt::format("relay: <- {} {} {}: request {} came again: {}", shortId(from),
                               logSafe(m.head.method), logSafe(m.head.path), id, what),
                   false);
}

void Relay::serve(const std::string& from, uint32_t id, relayMessage m, uint64_t digest) {
  auto start = Clock::now();
  Route rt;
  if (auto no = route(from, m, rt)) return answer(from, id, m, *no, start);
  // Run at most once: a whole resend gets the first run's answer, never a run of its own.
  auto look = served_.begin(from, id, digest, start);
  switch (look.seen) {
    case ServedRequests::Seen::serving:
      return repeated(from, id, m, "it is being served, its answer follows");
    case ServedRequests::Seen::kept:
      repeated(from, id, m, "already served, its answer is sent again");
      return sendAnswer(from, id, m, *look.answer, start);
    case ServedRequests::Seen::served:
      repeatMsgs++;
      return answer(from, id, m, fail(409, "this request was already served; its answer is no longer kept"),
                    start);
    case ServedRequests::Seen::fresh:
      break;
  }
  bool ran = false;
  Answer a = callLocal(from, m, rt, ran);
  if (!ran) {
    served_.forget(from, id);
    return answer(from, id, m, a, start);
  }
  relayHeader h;
  h.status = a.status;
  h.headers = std::move(a.headers);
  h.error = a.error;
  auto kept = std::make_shared<ServedRequests::Kept>();
  kept->status = a.status;
  kept->error = std::move(a.error);
  kept->head = encodeHead(h);
  kept->body = std::move(a.body);
  served_.done(from, id, kept, Clock::now());
  sendAnswer(from, id, m, *kept, start);
}

Relay::Answer Relay::fail(int status, std::string error) {
  Answer a;
  a.status = status;
  a.error = std::move(error);
  return a;
}

std::optional<Relay::Answer> Relay::route(const std::string& from, const relayMessage& m, Route& r) {
  if (allow && !allow(from)) return fail(403, "not a partner in this member's group");
  r.path = m.head.path;
  if (startsWith(r.path, "/kpimg/")) {
    if (m.head.method != "POST" || r.path != "/kpimg/v1/te" || !teServer)
      return fail(404, "only POST /kpimg/v1/te");
    auto [b, tok] = teServer();
    if (b.empty()) return fail(503, "no image engine here");
    r.base = b;
    r.workerToken = tok;
    r.path = r.path.substr(6);
    r.te = true;
  } else {
    r.base = getenvStr("QUORLIN_RELAY_TARGET");
    if (r.base.empty() && target_) r.base = target_();
    if (r.base.empty()) return fail(503, "no local service for relay");
  }
  return std::nullopt;
}

// The local call; `ran` tells whether it was made (every answer before that is the relay's own).
Relay::Answer Relay::callLocal(const std::string& from, const relayMessage& m, const Route& rt, bool& ran) {
  if (busy_.fetch_add(1) >= o_.slots) {
    busy_--;
    return fail(503, "relay busy");
  }
  struct Slot {
    std::atomic<int>& n;
    ~Slot() { n--; }
  } slot{busy_};

  const std::string& path = rt.path;
  if (!servablePath(path)) return fail(400, "bad path");
  if (m.head.method.empty() || m.head.method.find_first_of(" \r\n\t") != std::string::npos)
    return fail(400, "invalid method \"" + m.head.method + "\"");

  ClientRequest rq;
  rq.method = m.head.method;
  rq.url = rt.base + path;
  for (auto& [k, v] : m.head.headers.entries()) rq.headers.add(canonicalHeader(k), v);
  rq.headers.del("X-Quorlin-Egress");
  if (egressAuth) egressAuth(rq.url, rq.headers);
  if (rt.te && !rt.workerToken.empty()) rq.headers.set("X-VL-Internal", rt.workerToken);
  std::string_view upload = m.body;
  if (!upload.empty()) {
    rq.bodySize = (long long)upload.size();
    rq.bodySource = [&upload](char* buf, size_t max) -> long {
      size_t n = std::min(max, upload.size());
      std::memcpy(buf, upload.data(), n);
      upload.remove_prefix(n);
      return long(n);
    };
  } else {
    rq.hasBody = m.head.method != "GET" && m.head.method != "HEAD";
  }
  Answer a;
  bool tooLarge = false;
  rq.onHeaders = [&](int, const Headers& h) {
    long long cl = std::strtoll(h.get("Content-Length").c_str(), nullptr, 10);
    if (cl > 0 && size_t(cl) <= kMaxRelayBody) a.body.reserve(size_t(cl));
    return true;
  };
  rq.onData = [&](const char* p, size_t n) {
    if (a.body.size() + n > kMaxRelayBody) {
      tooLarge = true;
      return false;
    }
    a.body.append(p, n);
    return true;
  };

  Ctx call = Ctx::withTimeout(life_, o_.answerWait);
  Ctx answered = Ctx::withCancel(life_);
  // Only a log line watches the local engine: without a thread for it the request goes on.
  (void)tasks_.spawn([this, answered, from, method = m.head.method, path, n = m.body.size()] {
    if (answered.waitFor(o_.slowLocal)) return;
    relayLog().print("in|" + from,
                     fmt::format("relay: <- {} {} {}: {} B in, the local engine has not answered for 30 s",
                                 shortId(from), logSafe(method), logSafe(path), n), true);
  });
  ran = true;
  auto r = local_->Do(call, rq);
  answered.cancel();
  if (tooLarge) return fail(502, "the local answer is larger than 96 MiB");
  if (!r) return fail(502, r.error().msg);
  if (m.body.size() + a.body.size() > 262144) bigAt = unixMillis();
  a.status = r->status;
  a.headers = pickHeaders(r->headers);
  return a;
}

void Relay::answer(const std::string& from, uint32_t id, const relayMessage& m, const Answer& a, Clock::time_point start) {
  relayHeader h;
  h.status = a.status;
  h.headers = a.headers;
  h.error = a.error;
  ServedRequests::Kept k;
  k.status = a.status;
  k.error = a.error;
  k.head = encodeHead(h);
  k.body = a.body;
  sendAnswer(from, id, m, k, start);
}

void Relay::sendAnswer(const std::string& from, uint32_t id, const relayMessage& m,
                       const ServedRequests::Kept& a, Clock::time_point start) {
  auto [via, st] = sendVia(from, id, kRelayAnswer, Payload{a.head, a.body});
  bool failed = !st.ok() || a.status >= 400 || !a.error.empty();
  if (m.body.size() > kBigBody || failed) {
    std::string line = fmt::format("relay: <- {} {} {}: {} B in, local {}, {} B back via {} in {} ms", shortId(from),
                                   logSafe(m.head.method), logSafe(m.head.path), m.body.size(), a.status, a.body.size(),
                                   via, msSince(start));
    if (!a.error.empty()) line += " (" + logSafe(a.error) + ")";
    if (!st.ok()) line += "; sending the answer failed: " + st.error().msg;
    relayLog().print("in|" + from, line, failed);
  }
}

}  // namespace q
