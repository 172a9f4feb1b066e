#pragma once
// The plan the service returns to the heartbeat, and the Planner loop that sends it.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"

namespace q {

class App;

struct ModelFile {
  std::string flag;
  std::string url;
  std::string sha256;
  int64_t sizeMB = 0;
};

struct TaskSpec {
  std::string kind;
  std::string image;
  std::string digest;
};

struct PlanItem {
  std::string model;
  std::string role;
  std::string engine;
  int blockStart = 0;
  int blockEnd = 0;
  std::optional<TaskSpec> task;
};

class Planner {
 public:
  explicit Planner(App& app);
  ~Planner();
  Planner(const Planner&) = delete;
  Planner& operator=(const Planner&) = delete;

  void Reload();
  void Stop();
  // Forces a fresh beat soon.
  void Kick();
  std::vector<PlanItem> Items() const;
  std::optional<PlanItem> SplitItem() const;
  std::optional<PlanItem> HoldItem() const;
  std::optional<PlanItem> CoItem() const;
  std::optional<PlanItem> GroupItem() const;
  int64_t version() const { return version_.load(); }
  json textPart() const;

 private:
  App& app_;
  q::Wake kick_;
  mutable std::mutex mu_;
  std::vector<PlanItem> items_;
  std::atomic<int64_t> version_{0};
};

}  // namespace q
