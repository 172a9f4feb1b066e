/*
 * Keeps the WebRTC library in a child process, so that a crash there ends the links and not the
 * node. The node's HelperStack, HPeer and HChan turn each call into a length-prefixed frame on a
 * socket; the child's Helper reads it, calls the library, and sends replies and events back the
 * same way. In the node one Gen stands for one run of the child: its reader thread starts the
 * process, hands frames to the waiting calls, links and channels, and at the end fails whatever is
 * left. Shared outlives the runs and carries the back-off between them.
 */
#include "linkhelper.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "base/gate.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"

namespace q {

// ---- the frames ----------------------------------------------------------------------------

namespace linkwire {

// The four zero bytes hold the place of the length, which done() fills in once the size is known.
Out::Out(Op op) : b_(4, '\0') { b_.push_back(char(op)); }

Out& Out::u8(uint8_t v) {
  b_.push_back(char(v));
  return *this;
}

// The highest byte goes first: 258 is written as 0, 0, 1, 2. In::u32 reads in the same order.
Out& Out::u32(uint32_t v) {
  for (int i = 3; i >= 0; i--) b_.push_back(char(v >> (8 * i)));
  return *this;
}

Out& Out::u64(uint64_t v) {
  for (int i = 7; i >= 0; i--) b_.push_back(char(v >> (8 * i)));
  return *this;
}

Out& Out::str(std::string_view s) {
  u32(uint32_t(s.size()));
  b_.append(s);
  return *this;
}

// The length leaves out its own four bytes but counts the operation: an operation with one u32
// gives 1 + 4 = 5. The buffer is moved out, so an Out makes one frame.
std::string Out::done() {
  uint32_t n = uint32_t(b_.size() - 4);
  for (int i = 0; i < 4; i++) b_[i] = char(n >> (24 - 8 * i));
  return std::move(b_);
}

// A failed read is sticky: ok_ stays false and later reads fail too, so a caller may chain reads
// and look at the outcome once at the end.
bool In::u8(uint8_t& v) {
  if (!ok_ || b_.size() - at_ < 1) return ok_ = false;
  v = uint8_t(b_[at_++]);
  return true;
}

bool In::u32(uint32_t& v) {
  if (!ok_ || b_.size() - at_ < 4) return ok_ = false;
  v = 0;
  for (int i = 0; i < 4; i++) v = v << 8 | uint8_t(b_[at_++]);
  return true;
}

bool In::u64(uint64_t& v) {
  if (!ok_ || b_.size() - at_ < 8) return ok_ = false;
  v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | uint8_t(b_[at_++]);
  return true;
}

bool In::str(std::string& s, size_t max) {
  uint32_t n = 0;
  if (!u32(n)) return false;
  // The claimed length is held against both the caller's limit and the bytes really there before
  // anything is copied.
  if (n > max || b_.size() - at_ < n) return ok_ = false;
  s.assign(b_.substr(at_, n));
  at_ += n;
  return true;
}

// There are three outcomes: an error for a length that can't be right, an empty optional when more
// bytes are needed, or one frame as its operation and body. Callers loop until the empty optional,
// as one read may bring several frames.
Result<std::optional<std::pair<uint8_t, std::string>>> Framer::next() {
  if (pending() < 4) return std::optional<std::pair<uint8_t, std::string>>();
  uint32_t n = 0;
  for (int i = 0; i < 4; i++) n = n << 8 | uint8_t(buf_[at_ + i]);
  // Judged from the first four bytes, before the body is waited for, so a huge claimed length
  // doesn't make the buffer grow. Zero is wrong too, since the operation byte is counted.
  if (n == 0 || n > kMaxFrame) return Error(fmt::format("a frame of {} bytes", n));
  if (pending() < 4 + size_t(n)) return std::optional<std::pair<uint8_t, std::string>>();
  std::pair<uint8_t, std::string> f{uint8_t(buf_[at_ + 4]), buf_.substr(at_ + 5, n - 1)};
  at_ += 4 + n;
  // Used bytes are dropped at no cost when the buffer is used up. Otherwise they stay until more
  // than 1 MiB has gathered, which saves moving the rest after each frame.
  if (at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  } else if (at_ > (1u << 20)) {
    buf_.erase(0, at_);
    at_ = 0;
  }
  return std::optional(std::move(f));
}

namespace {

// The two kinds of state have different words: "checking" is good for iceState but not for
// pcState.
bool knownState(Op op, const std::string& s) {
  static const std::set<std::string> pc = {"new", "connecting", "connected", "disconnected",
                                           "failed", "closed", "unknown"};
  static const std::set<std::string> ice = {"new", "checking", "connected", "completed", "failed",
                                            "disconnected", "closed", "unknown"};
  return (op == Op::pcState ? pc : ice).count(s) > 0;
}

// A candidate type or an address with its port, as the node logs them.
bool pairText(const std::string& s) {
  // Spaces, control characters and bytes above 0x7e are refused; the last holds whether char is
  // signed or not. An empty text passes.
  return s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

// Turns one frame from the helper into an Event, checking it as input from another process. The
// reads in the cases are mostly unchecked, because the end() test after the switch refuses a body
// that doesn't fit its operation. An error here makes the reader kill the helper.
Result<Event> parseHelperFrame(uint8_t op, std::string_view body) {
  In in(body);
  Event e;
  e.op = Op(op);
  uint8_t flag = 0;
  switch (e.op) {
    case Op::hello:
      in.u64(e.a);
      break;
    case Op::reply:
      in.u32(e.id) && in.u8(flag) && in.str(e.text, kMaxSDP);
      if (flag > 1) return Error("a reply neither ok nor failed");
      e.ok = flag == 1;
      break;
    case Op::replyPair:
      if (in.u32(e.id) && in.u8(flag) && flag == 1) {
        RtcPair p;
        in.str(p.localType, 64) && in.str(p.localAddr, 64) && in.str(p.remoteType, 64) && in.str(p.remoteAddr, 64);
        if (in.ok() && !(pairText(p.localType) && pairText(p.localAddr) && pairText(p.remoteType) &&
                         pairText(p.remoteAddr)))
          return Error("a candidate pair that is not plain text");
        e.pair = std::move(p);
      } else if (flag > 1) {
        return Error("a pair reply neither with a pair nor without");
      }
      // Having no pair yet is a valid answer, so the call succeeds with an empty pair.
      e.ok = true;
      break;
    case Op::iceState:
    case Op::pcState:
      in.u32(e.id) && in.str(e.text, 32);
      // The word is judged only when the body was read in full, so a cut frame is reported as
      // malformed and not as an unknown state.
      if (in.end() && !knownState(e.op, e.text)) return Error("an unknown state");
      break;
    case Op::incoming:
      in.u32(e.id) && in.u32(e.chan);
      // Ids made by the helper carry the kHelperChannel bit and the node's own don't, so both
      // sides can number channels without asking each other.
      if (in.end() && !(e.chan & kHelperChannel)) return Error("a channel id of the node's own");
      break;
    case Op::open:
    case Op::closed:
      in.u32(e.chan);
      break;
    case Op::low:
    case Op::buffered:
      // Here a is the count of bytes the helper has taken for the channel, and b what the library
      // still holds, or for low the mark.
      in.u32(e.chan) && in.u64(e.a) && in.u64(e.b);
      break;
    case Op::message:
      in.u32(e.chan) && in.str(e.text, kMaxMessage);
      break;
    default:
      return Error(fmt::format("an unknown operation {}", op));
  }
  if (!in.end()) return Error(fmt::format("a malformed frame of operation {}", op));
  return e;
}

}  // namespace linkwire

using namespace linkwire;

namespace {

// Writes a whole frame to a blocking socket; false when the other end is gone.
bool writeAll(int fd, std::string_view b) {
  while (!b.empty()) {
    // send may take just a part, so the loop goes on with the rest. MSG_NOSIGNAL turns a vanished
    // reader into an error return where a SIGPIPE would end the process.
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

// ---- the helper's own side ----------------------------------------------------------------

namespace {

constexpr size_t kHelperQueue = 32u << 20;  // bytes of frames to the node before the library waits

// The child's whole program. The thread in run() reads and carries out the node's frames, writer_
// sends the queue, a watcher follows emptying buffers, and calls that may wait get threads of
// their own. Library events come on the library's threads and end in push().
class Helper {
 public:
  explicit Helper(int fd) : fd_(fd) {}

  int run() {
    try {
      writer_ = std::thread([this] { writeLoop(); });
    } catch (const std::system_error&) {
      return 1;
    }
    try {
      std::thread([this] { watchLoop(); }).detach();
    } catch (const std::system_error&) {
      return 1;
    }
    // No link exists yet, so no event can get ahead of this frame, and the node learns the
    // protocol version first.
    push(Out(Op::hello).u64(linkwire::kVersion).done());
    Framer fr;
    std::string buf(256u << 10, '\0');
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the node closed its end, or is gone: nothing here outlives it
      fr.feed(std::string_view(buf.data(), size_t(n)));
      // Channels written to during this read are gathered and reported once each: fifty small
      // messages in one read cause one report, not fifty.
      std::set<uint32_t> sent;
      for (;;) {
        auto f = fr.next();
        // After a bad frame the place of the next one is unknown, so the process ends; the node
        // sees that and fails its links.
        if (!f) ::_exit(2);
        if (!*f) break;
        if (!handle(Op((*f)->first), (*f)->second, sent)) ::_exit(2);
      }
      for (uint32_t id : sent) reportBuffered(id);
    }
    // The library's threads may still run: the process ends without running its teardown.
    ::_exit(0);
  }

 private:
  // Copies of this are handed out of chans_, so the counters are shared pointers: a copy and the
  // bound low event see the same numbers.
  struct Chan {
    std::shared_ptr<RtcChannel> ch;
    std::shared_ptr<std::atomic<uint64_t>> consumed = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> lowMark = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<uint64_t>> reported = std::make_shared<std::atomic<uint64_t>>(0);  // the amount last told
    uint32_t peer = 0;
  };

  // Waits while the queue is at its limit, which slows the library thread that brings events. The
  // test is made before adding, so the queue may pass the limit by one frame. Call it without mu_,
  // or a full queue would stall the threads that need the maps.
  void push(std::string frame) {
    std::unique_lock lk(wmu_);
    room_.wait(lk, [&] { return queued_ < kHelperQueue; });
    queued_ += frame.size();
    q_.push_back(std::move(frame));
    wcv_.notify_one();
  }

  void writeLoop() {
    for (;;) {
      std::string f;
      {
        std::unique_lock lk(wmu_);
        wcv_.wait(lk, [&] { return !q_.empty(); });
        f = std::move(q_.front());
        q_.pop_front();
        queued_ -= f.size();
        room_.notify_all();
      }
      // Written after wmu_ is let go, so push() can queue more while the socket blocks. A failure
      // means the node is gone, and the process ends with it.
      if (!writeAll(fd_, f)) ::_exit(0);
    }
  }

  // One text field serves both outcomes: the result when the flag is 1, the error message when it
  // is 0.
  void reply(uint32_t call, const Status& st, const std::string& text = {}) {
    push(Out(Op::reply).u32(call).u8(st.ok() ? 1 : 0).str(st.ok() ? text : st.error().msg).done());
  }

  // Runs fn on a thread of its own, since it may wait on the library; the reply says so when
  // no thread can be had.
  void aside(uint32_t call, std::function<void()> fn) {
    try {
      std::thread(std::move(fn)).detach();
    } catch (const std::system_error&) {
      reply(call, Error("the link helper has no thread for the call"));
    }
  }

  std::shared_ptr<RtcPeer> peer(uint32_t id, std::string& why) {
    std::lock_guard lk(mu_);
    if (auto it = peers_.find(id); it != peers_.end()) return it->second;
    auto f = failed_.find(id);
    // A link the library could not make is remembered with its reason, because newPeer has no
    // reply; the first call on the link brings that reason to the node.
    why = f != failed_.end() ? f->second : "no such link";
    return nullptr;
  }

  // A copy is returned so that the channel can be used after mu_ is released, even if a close
  // removes it meanwhile.
  std::optional<Chan> chan(uint32_t id) {
    std::lock_guard lk(mu_);
    auto it = chans_.find(id);
    if (it == chans_.end()) return std::nullopt;
    return it->second;
  }

  void reportBuffered(uint32_t id) {
    auto c = chan(id);
    if (!c) return;
    // With 1000 bytes consumed and 300 still buffered, the node can tell that 700 have left.
    uint64_t amount = c->ch->buffered();
    *c->reported = amount;
    push(Out(Op::buffered).u32(id).u64(c->consumed->load()).u64(amount).done());
  }

  // The library tells of its buffer only at the low mark: while a buffer empties, its amount
  // is read here and told as it falls, so that the node knows when its bytes have left.
  void watchLoop() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::vector<uint32_t> ids;
      {
        // The ids are copied out first, because asking a channel for its amount is a call into the
        // library and must not happen under mu_.
        std::lock_guard lk(mu_);
        for (auto& [id, c] : chans_)
          if (*c.reported > 0) ids.push_back(id);
      }
      for (uint32_t id : ids) {
        auto c = chan(id);
        // A report goes out when the amount has changed. One that tells 0 also takes the channel
        // off this watch until a later send is reported with bytes left.
        if (c && c->ch->buffered() != *c->reported) reportBuffered(id);
      }
    }
  }

  // Binds a channel's events to frames; the channel is known by id from here on, and the node
  // hears of it (told) before any of its events.
  void adopt(uint32_t peerId, uint32_t id, std::shared_ptr<RtcChannel> ch, std::string told = {}) {
    Chan c;
    c.ch = ch;
    c.peer = peerId;
    {
      std::lock_guard lk(mu_);
      if (!peers_.count(peerId)) return;  // closed meanwhile
      chans_[id] = c;
    }
    // Pushed outside the lock, as push() may wait, and before bind(), which lets the channel's
    // events through.
    if (!told.empty()) push(std::move(told));
    RtcChannel::Events ev;
    ev.open = [this, id] { push(Out(Op::open).u32(id).done()); };
    ev.close = [this, id] { push(Out(Op::closed).u32(id).done()); };
    // The amount is not read here, inside the library's own event: the low mark bounds it.
    ev.low = [this, id, consumed = c.consumed, mark = c.lowMark] {
      push(Out(Op::low).u32(id).u64(consumed->load()).u64(mark->load()).done());
    };
    // A larger message is dropped here, because the node would refuse its frame and end the whole
    // helper.
    ev.message = [this, id](std::string_view m) {
      if (m.size() <= kMaxMessage) push(Out(Op::message).u32(id).str(m).done());
    };
    ch->bind(std::move(ev));
  }

  // False means a malformed frame and ends the process. A link the library can't make gives true
  // and an entry in failed_, so the other links live on.
  bool newPeer(In& in) {
    uint32_t id = 0, nServers = 0, nAddrs = 0;
    uint8_t relayOnly = 0;
    RtcConfig c;
    // Counts are checked before they size a vector, here and below, so a wrong number can't claim
    // a lot of memory.
    if (!in.u32(id) || !in.u8(relayOnly) || !in.str(c.member, 256) || !in.u32(nServers) || nServers > 64) return false;
    for (uint32_t i = 0; i < nServers; i++) {
      IceServer s;
      uint32_t nUrls = 0;
      if (!in.u32(nUrls) || nUrls > 16) return false;
      s.urls.resize(nUrls);
      for (auto& u : s.urls) in.str(u, kMaxText);
      in.str(s.username, kMaxText) && in.str(s.credential, kMaxText);
      c.servers.push_back(std::move(s));
    }
    if (!in.u32(nAddrs) || nAddrs > 256) return false;
    c.addresses.resize(nAddrs);
    for (auto& a : c.addresses) in.str(a, 64);
    if (!in.end()) return false;
    c.relayOnly = relayOnly != 0;
    // The library is loaded with the first link. A failure is kept in stackErr_ and given to later
    // links without another try.
    if (!stack_ && stackErr_.empty()) {
      auto s = gstStack();
      if (s) stack_ = *s;
      else stackErr_ = s.error().msg;
    }
    auto fail = [&](const std::string& why) {
      std::lock_guard lk(mu_);
      failed_[id] = why;
      return true;
    };
    if (!stack_) return fail(stackErr_);
    RtcPeer::Events ev;
    ev.iceState = [this, id](const std::string& s) { push(Out(Op::iceState).u32(id).str(s).done()); };
    ev.pcState = [this, id](const std::string& s) { push(Out(Op::pcState).u32(id).str(s).done()); };
    ev.channel = [this, id](std::shared_ptr<RtcChannel> ch) {
      uint32_t cid;
      {
        std::lock_guard lk(mu_);
        if (!peers_.count(id)) return;
        // The flag bit is set and the counter fills the others, so the id can't meet one the node
        // gave out.
        cid = kHelperChannel | (nextIncoming_++ & ~kHelperChannel);
      }
      adopt(id, cid, ch, Out(Op::incoming).u32(id).u32(cid).done());
    };
    {
      std::lock_guard lk(mu_);
      peers_[id] = nullptr;  // known before its events can come
    }
    // mu_ is free during this call, since the channel event takes it and may fire before the call
    // returns.
    auto p = stack_->newPeer(c, std::move(ev));
    std::lock_guard lk(mu_);
    if (!p) {
      peers_.erase(id);
      failed_[id] = p.error().msg;
      return true;
    }
    peers_[id] = *p;
    return true;
  }

  // Returns false for a malformed frame alone. A link or channel that is no longer known is
  // normal, because the node's frames can cross a close, and is answered or ignored.
  bool handle(Op op, const std::string& body, std::set<uint32_t>& sent) {
    In in(body);
    uint32_t call = 0, id = 0, chanId = 0;
    std::string why;
    switch (op) {
      case Op::newPeer:
        return newPeer(in);
      case Op::channel: {
        std::string label;
        if (!(in.u32(call) && in.u32(id) && in.u32(chanId) && in.str(label, 256) && in.end())) return false;
        auto p = peer(id, why);
        if (!p) return reply(call, Error(why)), true;
        auto ch = p->createChannel(label);
        if (!ch) return reply(call, ch.error()), true;
        adopt(id, chanId, *ch);
        reply(call, {});
        return true;
      }
      case Op::offer:
      case Op::answer:
      case Op::localSDP:
      case Op::remote: {
        uint32_t capMs = 0;
        std::string type, sdp;
        if (!(in.u32(call) && in.u32(id))) return false;
        if (op == Op::localSDP && !in.u32(capMs)) return false;
        if (op == Op::remote && !(in.str(type, 16) && in.str(sdp, kMaxSDP))) return false;
        if (!in.end()) return false;
        auto p = peer(id, why);
        if (!p) return reply(call, Error(why)), true;
        // These calls may wait, localSDP for up to capMs, while the reading thread must go on: the
        // candidates they may be waiting for come through it. The copy of p keeps the link alive
        // if it is closed meanwhile.
        aside(call, [this, call, op, p, capMs, type = std::move(type), sdp = std::move(sdp)] {
          if (op == Op::offer) reply(call, p->createOffer());
          else if (op == Op::answer) reply(call, p->createAnswer());
          else if (op == Op::remote) reply(call, p->setRemote(type, sdp));
          else reply(call, {}, p->localSDP(Duration(capMs)));
        });
        return true;
      }
      case Op::candidate: {
        IceCandidate c;
        uint32_t line = 0;
        if (!(in.u32(id) && in.u32(line) && in.str(c.candidate, kMaxText) && in.str(c.sdpMid, 256) && in.end()))
          return false;
        // Bounded before it becomes an int: 70000 turns into 65535 and not into a negative index.
        c.sdpMLineIndex = int(std::min<uint32_t>(line, 65535));
        if (auto p = peer(id, why)) (void)p->addCandidate(c);
        return true;
      }
      case Op::pair: {
        if (!(in.u32(call) && in.u32(id) && in.end())) return false;
        auto p = peer(id, why);
        // An unknown link is answered like one with no pair yet.
        auto pr = p ? p->selectedPair() : std::nullopt;
        Out o(Op::replyPair);
        o.u32(call).u8(pr ? 1 : 0);
        if (pr) o.str(pr->localType).str(pr->localAddr).str(pr->remoteType).str(pr->remoteAddr);
        push(o.done());
        return true;
      }
      case Op::widen:
        if (!(in.u32(id) && in.end())) return false;
        if (auto p = peer(id, why)) p->widenBuffers();
        return true;
      case Op::close: {
        if (!(in.u32(call) && in.u32(id) && in.end())) return false;
        std::shared_ptr<RtcPeer> p;
        {
          // The link and its channels leave the maps first, so later frames find nothing and
          // adopt() refuses new channels. The closing itself may wait and is done outside the
          // lock.
          std::lock_guard lk(mu_);
          if (auto it = peers_.find(id); it != peers_.end()) p = it->second;
          peers_.erase(id);
          failed_.erase(id);
          std::erase_if(chans_, [&](const auto& kv) { return kv.second.peer == id; });
        }
        // Closing an unknown or failed link succeeds, since there is nothing left to do.
        if (!p) return reply(call, {}), true;
        aside(call, [this, call, p] {
          p->close();
          reply(call, {});
        });
        return true;
      }
      case Op::send: {
        std::string m;
        if (!(in.u32(chanId) && in.str(m, kMaxMessage) && in.end())) return false;
        auto c = chan(chanId);
        // The channel may have been closed while this message was on its way.
        if (!c) return true;
        *c->consumed += m.size();
        sent.insert(chanId);
        // Sends have no reply, so a failed one is told as the channel's close. Its bytes were
        // counted as consumed all the same, or the node would wait on them for good.
        if (!c->ch->send(m).ok()) push(Out(Op::closed).u32(chanId).done());
        return true;
      }
      case Op::lowMark: {
        uint64_t mark = 0;
        if (!(in.u32(chanId) && in.u64(mark) && in.end())) return false;
        // The mark is stored before the library gets it, because the low event reports the stored
        // value and may fire at once.
        if (auto c = chan(chanId)) {
          *c->lowMark = mark;
          c->ch->setLowMark(mark);
        }
        return true;
      }
      default:
        return false;
    }
  }

  int fd_;
  std::mutex wmu_;  // the queue to the node
  std::condition_variable wcv_, room_;
  std::deque<std::string> q_;
  size_t queued_ = 0;
  std::thread writer_;
  std::mutex mu_;  // below; never held across a call into the library
  std::map<uint32_t, std::shared_ptr<RtcPeer>> peers_;
  std::map<uint32_t, std::string> failed_;  // links the library could not make, and why
  std::map<uint32_t, Chan> chans_;
  uint32_t nextIncoming_ = 1;
  std::shared_ptr<RtcStack> stack_;  // the reading thread's alone
  std::string stackErr_;
};

}  // namespace

// The node passes its own pid as the last argument. Text that is not a number reads as 0 and is
// refused, so the helper runs only when tied to a living parent.
int runLinkHelper(const std::vector<std::string>& args) {
  long parent = args.size() > 1 ? std::atol(args[1].c_str()) : 0;
  if (parent <= 0 || !dieWithParent(pid_t(parent))) return 1;
  // Descriptor 3 is the socket to the node. The flag keeps it out of programs started from here,
  // and the call fails when the descriptor isn't open.
  if (::fcntl(3, F_SETFD, FD_CLOEXEC) != 0) return 1;
  Helper h(3);
  return h.run();
}

// ---- the node's side ----------------------------------------------------------------------

namespace {

constexpr uint64_t kDeadBuffered = uint64_t(1) << 40;  // a dead channel never drains
constexpr size_t kErrLine = 400;
constexpr int kErrLinesPerWindow = 20;
constexpr Duration kErrWindow{10000};

std::string secsText(Duration d) { return fmt::format("{:g} s", double(d.count()) / 1000); }

// Shared by the thread that waits and the reader that answers. deadline is set before the call is
// put in Gen::calls; mu guards the outcome.
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, ok = false;
  std::string text;
  std::optional<RtcPair> pair;
  Clock::time_point deadline;
};

class HPeer;
class HChan;

}  // namespace

// State that lasts from one helper process to the next. Each Gen holds it by shared pointer, so a
// reader thread can finish after the HelperStack is gone.
struct HelperStack::Shared {
  HelperOptions o;
  ThreadBudget& budget;
  std::mutex mu;  // below; taken before a Gen's
  std::shared_ptr<Gen> gen;
  Clock::time_point nextStart{};
  Duration backoff;
  std::string lastCause;
  uint32_t nextPeer = 1;
  std::mutex endedMu;  // held while ended is called, so that whoever replaces it knows it is not running
  Ended ended;
  explicit Shared(HelperOptions opt)
      : o(std::move(opt)), budget(o.budget ? *o.budget : threadBudget()), backoff(o.firstBackoff) {}
  // Takes n threads of the budget, all or none.
  bool reserve(int n) {
    // All or none: when the third take fails, i is 2 and the loop gives two back.
    for (int i = 0; i < n; i++)
      if (!budget.take()) {
        while (i-- > 0) budget.give();
        return false;
      }
    return true;
  }
  void release(int n) {
    for (int i = 0; i < n; i++) budget.give();
  }
};

// One run of the helper process, from its back-off to its end; a Gen is not used again. Links and
// channels hold it strongly and it holds them weakly, so dropping the last handle to a link really
// ends it.
struct HelperStack::Gen : std::enable_shared_from_this<HelperStack::Gen> {
  std::shared_ptr<Shared> s;
  // Zero before the start and after the process has been reaped; kill() signals only a positive
  // pid.
  std::atomic<pid_t> pid{0};
  int sock = -1;
  Clock::time_point startAt{};  // the back-off: it is started no sooner
  Clock::time_point started = Clock::now();

