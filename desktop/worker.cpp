#include "worker.h"

namespace q {

Worker::Worker(App& app, Engines& engines) : app_(app), engines_(engines) {}
Worker::~Worker() { Stop(); }
void Worker::Reload() {}
void Worker::Stop() {}
void Worker::Wake() { jobPush_.notify(); }
void Worker::StopAll() {}
json Worker::State() const {
  return {{"gpu", gpuJobs.load()},
          {"cpu", cpuJobs.load()},
          {"gpuBusy", gpuBusy.load()},
          {"cpuBusy", cpuBusy.load()},
          {"lastError", lastError.get()}};
}

}  // namespace q
