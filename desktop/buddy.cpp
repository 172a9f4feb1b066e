#include "buddy.h"

#include "base/util.h"

namespace q {

Buddy::Buddy(App& app) : app_(app), runId_(randToken().substr(0, 12)) {}
void Buddy::run(const Ctx&) {}

void Buddy::emit(const std::string& kind, const std::string& text) {
  std::lock_guard lk(mu_);
  json e = {{"seq", ++seq_}, {"kind", kind}, {"at", unixNow()}};
  if (!text.empty()) e["text"] = text;
  events_.push_back(std::move(e));
  while (events_.size() > 50) events_.pop_front();
}

void Buddy::JobDone() {
  {
    std::lock_guard lk(mu_);
    jobs_++;
  }
  emit("job", "");
}

json Buddy::events() const {
  std::lock_guard lk(mu_);
  return json(std::vector<json>(events_.begin(), events_.end()));
}

}  // namespace q
