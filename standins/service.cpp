// A stand-in of the Quorlin service on loopback, for trying the node out without an account.
// Its API signs any email in, registers the computer, answers heartbeats and job polls
// with an empty plan and no jobs, and serves the member's account, invitations and network
// directory with a little sample data. Its hub takes the node's session (any node token), logs
// what the node sends, and pushes one job notice to each session once the node said hello.
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>

#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/util.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_service.h"

using namespace q;

namespace {

void reply(ResponseWriter& w, int status, const json& v) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(status);
  w.write(v.dump() + "\n");
}

// Runs on its own detached thread and never returns. It keeps no record of sessions: each hello
// frame brings one push, so a second hello would bring a second notice.
void hubLoop(test::FakeHub& hub) {
  for (;;) {
    auto f = hub.next(std::chrono::hours(1));
    if (!f) continue;
    if (f->binary) {
      logf("hub: session {}: binary frame of {} bytes", f->session, f->data.size());
      continue;
    }
    json m = f->msg();
    // A frame that parses to something other than an object leaves t empty and is logged as
    // unreadable.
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

// The member's own pages: a few weeks of modest points, two invited friends and a small
// network, so the demo's views show what a member sees after a while.

json demoAccount() {
  // Filled from oldest to newest as i counts down to 0; today's points are later taken from
  // days.back(), which relies on that order.
  json days = json::array();
  double week = 0, lastWeek = 0, total = 4210;
  for (int i = 20; i >= 0; i--) {
    // The figures depend on i alone, so they repeat on each call. For i = 1, bw is 18 + 7 = 25,
    // cpu is 9 + 1 = 10 and sto is 2.5, which makes pts 37.5.
    double bw = 18 + (i * 7) % 11, cpu = i % 3 == 0 ? 0 : 9 + i % 5, gpu = 0, sto = 2.5;
    double pts = i % 6 == 5 ? 0 : bw + cpu + gpu + sto;  // a day the computer was off
    // Days 0 to 6 count as this week and 7 to 13 as the last; 14 to 20 go into the total only.
    if (i < 7) week += pts;
    else if (i < 14) lastWeek += pts;
    total += pts;
    // The parts are tied to pts, so an off day (i = 5, 11 or 17) shows zeros and its parts still
    // add up to its points.
    days.push_back({{"date", localDay(i)}, {"points", pts}, {"bwPts", pts ? bw : 0}, {"cpuPts", pts ? cpu : 0},
                    {"gpuPts", 0}, {"stoPts", pts ? sto : 0}, {"cpuJobs", pts ? i % 4 : 0}, {"gpuJobs", 0},
                    {"seconds", pts ? 3600 * (3 + i % 6) : 0}});
  }
  json weeks = json::array();
  // Twelve weeks, oldest first: i = 11 starts at day 83 with 160 + 0 + 18 = 178 points, i = 0 at
  // day 6 with 160 + 132 + 0 = 292. The joined day, 86, lies before the first start.
  for (int i = 11; i >= 0; i--) weeks.push_back({{"start", localDay(7 * i + 6)}, {"points", 160 + 12 * (11 - i) + (i % 3) * 9}});
  return {{"email", "demo@quorlin.test"},
          {"points", {{"total", total}, {"today", days.back()["points"]}, {"pending", 2}, {"week", week}, {"lastWeek", lastWeek}}},
          {"days", days},
          {"weeks", weeks},
          {"joined", localDay(86) + "T09:30:00Z"},
          {"today", {{"seconds", 3600 * 2 + 840}}}};
}

// These fixed numbers have to agree with each other: tierPoints 360 plus the need of 640 reaches
// Silver's min of 1000, invited and active match the friends list, and earned is the sum of its
// earnedYou values.
json demoReferrals() {
  json bronze = {{"name", "Bronze"}, {"share", 5}, {"min", 0}, {"accent", "#b08050"}};
  json silver = {{"name", "Silver"}, {"share", 10}, {"min", 1000}, {"accent", "#9aa4ad"}};
  json gold = {{"name", "Gold"}, {"share", 15}, {"min", 2500}, {"accent", "#d4a82a"}};
  json platinum = {{"name", "Platinum"}, {"share", 20}, {"min", 6000}, {"accent", "#7fb7c9"}};
  return {{"link", "https://app.quorlin.net/r/DEMO2024"},
          {"tier", bronze},
          {"next", {{"name", "Silver"}, {"need", 640}, {"share", 10}, {"min", 1000}}},
          {"tiers", {bronze, silver, gold, platinum}},
          {"tierPoints", 360},
          {"invited", 2},
          {"active", 1},
          {"earned", 48},
          {"rank", 214},
          {"canClaim", true},
          {"friends",
           {{{"name", "Mira"}, {"active", true}, {"progress", 0.7}, {"joined", localDay(23)}, {"earnedYou", 48}},
            {{"name", "Jonas"}, {"status", "waiting"}, {"earnedYou", 0}}}},
          {"pages", 1},
          {"leaders",
           {{{"name", "lumen"}, {"tier", "Platinum"}, {"points", 18400}},
            {{"name", "kestrel"}, {"tier", "Gold"}, {"points", 9120}},
            {{"name", "oak & ash"}, {"tier", "Gold"}, {"points", 7730}},
            {{"name", "pixelmoth"}, {"tier", "Silver"}, {"points", 4100}}}}};
}

// Several fields derive from the row index i, so moving a row in ms also changes its os, quality
// and shards.
json demoDirectory(const std::string& self) {
  struct Member {
    const char *id, *country, *gpu;
    int vramMB, cores, ramGB;
    bool busy;
  } ms[] = {
      {"n-4f2a9c01", "DE", "NVIDIA GeForce RTX 4070", 12288, 16, 32, true},
      {"n-77b0e3d2", "NL", "", 0, 8, 16, false},
      {"n-a19c44e7", "US", "NVIDIA GeForce RTX 3060", 12288, 12, 32, false},
      {"n-c30d9b15", "FR", "AMD Radeon RX 6700 XT", 12288, 8, 16, true},
      {"n-0e6f1a88", "JP", "", 0, 4, 8, false},
      {"n-5d8e2f40", "BR", "Apple M2", 16384, 8, 16, false},
      {"n-9a4b7c63", "PL", "NVIDIA GeForce GTX 1660", 6144, 6, 16, false},
      {"n-e2c51d09", "SE", "", 0, 16, 64, false},
  };
  json members = json::array();
  int gpus = 0, i = 0;
  for (auto& m : ms) {
    bool hasGpu = *m.gpu != 0;
    gpus += hasGpu;
    json j = {{"id", m.id}, {"country", m.country}, {"os", i % 3 == 2 ? "windows" : "linux"}, {"gpu", m.gpu},
              {"vramMB", m.vramMB}, {"cores", m.cores}, {"ramMB", m.ramGB * 1024}, {"busy", m.busy},
              {"app", "0.6.43"}, {"shares", {{"cpu", true}, {"gpu", hasGpu}, {"split", hasGpu && i < 4}}},
              {"ready", hasGpu ? json::array({"qwen3-0.6b"}) : json::array()},
              {"quality", {{"score", 52 + 5 * i}, {"label", i < 3 ? "Fair" : "Good"}, {"bars", 2 + i % 3}, {"mult", 1.0}}}};
    // The first three members form one team that splits 30 blocks into 0 to 10, 10 to 20 and 20 to
    // 30. The first is the head and its id names the team; this limit, total and teamSize must
    // change together.
    if (i < 3) {
      j["shards"] = {{{"model", "qwen3-0.6b"}, {"kind", "chat"}, {"role", i == 0 ? "head" : "part"},
                      {"blocks", {i * 10, i * 10 + 10}}, {"total", 30}, {"team", ms[0].id}, {"teamSize", 3}}};
    }
    members.push_back(j);
    i++;
  }
  // Added before the totals are built, so online counts it: 9 with the asking node, 8 without.
  if (!self.empty()) members.push_back({{"id", self}, {"country", "NL"}, {"os", "linux"}, {"cores", 4}, {"ramMB", 16384}});
  return {{"totals", {{"online", members.size()}, {"gpus", gpus}, {"readyByModel", {{"qwen3-0.6b", 4}}}}},
          {"members", members}};
}

// Which node a node token was given to, so the directory can list the asking node itself.
std::mutex nodesMu;
// Written by registration and read for the directory, both under nodesMu. Entries are not removed,
// so a node that registers again gets a further token while its earlier one still resolves.
std::map<std::string, std::string> nodesByToken;

std::string nodeOfRequest(const ServerRequest& req) {
  std::string auth = req.headers.get("Authorization");
  std::lock_guard lk(nodesMu);
  // Without the Bearer prefix the key is empty, which is never stored because node tokens start
  // with "node-". A login's session token is not found either; the id is then empty and the
  // directory leaves out the asking node.
  auto it = nodesByToken.find(startsWith(auth, "Bearer ") ? auth.substr(7) : "");
  return it == nodesByToken.end() ? "" : it->second;
}

// Answers the member's page documents; false for any other path.
bool memberPages(const ServerRequest& req, ResponseWriter& w) {
  json doc;
  if (req.path == "/v1/me") doc = demoAccount();
  else if (req.path == "/v1/me/referrals") doc = demoReferrals();
  else if (req.path == "/v1/node/directory") doc = demoDirectory(nodeOfRequest(req));
  else return false;
  reply(w, 200, doc);
  return true;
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
    // A body that cannot be read or parsed becomes an empty object, so a login with one gets the
    // 400 about the email.
    json in = body.ok() ? parseJSON(*body).valueOr(json::object()) : json::object();
    logf("service: {} {}", req.method, req.path);
    if (req.path == "/v1/auth/login" || req.path == "/v1/auth/signup") {
      std::string email = jstr(in, "email");
      if (email.empty()) return reply(w, 400, {{"error", "Enter your email."}});
      return reply(w, 200, {{"token", "session-" + randToken()}, {"email", email}});
    }
    if (req.path == "/v1/nodes/register") {
      std::string id = jstr(in, "nodeId");
      if (id.empty()) id = "n-" + randToken().substr(0, 12);
      std::string token = "node-" + randToken();
      {
        // The token is stored before the answer goes out, so the node's next request already finds
        // it; the inner block releases the lock before the reply is written.
        std::lock_guard lk(nodesMu);
        nodesByToken[token] = id;
      }
      return reply(w, 200, {{"nodeId", id}, {"nodeToken", token}});
    }
    if (memberPages(req, w)) return;
    if (req.path == "/v1/node/heartbeat") return reply(w, 200, {{"plan", json::array()}});
    if (req.path == "/v1/node/jobs/next") {
      // Holding the poll for five seconds before the empty 204 keeps a node that polls again at
      // once from spinning.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      w.writeHeader(204);
      return;
    }
    reply(w, 404, {{"error", "not found"}});
  }});
  std::printf("service stand-in listening on http://%s, its hub on ws://%s/agent\n", addr.c_str(), hubAddr.c_str());
  // Piped stdout is buffered in full and serve blocks, so without the flush a program waiting for
  // this line would not see it.
  std::fflush(stdout);
  Status st = srv.serve(std::move(l.value()));
  return st.ok() ? 0 : 1;
}
