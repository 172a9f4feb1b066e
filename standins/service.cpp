// A stand-in of the Quorlin service on loopback, for trying the node out without an account.
// Its API signs any email in, registers the computer, and answers heartbeats and job polls
// with an empty plan and no jobs. Its hub takes the node's session (any node token), logs
// what the node sends, and pushes one job notice to each session once the node said hello.
#include <cstdio>
#include <thread>

#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/util.h"
#include "fakes/fake_hub.h"

using namespace q;

namespace {

void reply(ResponseWriter& w, int status, const json& v) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(v.dump() + "\n");
}

void hubLoop(test::FakeHub& hub) {
  for (;;) {
    auto f = hub.next(std::chrono::hours(1));
    if (!f) continue;
    if (f->binary) {
      logf("hub: session {}: binary frame of {} bytes", f->session, f->data.size());
      continue;
    }
    json m = f->msg();
    std::string t = m.is_object() ? jstr(m, "t") : "";
    if (t == "hello") {
      logf("hub: session {}: hello from {}", f->session, jstr(m, "info"));
      hub.sendJSON({{"t", "push"}, {"kind", "job"}});
      logf("hub: session {}: pushed a job notice", f->session);
    } else {
      logf("hub: session {}: {}", f->session, t.empty() ? "unreadable message" : t);
    }
  }
}

// The port of a "127.0.0.1:<port>" address; 0 when it is not one.
int loopbackPort(const std::string& addr) {
  const std::string host = "127.0.0.1:";
  if (!startsWith(addr, host) || addr.size() == host.size() || addr.size() > host.size() + 5 ||
      addr.find_first_not_of("0123456789", host.size()) != std::string::npos)
    return 0;
  int port = std::stoi(addr.substr(host.size()));
  return port < 65536 ? port : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:47400";
  std::string hubAddr = argc > 2 ? argv[2] : "127.0.0.1:47401";
  auto l = listenTCP(addr);
  if (!l.ok()) {
    std::fprintf(stderr, "service stand-in: %s\n", l.error().msg.c_str());
    return 1;
  }
  int hubPort = loopbackPort(hubAddr);
  if (hubPort == 0) {
    std::fprintf(stderr, "service stand-in: the hub address must be 127.0.0.1:<port>, not %s\n", hubAddr.c_str());
    return 2;
  }
  test::FakeHub* hub = nullptr;  // never freed: its loop runs for the life of the process
  try {
    hub = new test::FakeHub(false, hubPort);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "service stand-in: hub on %s: %s\n", hubAddr.c_str(), e.what());
    return 1;
  }
  std::thread([hub] { hubLoop(*hub); }).detach();
  HttpServer srv(ServerOptions{.handler = [](ServerRequest& req, ResponseWriter& w) {
    auto body = req.readBody(1 << 20);
    json in = body.ok() ? parseJSON(*body).valueOr(json::object()) : json::object();
    logf("service: {} {}", req.method, req.path);
    if (req.path == "/v1/auth/login" || req.path == "/v1/auth/signup") {
      std::string email = jstr(in, "email");
      if (email.empty()) return reply(w, 400, {{"error", "Enter your email."}});
      return reply(w, 200, {{"token", "session-" + randToken()}, {"email", email}});
    }
    if (req.path == "/v1/nodes/register") {
      std::string id = jstr(in, "nodeId");
      return reply(w, 200, {{"nodeId", id.empty() ? "n-" + randToken().substr(0, 12) : id},
                            {"nodeToken", "node-" + randToken()}});
    }
    if (req.path == "/v1/node/heartbeat") return reply(w, 200, {{"plan", json::array()}});
    if (req.path == "/v1/node/jobs/next") {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      w.writeHeader(204);
      return;
    }
    reply(w, 404, {{"error", "not found"}});
  }});
  std::printf("service stand-in listening on http://%s, its hub on ws://%s/agent\n", addr.c_str(), hubAddr.c_str());
  std::fflush(stdout);
  Status st = srv.serve(std::move(l.value()));
  return st.ok() ? 0 : 1;
}
