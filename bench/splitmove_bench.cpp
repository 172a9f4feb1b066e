// A block-range move done in place on the running stage against a full restart of the
// stage, both with the stand-ins in one run (goal: the move takes at most 0.2x the
// restart), and the split report with a 64 MiB split.log (goal: under 1 ms).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/http_server.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "split.h"
#include "split_rig.h"
#include "fakes/installed_stage.h"
#include "testutil.h"

using namespace q;

namespace {

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

bool waitFor(const std::function<bool()>& f) {
  for (int i = 0; i < 20000; i++) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int rounds = argc > 1 ? atoi(argv[1]) : 10;
  TempDir dir;
  std::string data = dir.path + "/data";
  std::string standin = test::standinsDir(argc, argv, 2) + "/engine_standin";

  // The service's split peers call.
  auto svc = test::startPeersService(R"({"networkKey":"k","peers":["peer-a"],"members":[]})");
  if (!svc) return 1;
  unsetenv("STANDIN_RECORD");
  unsetenv("STANDIN_FAIL");

  if (!test::seedInstalledStage(data, standin)) return 1;
  auto st = Store::open(data);
  (*st)->Update([](Settings& s) {
    // No one-character values: assigning one sets off GCC 12's false -Wrestrict at -O3 (GCC bug 105329).
    s.session = "session-1";
    s.enabled = true;
    s.gpu = true;
    s.nodeId = "self";
    s.nodeToken = "node-token-1";
  });
  std::unique_ptr<Store> store = std::move(st.value());
  Engines engines(data);
  // The shortened waits of the tests: the restart is timed without the fixed 5 s engine pause,
  // which only makes the comparison harder for the move.
  SplitOptions o;
  o.enginePause = 50ms;
  o.probeStep = 20ms;
  o.nodeStep = 20ms;
  o.settle = std::chrono::hours(1);
  Split split(rigHooks(*store, &engines), o);
  std::mutex mu;
  PlanItem it;
  it.model = "m";
  it.role = "head";
  it.engine = "kelpd";
  it.blockEnd = 8;
  it.blocks = 64;
  it.packURL = "https://files.example/m.gguf";
  it.packSHA = std::string(64, 'b');
  if (!test::seedSlice(engines, ModelFile{"", it.packURL, it.packSHA, 0})) return 1;
  auto current = [&] {
    std::lock_guard lk(mu);
    return it;
  };
  split.hooks.items = [&]() -> std::pair<std::vector<PlanItem>, bool> { return {{current()}, true}; };
  split.hooks.splitItem = [&] { return std::optional<PlanItem>(current()); };
  split.hooks.coItem = [] { return std::optional<PlanItem>(); };

  std::vector<double> restarts, moves;
  for (int r = 0; r < rounds; r++) {
    auto t0 = std::chrono::steady_clock::now();
    split.Reload();
    if (!waitFor([&] { return split.Status() == "running"; })) {
      fmt::print("stage did not start: {}\n", split.Status());
      return 1;
    }
    restarts.push_back(msSince(t0));
    int a = (r % 7) * 8;
    {
      std::lock_guard lk(mu);
      it.blockStart = a;
      it.blockEnd = a + 8;
    }
    std::string want = fmt::format("{}:{}", a, a + 8);
    t0 = std::chrono::steady_clock::now();
    split.ReloadWhenIdle();
    if (!waitFor([&] { return split.serving.get() == want && !split.moving.load(); })) {
      fmt::print("range did not move: serving {}\n", split.serving.get());
      return 1;
    }
    moves.push_back(msSince(t0));
  }
  double rm = median(restarts), mm = median(moves);
  fmt::print("stage restarts: {} rounds, median {:.1f} ms\n", restarts.size(), rm);
  fmt::print("in-place moves: {} rounds, median {:.1f} ms\n", moves.size(), mm);
  double ratio = mm / rm;
  fmt::print("move / restart: {:.3f} (goal <= 0.2): {}\n", ratio, ratio <= 0.2 ? "met" : "MISSED");
  split.Stop();

  // The report reads only the end of a large split.log.
  std::string log = data + "/split/split.log";
  {
    std::string chunk;
    for (int i = 0; chunk.size() < (1u << 20); i++) chunk += fmt::format("engine line {}\n", i);
    int64_t written = 0;
    (void)writeFile(log, "", 0600);
    FILE* f = fopen(log.c_str(), "a");
    while (written < (int64_t(64) << 20)) written += int64_t(fwrite(chunk.data(), 1, chunk.size(), f));
    fclose(f);
  }
  split.failedAt = unixNow();  // a recent failure makes every report carry the log tail
  std::vector<double> reports;
  for (int i = 0; i < 200; i++) {
    auto t0 = std::chrono::steady_clock::now();
    json rep = split.Report();
    reports.push_back(msSince(t0));
    if (!rep.contains("log")) return 1;
  }
  double pm = median(reports);
  fmt::print("split report with a 64 MiB split.log: median {:.3f} ms (goal < 1 ms): {}\n", pm,
             pm < 1 ? "met" : "MISSED");
  svc->shutdown();
  return ratio <= 0.2 && pm < 1 ? 0 : 1;
}