  std::mutex wmu;  // the frames to the helper
  std::condition_variable wcv;
  std::deque<std::string> out;
  bool wclosed = false;

  std::mutex mu;  // below
  bool dead = false;
  std::string cause, killCause;
  bool killed = false, quiet = false;
  uint32_t nextCall = 1, nextChan = 1;
  std::map<uint32_t, std::shared_ptr<Call>> calls;
  std::map<uint32_t, std::weak_ptr<HPeer>> peers;
  std::map<uint32_t, std::weak_ptr<HChan>> chans;
  std::map<std::string, Clock::time_point> input;  // member -> when its signal went to the helper
  size_t links = 0;
  Clock::time_point lastLink = Clock::now();

  explicit Gen(std::shared_ptr<Shared> sh) : s(std::move(sh)) {}

  std::string endedText() {
    std::lock_guard lk(mu);
    return "link helper ended: " + (cause.empty() ? std::string("stopped") : cause);
  }

  // True means queued, not delivered. Frames queued before the process has started wait in out for
  // the writer.
  bool send(std::string frame) {
    std::lock_guard lk(wmu);
    if (wclosed) return false;
    out.push_back(std::move(frame));
    wcv.notify_one();
    return true;
  }

  void kill(const std::string& why, bool quietly = false) {
    std::lock_guard lk(mu);
    // The first cause is kept, so a follow-up failure doesn't hide it. Before there is a pid only
    // the flag is set, and run() acts on it; ending the calls and links is left to run() in either
    // case.
    if (dead || killed) return;
    killed = true;
    killCause = why;
    quiet = quietly;
    if (pid_t p = pid.load(); p > 0) ::kill(p, SIGKILL);
  }

