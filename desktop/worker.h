#pragma once
// The job worker: long-polls the job queue per device kind and dispatches jobs.
#include <atomic>
#include <string>

#include "base/ctx.h"
#include "base/json.h"

namespace q {

class App;
class Engines;

class Worker {
 public:
  Worker(App& app, Engines& engines);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Reload();
  void Stop();
  // Wakes a loop that waits for a hub push of kind job.
  void Wake();
  // Drains for an update: takes no new job and waits for the running ones.
  void StopAll();
  // The UI's jobs object: gpu, cpu, gpuBusy, cpuBusy, lastError.
  json State() const;
  bool busy() const { return gpuBusy.load() || cpuBusy.load(); }

  std::atomic<int64_t> gpuJobs{0}, cpuJobs{0};
  std::atomic<bool> gpuBusy{false}, cpuBusy{false};
  AtomicText lastError;

 private:
  App& app_;
  Engines& engines_;
  q::Wake jobPush_;
};

}  // namespace q
