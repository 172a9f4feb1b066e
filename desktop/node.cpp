#include "node.h"

#include <random>

#include "account.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/task.h"
#include "base/util.h"
#include "base/ws_client.h"
#include "config.h"
#include "hosts.h"
#include "netguard.h"

namespace q {

namespace {

int64_t unixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steadyMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

// What holds the reader, by the message it is handling.
const char* messageKind(const WsMessage& m) {
  if (!m.binary) return "a text message";
  auto id = hubFrameId(m.data);
  return id && *id == kRelayFrame ? "a member-relay frame" : "tunnel data";
}

}  // namespace

bool parseHubMsg(const std::string& text, HubMsg& m) {
  auto parsed = parseJSON(text);
  if (!parsed || !parsed->is_object()) return false;
  JReader r(*parsed, "", {.anyCase = false, .strict = true});
  for (auto [key, out] : {std::pair{"t", &m.t}, {"method", &m.method}, {"url", &m.url}, {"body", &m.body},
                          {"host", &m.host}, {"kind", &m.kind}})
    r.text(key, *out);
  int64_t id = 0;
  r.whole("id", id, 0, 0xFFFFFFFF);
  m.id = uint32_t(id);
  r.whole("port", m.port);
  r.boolean("render", m.render);
  if (const json* hs = r.list("headers"))
    for (size_t i = 0; i < hs->size() && r.ok(); i++) {
      std::vector<std::string> kv;
      r.textsAt((*hs)[i], "headers[" + std::to_string(i) + "]", kv);
      kv.resize(2);  // a name without a value has an empty one; more than two are ignored
      m.headers.emplace_back(kv[0], kv[1]);
    }
  return r.ok();
}

std::optional<uint32_t> hubFrameId(std::string_view frame) {
  if (frame.size() < 4) return std::nullopt;
  auto b = reinterpret_cast<const unsigned char*>(frame.data());
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

json statsJSON(const Stats& s) {
  return {{"requests", s.requests}, {"bytes", s.bytes},       {"tunnels", s.tunnels}, {"openNow", s.openNow},
          {"renders", s.renders},   {"failures", s.failures}, {"since", s.since}};
}

NodeOptions NodeOptions::fromEnv() {
  NodeOptions o;
  if (auto d = envSeconds("QUORLIN_HUB_SILENCE_SECONDS"); d && *d < o.silenceLimit) {
    o.silenceLimit = *d;
    o.pingIdle = *d / 2;
  }
  return o;
}

Node::Node(NodeHooks h, NodeOptions o) : h_(std::move(h)), o_(std::move(o)), tasks_(o_.runner) {
  fetchClient_ = std::make_unique<HttpClient>(fetchOptions(true));
  rawClient_ = std::make_unique<HttpClient>(fetchOptions(false));
}

Node::~Node() { Shutdown(); }

void Node::Shutdown() {
  loopRetry_.disarm();
  Ctx loopTok;
  {
    std::lock_guard lk(mu_);
    if (cancel_) loopTok = *cancel_;
    cancel_.reset();
  }
  loopTok.cancel();
  life_.cancel();
  ConnPtr c;
  {
    std::lock_guard lk(mu_);
    c = conn_;
  }
  if (c) c->shutdown();
  std::vector<std::shared_ptr<Tunnel>> ts;
  {
    std::lock_guard lk(rmu_);
    for (auto& [id, t] : tunnels_) ts.push_back(t);
  }
  for (auto& t : ts) closeTunnel(t, false);
  tasks_.wait();
}

void Node::Reload() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_->cancel();
  Ctx tok = Ctx::withCancel(life_);
  cancel_ = tok;
  // The node's own loop: without a thread now, it starts as soon as one can be had.
  loopRetry_.arm("hub: the connection loop", [this, tok] {
    if (tok.done()) return okStatus();  // replaced or stopped meanwhile
    return tasks_.spawn([this, tok] { loop(tok); });
  });
}

bool Node::spawn(std::string_view what, std::function<void()> fn) {
  auto st = tasks_.spawn(std::move(fn));
  if (st.ok()) return true;
  drops_.note(fmt::format("hub: {} dropped: {}", what, st.error().msg));
  return false;
}

void Node::Stop() {
  ConnPtr c;
  std::optional<Ctx> tok;
  {
    std::lock_guard lk(mu_);
    tok = std::move(cancel_);
    cancel_.reset();
    c = conn_;
  }
  // The close frame goes out before the cancellation closes the socket.
  if (c) {
    std::lock_guard wl(wmu_);
    c->close(1001, "updating", 1000ms);
  }
  if (tok) tok->cancel();
}

std::string Node::Status() const {
  std::lock_guard lk(mu_);
  return status_;
}

void Node::setStatus(const std::string& s) {
  std::lock_guard lk(mu_);
  status_ = s;
}

Stats Node::GetStats() const {
  Stats s;
  s.requests = requests_.load();
  s.bytes = bytes_.load();
  s.tunnels = tunnelsOpened_.load();
  s.openNow = openNow_.load();
  s.renders = renders_.load();
  s.failures = failures_.load();
  s.since = since_.load();
  return s;
}

const void* Node::connOf() const {
  std::lock_guard lk(mu_);
  return conn_.get();
}

bool Node::waitReconnect(const void* old, Duration limit) const {
  auto until = Clock::now() + limit;
  for (;;) {
    const void* cur = connOf();
    if (cur && cur != old) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::min<Duration>(250ms, std::chrono::duration_cast<Duration>(until - Clock::now())));
  }
}

