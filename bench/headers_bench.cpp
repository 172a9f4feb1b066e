// The header check every relayed request and every HTTP client call passes: time per request
// for a browser-sized header list, against the 1 microsecond it may cost, and against the
// decoding of the relay message that carries those headers.
// Usage: bench_headers_bench
#include <cstdio>

#include "base/http.h"
#include "base/util.h"
#include "relay.h"

using namespace q;

namespace {

template <class F>
double bestNsPer(int n, F&& f) {
  double best = 1e30;
  for (int round = 0; round < 5; round++) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) f();
    best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n);
  }
  return best;
}

}  // namespace

int main() {
  relayHeader h;
  h.method = "POST";
  h.path = "/v1/chat/completions";
  for (auto [k, v] : {std::pair<const char*, const char*>{"Accept", "application/json, text/event-stream"},
                      {"Accept-Encoding", "gzip, deflate, br"},
                      {"Accept-Language", "en-GB,en;q=0.9"},
                      {"Authorization", "Bearer 0123456789abcdef0123456789abcdef"},
                      {"Cache-Control", "no-cache"},
                      {"Content-Type", "application/json"},
                      {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko)"},
                      {"X-Request-Id", "5f0c2a9e-7d1b-4c3e-9a8f-2b6d4e1c0a7f"},
                      {"X-Quorlin-Model", "chat/model-7b"},
                      {"Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}})
    h.headers.add(k, v);
  std::string msg = encodeMessage(h, "{}");
  volatile size_t sink = 0;
  double check = bestNsPer(200000, [&] { sink = sink + badHeader(h.headers).size(); });
  double decode = bestNsPer(20000, [&] { sink = sink + decodeMessage(msg)->head.headers.size(); });
  std::printf("header check, %zu headers, best of 5\n", h.headers.size());
  std::printf("  check per request   %8.1f ns  %.3fx the 1 us budget (goal 1.000x or less)\n", check, check / 1000);
  std::printf("  relay head decode   %8.1f ns  the check adds %.3fx to it\n", decode, check / decode);
  return 0;
}
