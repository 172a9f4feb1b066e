/*
 * Keeps a fixed-length series of samples per name, along with their JSON text. sampleLoop takes a
 * reading each step, sampleOf turns it into values, and push shifts them in and rebuilds the text
 * under the lock, so that readers just copy finished text.
 */
#include "history.h"

#include "probes.h"

namespace q {

History::History() {
  for (const char* s : kHistorySeries) data_[s] = std::vector<double>(kHistoryLen, 0.0);
  redump();
}

// Takes no lock itself: push already holds mu_, and the constructor runs before the object is
// shared.
void History::redump() { dumped_ = dumpHTMLSafe(json(data_)); }

std::string History::Dumped() const {
  std::lock_guard lk(mu_);
  return dumped_;
}

void History::push(const std::map<std::string, double>& sample) {
  std::lock_guard lk(mu_);
  for (auto& [name, v] : sample) {
    auto it = data_.find(name);
    // An unknown name is dropped, so a sample cannot add a series.
    if (it == data_.end()) continue;
    auto& series = it->second;
    series.erase(series.begin());
    series.push_back(v);
  }
  redump();
}

std::map<std::string, std::vector<double>> History::Snapshot() const {
  std::lock_guard lk(mu_);
  return data_;
}

std::string historyText(const History* h) { return h ? h->Dumped() : "null"; }

json historyJSON(const History* h) {
  if (!h) return nullptr;
  json j = json::object();
  for (auto& [name, series] : h->Snapshot()) j[name] = series;
  return j;
}

// Bytes going from 3000 to 5000 give a bw of 1000.
std::map<std::string, double> sampleOf(const Reading& now, int64_t prevHubBytes) {
  return {{"bw", double(now.hubBytes - prevHubBytes) * 0.5},
          {"cpu", now.cpuBusy > 0 ? 1.0 : 0.0},
          {"gpu", now.gpuBusy > 0 ? 1.0 : 0.0},
          {"sto", double(now.storedBytes) / 1e9}};
}

void sampleLoop(const SampleHooks& h, const Ctx& ctx) {
  History& hist = h.makeHistory();
  int64_t prev = 0;
  auto next = Clock::now();
  for (;;) {
    // The idle probe talks to the X server: read once per step, not once per state request.
    h.setIdle(userIdle());
    // Steps from the last deadline, not from now, so the time a reading takes does not add up.
    next += kSampleEvery;
    if (!sleepCtx(ctx, std::chrono::duration_cast<Duration>(next - Clock::now()))) return;
    Reading r = h.read();
    hist.push(sampleOf(r, prev));
    prev = r.hubBytes;
  }
}

}  // namespace q
