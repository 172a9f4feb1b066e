/*
 * Runs a loopback HTTP server whose answers are looked up by "METHOD /path" and whose requests are
 * logged for later checks. A request goes through serve(), which logs it, wakes waiters, runs the
 * route's script and sends the reply, with an optional delay or stall. Scripts and log share one
 * mutex between the server's handlers and the calling test.
 */
#include "fakes/fake_service.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace q {

FakeService::FakeService() {
  // Port 0 lets the kernel choose a free port, so the URL can be built only after listening.
  auto l = listenTCP("127.0.0.1:0");
  if (!l) throw std::runtime_error("fake service: " + l.error().msg);
  port_ = l->port();
  url_ = "http://127.0.0.1:" + std::to_string(port_);
  ServerOptions o;
  o.handler = [this](ServerRequest& r, ResponseWriter& w) { serve(r, w); };
  server_ = std::make_unique<HttpServer>(std::move(o));
  server_->start(std::move(*l));
}

FakeService::~FakeService() { server_->shutdown(); }

void FakeService::on(const std::string& route, Script s) {
  std::lock_guard lk(mu_);
  routes_[route] = std::move(s);
}

void FakeService::on(const std::string& route, FakeReply r) {
  on(route, [r](const FakeRequest&) { return r; });
}

void FakeService::serve(ServerRequest& req, ResponseWriter& w) {
  FakeRequest fr;
  fr.method = req.method;
  fr.path = req.path;
  fr.query = req.query;
  fr.headers = req.headers;
  // Reads at most 64 MiB; a body that cannot be read is logged as empty.
  fr.body = req.readBody(64 << 20).valueOr("");
  Script script;
  {
    std::lock_guard lk(mu_);
    log_.push_back(fr);
    auto it = routes_.find(fr.route());
    // The script is copied out and run after the lock is released, so it may itself call on() or
    // requests() without deadlock.
    if (it != routes_.end()) script = it->second;
  }
  // Waiters wake before the reply is sent, so waitFor() proves arrival, not a finished answer.
  cv_.notify_all();
  FakeReply reply = script ? script(fr) : FakeReply::json({{"error", "not found"}}, 404);
  if (reply.delay.count() > 0 && !sleepCtx(req.ctx, reply.delay)) return;
  for (auto& [k, v] : reply.headers.entries()) w.headers().add(k, v);
  // With a 1000-byte body and stallAfter 300, the header announces 1000, 300 bytes go out and the
  // connection then hangs. A stallAfter of 1000 or more sends the body normally.
  if (reply.stallAfter >= 0 && size_t(reply.stallAfter) < reply.body.size()) {
    w.headers().set("Content-Length", std::to_string(reply.body.size()));
    w.writeHeader(reply.status);
    w.write(std::string_view(reply.body).substr(0, size_t(reply.stallAfter)));
    w.flush();
    while (sleepCtx(req.ctx, 1000ms)) {
    }
    w.abort();
    return;
  }
  w.writeHeader(reply.status);
  w.write(reply.body);
}

std::vector<FakeRequest> FakeService::requests(const std::string& route) const {
  std::lock_guard lk(mu_);
  std::vector<FakeRequest> out;
  for (auto& r : log_)
    if (route.empty() || r.route() == route) out.push_back(r);
  return out;
}

std::optional<FakeRequest> FakeService::last(const std::string& route) const {
  auto all = requests(route);
  if (all.empty()) return std::nullopt;
  return all.back();
}

namespace {
FakeService::Match onRoute(const std::string& route) {
  return [route](const FakeRequest& r) { return route.empty() || r.route() == route; };
}
}  // namespace

size_t FakeService::count(const std::string& route) const { return count(onRoute(route)); }

size_t FakeService::count(const Match& m) const {
  std::lock_guard lk(mu_);
  return size_t(std::count_if(log_.begin(), log_.end(), m));
}

bool FakeService::waitFor(const std::string& route, size_t n, Duration timeout) const {
  return waitFor(onRoute(route), n, timeout);
}

bool FakeService::waitFor(const Match& m, size_t n, Duration timeout) const {
  std::unique_lock lk(mu_);
  // Counts the whole log, so requests that came before the call count too, unless clearLog()
  // removed them.
  return cv_.wait_for(lk, timeout, [&] { return size_t(std::count_if(log_.begin(), log_.end(), m)) >= n; });
}

void FakeService::clearLog() {
  std::lock_guard lk(mu_);
  log_.clear();
}

std::string localDay(int daysAgo) {
  std::time_t t = std::time(nullptr) - std::time_t(daysAgo) * 86400;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char b[16];
  std::strftime(b, sizeof b, "%Y-%m-%d", &tm);
  return b;
}

}  // namespace q
