/*
 * Runs a real Gateway behind hooks the tests control and checks who may call it and what each
 * caller gets back. Every request goes through the same gates: the caller's address must be one
 * the proxyAddrs hook names, then a gateway token or a job's own key must match, then the route
 * decides. Peer and relay routes answer from hooks, while job file routes forward to a fake
 * service using the node's token. The first tests play the proxy themselves over loopback; the
 * last one starts containers and goes through the actual egress proxy.
 */
#include "gateway.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/http_client.h"
#include "base/util.h"
#include "containers.h"
#include "fakes/fake_service.h"
#include "fakes/raw_socket.h"
#include "fakes/test_images.h"
#include "isolation.h"
#include "split.h"
#include "testutil.h"

using namespace q;

namespace {

// A gateway on loopback whose only "proxy" is this test process.
struct Rig {
  FakeService svc;
  // The hooks take this around proxy, api and relayed, since they run while the gateway serves a
  // request and the test changes these values between requests.
  std::mutex mu;
  std::vector<Headers> relayed;
  Result<splitPeers> peers = splitPeers{"nk-1", {"n-b", "n-c"}, json::array()};
  std::set<std::string> proxy = {"127.0.0.1"};
  // Empty means the fake service's own address; a test sets it to point the gateway at another
  // service.
  std::string api;
  // Declared after everything its hooks read, so it is destroyed before them. The hooks capture
  // this, which stays valid because the mutex makes a Rig impossible to move.
  std::unique_ptr<Gateway> gw;
  HttpClient client{ClientOptions{.followRedirects = false, .http2 = false, .shared = false}};
  std::string base;

  explicit Rig(int port = 0) {
    GatewayHooks h;
    h.runtime = [] { return std::pair<bool, std::string>{true, "podman"}; };
    h.listenHost = [](const std::string&) -> Result<std::string> { return std::string("127.0.0.1"); };
    h.proxyAddrs = [this] {
      std::lock_guard lk(mu);
      return proxy;
    };
    // Keeps the headers as the gateway hands them on, and echoes the path so a test can see that
    // it arrived unchanged.
    h.relay = [this](ServerRequest& rq, ResponseWriter& w) {
      {
        std::lock_guard lk(mu);
        relayed.push_back(rq.headers);
      }
      w.writeHeader(200);
      w.write("relayed " + rq.path);
    };
    // The model "bad" stands for a failed lookup; its error text must come back as the body of a
    // 502.
    h.peers = [this](const std::string& model) -> Result<splitPeers> {
      if (model == "bad") return Error("group peers: 404 Not Found");
      return peers;
    };
    h.selfID = [] { return std::string("n-a"); };
    h.api = [this] {
      std::lock_guard lk(mu);
      // This base has one slash more than the one the container test gives, so the file routes are
      // run with both forms.
      return api.empty() ? svc.url() + "/" : api;
    };
    h.nodeToken = [] { return std::string("node-secret"); };
    gw = std::make_unique<Gateway>(std::move(h), GatewayOptions{.port = port, .peerRefresh = Duration(0), .peerMaxAge = Duration(0)});
    // With port 0 the system picks the port, so the address can only be learned from URL().
    auto u = gw->URL();
    EXPECT_TRUE(u.ok()) << u.error().msg;
    base = u.valueOr("");
  }
  // The body is sent for PUT alone. A transport failure marks the test failed and yields a default
  // response, so the caller's checks still run instead of reading an error as a value.
  ClientResponse call(const std::string& method, const std::string& path, const std::string& token = "",
                      const std::string& body = "", Headers extra = {}) {
    ClientRequest rq;
    rq.method = method;
    rq.url = base + path;
    rq.headers = extra;
    if (!token.empty()) rq.headers.set(kGatewayHeader, token);
    if (method == "PUT") {
      rq.body = body;
      rq.hasBody = true;
    }
    auto r = client.Do(rq);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().msg);
    return r.valueOr(ClientResponse{});
  }
};

// Builds the loan for AddJob: names in the first list may be read by the job, names in the second
// may be written.
jobArtifacts files(std::vector<std::string> in, std::vector<std::string> out) {
  jobArtifacts a;
  for (auto& n : in) a.in.push_back({n, ""});
  for (auto& n : out) a.out.push_back({n, ""});
  return a;
}

}  // namespace

