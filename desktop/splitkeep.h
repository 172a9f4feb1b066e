#pragma once
// The keeper of kept slices.
#include <map>
#include <mutex>
#include <string>

#include "base/ctx.h"
#include "base/json.h"
#include "base/task.h"

namespace q {

class App;

class Keeper {
 public:
  explicit Keeper(App& app);
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;
  // Syncs the kept slices soon; never waits.
  void Kick() { kick_.notify(); }
  json Report() const;

 private:
  App& app_;
  q::Wake kick_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> errors_;
};

int kpimgEngineTag();

}  // namespace q