q::Status Node::write(bool binary, std::string_view data) {
  ConnPtr c;
  {
    std::lock_guard lk(mu_);
    c = conn_;
  }
  return writeOn(c, binary, std::string(data));
}

q::Status Node::sendJSON(const json& v) { return write(false, dumpJSON(v)); }

// Work that came over a connection answers over that same connection only: after a
// reconnect its ids mean nothing to the hub.
q::Status Node::writeOn(const ConnPtr& c, bool binary, std::string data) {
  {
    std::lock_guard lk(mu_);
    if (!c || conn_ != c) return Error("not connected");
  }
  std::lock_guard wl(wmu_);
  return c->write(binary, std::move(data), o_.writeTimeout);  // a failed write closes the connection
}

std::string Node::hubURL() const {
  if (!o_.hubURL.empty()) return o_.hubURL;
  std::string env = getenvStr("QUORLIN_RELAY");
  return env.empty() ? kHubURL : env;
}

q::Status Node::registerNow() { return o_.registerNode ? o_.registerNode() : h_.registerNode(); }

void Node::loop(Ctx token) {
  Duration backoff = o_.backoffStart, regWait = o_.registerRetry;
  int shortRun = 0, refused = 0;
  auto wait = [&](Duration d) {
    if (o_.onWait) o_.onWait(d);
    sleepCtx(token, d);
  };
  // Never registers in a tight loop: each failure in a row waits twice as long.
  auto retryLater = [&](const std::string& why) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(regWait).count();
    logf("register: {} (next try in {} s)", logSafe(why), secs);
    setStatus(fmt::format("connecting: {}; next try in {} s", validUTF8(why), secs));
    wait(regWait);
    regWait = std::min(regWait * 2, o_.registerRetryMax);
  };
  while (!token.done()) {
    Settings s = h_.store->Get();
    if (s.session.empty()) {
      setStatus("signed-out");
      return;
    }
    if (!s.enabled) {
      setStatus("disabled");
      return;
    }
    if (s.nodeToken.empty()) {
      setStatus("connecting");
      auto st = registerNow();
      if (token.done()) return;
      if (st.ok() && h_.store->Get().nodeToken.empty()) st = Error("registration gave no node token");
      if (st.ok()) continue;
      if (Status() == "blocked") return;
      if (h_.store->Get().session.empty()) return;
      retryLater(st.error().msg);
      continue;
    }
    setStatus("connecting");
    auto start = Clock::now();
    auto [code, err] = run(token, s.nodeToken);
    if (token.done()) return;
    if (code == 401) {
      h_.store->Update([](Settings& st) { st.nodeToken.clear(); });
      // A stale token is registered again at once; a fresh one refused as well waits.
      if (refused++ > 0) retryLater("the hub refused the node token (401)");
      continue;
    }
    refused = 0;
    regWait = o_.registerRetry;
    if (code == 403 || code == 4003) {
      setStatus("blocked");
      wait(o_.blockedWait);
      continue;
    }
    if (code == 4000) {
      setStatus("elsewhere");
      wait(o_.elsewhereWait);
      continue;
    }
    if (!err.ok()) logf("hub connection: {}", err.error().msg);
    if (Clock::now() - start > o_.longConnection) {
      shortRun = 0;
      backoff = o_.backoffStart;
    }
    if (++shortRun >= 4) {
      // A run of short connections may mean the hub no longer knows this node.
      auto st = registerNow();
      if (!st.ok()) logf("register: {}", st.error().msg);
      shortRun = 0;
    }
    setStatus("connecting");
    wait(backoff);
    backoff = std::min(backoff * 2, o_.backoffMax);
  }
}

