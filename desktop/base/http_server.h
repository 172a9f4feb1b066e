#pragma once
// Local HTTP/1.1 server over Boost.Beast: a thread for each request being served, while
// idle connections and heads still arriving wait in one epoll set without a thread; a real
// whole-header deadline, keep-alive, bodies read on demand within a limit, streaming answers.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"

namespace q {

class ServerRequest {
 public:
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // decoded path
  std::string rawPath;   // path before decoding
  std::string query;     // after '?', not decoded
  bool badPath = false;  // invalid percent-encoding in the path
  Headers headers;
  std::string host;      // the Host header, or the authority of an absolute-form target
  std::string remoteAddr;  // "ip:port"
  long long contentLength = -1;  // -1 unknown/chunked
  Ctx ctx;  // ends when the client goes away or the server shuts down

  // Wildcard values of the route that matched, decoded ("{file}").
  std::map<std::string, std::string> pathValues;
  std::string pathValue(const std::string& name) const {
    auto it = pathValues.find(name);
    return it == pathValues.end() ? std::string() : it->second;
  }

  // Reads the whole body; an error when it holds more than limit bytes
  // ("http: request body too large"); reading stops at limit+1. A later call gives the
  // body the first one read again, so a router may read it before the handler does.
  Result<std::string> readBody(size_t limit);
  // Reads the next piece of the body into out (at most max bytes); false at its end or on error.
  bool readSome(std::string& out, size_t max);

  struct Conn;
  Conn* conn = nullptr;  // set by the server
  std::optional<std::string> bodyRead_;
};

class ResponseWriter {
 public:
  Headers& headers() { return h_; }
  // Sends status and headers (once). Without Content-Length the body is chunked.
  void writeHeader(int status);
  // Queues body bytes; written out when enough gathered, on flush() or at the end.
  bool write(std::string_view data);
  bool flush();
  bool wroteHeader() const { return wrote_; }
  int status() const { return status_; }
  // Drops the connection without a proper end (for aborted streams).
  void abort();

  struct Conn;
  Conn* conn = nullptr;  // set by the server
  Headers h_;
  bool wrote_ = false;
  int status_ = 0;
  std::string buf_;
  bool chunked_ = false;
  bool failed_ = false;
  bool headOnly_ = false;
  long long bodyBytes_ = 0;
};

using Handler = std::function<void(ServerRequest&, ResponseWriter&)>;

struct ServerOptions {
  Handler handler;
  Duration readHeaderTimeout{10000};
  Duration idleTimeout{120000};  // between keep-alive requests; also for each piece of a body read
  // An unread body of a kept-alive request is read and dropped within this, all of it.
  Duration drainTimeout{2000};
  size_t maxHeaderBytes = 1 << 20;
  // Bytes held for all heads still arriving together; past it the connection whose head has
  // waited longest is cut.
  size_t maxHeadBytesTotal = 64u << 20;
  // Beyond this the connection that has waited longest is cut for a new one; when every
  // connection is busy in a handler, the new one is closed at once.
  size_t maxConnections = 4096;
  // Requests waiting for bytes of their bodies at once, each holding a thread; past it the
  // one that has waited longest is cut, as unfinished heads are within their budget.
  size_t maxBodyWaits = 128;
  // Asked on the accept loop about each new connection before a byte of it is read; a
  // connection it refuses is answered 403 "forbidden" and closed. Must be quick.
  std::function<bool(int fd)> admit = nullptr;
};

// A listening socket, taken before the server is built (start-up listens first).
class Listener {
 public:
  Listener() = default;
  explicit Listener(int fd) : fd_(fd) {}
  ~Listener();
  Listener(Listener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  int fd() const { return fd_; }
  int release() { int f = fd_; fd_ = -1; return f; }
  int port() const;
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// "127.0.0.1:47321" -> a listener; the error's code is the errno (EADDRINUSE...).
// Text: "listen tcp 127.0.0.1:47321: bind: address already in use".
Result<Listener> listenTCP(const std::string& hostPort);

class HttpServer {
 public:
  explicit HttpServer(ServerOptions o);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves until shutdown(); returns the error that ended serving.
  Status serve(Listener l);
  // Serves on a thread of its own; returns at once.
  void start(Listener l);
  void shutdown();
  size_t openConnections() const;
  // Bytes now held for heads still arriving.
  size_t headBytes() const;
  // Requests now waiting for bytes of their bodies.
  size_t bodyWaits() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace q