  // Remembers whose signalling went to the helper lately. If the helper ends soon after, finish()
  // names these members to the ended callback.
  void noteInput(const std::string& member) {
    if (member.empty()) return;
    auto now = Clock::now();
    std::lock_guard lk(mu);
    std::erase_if(input, [&](const auto& kv) { return now - kv.second > s->o.recentInput; });
    input[member] = now;
  }

  // Sends a call built with its id and waits for its answer, up to limit; a call the helper
  // leaves unanswered ends it.
  Result<std::shared_ptr<Call>> call(const std::function<std::string(uint32_t)>& build, Duration limit) {
    auto c = std::make_shared<Call>();
    uint32_t id;
    {
      // The call is registered before its frame is sent, so the reply can't arrive ahead of its
      // entry. Under the same lock dead is checked, so no call is added after finish() has failed
      // the others.
      std::lock_guard lk(mu);
      if (dead) return Error("link helper ended: " + cause);
      id = nextCall++;
      c->deadline = Clock::now() + limit;
      calls[id] = c;
    }
    if (!send(build(id))) {
      std::lock_guard lk(mu);
      calls.erase(id);
      return Error("link helper ended");
    }
    std::unique_lock lk(c->mu);
    // The reader ends the helper at the deadline and then fails every call: this wait's own
    // bound only guards against a reader that could not run.
    if (!c->cv.wait_until(lk, c->deadline + 5s, [&] { return c->done; })) {
      // The call's own lock is let go first, since kill() takes mu.
      lk.unlock();
      kill("a call unanswered for " + secsText(limit));
      std::lock_guard gl(mu);
      calls.erase(id);
      return Error("the link helper did not answer");
    }
    if (!c->ok) return Error(c->text);
    return c;
  }

