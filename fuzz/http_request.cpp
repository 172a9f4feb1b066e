// The local server's request heads and bodies: each input is what one client sends on one
// connection before it closes its side, served by a real in-process server. "@SPLIT@" in an
// input is where the client waits until the server has read what came before, so that what
// follows arrives in a read of its own. A request to /unread leaves its body for the server
// to drain.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/http_server.h"
#include "fakes/raw_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int port = [] {
    auto l = q::listenTCP("127.0.0.1:0");
    if (!l) std::abort();
    int p = l->port();
    q::ServerOptions o;
    o.handler = [](q::ServerRequest& r, q::ResponseWriter& w) {
      auto body = r.path == "/unread" ? q::Result<std::string>(std::string()) : r.readBody(64 << 10);
      w.headers().set("Content-Type", "text/plain");
      w.writeHeader(body.ok() ? 200 : 413);
      w.write(r.method + " " + r.path + " " + r.query + " " + r.host + " " + std::to_string(r.contentLength));
    };
    // Kept to the end of the process: the server's threads outlive every input.
    auto* srv = new q::HttpServer(std::move(o));
    srv->start(std::move(*l));
    return p;
  }();
  int fd = q::dialLoopback(port);
  if (fd < 0) std::abort();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view split = "@SPLIT@";
  // Once the server stops reading (it has closed, say), the rest goes at once.
  for (size_t at; (at = in.find(split)) != std::string_view::npos;) {
    if (!q::sendAll(fd, in.substr(0, at))) break;
    in.remove_prefix(at + split.size());
    if (!q::peerHasRead(fd, q::Duration(2000))) break;
  }
  (void)q::sendAll(fd, in);
  ::shutdown(fd, SHUT_WR);
  bool closed = false;
  (void)q::readFor(fd, q::Duration(8000), {}, &closed);
  ::close(fd);
  if (!closed) {
    std::fprintf(stderr, "the server kept a connection open after the client's end\n");
    std::abort();
  }
  return 0;
}
