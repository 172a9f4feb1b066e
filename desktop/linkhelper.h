#pragma once
// The link helper: the WebRTC library runs in a process of its own, this program started as
// "link-helper", so that a fault of the library, which parses what any member sends, ends only
// that process. The node's side of the RtcStack seam speaks to it over a socket pair in frames
// of a 4-byte big-endian length and an operation byte; every frame the helper sends is outside
// input to the node, checked field by field and bounded.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task.h"
#include "mesh.h"

namespace q {

namespace linkwire {

inline constexpr uint32_t kVersion = 1;
inline constexpr size_t kMaxFrame = 256u << 10;    // the length field, at most
inline constexpr size_t kMaxMessage = 256u << 10;  // a data-channel message either way
inline constexpr size_t kMaxText = 4096;           // an error text or a state name
inline constexpr size_t kMaxSDP = 128u << 10;
inline constexpr uint32_t kHelperChannel = 0x80000000u;  // ids of channels the other member made

enum class Op : uint8_t {
  // node -> helper
  newPeer = 1,
  channel,
  offer,
  answer,
  remote,
  candidate,
  localSDP,
  pair,
  widen,
  close,
  send,
  lowMark,
  // helper -> node
  hello = 64,
  reply,
  replyPair,
  iceState,
  pcState,
  incoming,  // a channel the other member made
  open,
  closed,
  low,
  message,
  buffered,
};

// Builds one frame.
class Out {
 public:
  explicit Out(Op op);
  Out& u8(uint8_t v);
  Out& u32(uint32_t v);
  Out& u64(uint64_t v);
  Out& str(std::string_view s);
  // The frame with its length in front.
  std::string done();

 private:
  std::string b_;
};

// Reads the fields of one frame's body; every read fails once one has.
class In {
 public:
  explicit In(std::string_view body) : b_(body) {}
  bool u8(uint8_t& v);
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  bool str(std::string& s, size_t max);
  // True when every field was read and nothing is left.
  bool end() const { return ok_ && at_ == b_.size(); }
  bool ok() const { return ok_; }

 private:
  std::string_view b_;
  size_t at_ = 0;
  bool ok_ = true;
};

// Cuts a byte stream into frames.
class Framer {
 public:
  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next whole frame's operation and body; none while incomplete; an error for a length
  // out of bounds, after which the stream is unusable.
  Result<std::optional<std::pair<uint8_t, std::string>>> next();
  size_t pending() const { return buf_.size() - at_; }

 private:
  std::string buf_;
  size_t at_ = 0;
};

// What a frame from the helper says, once checked: its kind, the ids it names, and its fields.
struct Event {
  Op op{};
  uint32_t id = 0;  // call, peer or channel id
  uint32_t chan = 0;
  bool ok = false;
  std::string text;  // an error, an SDP, a state name or a message
  uint64_t a = 0, b = 0;
  std::optional<RtcPair> pair;
};
// Checks one frame from the helper; an error names what is wrong with it.
Result<Event> parseHelperFrame(uint8_t op, std::string_view body);

}  // namespace linkwire

struct HelperOptions {
  // The helper's command line; default: this program with "link-helper" and this process's id.
  std::vector<std::string> argv;
  Duration callLimit{10000};   // a call unanswered for longer ends the helper
  Duration idle{30000};        // with no link for this long the helper ends
  Duration firstBackoff{1000}, maxBackoff{60000};
  Duration recentInput{2000};  // members whose signals the helper took this shortly before it ended
  // The helper's threads, held in the node's budget: a few of its own, and each link's pipeline.
  int baseThreads = 4, threadsPerLink = 8;
  ThreadBudget* budget = nullptr;  // default: the node's
};

// The node's side of the helper; one per node. Links made after the helper ended start a new
// one, once its back-off has passed.
class HelperStack : public RtcStack, public std::enable_shared_from_this<HelperStack> {
 public:
  explicit HelperStack(HelperOptions o);
  ~HelperStack() override;
  Result<std::shared_ptr<RtcPeer>> newPeer(const RtcConfig& c, RtcPeer::Events e) override;
  void onEnded(Ended fn) override;
  // The running helper's process id; 0 when none runs.
  pid_t pid() const;
  // Ends the helper at once (tests, and the node's way out).
  void kill(const std::string& cause);

  struct Gen;
  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

// The node's stack: the helper, or, when QUORLIN_LINK_HELPER is "off" (benchmarks that
// compare the two), the library in this process.
Result<std::shared_ptr<RtcStack>> nodeStack();

// The helper process's main: args are the command line after the program name.
int runLinkHelper(const std::vector<std::string>& args);

// Process bits (desktop/linkhelper_linux.cpp).
struct HelperProc {
  pid_t pid = -1;
  int sock = -1;  // the node's end of the socket pair
  int err = -1;   // the helper's standard error
};
Result<HelperProc> spawnHelper(const std::vector<std::string>& argv);
// Binds this process's life to its parent's: false when the parent is already gone.
bool dieWithParent(pid_t parent);
// "SIGSEGV", "exit code 3".
std::string endText(int waitStatus);

}  // namespace q