  void run();
  void writeLoop();
  void dispatch(const Event& e);
  void finish(const std::string& cause, bool quietEnd);
  void peerGone();
};

namespace {

class HChan : public RtcChannel {
 public:
  HChan(std::shared_ptr<HelperStack::Gen> g, uint32_t id) : g_(std::move(g)), id_(id) {}

  void bind(Events e) override {
    bool openNow;
    {
      std::lock_guard lk(mu_);
      // The first bind counts and later ones are ignored. An open that came earlier is made up for
      // below; messages that came before the bind were dropped.
      if (bound_) return;
      ev_ = std::move(e);
      bound_ = true;
      openNow = sawOpen_;
    }
    if (openNow) fireOpen();
  }

  Status send(std::string_view msg) override {
    if (dead_) return Error(g_->endedText(), 0, kLostWithStack);
    if (msg.size() > kMaxMessage) return Error("message too large");
    // Counted before the frame is queued, because event() caps the helper's count at written_ and
    // a report may come back at once.
    written_ += msg.size();
    if (!g_->send(Out(Op::send).u32(id_).str(msg).done())) return Error(g_->endedText(), 0, kLostWithStack);
    return {};
  }

  uint64_t buffered() override {
    // A sender that waits for room must not take a dead channel for an empty one, so a huge amount
    // is given.
    if (dead_) return kDeadBuffered;
    uint64_t w = written_, c = consumed_, a = amount_;
    // Bytes on the way to the helper plus those in the library: written 1000, consumed 600, amount
    // 200 gives 400 + 200 = 600. The three are read one after another, and the comparison keeps a
    // mixed reading from wrapping below zero.
    return (w > c ? w - c : 0) + a;
  }
  uint64_t sentTotal() override { return written_; }
  uint64_t drainedTotal() override {
    uint64_t c = consumed_, a = amount_;
    // With 600 consumed and 200 still held, 400 have left.
    return c > a ? c - a : 0;
  }