// The reader of one connection: since when it handles a message (steady milliseconds, 0
// while it waits for the next one), which kind, and the hold last told.
struct Node::ReaderWatch {
  std::atomic<int64_t> since{0};
  std::atomic<const char*> what{""};
  std::atomic<int64_t> told{0};
  int64_t toldAt = 0;  // the pinger's own: when it last told of the hold in `told`
};

void Node::watchReader(ReaderWatch& w) {
  int64_t since = w.since.load(), now = steadyMillis();
  if (since == 0 || now - since <= o_.readerSlow.count()) return;
  bool first = w.told.load() != since;
  if (!first && now - w.toldAt < o_.readerRetell.count()) return;
  w.told = since;
  w.toldAt = now;
  logf("hub: the session's reader has been held {} ms by {}; the hub's messages wait behind it", now - since,
       w.what.load());
}

std::pair<int, q::Status> Node::run(const Ctx& token, const std::string& nodeToken) {
  WsOptions wo;
  wo.headers.set("User-Agent", kUserAgent);
  wo.handshakeTimeout = o_.handshakeTimeout;
  wo.readLimit = o_.readLimit;
  wo.caFile = o_.caFile;
  wo.pingIdle = o_.pingIdle;
  wo.silenceLimit = o_.silenceLimit;
  // The shared dial rule: only our hosts fall back to public resolvers, only when the
  // system's look-up found no such name, and each fallback address gets 5 s to connect.
  wo.dial = [](const Ctx& ctx, const std::string& host, int port) { return hostFallback().dial(ctx, host, port); };
  std::string base = hubURL();
  std::string url = base + (base.find('?') == std::string::npos ? "?token=" : "&token=") + percentEncode(nodeToken);
  auto d = WsConn::dial(token, url, wo);  // its errors carry the address with the token masked
  if (!d) return {d.error().code, d.error()};
  ConnPtr c = std::move(*d);
  {
    std::lock_guard lk(mu_);
    conn_ = c;
  }
  CancelHook hook(token, [c] { c->shutdown(); });
  json hello = {{"t", "hello"},
                {"info", nodeDescription()},
                {"kind", "desktop"},
                {"caps", {"fetch", "tcp", "relay"}}};
  if (auto st = sendOn(c, hello); !st.ok()) {
    cleanup(c);
    return {0, st};
  }
  since_ = unixMillis();
  {
    std::lock_guard lk(mu_);
    if (conn_ == c) status_ = "connected";
  }
  Ctx pingCtx = Ctx::withCancel(token);
  auto watch = std::make_shared<ReaderWatch>();
  // The pinger also watches the reader, so a reader that stays held is told while it is.
  bool pinging = spawn("the pinger", [this, c, pingCtx, watch] {
    const Duration tick = std::max<Duration>(std::min(o_.pingEvery, o_.readerSlow / 2), Duration(10));
    auto nextPing = Clock::now() + o_.pingEvery;
    for (;;) {
      auto wait = std::min<Duration>(tick, std::chrono::duration_cast<Duration>(nextPing - Clock::now()));
      if (pingCtx.waitFor(std::max<Duration>(wait, Duration(0)))) return;
      if (c->isClosed()) return;
      watchReader(*watch);
      if (Clock::now() < nextPing) continue;
      nextPing = Clock::now() + o_.pingEvery;
      (void)writeOn(c, false, R"({"t":"ping"})");  // a failed ping has closed the connection already
    }
  });
  if (!pinging) {
    cleanup(c);
    return {0, Error("no thread for the pinger")};
  }
  Error err;
  for (;;) {
    auto m = c->read();
    if (!m) {
      err = m.error();
      break;
    }
    const char* what = messageKind(*m);
    const int64_t began = steadyMillis();
    watch->what = what;
    watch->since = began;
    if (m->binary) onBinary(c, std::move(m->data));
    else onText(c, m->data);
    watch->since = 0;
    int64_t held = steadyMillis() - began;
    if (watch->told.exchange(0) == began)
      logf("hub: the session's reader goes on after {} ms held by {}", held, what);
    else if (held > o_.readerSlow.count())
      slowReads_.note(fmt::format("hub: the session's reader was held {} ms by {}; the hub's messages waited behind it",
                                  held, what));
  }
  pingCtx.cancel();
  cleanup(c);
  return {err.code, err};
}

