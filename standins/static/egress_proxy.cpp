// The egress proxy image's program: an HTTP forward proxy on 3128 for the internal network,
// a door to the node's container gateway on 47322, and the node's way to a container's port
// on 8090 (/to/<container>/<port>/<rest>, only with the start's token).
#include <cstdlib>
#include <string>
#include <thread>

#include "boxnet.h"

namespace {

std::string env(const char* n) {
  const char* v = std::getenv(n);
  return v ? v : "";
}

// "host:port" split; port defaults to def.
bool hostPort(const std::string& hp, std::string& host, int& port, int def) {
  // Splits at the last colon: "db:5432" gives db and 5432, "db" takes def, and "db:" fails because
  // atoi of nothing is 0.
  auto c = hp.rfind(':');
  host = c == std::string::npos ? hp : hp.substr(0, c);
  port = c == std::string::npos ? def : std::atoi(hp.c_str() + c + 1);
  return !host.empty() && port > 0 && port < 65536;
}

// box::serve closes c once this returns, so early returns need no cleanup; u is opened here and
// must be closed here.
void forward(int c) {
  std::string head, rest;
  if (!box::readHead(c, head, rest)) return;
  std::string line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  std::string method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string host;
  int port = 0;
  if (method == "CONNECT") {
    if (!hostPort(target, host, port, 443)) return (void)box::sendAll(c, box::answer(400, "bad target"));
    int u = box::dial(host, port);
    if (u < 0) return (void)box::sendAll(c, box::answer(502, "cannot reach " + target));
    box::sendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    // readHead may have taken bytes past the head, such as the start of a TLS handshake; relay
    // would not see them, so they go first.
    if (!rest.empty()) box::sendAll(u, rest);
    box::relay(c, u);
    ::close(u);
    return;
  }
  if (target.rfind("http://", 0) != 0) return (void)box::sendAll(c, box::answer(400, "absolute URL expected"));
  std::string hp = target.substr(7), path = "/";
  if (auto s = hp.find('/'); s != std::string::npos) {
    path = hp.substr(s);
    hp = hp.substr(0, s);
  }
  if (!hostPort(hp, host, port, 80)) return (void)box::sendAll(c, box::answer(400, "bad target"));
  int u = box::dial(host, port);
  if (u < 0) return (void)box::sendAll(c, box::answer(502, "cannot reach " + hp));
  box::sendAll(u, method + " " + path + line.substr(sp2) + head.substr(head.find("\r\n")) + rest);
  box::relay(c, u);
  ::close(u);
}

void toContainer(int c, const std::string& token) {
  std::string head, rest;
  if (!box::readHead(c, head, rest)) return;
  std::string line = head.substr(0, head.find("\r\n"));
  auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string::npos || sp2 <= sp1) return;
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (target.rfind("/to/", 0) != 0 || target == "/to/") return (void)box::sendAll(c, box::answer(404, "no target"));
  // The match includes the line ends on both sides, so a longer or shorter value fails. With no
  // token set, each request that gets here is refused.
  if (token.empty() || head.find("\r\nX-Quorlin-Egress: " + token + "\r\n") == std::string::npos)
    return (void)box::sendAll(c, box::answer(403, "token required"));
  // "/to/web/8080/a/b" gives name web, port 8080 and path "/a/b"; "/to/web/8080" has no second
  // slash, so its path is "/".
  std::string t = target.substr(4);
  auto s1 = t.find('/');
  if (s1 == std::string::npos) return (void)box::sendAll(c, box::answer(404, "no port"));
  std::string name = t.substr(0, s1), after = t.substr(s1 + 1);
  auto s2 = after.find('/');
  int port = std::atoi(after.substr(0, s2).c_str());
  std::string path = s2 == std::string::npos ? "/" : after.substr(s2);
  int u = box::dial(name, port);
  if (u < 0) return (void)box::sendAll(c, box::answer(502, "cannot reach " + name));
  box::sendAll(u, line.substr(0, sp1) + " " + path + line.substr(sp2) + head.substr(head.find("\r\n")) + rest);
  box::relay(c, u);
  ::close(u);
}

}  // namespace

int main() {
  box::endOnTerm();
  std::string token = env("EGRESS_TOKEN"), gateway = env("EGRESS_GATEWAY");
  std::thread([] { box::serve(3128, forward); }).detach();
  std::thread([gateway] {
    box::serve(47322, [gateway](int c) {
      std::string hp = gateway, host;
      if (auto p = hp.find("://"); p != std::string::npos) hp = hp.substr(p + 3);
      hp = hp.substr(0, hp.find('/'));
      int port = 0;
      if (!hostPort(hp, host, port, 80)) return;
      int u = box::dial(host, port);
      if (u < 0) return;
      box::relay(c, u);
      ::close(u);
    });
  }).detach();
  // This one runs on the main thread because leaving main would end the two detached ones.
  box::serve(8090, [token](int c) { toContainer(c, token); });
}