  void setLowMark(uint64_t bytes) override { g_->send(Out(Op::lowMark).u32(id_).u64(bytes).done()); }

  // From the reader, for this channel's frames.
  void event(const Event& e) {
    Inside in(gate_);
    if (!in.in) return;
    if (e.op == Op::low || e.op == Op::buffered) {
      // Never more than was sent: a report past it is not believed.
      consumed_ = std::min<uint64_t>(e.a, written_);
      // Capped as well, so that drainedTotal() can't go below zero on an odd report.
      amount_ = std::min<uint64_t>(e.b, consumed_);
      fire(&Events::low);  // a wake-up for a sender that waits on the amount
      return;
    }
    if (e.op == Op::open) return fireOpen();
    if (e.op == Op::closed) return fire(&Events::close);
    if (e.op == Op::message && bound() && ev_.message) ev_.message(e.text);
  }

  // shut() stops events once the link is closed; die() makes sends fail after the helper has ended
  // and fires no event itself.
  void shut() { gate_.close(); }
  void die() { dead_ = true; }

 private:
  bool bound() {
    std::lock_guard lk(mu_);
    return bound_;
  }
  void fireOpen() {
    {
      // Called from the open frame and from bind(), whichever comes second fires, and opened_
      // keeps it to once. The handler runs outside the lock, so it may use the channel.
      std::lock_guard lk(mu_);
      sawOpen_ = true;
      if (!bound_ || opened_) return;
      opened_ = true;
    }
    if (ev_.open) ev_.open();
  }
  void fire(std::function<void()> Events::*which) {
    // ev_ can be read without the lock here, because it doesn't change once bound_ is set.
    if (bound() && ev_.*which) (ev_.*which)();
  }

  std::shared_ptr<HelperStack::Gen> g_;
  uint32_t id_;
  EventGate gate_;
  std::mutex mu_;  // bound_, opened_, sawOpen_; ev_ until bound
  Events ev_;
  bool bound_ = false, opened_ = false, sawOpen_ = false;
  std::atomic<bool> dead_{false};
  std::atomic<uint64_t> written_{0}, consumed_{0}, amount_{0};
};

class HPeer : public RtcPeer, public std::enable_shared_from_this<HPeer> {
 public:
  HPeer(std::shared_ptr<HelperStack::Gen> g, uint32_t id, std::string member, Events ev, int threads)
      : g_(std::move(g)), id_(id), member_(std::move(member)), ev_(std::move(ev)), threads_(threads) {}
  ~HPeer() override {
    if (!closed_.exchange(true)) {
      // A destructor should not wait, so the close is sent as call 0. Real calls count from 1, and
      // dispatch() drops the answer to an unknown id.
      g_->send(Out(Op::close).u32(0).u32(id_).done());
      release();
    }
  }

  Result<std::shared_ptr<RtcChannel>> createChannel(const std::string& label) override {
    uint32_t cid;
    std::shared_ptr<HChan> c;
    {
      std::lock_guard lk(g_->mu);
      if (g_->dead) return Error("link helper ended: " + g_->cause);
      cid = g_->nextChan++ & ~kHelperChannel;
      c = std::make_shared<HChan>(g_, cid);
      std::erase_if(g_->chans, [](const auto& kv) { return kv.second.expired(); });
      // Entered before the helper is asked, as the channel's open event may arrive ahead of the
      // reply.
      g_->chans[cid] = c;
    }
    // Kept in the link's own list too, so that close() and lost() can reach its channels.
    keep(c);
    auto r = g_->call([&](uint32_t call) { return Out(Op::channel).u32(call).u32(id_).u32(cid).str(label).done(); },
                      g_->s->o.callLimit);
    if (!r) return r.error();
    return std::shared_ptr<RtcChannel>(c);
  }

  Status createOffer() override { return simple(Op::offer); }
  Status createAnswer() override { return simple(Op::answer); }

  Status setRemote(const std::string& type, const std::string& sdp) override {
    // Refused here, because the helper would treat the oversized text as a malformed frame and
    // exit with every link.
    if (sdp.size() > kMaxSDP) return Error("session description too large");
    g_->noteInput(member_);
    auto r = g_->call([&](uint32_t call) { return Out(Op::remote).u32(call).u32(id_).str(type).str(sdp).done(); },
                      g_->s->o.callLimit);
    if (!r) return r.error();
    return {};
  }

  // Nothing is waited for and success is returned in all cases; a helper that is gone shows in the
  // next real call.
  Status addCandidate(const IceCandidate& c) override {
    g_->noteInput(member_);
    // Texts are cut to the limits the helper checks, and a negative line index is sent as 0.
    g_->send(Out(Op::candidate)
                 .u32(id_)
                 .u32(uint32_t(std::max(0, c.sdpMLineIndex)))
                 .str(c.candidate.substr(0, kMaxText))
                 .str(c.sdpMid.substr(0, 256))
                 .done());
    return {};
  }

