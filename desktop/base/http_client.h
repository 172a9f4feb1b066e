#pragma once
// HTTP client over libcurl easy handles, with Ctx cancellation. A Pool is one connection
// policy: never let a permissive request share a pool with a guarded one, since a pooled
// connection is reused without the dial check.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/http.h"

namespace q {

// Decides whether the address curl is about to connect to may be used. Fills why on refusal.
using DialCheck = std::function<bool(const sockaddr* addr, socklen_t len, std::string* why)>;
// Extra CURLOPT_RESOLVE entries ("host:port:addr[,addr]") for a host about to be reached.
using Resolver = std::function<std::vector<std::string>(const std::string& host, int port)>;

struct ClientOptions {
  Duration timeout{0};          // whole call, body included; 0 = none (Ctx still bounds it)
  Duration connectTimeout{15000};
  bool followRedirects = true;  // never from https to http
  int maxRedirects = 10;
  DialCheck dialCheck{};        // empty = any address
  Resolver resolver{};          // empty = system resolver only
  long maxIdleSeconds = 60;     // pooled connections idle longer are not reused
  bool http2 = true;            // offered over TLS; h1 otherwise
  bool decodeGzip = false;      // ask for and transparently decode gzip/deflate
  std::string caFile{};         // extra CA bundle (tests)
  bool shared = true;           // share connections, DNS and TLS sessions between calls
  long receiveBuffer = 0;       // bytes curl reads at once (and hands to onData); 0 = its 16 KiB
  // TCP keep-alive: a connection silent this long is probed, then again each interval, and
  // closed by the kernel once that many probes in a row go unanswered. Whole seconds; a zero
  // idle time leaves the system's settings.
  std::chrono::seconds keepAliveIdle{0};
  std::chrono::seconds keepAliveInterval{0};
  int keepAliveProbes = 0;
  // Told once, when the client first sets libcurl up, why its HTTP/2 connections get no health
  // pings. Never called where they do.
  std::function<void(const std::string& why)> healthOff{};
};

struct ClientRequest {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  bool hasBody = false;  // send body even when empty
  // Streaming upload: called for more bytes; return 0 at the end, -1 to abort.
  std::function<long(char* buf, size_t max)> bodySource{};
  long long bodySize = -1;  // with bodySource: the length, or -1 for chunked
  size_t maxBody = 0;       // answer bytes kept in ClientResponse::body; 0 = no limit
  // true: more than maxBody is an error ("answer too large"); false: the rest is dropped.
  bool failOverMax = false;
  // Streaming download instead of body: return false to abort the transfer.
  std::function<bool(const char* p, size_t n)> onData{};
  // With onData: called whenever everything read so far has been handed over and the
  // transfer waits for more, so a caller that gathers bytes can pass them on. false aborts.
  std::function<bool()> onWait{};
  // Called once the status and headers are known, before any body byte.
  std::function<bool(int status, const Headers& h)> onHeaders{};
  // Progress of the download: bytes so far, total (-1 unknown).
  std::function<void(long long now, long long total)> onProgress{};
  Duration timeout{0};  // overrides the client's when set
};

struct ClientResponse {
  int status = 0;
  std::string statusLine;  // "200 OK"
  std::string proto;       // "HTTP/1.1", "HTTP/2"
  Headers headers;
  std::string body;
  bool truncated = false;  // more than maxBody arrived and was dropped
  std::string effectiveURL;
  std::string redirectURL;  // Location of a redirect that was not followed
  long connects = 0;        // new connections this call made (0 = reused)
  std::string primaryIP;
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions o = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // An answer of any status is a success; errors are transport failures, cancellation
  // ("context canceled"), time-outs ("timeout") and refusals of the dial check (the
  // check's reason text). Error::kind is "canceled", "timeout", "dial", "transport", "header"
  // for a method, header name or value that cannot go on the wire, or "too_large" for
  // "answer too large" (failOverMax).
  Result<ClientResponse> Do(const Ctx& ctx, const ClientRequest& req);
  Result<ClientResponse> Do(const ClientRequest& req) { return Do(Ctx::background(), req); }
  const ClientOptions& options() const { return o_; }
  void setResolver(Resolver r);
  // Closes the pooled connections no call is using; calls under way keep theirs.
  void closeIdle();

  struct Impl;

 private:
  ClientOptions o_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q
