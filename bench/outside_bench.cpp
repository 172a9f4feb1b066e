// Outside-input benchmarks, as figures measured in one run:
//  1. peak memory of decoding a heartbeat answer at the 8 MiB cap, as a multiple of the
//     answer's bytes: one made of empty lists (refused by its value count) and the worst one
//     still taken (as many values as allowed, the rest one long text);
//  2. the log rule for an outside value (a relay path), in nanoseconds per call;
//  3. the state document's JSON writing with bad bytes replaced, against the strict writer.
// Usage: bench_outside_bench [memory] [log] [dump]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "base/alloc.h"
#include "base/json.h"
#include "base/util.h"
#include "plan.h"

using namespace q;

namespace {

using BenchClock = std::chrono::steady_clock;

long vmHWMkB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The peak resident memory that decoding body adds, in a child of its own so that earlier
// cases leave nothing behind; -1 when the peak cannot be reset.
template <class F>
double decodePeakMB(F decode, bool* taken) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    int c = ::open("/proc/self/clear_refs", O_WRONLY);
    bool reset = c >= 0 && ::write(c, "5", 1) == 1;
    if (c >= 0) ::close(c);
    long before = vmHWMkB();
    bool ok = decode();
    long after = vmHWMkB();
    double out[2] = {reset ? double(after - before) / 1024 : -1, ok ? 1.0 : 0.0};
    (void)!::write(fds[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  double out[2] = {-1, 0};
  (void)!::read(fds[0], out, sizeof out);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  *taken = out[1] != 0;
  return out[0];
}

void memory() {
  const double mb = double(kMaxAnswerBytes) / (1 << 20);
  std::string lists = "{\"x\":[";
  while (lists.size() + 4 < kMaxAnswerBytes) lists += "[],";
  lists += "[]]}";
  // Each "[]," counts twice (an opening and a comma) and costs the most tree per byte.
  std::string worst = "{\"x\":[";
  for (size_t i = 0; i + 4 < kMaxAnswerValues / 2; i++) worst += "[],";
  worst += "[]],\"pad\":\"";
  worst += std::string(kMaxAnswerBytes - worst.size() - 2, 'p') + "\"}";
  struct Case {
    const char* name;
    const std::string& body;
    bool bounded;
  } cases[] = {{"empty lists, values unbounded", lists, false},
               {"empty lists", lists, true},
               {"worst taken", worst, true}};
  for (const auto& c : cases) {
    bool taken = false;
    double peak = decodePeakMB(
        [&] { return c.bounded ? decodeBeatAnswer(c.body).ok() : parseJSON(c.body, kMaxJSONDepth).ok(); }, &taken);
    std::printf("heartbeat answer of %.1f MiB (%s, %s): peak +%.1f MiB = %.2fx the answer\n",
                double(c.body.size()) / (1 << 20), c.name, taken ? "taken" : "refused", peak, peak / mb);
  }
}

template <class F>
double nsPerCall(F f, int n) {
  auto t0 = BenchClock::now();
  size_t sink = 0;
  for (int i = 0; i < n; i++) sink += f(i);
  double ns = std::chrono::duration<double, std::nano>(BenchClock::now() - t0).count() / n;
  if (sink == 42) std::printf(" ");
  return ns;
}

void log() {
  const int n = 2'000'000;
  std::string plain = "/v1/chat/completions", query = "/kpimg/v1/te?model=flux-dev&key=0123456789abcdef&n=2",
              hostile = "/v1/x?k=\x01\n2026/01/01 00:00:00 forged\x1b[2J\xff";
  for (auto& [name, v] : {std::pair<const char*, const std::string&>{"plain path", plain}, {"path with query", query},
                          {"hostile path", hostile}}) {
    double ns = nsPerCall([&](int) { return logSafe(v).size(); }, n);
    std::printf("log rule, %s (%zu B): %.0f ns per value\n", name, v.size(), ns);
  }
}

void dump() {
  json doc = json::object();
  for (int i = 0; i < 200; i++)
    doc["members"].push_back({{"id", "n-" + std::to_string(i)}, {"status", "running: kelpd blocks 0-15 on Vulkan0"},
                              {"rttMs", i * 3}, {"ready", {"qwen-7b", "flux-dev"}}, {"busy", i % 2 == 0}});
  const int n = 2000;
  double strict = nsPerCall([&](int) { return doc.dump().size(); }, n);
  double safe = nsPerCall([&](int) { return dumpJSON(doc).size(); }, n);
  std::printf("state-sized document (%zu B): strict %.1f us, bad bytes replaced %.1f us: %.2fx\n", doc.dump().size(),
              strict / 1000, safe / 1000, safe / strict);
}

}  // namespace

int main(int argc, char** argv) {
  setHeapPolicy();
  auto want = [&](const char* w) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; i++)
      if (std::strcmp(argv[i], w) == 0) return true;
    return false;
  };
  if (want("memory")) memory();
  if (want("log")) log();
  if (want("dump")) dump();
  return 0;
}
