// The link helper: its frames as the node reads them, and the node's side of the stack
// against the real helper, a silent one and hostile ones.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "base/proc.h"
#include "linkhelper.h"
#include "relay.h"
#include "log_lines.h"
#include "testutil.h"

using namespace q;
using namespace q::linkwire;

namespace {

// A frame's operation and body, as the framer hands them on.
std::pair<uint8_t, std::string> opBody(Out o) {
  std::string f = o.done();
  return {uint8_t(f[4]), f.substr(5)};
}

std::string octal(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("\\{:03o}", c);
  return out;
}

// A helper played by the shell: it says hello, writes the given frames, and stays.
std::vector<std::string> fakeHelper(const std::vector<std::string>& frames, const std::string& then = "exec sleep 60") {
  std::string script = "printf '" + octal(Out(Op::hello).u64(kVersion).done()) + "' >&3";
  for (auto& f : frames) script += "; printf '" + octal(f) + "' >&3";
  return {"/bin/sh", "-c", script + "; " + then};
}

std::string stateFrame(Op op, uint32_t peer, std::string_view s) { return Out(op).u32(peer).str(s).done(); }

// How the helper's end reads after a SIGSEGV: a sanitizer's own handler takes the crash and
// exits with 1.
#if defined(__SANITIZE_ADDRESS__)
const std::string kCrash = "exit code 1";
#else
const std::string kCrash = "SIGSEGV";
#endif

}  // namespace

TEST(LinkHelperWire, FramesFromTheHelperAreCheckedFieldByField) {
  struct Case {
    const char* what;
    std::pair<uint8_t, std::string> frame;
    bool ok;
  };
  std::string big(kMaxMessage + 1, 'x');
  const Case cases[] = {
      {"a reply", opBody(Out(Op::reply).u32(7).u8(1).str("v=0")), true},
      {"a failed reply", opBody(Out(Op::reply).u32(7).u8(0).str("no")), true},
      {"a reply neither ok nor failed", opBody(Out(Op::reply).u32(7).u8(2).str("")), false},
      {"a reply with a byte more", opBody(Out(Op::reply).u32(7).u8(1).str("v=0").u8(0)), false},
      {"a text longer than the frame", {uint8_t(Op::reply), std::string("\0\0\0\7\1\0\0\0\x09v=0", 12)}, false},
      {"a state", opBody(Out(Op::pcState).u32(1).str("connected")), true},
      {"an unknown state", opBody(Out(Op::pcState).u32(1).str("exploded")), false},
      {"a state name of 33 bytes", opBody(Out(Op::iceState).u32(1).str(std::string(33, 'a'))), false},
      {"a pair", opBody(Out(Op::replyPair).u32(1).u8(1).str("host").str("127.0.0.1:5").str("srflx").str("[::1]:6")),
       true},
      {"no pair", opBody(Out(Op::replyPair).u32(1).u8(0)), true},
      {"a pair with a control byte", opBody(Out(Op::replyPair).u32(1).u8(1).str("host").str("1.2.3.4\n").str("h").str("a")),
       false},
      {"a pair type of 65 bytes", opBody(Out(Op::replyPair).u32(1).u8(1).str(std::string(65, 'h')).str("a").str("h").str("a")),
       false},
      {"a channel with an id of the node's", opBody(Out(Op::incoming).u32(1).u32(5)), false},
      {"a channel of the other member's", opBody(Out(Op::incoming).u32(1).u32(kHelperChannel | 5)), true},
      {"an empty message", opBody(Out(Op::message).u32(3).str("")), true},
      {"a message past the bound", opBody(Out(Op::message).u32(3).str(big)), false},
      {"an amount", opBody(Out(Op::buffered).u32(3).u64(10).u64(2)), true},
      {"an amount cut short", opBody(Out(Op::low).u32(3).u64(10)), false},
      {"an open without its channel", opBody(Out(Op::open)), false},
      {"an operation of the node's", opBody(Out(Op::send).u32(3).str("x")), false},
      {"an unknown operation", {200, ""}, false},
  };
  for (auto& c : cases) {
    auto e = parseHelperFrame(c.frame.first, c.frame.second);
    EXPECT_EQ(e.ok(), c.ok) << c.what << (e.ok() ? "" : ": " + e.error().msg);
  }
}

