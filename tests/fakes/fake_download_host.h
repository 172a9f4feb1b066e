#pragma once
// A fake download host on 127.0.0.1: serves files with byte ranges and misbehaves on
// request (ignores ranges, drops the connection mid-body, sends wrong bytes, stalls).
// The TLS variant uses a test CA generated when the host starts.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace q::test {

struct HostBehaviour {
  bool ignoreRange = false;  // answer 200 with the whole file to range requests
  bool always416 = false;    // answer 416 to every range request
  int64_t dropAfter = -1;    // close the connection after this many body bytes...
  int dropTimes = -1;        // ...in this many answers (-1: every answer)
  int64_t stallAfter = -1;   // stop sending after this many body bytes, keep the connection
  bool wrongBytes = false;   // flip a byte in the middle of the file
  int status = 0;            // answer this status (with a short body) instead of the file
  int64_t extraBytes = 0;    // send this many bytes more than the file (a hostile answer)
  bool noLength = false;     // no Content-Length: the body ends when the connection closes
};

class FakeDownloadHost {
 public:
  using Behaviour = HostBehaviour;
  struct Seen {
    std::string path;
    std::string range;
    std::string userAgent;
  };

  explicit FakeDownloadHost(bool tls = false);
  ~FakeDownloadHost();
  FakeDownloadHost(const FakeDownloadHost&) = delete;
  FakeDownloadHost& operator=(const FakeDownloadHost&) = delete;

  void put(const std::string& path, std::string body, Behaviour b = {});
  // One body under several paths without a copy each (large bench files).
  void putShared(const std::string& path, std::shared_ptr<const std::string> body);
  void setBehaviour(const std::string& path, Behaviour b);
  // "http://127.0.0.1:<port>" or "https://localhost:<port>" followed by path.
  std::string url(const std::string& path) const;
  std::string base() const;
  // The PEM file of the test CA (TLS variant), for the client's CA option.
  std::string caFile() const;
  std::vector<Seen> requests() const;
  void clearRequests();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::test
