/*
 * Answers UDP DNS queries on a loopback port from rules keyed by name, using one background
 * thread. The constructor binds the socket and starts serve(), which hands each datagram to
 * answer() and sends back the bytes it returns. Tests change rules and read the query log from
 * their own threads, so mu_ guards rules_, default_ and log_. The descriptors and the port are set
 * before the thread starts and need no lock.
 */
#include "fakes/fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <stdexcept>

namespace q::fake {

namespace {

void put16(std::string& s, uint16_t v) {
  s += char(v >> 8);
  s += char(v & 0xff);
}

}  // namespace

FakeDNS::FakeDNS() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("fake dns: cannot bind");
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  th_ = std::thread([this] { serve(); });
}

FakeDNS::~FakeDNS() {
  // The eventfd wakes a poll that has no timeout; the descriptors are closed after the join
  // because the thread still uses them.
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  th_.join();
  ::close(fd_);
  ::close(stopFd_);
}

std::string FakeDNS::addr() const { return "127.0.0.1:" + std::to_string(port_); }

// answer() looks names up in lower case without a final dot, so "Example.org" set here would never
// match.
void FakeDNS::set(const std::string& name, std::vector<std::string> ips, Mode m) {
  std::lock_guard lk(mu_);
  rules_[name] = {std::move(ips), m};
}

void FakeDNS::setDefault(Mode m) {
  std::lock_guard lk(mu_);
  default_ = m;
}

std::vector<FakeDNS::Query> FakeDNS::queries() const {
  std::lock_guard lk(mu_);
  return log_;
}

size_t FakeDNS::count(const std::string& name) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& q : log_) n += q.name == name;
  return n;
}

void FakeDNS::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    char buf[1500];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n <= 0) continue;
    std::string out = answer(std::string(buf, size_t(n)), size_t(n));
    if (!out.empty()) ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
  }
}

// Reads the question of a query and builds the scripted answer; "" sends nothing.
std::string FakeDNS::answer(const std::string& q, size_t qlen) {
  if (qlen < 12) return {};
  size_t i = 12;
  std::string name;
  // Each label is a length byte and its characters: 3 "foo" 3 "com" 0 becomes "foo.com".
  while (i < qlen && q[i] != 0) {
    size_t l = uint8_t(q[i]);
    if (l > 63 || i + 1 + l > qlen) return {};
    if (!name.empty()) name += '.';
    for (size_t k = 0; k < l; k++) name += char(std::tolower((unsigned char)q[i + 1 + k]));
    i += 1 + l;
  }
  if (i + 5 > qlen) return {};
  size_t qend = i + 5;  // the zero label, type and class
  int type = (uint8_t(q[i + 1]) << 8) | uint8_t(q[i + 2]);

  Rule rule;
  {
    std::lock_guard lk(mu_);
    // Logged before the mode is applied, so unanswered Silent queries count too.
    log_.push_back({name, type});
    auto it = rules_.find(name);
    if (it != rules_.end())
      rule = it->second;
    else
      rule.mode = default_;
  }
  if (rule.mode == Mode::Silent) return {};

  // Stays empty when no address fits the type: an AAAA query for an IPv4-only name gets success
  // with zero records.
  std::vector<std::string> rdata;
  if (rule.mode == Mode::Answer) {
    for (auto& ip : rule.ips) {
      unsigned char b[16];
      if (type == 1 && inet_pton(AF_INET, ip.c_str(), b) == 1)
        rdata.emplace_back(reinterpret_cast<char*>(b), 4);
      if (type == 28 && inet_pton(AF_INET6, ip.c_str(), b) == 1)
        rdata.emplace_back(reinterpret_cast<char*>(b), 16);
    }
  }
  uint16_t id = (uint8_t(q[0]) << 8) | uint8_t(q[1]);
  if (rule.mode == Mode::WrongID) id ^= 0x5a5a;
  uint16_t flags = 0x8180;  // answer, recursion desired and available
  if (rule.mode == Mode::NXDomain) flags |= 3;
  if (rule.mode == Mode::ServFail) flags |= 2;
  if (rule.mode == Mode::Truncated) flags |= 0x0200;

  std::string out;
  put16(out, id);
  put16(out, flags);
  put16(out, 1);
  put16(out, uint16_t(rdata.size()));
  put16(out, 0);
  put16(out, 0);
  // Copies the question as it was sent, with its letter case, and leaves out whatever followed it.
  out.append(q, 12, qend - 12);
  if (rule.mode == Mode::Malformed) {
    // Claims answers and then ends inside the first record.
    out[7] = 3;
    out += "\xc0\x0c\x00";
    return out;
  }
  for (auto& r : rdata) {
    // The two top bits mark a compression pointer; the rest is offset 12, just past the header.
    put16(out, 0xc00c);  // the question's name
    put16(out, uint16_t(type));
    put16(out, 1);
    // This zero and the 60 are the halves of the 32-bit TTL.
    put16(out, 0);
    put16(out, 60);
    put16(out, uint16_t(r.size()));
    out += r;
  }
  return out;
}

}  // namespace q::fake