TEST(LinkHelperWire, TheFramerCutsWholeFramesAndRefusesLengthsOutOfBounds) {
  Framer f;
  std::string two = Out(Op::open).u32(1).done() + Out(Op::closed).u32(2).done();
  f.feed(two.substr(0, 7));
  ASSERT_TRUE(f.next().ok());
  EXPECT_FALSE(f.next()->has_value());
  f.feed(two.substr(7));
  auto a = f.next(), b = f.next();
  ASSERT_TRUE(a.ok() && a->has_value() && b.ok() && b->has_value());
  EXPECT_EQ((*a)->first, uint8_t(Op::open));
  EXPECT_EQ((*b)->first, uint8_t(Op::closed));
  EXPECT_EQ(f.pending(), 0u);
  for (uint32_t n : {0u, uint32_t(kMaxFrame) + 1, 0xFFFFFFFFu}) {
    Framer g;
    g.feed(std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)});
    EXPECT_FALSE(g.next().ok()) << n;
  }
}

namespace {

struct Seen {
  std::mutex mu;
  std::vector<std::string> lost, states, got;
  std::vector<std::pair<std::string, std::vector<std::string>>> ended;
  std::shared_ptr<RtcChannel> incoming;
  std::atomic<bool> open{false};
  RtcPeer::Events events() {
    RtcPeer::Events e;
    e.lost = [this](const std::string& why) {
      std::lock_guard lk(mu);
      lost.push_back(why);
    };
    e.pcState = [this](const std::string& s) {
      std::lock_guard lk(mu);
      states.push_back(s);
    };
    e.channel = [this](std::shared_ptr<RtcChannel> c) {
      std::lock_guard lk(mu);
      incoming = c;
    };
    return e;
  }
  RtcChannel::Events channelEvents() {
    RtcChannel::Events e;
    e.open = [this] { open = true; };
    e.message = [this](std::string_view m) {
      std::lock_guard lk(mu);
      got.emplace_back(m);
    };
    return e;
  }
  RtcStack::Ended onEnded() {
    return [this](const std::string& cause, const std::vector<std::string>& members) {
      std::lock_guard lk(mu);
      ended.emplace_back(cause, members);
    };
  }
  std::optional<std::string> lastLost() {
    std::lock_guard lk(mu);
    if (lost.empty()) return std::nullopt;
    return lost.back();
  }
  size_t endings() {
    std::lock_guard lk(mu);
    return ended.size();
  }
};

// A budget for one test's stacks: it outlives them and the threads they started, which give
// their share back as they end.
struct Budget : ThreadBudget {
  explicit Budget(int64_t n) : ThreadBudget(n) {}
  ~Budget() { EXPECT_TRUE(eventually([&] { return used() == 0; })) << used(); }
};

RtcConfig loopConfig(const std::string& member) {
  RtcConfig c;
  c.addresses = {"127.0.0.1"};
  c.member = member;
  return c;
}

HelperOptions fakeOptions(std::vector<std::string> argv, ThreadBudget& budget) {
  HelperOptions o;
  o.argv = std::move(argv);
  o.callLimit = 2s;
  o.budget = &budget;
  return o;
}

}  // namespace

// Whatever a helper sends that is not its protocol, or its silence, ends that helper; the
// node's calls come back with the cause and its links hear that they are lost.
TEST(LinkHelperStack, AMalformedOrSilentHelperIsEndedAndItsLinksLost) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string cause;
  };
  const Case cases[] = {
      {"an unknown state", fakeHelper({stateFrame(Op::pcState, 1, "exploded")}), "it sent an unknown state"},
      {"a frame past the bound", fakeHelper({std::string("\x7f\xff\xff\xff", 4)}), "it sent a frame of 2147483647 bytes"},
      {"an unknown operation", fakeHelper({Out(Op(200)).u32(1).done()}), "it sent an unknown operation 200"},
      {"another version", {"/bin/sh", "-c", "printf '" + octal(Out(Op::hello).u64(99).done()) + "' >&3; exec sleep 60"},
       "it speaks version 99"},
      {"silence", {"/bin/sh", "-c", "exec sleep 60"}, "a call unanswered for 2 s"},
      {"a crash", {"/bin/sh", "-c", "kill -SEGV $$"}, "SIGSEGV"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Budget budget(200);
    auto stack = std::make_shared<HelperStack>(fakeOptions(c.argv, budget));
    Seen seen;
    stack->onEnded(seen.onEnded());
    auto p = stack->newPeer(loopConfig("n-x"), seen.events());
    ASSERT_TRUE(p.ok()) << p.error().msg;
    auto st = (*p)->createOffer();
    EXPECT_FALSE(st.ok());
    ASSERT_TRUE(eventually([&] { return seen.endings() == 1; }, 30s));
    EXPECT_EQ(seen.lastLost(), "link helper ended: " + c.cause);
    EXPECT_EQ(seen.ended[0].first, c.cause);
    EXPECT_EQ((*p)->pcState(), "closed");
    (*p)->close();
    // Its threads go back to the budget.
    EXPECT_TRUE(eventually([&] { return budget.used() == 0; })) << budget.used();
  }
}

