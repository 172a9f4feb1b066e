#pragma once
// A fake hub: a WebSocket server on 127.0.0.1 (plain or TLS with a certificate made at run
// time) that answers or refuses handshakes as scripted, sends what a test asks to the
// current session and records everything the node sends.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/http.h"
#include "base/json.h"

namespace q::test {

// A self-signed certificate for 127.0.0.1 and localhost, in a fresh temporary folder.
struct TestCert {
  std::string dir, certFile, keyFile;
  static TestCert make();
  TestCert() = default;
  TestCert(TestCert&& o) noexcept : dir(std::move(o.dir)), certFile(std::move(o.certFile)), keyFile(std::move(o.keyFile)) {
    o.dir.clear();
  }
  TestCert(const TestCert&) = delete;
  ~TestCert();  // removes the folder
};

struct HubFrame {
  int session = 0;  // 1 for the first accepted connection
  bool binary = false;
  std::string data;
  json msg() const;  // the text parsed, or null
};

class FakeHub {
 public:
  // port 0 takes a free one.
  explicit FakeHub(bool tls = false, int port = 0);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string url() const;     // ws://127.0.0.1:<port>/agent or wss://...
  std::string caFile() const;  // the test certificate (TLS only)
  int port() const;

  // The next `times` handshakes are answered with this HTTP status instead of an upgrade.
  void refuse(int status, int times = 1);
  int attempts() const;  // handshakes seen, refused ones included
  std::vector<Clock::time_point> attemptTimes() const;
  int sessions() const;  // connections upgraded
  // Query token of every handshake (in order) and the headers of the latest one.
  std::vector<std::string> tokens() const;
  Headers lastHeaders() const;
  bool waitSessions(int n, Duration d) const;
  bool connected() const;  // the latest session is open
  bool waitClosed(Duration d) const;

  // To the latest session.
  void sendText(const std::string& s);
  void sendJSON(const json& j) { sendText(j.dump()); }
  // Waits while more than 8 MiB are queued, so bulk senders do not outrun the socket.
  void sendBinary(std::string data);
  // For the benchmarks: `times` copies of one binary message, written back to back by the
  // hub's I/O thread; and binary messages (member-relay frames apart) counted and dropped on
  // that thread until `bytes` of data past their ids came, which waitSunk waits for.
  void sendBinaryRepeated(std::string data, int64_t times);
  void sinkBinary(int64_t bytes);
  bool waitSunk(Duration d);
  void closeWith(int code, const std::string& reason = "");
  void drop();               // closes the TCP connection without a close frame
  void pauseReading(bool p);  // a paused hub stops reading: the node's writes back up
  // The latest session says nothing from now on, not even a pong, and reads nothing; its
  // connection stays open.
  void goSilent();

  // Forwards member-relay frames between sessions by destination, as the hub does: a
  // session is the member its handshake token names here. The frame reaches that member's
  // session with the sender's id in place of the destination; a frame for a member without
  // a session is answered with the offline notice, and the end of a session tells every
  // member that sent to it. Forwarded frames are not recorded.
  void forwardRelay(std::map<std::string, std::string> memberOfToken);
  // While held, forwarded relay frames wait in order; releasing delivers them.
  void holdRelay(bool hold);
  // Relay frames forwarded to a member's session and their bytes; offline notices apart.
  struct Forwarded {
    int64_t frames = 0, bytes = 0, offline = 0;
  };
  Forwarded forwarded() const;
  // Bytes waiting to be written to the nodes, all sessions together; true once they are
  // fewer than `bytes`, false when that did not happen within d.
  bool waitQueuedBelow(size_t bytes, Duration d) const;
  size_t queued() const;

  // Received frames: next() pops in order; waitFor skips frames until pred matches.
  std::optional<HubFrame> next(Duration d);
  std::optional<HubFrame> waitFor(const std::function<bool(const HubFrame&)>& pred, Duration d);
  std::optional<json> waitMsg(const std::string& t, Duration d);  // next text message of type t
  // WebSocket pings received, all sessions together (each answered while the hub reads).
  int pings() const;
  // The close code of the node's close frame on the latest session (0 when none).
  int peerCloseCode() const;
  std::string peerCloseReason() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::test
