#pragma once
// One build of an answer shared by the requests that arrive together.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace q {

// Lets requests share builds of an answer. A request that comes alone always gets a build
// begun after it arrived; one that finds a build running waits for the next, which the first
// of the waiters starts. While other requests are being answered at the same moment, a
// request may also take an answer begun at most `window` ago, unless `changed()` was called
// since that build began; so may one of a flood (kFlood or more requests within one window),
// which no client reading answers one after another makes. Under load a few hundred builds a
// second at most serve every request.
class FreshShare {
 public:
  using Body = std::shared_ptr<const std::string>;
  explicit FreshShare(std::chrono::nanoseconds window = {}) : window_(window.count()) {}
  // `busy`: other requests are being answered now.
  Body get(const std::function<std::string()>& build, bool busy = false);
  // Something the answer shows has changed: no answer begun before this serves again.
  void changed() { epoch_++; }
  // Requests waiting for a build to end (tests).
  size_t waiting() const { return waiting_.load(); }
  static constexpr int kFlood = 8;

 private:
  struct Doc {
    std::string body;
    int64_t begunAt = 0;  // steady clock, ns
    uint64_t epoch = 0;
  };
  const int64_t window_;
  // Waiters sleep on `ended_` and all wake at once when a build ends, with no lock to take in
  // turn and no spinning: either made the woken requests queue behind each other.
  std::atomic<uint64_t> begun_{0};  // builds begun so far
  std::atomic<uint64_t> done_{0};   // the number of the newest finished build
  std::atomic<uint64_t> epoch_{0};
  std::atomic<bool> building_{false};
  std::atomic<int> ended_{0};  // builds ended, finished or failed
  std::atomic<size_t> waiting_{0};
  std::atomic<std::shared_ptr<const Doc>> latest_;
  // Requests that arrived since windowStart_; a count, not an exact rate.
  std::atomic<int64_t> windowStart_{0};
  std::atomic<int> arrivals_{0};
};

}  // namespace q
