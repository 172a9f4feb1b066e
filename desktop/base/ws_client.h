#pragma once
// WebSocket client over Boost.Beast, TLS for wss addresses. Every socket operation of a
// connection runs on that connection's one I/O thread, which reads ahead of the caller and
// writes queued messages back to back; one reader and several writers may use a connection
// at once.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"

namespace q {

struct WsOptions {
  Headers headers;                   // added to the upgrade request (User-Agent...)
  Duration handshakeTimeout{15000};  // name look-up, connect, TLS and upgrade together
  size_t readLimit = 4u << 20;       // bytes per message; a bigger one ends the connection
  // Opens the TCP connection (a connected socket the connection then owns) within the
  // context, which ends with the handshake budget; empty means the system resolver and a
  // plain connect.
  std::function<Result<int>(const Ctx& ctx, const std::string& host, int port)> dial;
  std::string caFile;  // an extra trust anchor for wss (tests)
  // A peer that goes silent is noticed: nothing read for pingIdle sends a ping, which the peer
  // must answer; nothing read for silenceLimit closes the connection. Time in which the caller
  // has not taken what was read does not count. Zero: off.
  Duration pingIdle{0};
  Duration silenceLimit{0};
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WsConn {
 public:
  // Dials ws:// or wss:// addresses. A refused upgrade gives Error::code = the answer's
  // HTTP status (401...), else 0. Error texts carry the address with its query masked.
  static Result<std::shared_ptr<WsConn>> dial(const Ctx& ctx, const std::string& url, const WsOptions& o = {});
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // The next message. On failure Error::code is the close code of the peer's close frame,
  // or 0 when the connection ended without one (network error, oversize message, shutdown,
  // a silent peer).
  Result<WsMessage> read();
  // Hands one message over to go out after the earlier ones, waiting only while a couple of
  // MiB are queued. A message that has not gone out within `deadline` of its call closes the
  // connection, and the write waiting then (or the next one) fails.
  Status write(bool binary, std::string data, Duration deadline);
  // Sends a close frame after the queued messages (waiting at most `deadline`), then closes
  // the network connection.
  void close(int code, const std::string& reason, Duration deadline);
  // Closes the network connection: the pending read and writes fail soon after.
  void shutdown();
  bool isClosed() const { return closed_.load(); }

  struct Impl;

 private:
  WsConn() = default;
  std::unique_ptr<Impl> impl_;
  std::atomic<bool> closed_{false};
};

}  // namespace q
