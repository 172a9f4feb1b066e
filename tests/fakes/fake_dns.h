#pragma once
// A DNS server on 127.0.0.1 (UDP) with scripted answers, for the resolver fallback tests.
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace q::fake {

class FakeDNS {
 public:
  enum class Mode { Answer, Truncated, Malformed, WrongID, NXDomain, Silent, ServFail };
  struct Query {
    std::string name;
    int type = 0;  // 1 = A, 28 = AAAA
  };

  FakeDNS();
  ~FakeDNS();
  FakeDNS(const FakeDNS&) = delete;
  FakeDNS& operator=(const FakeDNS&) = delete;

  // "127.0.0.1:<port>", the form the resolver list takes.
  std::string addr() const;
  int port() const { return port_; }
  // Answers for name: IPv4 texts go in A records, IPv6 texts in AAAA records.
  void set(const std::string& name, std::vector<std::string> ips, Mode m = Mode::Answer);
  // Every name not set gets this (NXDomain unless changed).
  void setDefault(Mode m);
  std::vector<Query> queries() const;
  size_t count(const std::string& name) const;

 private:
  void serve();
  std::string answer(const std::string& q, size_t qlen);

  struct Rule {
    std::vector<std::string> ips;
    Mode mode = Mode::Answer;
  };
  int fd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Rule> rules_;
  Mode default_ = Mode::NXDomain;
  std::vector<Query> log_;
  std::thread th_;
};

}  // namespace q::fake
