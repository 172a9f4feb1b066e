#pragma once
// A member on the hub without a node of its own: it sends link signals to a node through the
// hub, shaped as a test wants them, and reads the node's signals to it.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/ctx.h"
#include "base/ws_client.h"
#include "mesh.h"
#include "relay.h"

namespace q::test {

class HubMember {
 public:
  // hubURL as the fake hub gives it; token names the member the hub takes this session for.
  HubMember(const std::string& hubURL, const std::string& token) {
    auto c = WsConn::dial(Ctx::background(), hubURL + "?token=" + token);
    if (!c) {
      err_ = c.error().msg;
      return;
    }
    ws_ = *c;
    reader_ = std::thread([this] { read(); });
  }
  ~HubMember() {
    if (ws_) ws_->shutdown();
    if (reader_.joinable()) reader_.join();
  }
  HubMember(const HubMember&) = delete;
  HubMember& operator=(const HubMember&) = delete;

  bool ok() const { return ws_ != nullptr; }
  const std::string& error() const { return err_; }

  // One signal (its JSON) to member `to`.
  Status signal(const std::string& to, const std::string& json) {
    return ws_->write(true, hubFrameHead(to, {0, 0, 1, kRelaySignal}) + json, Duration(30000));
  }

  // The next signal of kind t from member `from` within d; earlier ones of other kinds are
  // passed over.
  std::optional<meshSignal> next(const std::string& from, const std::string& t, Duration d) {
    std::unique_lock lk(mu_);
    auto until = Clock::now() + d;
    for (;;) {
      while (!got_.empty()) {
        auto [who, s] = std::move(got_.front());
        got_.pop_front();
        if (who == from && s.t == t) return s;
      }
      if (done_ || cv_.wait_until(lk, until) == std::cv_status::timeout) return std::nullopt;
    }
  }

  size_t seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  void read() {
    for (;;) {
      auto m = ws_->read();
      if (!m) break;
      const std::string& f = m->data;
      if (!m->binary || f.size() < 6 || f.compare(0, 4, "\xff\xff\xff\xff") != 0) continue;
      size_t n = size_t(uint8_t(f[4])) << 8 | uint8_t(f[5]);
      if (f.size() < 6 + n + kChunkHead || uint8_t(f[6 + n + 12]) != kRelaySignal) continue;
      auto s = decodeSignal(std::string_view(f).substr(6 + n + kChunkHead));
      if (!s) continue;
      std::lock_guard lk(mu_);
      got_.emplace_back(f.substr(6, n), std::move(*s));
      seen_++;
      cv_.notify_all();
    }
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }

  std::shared_ptr<WsConn> ws_;
  std::string err_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, meshSignal>> got_;
  size_t seen_ = 0;
  bool done_ = false;
};

}  // namespace q::test