TEST(LinkHelperStack, TheHelpersStandardErrorReachesTheLogEscapedAndBounded) {
  LogLines log;
  Budget budget(200);
  std::string script = "printf 'bad \\033[31m line\\n' >&2; i=0; while [ $i -lt 60 ]; do echo line $i >&2; i=$((i+1)); done";
  auto stack = std::make_shared<HelperStack>(fakeOptions(fakeHelper({}, script + "; exec sleep 60"), budget));
  Seen seen;
  stack->onEnded(seen.onEnded());
  auto p = stack->newPeer(loopConfig("n-x"), seen.events());
  ASSERT_TRUE(p.ok());
  ASSERT_TRUE(eventually([&] { return log.count("link helper: line ") >= 19; }));
  stack->kill("killed by the test");
  ASSERT_TRUE(eventually([&] { return seen.endings() == 1; }));
  EXPECT_TRUE(log.has("link helper: bad \\x1b[31m line")) << log.all();
  EXPECT_EQ(log.count("link helper: line "), 19);  // with the first, the window's twenty
  EXPECT_TRUE(log.has("link helper: ended (killed by the test) with 1 link(s)")) << log.all();
  (*p)->close();
}

namespace {

// A link between two stacks on loopback, offered by a and answered by b.
struct HelperLink {
  std::shared_ptr<RtcPeer> a, b;
  std::shared_ptr<RtcChannel> ca, cb;
  Seen sa, sb;
  bool up(RtcStack& x, RtcStack& y) {
    auto pa = x.newPeer(loopConfig("n-b"), sa.events());
    auto pb = y.newPeer(loopConfig("n-a"), sb.events());
    if (!pa || !pb) return false;
    a = *pa;
    b = *pb;
    auto ch = a->createChannel("relay");
    if (!ch) return false;
    ca = *ch;
    ca->bind(sa.channelEvents());
    if (!a->createOffer().ok()) return false;
    std::string offer = a->localSDP(4s);
    if (!b->setRemote("offer", offer).ok() || !b->createAnswer().ok()) return false;
    std::string answer = b->localSDP(4s);
    if (!a->setRemote("answer", answer).ok()) return false;
    if (!eventually([&] {
          std::lock_guard lk(sb.mu);
          return sb.incoming != nullptr;
        }))
      return false;
    {
      std::lock_guard lk(sb.mu);
      cb = sb.incoming;
    }
    cb->bind(sb.channelEvents());
    return eventually([&] { return sa.open && sb.open; });
  }
};

}  // namespace

