// Requests from job containers to the container gateway, served by a real gateway on loopback:
// each input is what one client sends on one connection before it closes its side. "@TOKEN@"
// in an input stands for the gateway's token and "@KEY@" for the key of the one job it lends
// files for, so that inputs reach what lies behind both checks. The service the job files come
// from and go to, and the relay, are in-process servers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/http_server.h"
#include "fakes/raw_socket.h"
#include "gateway.h"
#include "split.h"

namespace {

struct Rig {
  std::unique_ptr<q::HttpServer> service;
  std::string api;
  std::unique_ptr<q::Gateway> gw;
  int port = 0;
  std::string key;
  Rig() {
    auto l = q::listenTCP("127.0.0.1:0");
    if (!l) std::abort();
    api = "http://127.0.0.1:" + std::to_string(l->port());
    q::ServerOptions so;
    so.handler = [](q::ServerRequest& r, q::ResponseWriter& w) {
      auto body = r.readBody(1 << 20);
      w.headers().set("X-Content-Sha256", "ab");
      w.writeHeader(body.ok() ? 200 : 413);
      if (r.method == "GET") w.write("file bytes");
    };
    service = std::make_unique<q::HttpServer>(std::move(so));
    service->start(std::move(*l));

    q::GatewayHooks h;
    h.runtime = [] { return std::pair<bool, std::string>{true, "podman"}; };
    h.listenHost = [](const std::string&) -> q::Result<std::string> { return std::string("127.0.0.1"); };
    h.proxyAddrs = [] { return std::set<std::string>{"127.0.0.1"}; };
    h.relay = [](q::ServerRequest& r, q::ResponseWriter& w) {
      (void)r.readBody(1 << 20);
      // The gateway's token never travels on to another member.
      if (r.headers.has(q::kGatewayHeader)) std::abort();
      w.write("relayed " + r.path);
    };
    h.peers = [](const std::string& model) -> q::Result<q::splitPeers> {
      if (model.empty()) return q::Error("no group for this model");
      return q::splitPeers{"net-key", {"n-b", model}, q::json::array()};
    };
    h.selfID = [] { return std::string("n-self"); };
    h.api = [this] { return api; };
    h.nodeToken = [] { return std::string("node-token"); };
    gw = std::make_unique<q::Gateway>(std::move(h), q::GatewayOptions{.port = 0});
    auto base = gw->URL();
    if (!base) std::abort();
    port = std::atoi(base->substr(base->rfind(':') + 1).c_str());
    q::jobArtifacts files;
    files.in.push_back({"data.bin", ""});
    files.out.push_back({"out.bin", ""});
    key = gw->AddJob("j1", files).first;
  }
};

void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept to the end of the process: the servers' threads outlive every input.
  static Rig* r = new Rig();
  std::string in(reinterpret_cast<const char*>(data), size);
  replaceAll(in, "@TOKEN@", r->gw->Token());
  replaceAll(in, "@KEY@", r->key);
  int fd = q::dialLoopback(r->port);
  if (fd < 0) std::abort();
  (void)q::sendAll(fd, in);
  ::shutdown(fd, SHUT_WR);
  bool closed = false;
  (void)q::readFor(fd, q::Duration(8000), {}, &closed);
  ::close(fd);
  if (!closed) {
    std::fprintf(stderr, "the gateway kept a connection open after the client's end\n");
    std::abort();
  }
  return 0;
}