TEST(Gateway, CallersTokensAndRoutes) {
  Rig rig;
  std::string tok = rig.gw->Token();
  EXPECT_EQ(tok.size(), 64u);
  EXPECT_EQ(tok.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(startsWith(rig.base, "http://127.0.0.1:"));
  EXPECT_EQ(rig.gw->URL().value(), rig.base);  // started once

  // The wrong tokens fail in different ways: none, right length but wrong digits, and the full
  // token plus one character, which a prefix match would let in.
  struct Case {
    std::string path, token;
    int status;
    std::string body;
  } cases[] = {
      {"/peers", "", 403, "forbidden\n"},
      {"/peers", std::string(64, 'f'), 403, "forbidden\n"},
      {"/peers", tok + "0", 403, "forbidden\n"},
      {"/relay/n-b/x", "", 403, "forbidden\n"},
      {"/other", tok, 404, "404 page not found\n"},
      {"/peers?model=bad", tok, 502, "group peers: 404 Not Found\n"},
      {"/relay/n-b/v1/x", tok, 200, "relayed /relay/n-b/v1/x"},
  };
  for (auto& c : cases) {
    auto r = rig.call("GET", c.path, c.token);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // The token stays on this member.
  ASSERT_EQ(rig.relayed.size(), 1u);
  EXPECT_FALSE(rig.relayed[0].has(kGatewayHeader));

  auto p = rig.call("GET", "/peers?model=task%3Ag", tok);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.headers.get("Content-Type"), "application/json");
  EXPECT_TRUE(endsWith(p.body, "}\n"));
  // Each peer id becomes a relay address under this gateway's base, in the order of peerIds, so
  // n-b turns into base + "/relay/n-b".
  EXPECT_EQ(parseJSON(p.body).value(),
            json({{"self", "n-a"},
                  {"peers", {rig.base + "/relay/n-b", rig.base + "/relay/n-c"}},
                  {"peerIds", {"n-b", "n-c"}},
                  {"networkKey", "nk-1"}}));
  // With no peers the field must still be an empty array, not null or absent.
  rig.peers = splitPeers{};
  EXPECT_EQ(parseJSON(rig.call("GET", "/peers", tok).body).value()["peers"], json::array());

  // A caller that is not the proxy is refused, token or not.
  {
    std::lock_guard lk(rig.mu);
    rig.proxy = {"10.9.9.9"};
  }
  auto r = rig.call("GET", "/relay/n-b/x", tok);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
}

TEST(Gateway, PortTakenAndNoRuntime) {
  auto held = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(held.ok());
  // The listener is held for the whole test, so the gateway cannot bind the port it was asked for
  // and has to come up on another one.
  Rig rig(held->port());
  EXPECT_NE(rig.base, "http://127.0.0.1:" + std::to_string(held->port()));
  EXPECT_TRUE(startsWith(rig.base, "http://127.0.0.1:"));

  // Only the runtime hook is set, so URL() has to report the missing runtime without needing the
  // others.
  GatewayHooks h;
  h.runtime = [] { return std::pair<bool, std::string>{false, ""}; };
  Gateway none(std::move(h));
  EXPECT_EQ(none.URL().error().msg, "no container runtime");
}

TEST(Gateway, JobFileRights) {
  Rig rig;
  std::string tok = rig.gw->Token();
  rig.svc.on("GET /v1/node/jobs/j1/files/in.bin", [](const FakeRequest&) {
    FakeReply r{200, "input bytes", {}};
    r.headers.set("X-Content-Sha256", sha256Hex("input bytes"));
    r.headers.set("Content-Type", "application/octet-stream");
    return r;
  });
  rig.svc.on("PUT /v1/node/jobs/j1/files/out.bin", FakeReply{201, "stored", {}});
  rig.svc.on("PUT /v1/node/jobs/j1/files/bad.bin", FakeReply{422, "digest mismatch", {}});
  // AddJob returns the job's key and a function that ends the loan; the key opens that job's files
  // and no others.
  auto [k1, rm1] = rig.gw->AddJob("j1", files({"in.bin"}, {"out.bin", "bad.bin"}));
  auto [k2, rm2] = rig.gw->AddJob("j2", files({"other.bin"}, {}));
  EXPECT_EQ(k1.size(), 64u);
  EXPECT_NE(k1, k2);

  auto g = rig.call("GET", "/jobfiles/j1/in.bin?k=" + k1);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "input bytes");
  EXPECT_EQ(g.headers.get("X-Content-Sha256"), sha256Hex("input bytes"));
  // The job shows only its key; the gateway puts the node's token on the forwarded request itself.
  EXPECT_EQ(rig.svc.last("GET /v1/node/jobs/j1/files/in.bin")->headers.get("Authorization"), "Bearer node-secret");

  Headers h;
  h.set("Content-Type", "application/x-test");
  h.set("X-Content-Sha256", sha256Hex("result"));
  auto p = rig.call("PUT", "/jobfiles/j1/out.bin?k=" + k1, "", "result", h);
  EXPECT_EQ(p.status, 201);
  EXPECT_EQ(p.body, "stored");
  auto put = rig.svc.last("PUT /v1/node/jobs/j1/files/out.bin");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "result");
  EXPECT_EQ(put->headers.get("X-Content-Sha256"), sha256Hex("result"));
  EXPECT_EQ(put->headers.get("Content-Type"), "application/x-test");
  EXPECT_EQ(rig.call("PUT", "/jobfiles/j1/bad.bin", tok, "x").body, "digest mismatch");  // the service's word

  // Direction counts as well as name: out.bin cannot be read, nor in.bin written. The encoded
  // slash gives the name "../in.bin", which is not on the list. k2 is a live key, but of j2, and
  // even the token gets 403 for j3, which was never added.
  struct Case {
    std::string method, path, token;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/jobfiles/j1/out.bin?k=" + k1, "", 404, "not a file of this job\n"},
      {"PUT", "/jobfiles/j1/in.bin?k=" + k1, "", 404, "not a file of this job\n"},
      {"GET", "/jobfiles/j1/input.json?k=" + k1, "", 404, "not a file of this job\n"},
      {"GET", "/jobfiles/j1/..%2Fin.bin?k=" + k1, "", 404, "not a file of this job\n"},
      {"DELETE", "/jobfiles/j1/in.bin?k=" + k1, "", 405, "method not allowed\n"},
      {"GET", "/jobfiles/j1/in.bin?k=" + k2, "", 403, "forbidden\n"},
      {"GET", "/jobfiles/j1/in.bin", "", 403, "forbidden\n"},
      {"GET", "/jobfiles/j1/in.bin?k=" + std::string(64, '0'), "", 403, "forbidden\n"},
      {"GET", "/jobfiles/j3/in.bin", tok, 403, "forbidden\n"},
      {"GET", "/jobfiles/j1", tok, 403, "forbidden\n"},
      {"GET", "/jobfiles/j1/in.bin", tok, 200, "input bytes"},  // the token opens every job
  };
  for (auto& c : cases) {
    auto r = rig.call(c.method, c.path, c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
  }

  // A declared length over 4 GiB is refused before any byte is read.
  int fd = dialLoopback(std::stoi(rig.base.substr(rig.base.rfind(':') + 1)));
  ASSERT_GE(fd, 0);
  // 4294967297 is 4 * 1024^3 + 1, one byte over the limit. No body follows, so a gateway that
  // waited for it would not answer in time.
  sendAll(fd, "PUT /jobfiles/j1/out.bin?k=" + k1 + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4294967297\r\n\r\n");
  std::string got = readFor(fd, Duration(10000), "file too large");
  ::close(fd);
  EXPECT_NE(got.find(" 413 "), std::string::npos) << got;

  // A newer loan of the same job outlives the removal of the older one.
  auto [k1b, rm1b] = rig.gw->AddJob("j1", files({"in.bin"}, {}));
  // The first removal function must end only its own loan; if it went by job id alone it would
  // take k1b away too.
  rm1();
  EXPECT_EQ(rig.call("GET", "/jobfiles/j1/in.bin?k=" + k1b).status, 200);
  rm1b();
  EXPECT_EQ(rig.call("GET", "/jobfiles/j1/in.bin?k=" + k1b).status, 403);
  rm2();

  // The service away: a clear 502.
  auto [k4, rm4] = rig.gw->AddJob("j4", files({"a.bin"}, {}));
  {
    std::lock_guard lk(rig.mu);
    // No service is expected on this port, so the forwarded request fails to connect.
    rig.api = "http://127.0.0.1:9";
  }
  auto down = rig.call("GET", "/jobfiles/j4/a.bin?k=" + k4);
  EXPECT_EQ(down.status, 502);
  EXPECT_EQ(down.body, "the network did not answer\n");
  rm4();
}

// Through the real runtime: a job container on the isolated network reaches the gateway only
// through the egress proxy; a container on the bridge that is not the proxy is refused.
TEST(GatewayContainers, JobReadsFilesAndPeersThroughTheProxy) {
  test::RuntimeLock lock;
  auto img = test::testImage("serve_task");
  ASSERT_TRUE(img.ok()) << img.error().msg;
  auto proxyImg = test::testImage("egress_proxy");
  ASSERT_TRUE(proxyImg.ok()) << proxyImg.error().msg;
  ScopedEnv cli("QUORLIN_CONTAINER_CLI", std::nullopt);
  ScopedEnv pre("QUORLIN_IMAGE_PREFIXES", "localhost/quorlin-test/");
  ScopedEnv egress("QUORLIN_EGRESS_IMAGE", proxyImg->ref());
  TempDir dir;
  Containers c(dir.path, ContainersOptions{.minTimeoutSec = 300});
  c.nodeID = [] { return std::string("n-gwtest"); };
  ASSERT_TRUE(c.Check().first) << jstr(c.Status(), "error");
  FakeService svc;
  svc.on("GET /v1/node/jobs/gj/files/data.bin", FakeReply{200, "dataset bytes", {}});
  GatewayHooks h;
  // Fills in the hooks that depend on the container runtime; the four set below supply the rest
  // from the test.
  useRuntime(h, c);
  h.peers = [](const std::string&) -> Result<splitPeers> { return splitPeers{"nk", {"n-p"}, json::array()}; };
  h.selfID = [] { return std::string("n-gwtest"); };
  h.api = [&] { return svc.url(); };
  h.nodeToken = [] { return std::string("node-secret"); };
  Gateway gw(std::move(h));
  // The two objects need each other: the gateway's hooks use c, and c asks the gateway for its
  // address. This can be set only once gw exists.
  c.gatewayBase = [&] { return gw.URL().valueOr(""); };
  auto base = gw.URL();
  ASSERT_TRUE(base.ok()) << base.error().msg;
  auto [key, rm] = gw.AddJob("gj", files({"data.bin"}, {}));

  std::string door = "http://quorlin-egress:47322";
  // Two requests with the right key or token, then the same two paths without them, so the
  // expected statuses are 200, 200, 403, 403.
  json gets = json::array({{{"url", door + "/jobfiles/gj/data.bin?k=" + key}},
                           {{"url", door + "/peers"}, {"token", gw.Token()}},
                           {{"url", door + "/peers"}},
                           {{"url", door + "/jobfiles/gj/data.bin"}}});
  TaskSpec t;
  t.runtime = "container";
  t.kind = "job";
  t.image = img->repo + ":1";
  t.digest = img->digest;
  t.env["TASK_MODE"] = "gwget";
  t.network = true;
  t.cpus = 1;
  t.memMB = 128;
  // The process id in the name keeps runs by different processes apart.
  auto r = c.Run(Ctx(), "gwjob-" + std::to_string(::getpid()), "", t, {}, json({{"gets", gets}}).dump());
  ASSERT_TRUE(r.ok()) << r.error().msg;
  json res = (*r)["results"];
  ASSERT_EQ(res.size(), 4u) << r->dump();
  EXPECT_EQ(res[0], json({{"status", 200}, {"body", "dataset bytes"}}));
  EXPECT_EQ(res[1]["status"], 200) << res[1];
  json peers = parseJSON(jstr(res[1], "body")).valueOr(json());
  EXPECT_EQ(peers["peerIds"], json::array({"n-p"}));
  EXPECT_EQ(peers["self"], "n-gwtest");
  EXPECT_EQ(res[2], json({{"status", 403}, {"body", "forbidden\n"}}));
  EXPECT_EQ(res[3], json({{"status", 403}, {"body", "forbidden\n"}}));
  // The file was asked for twice, but the request without a key must be refused before it reaches
  // the service.
  EXPECT_EQ(svc.count("GET /v1/node/jobs/gj/files/data.bin"), 1u);

  // Straight from the bridge, with the token: not the proxy, so refused.
  TempDir job;
  (void)writeFile(job.path + "/input.json",
                  json({{"gets", json::array({{{"url", *base + "/peers"}, {"token", gw.Token()}}})}}).dump(), 0644);
  ::chmod(job.path.c_str(), 0777);
  // The bridge network goes around the proxy, and the mounted directory carries input.json in and
  // output.json out. The same token got 200 through the proxy, so the 403 here comes from the
  // caller's address.
  auto direct = c.run(Ctx(), Duration(120000),
                      {"run", "--rm", "--init", "--network", "bridge", "-e", "TASK_MODE=gwget", "-v",
                       job.path + ":/job", img->ref()});
  ASSERT_TRUE(direct.ok()) << direct.out;
  json out = parseJSON(readFile(job.path + "/output.json").valueOr("")).valueOr(json());
  EXPECT_EQ(out["results"][0], json({{"status", 403}, {"body", "forbidden\n"}})) << out;
  rm();
}
