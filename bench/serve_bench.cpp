// Model-server benchmark, as figures measured in one run: task jobs answered by a warm model
// server (the whole job road: the server record, the egress proxy, the answer checks) against
// direct HTTP calls from the host to the same container. Goal: at most 5 ms added at the median.
// Needs podman (run as root) and the test images of the build.
// Usage: bench_serve_bench [jobs]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/http_client.h"
#include "base/util.h"
#include "containers.h"
#include "fakes/test_images.h"
#include "serve.h"

using namespace q;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 200;
  test::RuntimeLock lock;
  auto img = test::testImage("serve_task");
  auto proxy = test::testImage("egress_proxy");
  if (!img.ok() || !proxy.ok()) {
    std::fprintf(stderr, "images: %s\n", (img.ok() ? proxy.error() : img.error()).msg.c_str());
    return 1;
  }
  ::setenv("QUORLIN_IMAGE_PREFIXES", "localhost/quorlin-test/", 1);
  ::setenv("QUORLIN_EGRESS_IMAGE", proxy->ref().c_str(), 1);
  ::unsetenv("QUORLIN_CONTAINER_CLI");
  char tmpl[] = "/tmp/quorlin-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string node = "n-bench" + std::to_string(::getpid());
  Containers c(dir);
  c.nodeID = [&] { return node; };
  if (!c.Check().first) {
    std::fprintf(stderr, "no container runtime\n");
    return 1;
  }
  int rc = 0;
  {
    Servers s(c, [&] { return node; });
    TaskSpec t;
    t.kind = "serve";
    t.runtime = "container";
    t.image = img->repo + ":1";
    t.digest = img->digest;
    t.port = 8080;
    t.health = "/health";
    t.path = "/run";
    t.cpus = 1;
    t.memMB = 128;
    std::string body = R"({"prompt":"hello","n":1})";
    auto warm = s.Call(Ctx(), "task:bench", t, body, {});
    if (!warm.ok()) {
      std::fprintf(stderr, "first job: %s\n", warm.error().msg.c_str());
      rc = 1;
    } else {
      std::string name = serveName("task:bench", 0, node);
      // The isolated network has no host address: for the direct calls the container joins the
      // runtime's bridge as well, a network that lives on this machine.
      std::string bridge = c.kind() == "podman" ? "podman" : "bridge";
      (void)c.run(Ctx(), Duration(30000), {"network", "connect", bridge, name});
      std::string ip = trim(c.run(Ctx(), Duration(20000),
                                  {"inspect", "-f",
                                   "{{with index .NetworkSettings.Networks \"" + bridge + "\"}}{{.IPAddress}}{{end}}",
                                   name})
                                .out);
      if (ip.empty()) {
        std::fprintf(stderr, "the server has no address on %s\n", bridge.c_str());
        s.StopAll();
        return 1;
      }
      HttpClient direct(ClientOptions{.followRedirects = false, .http2 = false});
      std::vector<double> viaServer, viaDirect;
      for (int i = 0; i < n; i++) {
        auto t0 = Clock::now();
        auto r = s.Call(Ctx(), "task:bench", t, body, {});
        viaServer.push_back(ms(Clock::now() - t0));
        if (!r.ok()) {
          std::fprintf(stderr, "job: %s\n", r.error().msg.c_str());
          rc = 1;
          break;
        }
        ClientRequest rq;
        rq.method = "POST";
        rq.url = "http://" + ip + ":8080/run";
        rq.body = body;
        rq.headers.set("Content-Type", "application/json");
        t0 = Clock::now();
        auto d = direct.Do(rq);
        viaDirect.push_back(ms(Clock::now() - t0));
        if (!d.ok() || d->status != 200) {
          std::fprintf(stderr, "direct call %d to %s failed: %s\n", i, rq.url.c_str(),
                       d.ok() ? std::to_string(d->status).c_str() : d.error().msg.c_str());
          rc = 1;
          break;
        }
      }
      double a = median(viaServer), b = median(viaDirect);
      std::printf("jobs: %d\nwarm model server job, median: %.2f ms\ndirect call, median: %.2f ms\n", n, a, b);
      std::printf("added at the median: %.2f ms (goal <= 5 ms): %s\n", a - b, a - b <= 5 ? "met" : "NOT met");
      std::printf("ratio server/direct: %.2f\n", b > 0 ? a / b : 0);
    }
    s.StopAll();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return rc;
}
