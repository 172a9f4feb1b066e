// A stand-in of the Quorlin service API on loopback, for trying the node out without an
// account: it signs any email in, registers the computer, and answers heartbeats and job
// polls with an empty plan and no jobs.
#include <cstdio>
#include <thread>

#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/util.h"

using namespace q;

namespace {
void reply(ResponseWriter& w, int status, const json& v) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(v.dump() + "\n");
}
}  // namespace

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:47400";
  auto l = listenTCP(addr);
  if (!l.ok()) {
    std::fprintf(stderr, "service stand-in: %s\n", l.error().msg.c_str());
    return 1;
  }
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
  std::printf("service stand-in listening on http://%s\n", addr.c_str());
  std::fflush(stdout);
  Status st = srv.serve(std::move(l.value()));
  return st.ok() ? 0 : 1;
}
