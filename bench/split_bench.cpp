// A chat job's round trip through Split::Chat against a direct call to the chain node,
// both against the same chain-node stand-in in one run. Goal: at most 2 ms added per job.
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <chrono>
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
#include "fakes/installed_stage.h"
#include "testutil.h"

using namespace q;

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a peer that leaves early is an error, not the end of the run
  int n = argc > 1 ? atoi(argv[1]) : 2000;
  TempDir dir;
  std::string data = dir.path + "/data";
  std::string standin = test::standinsDir(argc, argv, 2) + "/engine_standin";

  // The service's split peers call.
  auto svc = test::startPeersService(R"({"networkKey":"k","peers":[],"members":[]})");
  if (!svc) return 1;
  std::string record = dir.path + "/record.jsonl";
  setenv("STANDIN_RECORD", record.c_str(), 1);

  // Installed files as the installs leave them.
  if (!test::seedInstalledStage(data, standin)) return 1;

  auto st = Store::open(data);
  (*st)->Update([](Settings& s) {
    // No one-character values: assigning one sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105329).
    s.session = "session-1";
    s.gpu = true;
    s.nodeId = "self";
    s.nodeToken = "node-token-1";
  });
  std::unique_ptr<Store> store = std::move(st.value());
  Engines engines(data);
  SplitOptions o;
  o.enginePause = 50ms;
  o.probeStep = 50ms;
  o.nodeStep = 50ms;
  Split split(rigHooks(*store, &engines), o);
  PlanItem it;
  it.model = "m";
  it.role = "head";
  it.engine = "kelpd";
  it.blockEnd = 4;
  it.packURL = "https://files.example/m.gguf";
  it.packSHA = std::string(64, 'b');
  if (!test::seedSlice(engines, ModelFile{"", it.packURL, it.packSHA, 0})) return 1;
  split.hooks.items = [it]() -> std::pair<std::vector<PlanItem>, bool> { return {{it}, true}; };
  split.hooks.splitItem = [it] { return std::optional<PlanItem>(it); };
  split.hooks.coItem = [] { return std::optional<PlanItem>(); };
  split.Reload();
  for (int i = 0; i < 500 && split.Status() != "running"; i++) std::this_thread::sleep_for(20ms);
  if (split.Status() != "running") {
    fmt::print("stage did not start: {}\n", split.Status());
    return 1;
  }
  unsetenv("STANDIN_RECORD");
  std::string key;
  {
    std::ifstream f(record);
    std::string line;
    while (std::getline(f, line)) {
      auto j = parseJSON(line);
      if (j.ok() && (*j)["role"] == "vidloom" && (*j)["event"] == "start") key = (*j)["env"]["VL_API_KEYS"];
    }
  }
  int port = split.nodePortNow();
  // The stand-in keeps recording each request; that cost is the same on both sides.
  json input = {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}, {"max_tokens", 8}};
  json direct = {{"model", "m"}, {"messages", input["messages"]}, {"stream", false}, {"max_tokens", 8}};
  HttpClient client(ClientOptions{});
  std::vector<double> viaNode, viaDirect;
  auto once = [&](bool through) {
    auto t0 = std::chrono::steady_clock::now();
    if (through) {
      auto r = split.Chat(Ctx(), "m", input);
      if (!r.ok() || r->units != 8) std::abort();
    } else {
      ClientRequest rq;
      rq.method = "POST";
      rq.url = fmt::format("http://127.0.0.1:{}/v1/chat/completions", port);
      rq.headers.set("Authorization", "Bearer " + key);
      rq.headers.set("Content-Type", "application/json");
      rq.body = direct.dump();
      rq.hasBody = true;
      auto r = client.Do(rq);
      if (!r.ok() || r->status != 200) std::abort();
      auto j = parseJSON(r->body);
      if (!j.ok()) std::abort();
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  for (int i = 0; i < 100; i++) once(i % 2), once(!(i % 2));  // warm both connections
  for (int i = 0; i < n; i++) {
    bool first = i % 2;
    double a = once(first), b = once(!first);
    (first ? viaNode : viaDirect).push_back(a);
    (first ? viaDirect : viaNode).push_back(b);
  }
  auto stat = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    double sum = 0;
    for (double x : v) sum += x;
    return std::tuple{v[v.size() / 2], v[v.size() * 99 / 100], sum / double(v.size())};
  };
  auto [nm, np, na] = stat(viaNode);
  auto [dm, dp, da] = stat(viaDirect);
  fmt::print("chat round trips: {} each\n", viaNode.size());
  fmt::print("through Split::Chat  median {:.1f} us  p99 {:.1f} us  mean {:.1f} us\n", nm, np, na);
  fmt::print("direct to the node   median {:.1f} us  p99 {:.1f} us  mean {:.1f} us\n", dm, dp, da);
  fmt::print("added per job: median {:.1f} us, mean {:.1f} us (goal <= 2000 us): {}\n", nm - dm, na - da,
             na - da <= 2000 ? "met" : "MISSED");
  split.Stop();
  svc->shutdown();
  return na - da <= 2000 ? 0 : 1;
}
