#include "plan.h"

#include "app.h"

namespace q {

Planner::Planner(App& app) : app_(app) {}
Planner::~Planner() { Stop(); }
void Planner::Reload() {}
void Planner::Stop() {}
void Planner::Kick() { kick_.notify(); }
std::vector<PlanItem> Planner::Items() const {
  std::lock_guard lk(mu_);
  return items_;
}
std::optional<PlanItem> Planner::SplitItem() const { return std::nullopt; }
std::optional<PlanItem> Planner::HoldItem() const { return std::nullopt; }
std::optional<PlanItem> Planner::CoItem() const { return std::nullopt; }
std::optional<PlanItem> Planner::GroupItem() const { return std::nullopt; }
json Planner::textPart() const { return nullptr; }

}  // namespace q
