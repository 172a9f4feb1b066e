#pragma once
// The last 48 seconds of activity for the UI: four series of 24 samples, one every 2 s.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"

namespace q {

inline constexpr size_t kHistoryLen = 24;
inline constexpr Duration kSampleEvery{2000};
// The series: hub bytes per second, CPU and GPU jobs running (0 or 1), storage held in GB.
inline constexpr const char* kHistorySeries[] = {"bw", "cpu", "gpu", "sto"};

class History {
 public:
  History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Appends one value to each named series, dropping its oldest; other names are ignored.
  void push(const std::map<std::string, double>& sample);
  std::map<std::string, std::vector<double>> Snapshot() const;
  // The series as the state document's JSON text, made once per sample, not per request.
  std::string Dumped() const;

 private:
  void redump();
  mutable std::mutex mu_;
  std::map<std::string, std::vector<double>> data_;
  std::string dumped_;
};

// The document's value of a history: its series, or null before one exists.
json historyJSON(const History* h);
std::string historyText(const History* h);

// What one sampling step reads, and the sample it makes of it.
struct Reading {
  int64_t hubBytes = 0;
  int64_t cpuBusy = 0, gpuBusy = 0;
  int64_t storedBytes = 0;
};
std::map<std::string, double> sampleOf(const Reading& now, int64_t prevHubBytes);

// What the sampling task needs: a history to fill (made when the task starts, kept by the
// caller for its readers), the readings, and where the idle probe's answer goes.
struct SampleHooks {
  std::function<History&()> makeHistory;
  std::function<Reading()> read;
  std::function<void(bool)> setIdle;
};
// Samples a new history every 2 s until ctx ends.
void sampleLoop(const SampleHooks& h, const Ctx& ctx);

}  // namespace q
