#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "base/fresh.h"

namespace q {

namespace {

static_assert(sizeof(std::atomic<int>) == sizeof(int), "a futex word");

// Sleeps while the word still holds `seen`; returns at once when it no longer does.
void waitWhile(std::atomic<int>& word, int seen) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wakeAll(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

int64_t nowNs() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

}  // namespace

FreshShare::Body FreshShare::get(const std::function<std::string()>& build, bool busy) {
  const uint64_t need = begun_.load() + 1;  // a build that begins from now on
  const uint64_t epoch = epoch_.load();
  auto body = [](std::shared_ptr<const Doc> d) { return Body(d, &d->body); };
  const int64_t now = window_ > 0 ? nowNs() : 0;
  if (window_ > 0) {
    if (now - windowStart_.load() > window_) {
      windowStart_.store(now);
      arrivals_.store(0);
    }
    if (arrivals_.fetch_add(1) + 1 >= kFlood) busy = true;
  }
  if (busy && window_ > 0) {
    auto d = latest_.load();
    if (d && d->epoch == epoch && now - d->begunAt <= window_) return body(std::move(d));
  }
  for (;;) {
    const int ended = ended_.load();
    // A document is stored before its number: a number seen here has its document (or a newer one).
    if (done_.load() >= need) return body(latest_.load());
    bool idle = false;
    if (!building_.compare_exchange_strong(idle, true)) {
      waiting_++;
      waitWhile(ended_, ended);
      waiting_--;
      continue;
    }
    const uint64_t mine = begun_.fetch_add(1) + 1;
    auto finish = [&] {
      building_.store(false);
      ended_.fetch_add(1);
      if (waiting_.load() > 0) wakeAll(ended_);
    };
    auto d = std::make_shared<Doc>();
    d->begunAt = nowNs();
    d->epoch = epoch_.load();
    try {
      d->body = build();
    } catch (...) {
      finish();
      throw;
    }
    std::shared_ptr<const Doc> done = std::move(d);
    latest_.store(done);
    done_.store(mine);
    finish();
    return body(std::move(done));
  }
}

}  // namespace q
