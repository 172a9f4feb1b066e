// Job containers on the real runtime (podman with the project's configuration), with the task
// image the tests build.
//  - time: a whole job (hardened create, job folder in, start, wait, job folder out, removal)
//    against `podman run --rm` of the same image with the same job folder mounted, by hand.
//    Goal: at most 1.3x.
//  - memory: the node's resident memory per job container running at once. Goal: at most 2 MB.
// Usage: bench_containers_bench [jobs timed, default 5] [containers at once, default 4]
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "containers.h"
#include "fakes/test_images.h"

using namespace q;
using BenchClock = std::chrono::steady_clock;

namespace {

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench: %s failed\n", what.c_str());
    std::exit(1);
  }
}

double since(BenchClock::time_point t0) { return std::chrono::duration<double>(BenchClock::now() - t0).count(); }

double rssMB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return double(rss) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int together = argc > 2 ? std::atoi(argv[2]) : 4;
  test::RuntimeLock lock;
  auto img = test::testImage("job_task");
  must(img.ok(), "building the task image: " + (img.ok() ? "" : img.error().msg));
  ::unsetenv("QUORLIN_CONTAINER_CLI");
  ::setenv("QUORLIN_IMAGE_PREFIXES", "localhost/quorlin-test/", 1);
  char tmpl[] = "/tmp/quorlin-containers-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  // The timed jobs look for progress as often as a node does; the jobs run at once below look
  // every half second, to see them all running.
  Containers c(root + "/timed", ContainersOptions{.minTimeoutSec = 300});
  Containers watched(root + "/watched",
                     ContainersOptions{.progressEvery = Duration(500), .minTimeoutSec = 300});
  for (Containers* x : {&c, &watched}) {
    x->nodeID = [] { return std::string("n-bench"); };
    must(x->Check().first, "the container runtime");
  }
  TaskSpec t;
  t.runtime = "container";
  t.kind = "job";
  t.image = img->repo + ":1";
  t.digest = img->digest;
  t.cpus = 1;
  t.memMB = 128;
  t.env["TASK_MODE"] = "echo";
  auto progress = [](const json&) { return 200; };
  std::string input = json({{"prompt", "bench"}}).dump();
  must(c.Run(Ctx(), "bench-warm", "task:b", t, progress, input).ok(), "a first job");

  // By hand: the same image, the same job folder contract, the same run-time limits.
  std::string hand = root + "/hand";
  must(makeDirs(hand, 0777).ok() && writeFile(hand + "/input.json", input, 0644).ok(), "hand job folder");
  std::vector<std::string> byHand = {"podman", "run", "--rm", "--init", "--network", "none", "--memory", "128m",
                                     "--cpus", "1", "-e", "TASK_MODE=echo", "-v", hand + ":/job", img->ref()};
  must(runCommand(byHand, std::chrono::minutes(2)).exitCode == 0, "a first run by hand");

  // Interleaved, so that a load change on a shared machine hits both; medians against its noise.
  std::vector<double> ours, theirs;
  for (int i = 0; i < rounds; i++) {
    auto t0 = BenchClock::now();
    RunResult r = runCommand(byHand, std::chrono::minutes(2));
    theirs.push_back(since(t0));
    must(r.exitCode == 0, "podman run by hand");
    t0 = BenchClock::now();
    auto j = c.Run(Ctx(), fmt::format("bench-{}", i), "task:b", t, progress, input);
    ours.push_back(since(t0));
    must(j.ok(), "job: " + (j.ok() ? "" : j.error().msg));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  double ratio = median(ours) / median(theirs);
  std::printf("job container: %.2f s a job, podman run --rm by hand %.2f s (medians of %d)\n", median(ours),
              median(theirs), rounds);
  std::printf("  ratio %.2fx (goal at most 1.3x)\n", ratio);

  // Several jobs at once, each sleeping a while after its progress file: the node's memory
  // while they all run, against before.
  TaskSpec slow = t;
  slow.env["TASK_MODE"] = "progress";
  slow.env["SLEEP"] = "20";
  double before = rssMB();
  std::atomic<int> running{0}, done{0};
  std::vector<std::thread> jobs;
  for (int i = 0; i < together; i++)
    jobs.emplace_back([&, i] {
      auto r = watched.Run(Ctx(), fmt::format("bench-mem-{}", i), "task:b", slow,
                     [&](const json& p) {
                       if (jstr(p, "stage") == "working") running++;
                       return 200;
                     },
                     input);
      if (!r.ok()) std::fprintf(stderr, "bench: memory job: %s\n", r.error().msg.c_str());
      done++;
    });
  auto until = BenchClock::now() + std::chrono::seconds(120);
  while (running < together && done == 0 && BenchClock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  double during = rssMB();
  bool allRan = running >= together;
  for (auto& j : jobs) j.join();
  must(allRan, "running the jobs at once");
  double per = (during - before) / together;
  std::printf("memory: %.2f MB of node memory per running job container (%d at once; goal at most 2 MB)\n", per,
              together);
  (void)removeAll(root);
  return ratio <= 1.3 && per <= 2.0 ? 0 : 1;
}