// Clean-up touches only the ending connection and the work that came over it.
void Node::cleanup(const ConnPtr& c) {
  c->shutdown();
  {
    std::lock_guard lk(mu_);
    if (conn_ == c) {
      conn_.reset();
      since_ = 0;
      if (status_ == "connected") status_ = "connecting";
    }
  }
  std::vector<std::shared_ptr<Request>> rs;
  std::vector<std::shared_ptr<Tunnel>> ts;
  collectWork(c, rs, ts);
  for (auto& r : rs) cancelRequest(r);
  for (auto& t : ts) closeTunnel(t, false);
}

void Node::onText(const ConnPtr& c, const std::string& text) {
  HubMsg m;
  if (!parseHubMsg(text, m)) return;
  if (m.t == "req") {
    json msg = {{"id", m.id}, {"method", m.method}, {"url", m.url}, {"body", m.body}, {"render", m.render}};
    json hs = json::array();
    for (auto& [k, v] : m.headers) hs.push_back({k, v});
    msg["headers"] = std::move(hs);
    if (!spawn("a request", [this, c, msg = std::move(msg)]() mutable { handleRequest(c, std::move(msg)); }))
      (void)sendOn(c, {{"t", "err"}, {"id", m.id}, {"msg", "node busy"}});
  } else if (m.t == "open") {
    if (!spawn("a tunnel", [this, c, id = m.id, host = m.host, port = m.port] { openTunnel(c, id, host, port); }))
      (void)sendOn(c, {{"t", "close"}, {"id", m.id}, {"msg", "node busy"}});
  } else if (m.t == "close") {
    closeTunnelFrom(c, m.id);
  } else if (m.t == "cancel") {
    cancelRequestFrom(c, m.id);
  } else if (m.t == "push") {
    onPush(m.kind, m.body);
  }
}

void Node::onPush(const std::string& kind, const std::string& body) {
  if (kind == "job") {
    if (h_.jobWaiting) h_.jobWaiting();
  } else if (kind == "replan") {
    if (h_.replan) h_.replan();
  } else if (kind == "update") {
    if (updatePending_.exchange(true)) return;  // joins the check already waiting
    logf("update: the network announced a new release, checking");
    // Spread the fleet's checks over the jitter window.
    std::mt19937_64 rng(std::random_device{}());
    auto max = std::max<int64_t>(o_.updateJitter.count(), 1);
    Duration wait(std::uniform_int_distribution<int64_t>(0, max - 1)(rng));
    bool started = spawn("an update check", [this, wait] {
      bool slept = sleepCtx(life_, wait);
      updatePending_ = false;  // a push from now on asks for a check of its own
      if (slept && h_.updateAnnounced) h_.updateAnnounced();
    });
    if (!started) updatePending_ = false;
  } else if (kind == "notice") {
    if (h_.noticeWaiting) h_.noticeWaiting();
  } else if (kind == "points") {
    if (h_.companionEvent) h_.companionEvent("points", "");
  } else if (kind == "moment") {
    if (h_.companionEvent) h_.companionEvent("moment", body);
  } else if (kind == "stagerestart") {
    if (h_.replan) h_.replan();
    bool start;
    {
      std::lock_guard lk(pushMu_);
      if (restartDue_) return;  // joins the restart already due
      restartDue_ = true;
      start = !restartRunning_;  // else the running one goes again once it is done
      restartRunning_ = true;
    }
    logf("split: the network doctor asked for a fresh start of the chain stage");
    if (start && !spawn("a stage restart", [this] { stageRestarts(); })) {
      std::lock_guard lk(pushMu_);
      restartDue_ = restartRunning_ = false;
    }
  }
}

void Node::stageRestarts() {
  for (;;) {
    {
      std::lock_guard lk(pushMu_);
      if (!restartDue_ || life_.done()) {
        restartDue_ = restartRunning_ = false;
        return;
      }
      restartDue_ = false;
    }
    if (h_.restartStage) h_.restartStage();
  }
}

void Node::onBinary(const ConnPtr& c, std::string&& frame) {
  auto id = hubFrameId(frame);
  if (!id) return;
  if (*id == kRelayFrame) {
    if (h_.relayFrame) h_.relayFrame(frame);
    return;
  }
  tunnelData(c, *id, std::move(frame));
}

}  // namespace q