  std::string localSDP(Duration cap) override {
    auto capMs = uint32_t(std::clamp<int64_t>(cap.count(), 0, 600000));
    // The helper may use the whole cap before it answers, so the normal limit comes on top: a cap
    // of 5 s allows 5 s plus callLimit.
    auto r = g_->call([&](uint32_t call) { return Out(Op::localSDP).u32(call).u32(id_).u32(capMs).done(); },
                      cap + g_->s->o.callLimit);
    return r ? (*r)->text : std::string();
  }

  std::optional<RtcPair> selectedPair() override {
    auto r = g_->call([&](uint32_t call) { return Out(Op::pair).u32(call).u32(id_).done(); }, g_->s->o.callLimit);
    return r ? (*r)->pair : std::nullopt;
  }

  std::string pcState() override {
    std::lock_guard lk(mu_);
    return pc_;
  }

  void widenBuffers() override { g_->send(Out(Op::widen).u32(id_).done()); }

  void close() override {
    // The exchange lets one caller through. The gates are closed before the helper is asked, so
    // events caused by the closing don't reach the owner, and the threads go back even if the call
    // fails.
    if (closed_.exchange(true)) return;
    gate_.close();
    for (auto& c : channels()) c->shut();
    (void)g_->call([&](uint32_t call) { return Out(Op::close).u32(call).u32(id_).done(); }, g_->s->o.callLimit);
    release();
  }

  // From the reader, for this peer's frames.
  void event(const Event& e) {
    Inside in(gate_);
    if (!in.in) return;
    if (e.op == Op::pcState) {
      {
        // Stored before the handler runs, so a handler that asks pcState() gets the new state, and
        // unlocked again so that it can ask.
        std::lock_guard lk(mu_);
        pc_ = e.text;
      }
      if (ev_.pcState) ev_.pcState(e.text);
    } else if (e.op == Op::iceState) {
      if (ev_.iceState) ev_.iceState(e.text);
    } else if (e.op == Op::incoming) {
      auto c = std::make_shared<HChan>(g_, e.chan);
      {
        std::lock_guard lk(g_->mu);
        if (g_->chans.count(e.chan)) return;  // an id once is enough
        std::erase_if(g_->chans, [](const auto& kv) { return kv.second.expired(); });
        g_->chans[e.chan] = c;
      }
      keep(c);
      // The handler runs on the reader thread, so a channel bound inside it misses no event. Only
      // weak references are kept here: the handler must hold on to c, or the channel is gone when
      // it returns.
      if (ev_.channel) ev_.channel(c);
    }
  }

  // Never handed out: only its threads go back.
  void unused() {
    // Both flags are set so that the destructor sends no close and releases nothing twice.
    // release() would not do here: it lowers a link count this link never entered, and takes
    // Gen::mu, which newPeer holds.
    closed_ = released_ = true;
    g_->s->release(threads_);
  }

  // The helper ended: the link is gone with it.
  void lost(const std::string& why) {
    {
      std::lock_guard lk(mu_);
      pc_ = "closed";
    }
    // The channels are dead and the threads back before the owner hears of the loss, so a handler
    // that asks for a new link finds room in the budget. After a close the gate keeps the handler
    // from being called.
    for (auto& c : channels()) c->die();
    release();
    Inside in(gate_);
    if (in.in && ev_.lost) ev_.lost(why);
  }

 private:
  Status simple(Op op) {
    auto r = g_->call([&](uint32_t call) { return Out(op).u32(call).u32(id_).done(); }, g_->s->o.callLimit);
    if (!r) return r.error();
    return {};
  }
  void keep(const std::shared_ptr<HChan>& c) {
    std::lock_guard lk(mu_);
    std::erase_if(chans_, [](const std::weak_ptr<HChan>& w) { return w.expired(); });
    chans_.push_back(c);
  }
  std::vector<std::shared_ptr<HChan>> channels() {
    // Strong references are collected under the lock and used after it, so no channel is called
    // with mu_ held.
    std::vector<std::shared_ptr<HChan>> out;
    std::lock_guard lk(mu_);
    for (auto& w : chans_)
      if (auto c = w.lock()) out.push_back(c);
    return out;
  }
  // The pipeline's threads go back to the budget once: at the close, or with the helper.
  void release() {
    if (released_.exchange(true)) return;
    g_->s->release(threads_);
    g_->peerGone();
  }

  std::shared_ptr<HelperStack::Gen> g_;
  uint32_t id_;
  std::string member_;
  Events ev_;
  int threads_;
  EventGate gate_;
  std::mutex mu_;  // below
  std::string pc_ = "new";
  std::vector<std::weak_ptr<HChan>> chans_;
  std::atomic<bool> closed_{false}, released_{false};
};

// Standard error of the helper into the node's log: escaped, cut, and at a bounded rate.
class ErrLines {
 public:
  void feed(std::string_view b) {
    // A line may be spread over several reads, so part_ carries over. Characters past kErrLine are
    // dropped up to the next newline.
    for (char c : b) {
      if (c == '\n') {
        line(part_);
        part_.clear();
      } else if (part_.size() < kErrLine) {
        part_.push_back(c);
      }
    }
  }
  void flush() {
    if (!part_.empty()) line(part_);
    part_.clear();
  }

