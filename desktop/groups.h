#pragma once
// Container groups spread over members.
#include <mutex>
#include <string>

namespace q {

class App;

class Groups {
 public:
  explicit Groups(App& app);
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;
  void Reload();
  void Stop();
  std::string RelayTarget() const;
  std::string Status() const;

 private:
  App& app_;
  mutable std::mutex mu_;
};

}  // namespace q
