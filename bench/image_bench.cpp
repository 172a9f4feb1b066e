// An image job through Split::Image against a direct call to the image-engine stand-in, and
// the memory an answer costs the node. Goals: at most 5 ms added at the median; peak resident
// growth at most 1.5 times the image's size (the node holds the answer once, as Base64).
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "split.h"
#include "split_rig.h"
#include "testutil.h"

using namespace q;

namespace {

int64_t statusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (startsWith(line, key)) return std::atoll(line.c_str() + std::strlen(key));
  return -1;
}

// Peak resident size is reset, so each measurement starts from what is resident now.
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Stage {
  TempDir dir;
  std::unique_ptr<Store> store;
  std::unique_ptr<Engines> engines;
  std::unique_ptr<Split> split;
};

bool startStage(Stage& s, const std::string& standin, int64_t size) {
  std::string data = s.dir.path + "/data";
  setenv("STANDIN_FAIL", fmt::format("kelpd-img:size={}", size).c_str(), 1);
  std::string files = data + "/engines/kelpd-img-8-bundle/files";
  if (!makeDirs(files, 0755).ok() || ::symlink(standin.c_str(), (files + "/kelpd-img").c_str()) != 0) return false;
  if (!writeFile(data + "/engines/kelpd-img-8-bundle/.ok", "", 0644).ok()) return false;
  if (!makeDirs(data + "/split/worker", 0755).ok() || ::symlink(standin.c_str(), (data + "/split/vidloom").c_str()) != 0)
    return false;
  if (!writeFile(data + "/split/.vidloom-48", "", 0644).ok()) return false;
  auto st = Store::open(data);
  (*st)->Update([](Settings& x) {
    // No one-character values: assigning one sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105329).
    x.session = "session-1";
    x.enabled = x.gpu = true;
    x.nodeId = "self";
    x.nodeToken = "node-token-1";
  });
  s.store = std::move(st.value());
  s.engines = std::make_unique<Engines>(data);
  ModelFile slice{"", "https://files.example/s.gguf", std::string(64, 'a'), 1};
  ModelFile vae{"-vae", "https://files.example/v.gguf", std::string(64, 'b'), 1};
  for (const ModelFile& f : {slice, vae}) {
    std::string p = s.engines->filePath(f);
    if (!makeDirs(dirName(p), 0755).ok() || !writeFile(p, "w", 0644).ok() || !writeFile(p + ".ok", "", 0644).ok())
      return false;
  }
  SplitOptions o;
  o.enginePause = 50ms;
  o.probeStep = 50ms;
  o.nodeStep = 50ms;
  s.split = std::make_unique<Split>(rigHooks(*s.store, s.engines.get()), o);
  s.split->hooks.bundleGPU = [](const std::string&) { return std::string("cpu"); };
  PlanItem it;
  it.model = "flux-dev";
  it.role = "head";
  it.engine = "kelpd-img";
  it.blockEnd = 8;
  it.blocks = 19;
  it.packURL = slice.url;
  it.packSHA = slice.sha256;
  it.packMB = 1;
  it.leadFiles = {vae};
  s.split->hooks.items = [it]() -> std::pair<std::vector<PlanItem>, bool> { return {{it}, true}; };
  s.split->hooks.splitItem = [it] { return std::optional<PlanItem>(it); };
  s.split->Reload();
  for (int i = 0; i < 400 && s.split->Status() != "running"; i++) std::this_thread::sleep_for(50ms);
  return s.split->Status() == "running";
}

const std::string kInput = R"({"prompt":"a fox","seed":7})";

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int n = argc > 1 ? atoi(argv[1]) : 200;
  std::string standins = argc > 2 ? argv[2] : dirName(dirName(std::string(realpath(argv[0], nullptr)))) + "/standins";
  std::string standin = standins + "/engine_standin";
  unsetenv("STANDIN_RECORD");

  auto l = listenTCP("127.0.0.1:0");
  if (!l.ok()) return 1;
  int svcPort = l->port();
  ServerOptions so;
  so.handler = [](ServerRequest&, ResponseWriter& w) {
    w.headers().set("Content-Type", "application/json");
    w.writeHeader(200);
    w.write(R"({"networkKey":"k","peers":[],"members":[]})");
  };
  HttpServer svc(so);
  svc.start(std::move(l.value()));
  setenv("QUORLIN_API", fmt::format("http://127.0.0.1:{}", svcPort).c_str(), 1);

  // Time: a 256 KiB picture, n jobs each way, alternating.
  {
    Stage s;
    if (!startStage(s, standin, 256 << 10)) {
      fprintf(stderr, "stage did not start: %s\n", s.split->Status().c_str());
      return 1;
    }
    auto [base, token] = s.split->TEServer();
    HttpClient direct([] {
      ClientOptions o;
      o.followRedirects = false;
      o.http2 = false;
      return o;
    }());
    std::vector<double> viaNode, straight;
    for (int i = 0; i < n + 5; i++) {
      auto t0 = std::chrono::steady_clock::now();
      ClientRequest rq;
      rq.method = "POST";
      rq.url = base + "/v1/image";
      rq.headers.set("X-VL-Internal", token);
      rq.headers.set("Content-Type", "application/json");
      rq.body = R"({"height":512,"model":"flux-dev","prompt":"a fox","seed":7,"stack":"dit","steps":0,"width":512})";
      rq.hasBody = true;
      auto r = direct.Do(rq);
      auto t1 = std::chrono::steady_clock::now();
      auto img = s.split->Image(Ctx(), "flux-dev", kInput);
      auto t2 = std::chrono::steady_clock::now();
      if (!r.ok() || r->status != 200 || !img.ok()) {
        fprintf(stderr, "call failed: %s\n", img.ok() ? "direct" : img.error().msg.c_str());
        return 1;
      }
      if (i < 5) continue;  // warm-up
      straight.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      viaNode.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    double a = median(straight), b = median(viaNode);
    printf("image 256 KiB: direct median %.3f ms, through the node %.3f ms, added %.3f ms (goal <= 5) %s\n", a, b,
           b - a, b - a <= 5 ? "PASS" : "FAIL");
  }

  // Memory: the largest answer an image may have, and one twice that size (refused).
  for (int64_t size : {int64_t(32) << 20, int64_t(64) << 20}) {
    Stage s;
    if (!startStage(s, standin, size)) return 1;
    std::this_thread::sleep_for(200ms);
    resetPeak();
    int64_t before = statusKB("VmRSS:");
    auto img = s.split->Image(Ctx(), "flux-dev", kInput);
    int64_t peak = statusKB("VmHWM:");
    double growth = double(peak - before) * 1024;
    printf("image %lld MiB: %s; peak resident growth %.1f MiB = %.2fx the answer (goal <= 1.5) %s\n",
           (long long)(size >> 20), img.ok() ? "made" : img.error().msg.c_str(), growth / 1048576, growth / double(size),
           growth / double(size) <= 1.5 ? "PASS" : "FAIL");
  }
  return 0;
}