 private:
  void line(const std::string& l) {
    if (l.empty()) return;
    auto now = Clock::now();
    // Each window of 10 s lets 20 lines through. Of 50 lines in one window, 30 are counted, and
    // that number is logged when the first line after the window arrives.
    if (now - windowAt_ > kErrWindow) {
      if (left_ > 0) logf("link helper: {} lines left out", left_);
      windowAt_ = now;
      inWindow_ = 0;
      left_ = 0;
    }
    if (++inWindow_ > kErrLinesPerWindow) {
      left_++;
      return;
    }
    logf("link helper: {}", escapeControls(l));
  }
  std::string part_;
  Clock::time_point windowAt_{};
  int inWindow_ = 0, left_ = 0;
};

}  // namespace

void HelperStack::Gen::peerGone() {
  std::lock_guard lk(mu);
  // Restarting lastLink here makes the idle time count from the last link's end.
  if (links > 0) links--;
  lastLink = Clock::now();
}

void HelperStack::Gen::writeLoop() {
  for (;;) {
    std::string f;
    {
      std::unique_lock lk(wmu);
      // Whoever sets wclosed also empties out, so the thread ends here without sending leftovers.
      wcv.wait(lk, [&] { return !out.empty() || wclosed; });
      if (out.empty()) return;
      f = std::move(out.front());
      out.pop_front();
    }
    std::string_view b = f;
    while (!b.empty()) {
      pollfd p{sock, POLLOUT, 0};
      // The limit holds for each wait, not for the frame: a slow helper may take long over a big
      // frame if it keeps reading. MSG_DONTWAIT below keeps send from blocking beyond it.
      int r = ::poll(&p, 1, int(s->o.callLimit.count()));
      if (r == 0) {
        kill("it read nothing for " + secsText(s->o.callLimit));
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      ssize_t n = r > 0 ? ::send(sock, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT) : -1;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;  // the helper is gone: the reader sees it
      b.remove_prefix(size_t(n));
    }
  }
}

// Runs on the reader thread, so events reach their handlers in the order sent. A handler must not
// make a call that waits for a reply, since this same thread would have to read it.
void HelperStack::Gen::dispatch(const Event& e) {
  if (e.op == Op::reply || e.op == Op::replyPair) {
    std::shared_ptr<Call> c;
    {
      std::lock_guard lk(mu);
      auto it = calls.find(e.id);
      // The answer to a call that was given up, or to the destructor's call 0.
      if (it == calls.end()) return;
      c = it->second;
      calls.erase(it);
    }
    std::lock_guard lk(c->mu);
    c->done = true;
    c->ok = e.ok;
    // Error text ends up in messages and logs, so it is cut to 512 bytes and made fit for a log. A
    // result, such as a session description, is passed on unchanged.
    c->text = e.ok ? e.text : logSafe(e.text.substr(0, 512));
    c->pair = e.pair;
    c->cv.notify_all();
    return;
  }
  if (e.op == Op::hello) {
    if (e.a != linkwire::kVersion) kill(fmt::format("it speaks version {}", e.a));
    return;
  }
  if (e.op == Op::pcState || e.op == Op::iceState || e.op == Op::incoming) {
    std::shared_ptr<HPeer> p;
    {
      std::lock_guard lk(mu);
      // The strong reference lets event() run outside mu, which it takes itself for an incoming
      // channel.
      if (auto it = peers.find(e.id); it != peers.end()) p = it->second.lock();
    }
    if (p) p->event(e);
    return;
  }
  std::shared_ptr<HChan> c;
  {
    std::lock_guard lk(mu);
    if (auto it = chans.find(e.chan); it != chans.end()) c = it->second.lock();
  }
  if (c) c->event(e);
}

// The reader thread's whole life: wait out the back-off, start the process, pass on its frames
// while watching deadlines and idleness, then reap it and call finish(). Every way out goes
// through finish(), which returns the threads newPeer reserved.
void HelperStack::Gen::run() {
  std::vector<std::string> argv = s->o.argv;
  if (argv.empty()) {
    auto self = selfExe();
    // By default the helper is this same program, started with the node's pid, which runLinkHelper
    // needs.
    argv = {self ? *self : "/proc/self/exe", "link-helper", std::to_string(::getpid())};
  }
  for (;;) {
    std::string why;
    bool quietly = false, stop;
    {
      std::lock_guard lk(mu);
      stop = killed;
      why = killCause;
      quietly = quiet;
    }
    if (stop) return finish(why, quietly);
    if (Clock::now() >= startAt) break;
    // Sleeping in steps of at most 20 ms lets a kill() during the back-off take effect soon.
    std::this_thread::sleep_for(std::min<Clock::duration>(20ms, startAt - Clock::now()));
  }
  auto proc = spawnHelper(argv);
  if (!proc) return finish("could not start: " + proc.error().msg, false);
  pid = proc->pid;
  sock = proc->sock;
  int err = proc->err;
  {
    // A kill() that came after the last look at killed but before pid was set had no process to
    // signal, so it is carried out here.
    std::lock_guard lk(mu);
    if (killed) ::kill(proc->pid, SIGKILL);  // ended before it began
  }
  std::thread writer;
  if (auto st = startThread(writer, [this] { writeLoop(); }, s->budget); !st.ok())
    kill("the node had no thread to write to it");
  Framer fr;
  ErrLines errs;
  std::string buf(256u << 10, '\0');
  bool broken = false, idleEnd = false;
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {err, POLLIN, 0}};
    // The 250 ms limit makes the checks at the bottom of the loop run even when the helper is
    // silent.
    int r = ::poll(fds, err >= 0 ? 2 : 1, 250);
    if (r < 0 && errno != EINTR) break;
    if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(sock, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!broken) {
        fr.feed(std::string_view(buf.data(), size_t(n)));
        for (;;) {
          auto f = fr.next();
          if (f && !*f) break;
          auto ev = f ? parseHelperFrame((*f)->first, (*f)->second) : Result<Event>(f.error());
          if (!ev) {
            // The loop still reads and throws away what comes until the socket ends, which is how
            // it notices that the process is gone.
            broken = true;  // nothing more it says is read
            kill("it sent " + ev.error().msg);
            break;
          }
          dispatch(*ev);
        }
      }
    }
    if (r > 0 && err >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = ::read(err, buf.data(), buf.size());
      if (n > 0) errs.feed(std::string_view(buf.data(), size_t(n)));
      else if (n == 0 || errno != EINTR) {
        ::close(err);
        // A closed pipe would be ready at every poll and keep the loop spinning, so it is left out
        // from now on.
        err = -1;
      }
    }
    auto now = Clock::now();
    bool overdue = false, idle = false;
    {
      std::lock_guard lk(mu);
      for (auto& [id, c] : calls) overdue = overdue || now > c->deadline;
      idle = links == 0 && calls.empty() && now - lastLink > s->o.idle;
    }
    if (overdue) kill("a call unanswered for " + secsText(s->o.callLimit));
    if (idle && !idleEnd) {
      // No link may join it once it is given up: the next one starts a helper of its own.
      std::lock_guard sl(s->mu);
      std::lock_guard lk(mu);
      // Tested again because a link may have come since the first look. newPeer works under s->mu,
      // so after the reset it makes a new Gen; the running thread's own reference keeps this one
      // alive.
      if (links == 0 && calls.empty() && s->gen.get() == this) {
        s->gen.reset();
        idleEnd = true;
        ::shutdown(sock, SHUT_WR);  // it ends when it reads the end
      }
    }
  }
  {
    // Wakes the writer for its end; without this the join below could wait forever.
    std::lock_guard lk(wmu);
    wclosed = true;
    out.clear();
    wcv.notify_all();
  }
  int st = 0;
  // The helper gets two seconds to end by itself, which keeps its real exit status, and is killed
  // after that.
  auto until = Clock::now() + 2s;
  while (::waitpid(proc->pid, &st, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(proc->pid, SIGKILL);
      while (::waitpid(proc->pid, &st, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // From here the number may belong to another process, so kill() must not find it.
  pid = 0;
  // The writer uses sock, so it has to end before the socket is closed.
  if (writer.joinable()) writer.join();
  if (err >= 0) {
    ::fcntl(err, F_SETFL, O_NONBLOCK);
    // Picks up the last words, which often tell why it ended. The pipe is non-blocking, so another
    // process that still holds its other end can't hang this thread.
    for (ssize_t n; (n = ::read(err, buf.data(), buf.size())) > 0;) errs.feed(std::string_view(buf.data(), size_t(n)));
    ::close(err);
  }
  errs.flush();
  ::close(sock);
  std::string why;
  bool quietEnd;
  {
    std::lock_guard lk(mu);
    // After a kill of our own the exit status would tell only of the signal, so the recorded cause
    // is used.
    why = killed ? killCause : endText(st);
    quietEnd = (idleEnd && !killed) || quiet;
  }
  finish(why, quietEnd);
}

// Ends the run for everyone who depends on it: waiting calls fail, channels die, the back-off is
// set, links are told, and the ended callback comes last. No Gen or Shared lock is held while
// handlers run, so they may ask for a new link.
void HelperStack::Gen::finish(const std::string& why, bool quietEnd) {
  std::map<uint32_t, std::shared_ptr<Call>> cs;
  std::map<uint32_t, std::weak_ptr<HPeer>> ps;
  std::map<uint32_t, std::weak_ptr<HChan>> chs;
  std::vector<std::string> members;
  auto now = Clock::now();
  {
    std::lock_guard lk(mu);
    // Set in the same step that empties the maps. call(), createChannel() and newPeer() check dead
    // under this lock, so nothing can be added that no one would end.
    dead = true;
    cause = why;
    cs.swap(calls);
    ps.swap(peers);
    chs.swap(chans);
    for (auto& [m, at] : input)
      if (now - at <= s->o.recentInput) members.push_back(m);
  }
  {
    // Needed for a run that never got a process; otherwise run() has closed the queue already.
    std::lock_guard lk(wmu);
    wclosed = true;
    out.clear();
  }
  for (auto& [id, c] : cs) {
    std::lock_guard lk(c->mu);
    // ok stays false, so the waiting call returns this text as its error.
    c->done = true;
    c->text = "link helper ended: " + why;
    c->cv.notify_all();
  }
  for (auto& [id, w] : chs)
    if (auto c = w.lock()) c->die();
  s->release(s->o.baseThreads);
  bool tell = false;
  std::string next;
  {
    std::lock_guard lk(s->mu);
    if (s->gen.get() == this) s->gen.reset();
    if (!quietEnd) {
      // A helper that ran a good while starts again soon; one that keeps ending, later each time.
      if (now - started > 5min) s->backoff = s->o.firstBackoff;
      // With a first back-off of 1 s, helpers that keep ending are followed by waits of 1, 2, 4 s
      // and so on, up to maxBackoff. A quiet end, by idleness or a stop, leaves the back-off
      // alone.
      s->nextStart = now + s->backoff;
      next = secsText(std::chrono::duration_cast<Duration>(s->backoff));
      s->backoff = std::min(s->backoff * 2, s->o.maxBackoff);
      s->lastCause = why;
      tell = true;
    }
  }
  std::vector<std::shared_ptr<HPeer>> live;
  for (auto& [id, w] : ps)
    if (auto p = w.lock()) live.push_back(p);
  if (!quietEnd)
    logf("link helper: ended ({}) with {} link(s); the next link starts a new one in {} at the soonest", why,
         live.size(), next);
  for (auto& p : live) p->lost("link helper ended: " + why);
  if (tell) {
    // The callback runs under endedMu, so it must not call onEnded(), which takes the same mutex.
    std::lock_guard el(s->endedMu);
    if (s->ended) s->ended(why, members);
  }
}

HelperStack::HelperStack(HelperOptions o) : s_(std::make_shared<Shared>(std::move(o))) {}

HelperStack::~HelperStack() {
  // Waits for a running callback to return, so none is called after this line and its owner may go
  // away.
  onEnded(nullptr);
  std::shared_ptr<Gen> g;
  {
    std::lock_guard lk(s_->mu);
    g = s_->gen;
  }
  // Doesn't wait for the process to end; the reader thread holds the Gen and through it Shared
  // until it is done.
  if (g) g->kill("stopped", true);
}

void HelperStack::onEnded(Ended fn) {
  std::lock_guard lk(s_->endedMu);
  s_->ended = std::move(fn);
}

// Also 0 while a new helper waits out its back-off.
pid_t HelperStack::pid() const {
  std::lock_guard lk(s_->mu);
  return s_->gen ? s_->gen->pid.load() : 0;
}

void HelperStack::kill(const std::string& cause) {
  std::shared_ptr<Gen> g;
  {
    std::lock_guard lk(s_->mu);
    g = s_->gen;
  }
  if (g) g->kill(cause);
}

// Returns as soon as the request is queued; whether the library could make the link shows in its
// first call. s.mu is held throughout, so two first links share one helper and an idle one can't
// be given up in between.
Result<std::shared_ptr<RtcPeer>> HelperStack::newPeer(const RtcConfig& c, RtcPeer::Events e) {
  auto& s = *s_;
  std::lock_guard lk(s.mu);
  if (!s.gen) {
    // A link asked for within a short back-off waits for the helper's start in its first call;
    // within a longer one it is refused.
    auto now = Clock::now();
    // With a callLimit of 10 s, a start up to 5 s away is accepted and one 8 s away is refused.
    // The message rounds up: 7.4 s left reads as 8.
    if (now + s.o.callLimit / 2 < s.nextStart)
      return Error(fmt::format("the link helper ended ({}); a new one starts in {} s", s.lastCause,
                               std::chrono::duration_cast<std::chrono::seconds>(s.nextStart - now).count() + 1));
    if (!s.reserve(s.o.baseThreads)) return Error("no room for the link helper in the node's thread budget");
    auto g = std::make_shared<Gen>(s_);
    g->startAt = s.nextStart;
    // The thread holds its own reference to the Gen, which goes into s.gen only after the thread
    // has started.
    if (auto st = go([g] { g->run(); }, s.budget); !st.ok()) {
      s.release(s.o.baseThreads);
      return Error("no thread to watch the link helper: " + st.error().msg);
    }
    s.gen = g;
  }
  auto g = s.gen;
  // If this fails, a helper started just above stays and serves the next link, or ends by the idle
  // rule.
  if (!s.reserve(s.o.threadsPerLink)) return Error("no room for another link in the node's thread budget");
  uint32_t id = s.nextPeer++;
  auto p = std::make_shared<HPeer>(g, id, c.member, std::move(e), s.o.threadsPerLink);
  {
    // The check and the entry share one lock: a link added after finish() took the maps would
    // never hear that it is lost.
    std::lock_guard gl(g->mu);
    if (g->dead) {
      p->unused();
      return Error("link helper ended: " + g->cause);
    }
    g->peers[id] = p;
    g->links++;
  }
  Out o(Op::newPeer);
  // The order of the fields is the contract with Helper::newPeer; a difference makes the helper
  // exit on the frame.
  o.u32(id).u8(c.relayOnly ? 1 : 0).str(c.member).u32(uint32_t(c.servers.size()));
  for (auto& sv : c.servers) {
    o.u32(uint32_t(sv.urls.size()));
    for (auto& u : sv.urls) o.str(u);
    o.str(sv.username).str(sv.credential);
  }
  o.u32(uint32_t(c.addresses.size()));
  for (auto& a : c.addresses) o.str(a);
  g->send(o.done());
  return std::shared_ptr<RtcPeer>(p);
}

Result<std::shared_ptr<RtcStack>> nodeStack() {
  if (kTestBuild && getenvStr("QUORLIN_LINK_HELPER") == "off") return gstStack();
  // Made once, on first use, and left undeleted on purpose of the pointer, so no destructor of it
  // runs while the process exits and other threads may still use it.
  static auto* s = new std::shared_ptr<HelperStack>(std::make_shared<HelperStack>(HelperOptions{}));
  return std::shared_ptr<RtcStack>(*s);
}

}  // namespace q
