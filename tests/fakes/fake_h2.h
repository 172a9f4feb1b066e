#pragma once
// A fake HTTP/2 server over TLS on 127.0.0.1 (ALPN "h2", certificate made at run time): it
// answers every request 200 with one body and counts its connections, open and closed, so
// that what a client does with its pooled connections can be watched from the server's side.
// PING frames are answered.
#include <memory>
#include <string>

#include "base/ctx.h"

namespace q::test {

class FakeH2 {
 public:
  FakeH2();
  ~FakeH2();
  FakeH2(const FakeH2&) = delete;
  FakeH2& operator=(const FakeH2&) = delete;

  std::string url(const std::string& path = "/") const;  // https://127.0.0.1:<port><path>
  std::string caFile() const;
  int port() const;

  void setBody(std::string body);  // "ok" at start

  int connections() const;                 // accepted
  int open() const;                        // not yet closed by the client
  int requests() const;                    // streams answered
  bool waitOpen(int n, Duration d) const;  // until exactly n are open

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::test