// The node's side against the real helper: a link carries messages both ways and counts its
// buffer; the helper's end loses the link with the cause, names the members it took signals
// from just before, and the next link waits out a back-off that doubles.
TEST(LinkHelperStack, ALinkThroughTheRealHelperAndTheHelpersEnd) {
  auto lib = gstStack();
  if (!lib) GTEST_SKIP() << "GStreamer is not installed: " << lib.error().msg;
  LogLines log;
  Budget budget(400);
  HelperOptions o;
  o.argv = {QUORLIN_BIN, "link-helper", std::to_string(::getpid())};
  o.budget = &budget;
  HelperOptions ob = o;
  o.recentInput = 1h;   // every member a's helper took signals from counts
  ob.recentInput = 0ms;  // none of b's
  auto x = std::make_shared<HelperStack>(o), y = std::make_shared<HelperStack>(ob);
  HelperLink l;
  x->onEnded(l.sa.onEnded());
  y->onEnded(l.sb.onEnded());
  ASSERT_TRUE(l.up(*x, *y));
  EXPECT_GT(x->pid(), 0);
  EXPECT_NE(x->pid(), y->pid());
  auto pair = l.a->selectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->localType, "host");

  std::string piece(kLinkPiece + 13, '\0');
  for (size_t i = 0; i < piece.size(); i++) piece[i] = char(i * 7);
  for (int i = 0; i < 40; i++) ASSERT_TRUE(l.ca->send(piece).ok());
  ASSERT_TRUE(l.cb->send("back").ok());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(l.sb.mu);
    return l.sb.got.size() == 40;
  }));
  EXPECT_TRUE(eventually([&] { return l.ca->drainedTotal() == l.ca->sentTotal(); }));
  EXPECT_EQ(l.ca->sentTotal(), 40 * piece.size());
  {
    std::lock_guard lk(l.sb.mu);
    EXPECT_EQ(l.sb.got.back(), piece);
  }
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(l.sa.mu);
    return l.sa.got == std::vector<std::string>{"back"};
  }));

  // a's helper crashes: its link is lost with the cause, the member it took signals from is
  // named, and its channel takes nothing more.
  pid_t first = x->pid();
  ASSERT_EQ(::kill(first, SIGSEGV), 0);
  ASSERT_TRUE(eventually([&] { return l.sa.endings() == 1; }));
  EXPECT_EQ(l.sa.lastLost(), "link helper ended: " + kCrash);
  EXPECT_EQ(l.sa.ended[0], (std::pair<std::string, std::vector<std::string>>{kCrash, {"n-b"}}));
  EXPECT_EQ(l.ca->send("x").error().msg, "link helper ended: " + kCrash);
  EXPECT_GT(l.ca->buffered(), kLinkHigh);
  EXPECT_TRUE(log.has("link helper: ended (" + kCrash + ") with 1 link(s); the next link starts a new one in 1 s"))
      << log.all();
  EXPECT_FALSE(pidAlive(first));
  l.a->close();

  // The next link starts a new helper once the back-off has passed; b's end, killed, names
  // nobody, and the back-off of a's doubles when the new one ends too.
  ASSERT_EQ(::kill(y->pid(), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return l.sb.endings() == 1; }));
  EXPECT_EQ(l.sb.lastLost(), "link helper ended: SIGKILL");
  EXPECT_TRUE(l.sb.ended[0].second.empty());
  l.b->close();
  HelperLink again;
  ASSERT_TRUE(eventually([&] { return again.up(*x, *y); }, 30s));
  EXPECT_NE(x->pid(), first);
  x->kill("killed by the test");
  ASSERT_TRUE(eventually([&] { return log.has("link helper: ended (killed by the test) with 1 link(s); the next link starts a new one in 2 s"); }))
      << log.all();
  again.a->close();
  again.b->close();
  // A link asked for within a back-off longer than half the call limit is refused at once.
  for (int i = 0; i < 3; i++) {
    HelperLink more;
    ASSERT_TRUE(eventually([&] { return more.up(*x, *y); }, 30s));
    x->kill("killed by the test");
    ASSERT_TRUE(eventually([&] { return more.sa.lastLost().has_value(); }));
    more.a->close();
    more.b->close();
  }
  auto soon = x->newPeer(loopConfig("n-b"), {});
  ASSERT_FALSE(soon.ok());
  EXPECT_EQ(soon.error().msg, "the link helper ended (killed by the test); a new one starts in 16 s");
}

// A helper with no link for its idle time ends by itself, quietly, and gives back its threads;
// a link beyond the budget is refused at once.
TEST(LinkHelperStack, AnIdleHelperEndsAndTheBudgetBoundsLinks) {
  auto lib = gstStack();
  if (!lib) GTEST_SKIP() << "GStreamer is not installed: " << lib.error().msg;
  LogLines log;
  Budget budget(4 + 2 + 8 + 6);  // the helper, its reader and writer, one link, and less than a link
  HelperOptions o;
  o.argv = {QUORLIN_BIN, "link-helper", std::to_string(::getpid())};
  o.budget = &budget;
  o.idle = 200ms;
  auto x = std::make_shared<HelperStack>(o);
  Seen seen;
  x->onEnded(seen.onEnded());
  auto p = x->newPeer(loopConfig("n-b"), seen.events());
  ASSERT_TRUE(p.ok()) << p.error().msg;
  auto second = x->newPeer(loopConfig("n-c"), {});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().msg, "no room for another link in the node's thread budget");
  ASSERT_TRUE((*p)->createChannel("relay").ok());
  ASSERT_TRUE((*p)->createOffer().ok());
  EXPECT_NE((*p)->localSDP(4s).find("m=application"), std::string::npos);
  pid_t pid = x->pid();
  (*p)->close();
  ASSERT_TRUE(eventually([&] { return x->pid() == 0 && budget.used() == 0; })) << budget.used();
  EXPECT_TRUE(eventually([&] { return !pidAlive(pid); }));
  EXPECT_EQ(seen.endings(), 0u);
  EXPECT_FALSE(log.has("link helper: ended"));
  EXPECT_TRUE(x->newPeer(loopConfig("n-b"), {}).ok());  // no back-off after an idle end
}
