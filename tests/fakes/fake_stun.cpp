/*
 * Answers STUN binding requests over UDP with the sender's own address and counts the answers per
 * sender. The constructor binds the socket and starts one thread, which polls the socket together
 * with an eventfd; the destructor writes to that eventfd to end the thread. The counts are shared
 * with callers of answered() under the mutex.
 */
#include "fakes/fake_stun.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace q::fake {

namespace {

constexpr uint32_t kMagic = 0x2112A442;

// The common reflected CRC-32, one byte at a time; the table is built once, on first use.
uint32_t crc32(const std::string& s) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put16(std::string& s, uint32_t v) {
  s += char((v >> 8) & 0xFF);
  s += char(v & 0xFF);
}
void put32(std::string& s, uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xFFFF);
}

// The success answer to a binding request. A request without the magic cookie is of the
// older form, which knows only the plain MAPPED-ADDRESS.
std::string answer(const unsigned char* req, const sockaddr_in& from) {
  bool cookie = req[4] == 0x21 && req[5] == 0x12 && req[6] == 0xA4 && req[7] == 0x42;
  uint32_t port = ntohs(from.sin_port), ip = ntohl(from.sin_addr.s_addr);
  std::string m;
  put16(m, 0x0101);
  // The length leaves out the 20-byte header. Each address attribute takes 4 + 8 = 12 bytes and
  // the fingerprint 4 + 4 = 8, so the full form gives 32.
  put16(m, cookie ? 12 + 8 + 12 : 12);
  m.append(reinterpret_cast<const char*>(req + 4), 16);  // cookie and transaction id
  put16(m, 0x0001);
  put16(m, 8);
  put16(m, 0x0001);
  put16(m, port);
  put32(m, ip);
  if (!cookie) return m;
  put16(m, 0x0020);
  put16(m, 8);
  put16(m, 0x0001);
  // The port is mixed with the cookie's upper half: 0x1234 ^ 0x2112 gives 0x3326.
  put16(m, port ^ (kMagic >> 16));
  put32(m, ip ^ kMagic);
  // The checksum covers the header too, so the length written there must already include the
  // fingerprint.
  uint32_t crc = crc32(m) ^ 0x5354554Eu;  // over all before the attribute
  put16(m, 0x8028);
  put16(m, 4);
  put32(m, crc);
  return m;
}

}  // namespace

FakeStun::FakeStun(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (fd < 0 || ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  fd_ = fd;
  socklen_t len = sizeof a;
  // Asks for the bound port, since a requested 0 was replaced by the kernel's choice.
  port_ = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : port;
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  th_ = std::thread([this] { serve(); });
}

FakeStun::~FakeStun() {
  // A failed bind started no thread, so there is nothing to join or close.
  if (fd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(stopFd_, &one, sizeof one);
  // The thread still uses both descriptors, so they are closed only after it has ended.
  th_.join();
  ::close(fd_);
  ::close(stopFd_);
}

std::map<std::string, int> FakeStun::answered() const {
  std::lock_guard lk(mu_);
  return answered_;
}

void FakeStun::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    unsigned char buf[1500];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // answer() reads the first 20 bytes unchecked, so shorter datagrams must be dropped here.
    bool binding = n >= 20 && buf[0] == 0x00 && buf[1] == 0x01;
    if (!binding || from.sin_family != AF_INET) continue;
    std::string m = answer(buf, from);
    ::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    std::lock_guard lk(mu_);
    answered_[std::string(ip) + ":" + std::to_string(ntohs(from.sin_port))]++;
  }
}

}  // namespace q::fake
