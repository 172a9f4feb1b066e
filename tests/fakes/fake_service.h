#pragma once
// A stand-in for the service API on 127.0.0.1: scripted answers per route
// ("POST /v1/auth/login") and a log of every request it received.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/http_server.h"
#include "base/json.h"

namespace q {

struct FakeRequest {
  std::string method, path, query;
  Headers headers;
  std::string body;
  std::string route() const { return method + " " + path; }
  json jsonBody() const { return parseJSON(body).valueOr(json()); }
};

struct FakeReply {
  int status = 200;
  std::string body{};
  Headers headers{};
  Duration delay{0};  // before answering; ends early at shutdown or when the client leaves
  // Sends only this many bytes of the body (announced whole) and then holds the connection
  // until the client leaves or the service stops: a download cut off mid-way.
  int64_t stallAfter = -1;

  static FakeReply json(const q::json& v, int status = 200) {
    FakeReply r;
    r.status = status;
    r.body = v.dump();
    r.headers.set("Content-Type", "application/json");
    return r;
  }
  // A poll with no job for now, held a while as the service does, asking the node to plan again.
  static FakeReply noJob(Duration delay) {
    FakeReply r;
    r.status = 204;
    r.delay = delay;
    r.headers.set("X-Quorlin-Replan", "1");
    return r;
  }
};

class FakeService {
 public:
  using Script = std::function<FakeReply(const FakeRequest&)>;

  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const { return url_; }
  int port() const { return port_; }

  // Scripts the answer of a route ("METHOD /path"); replaces an earlier one.
  void on(const std::string& route, Script s);
  void on(const std::string& route, FakeReply r);
  void onJSON(const std::string& route, const json& v, int status = 200) { on(route, FakeReply::json(v, status)); }

  // Requests received, in order; an empty route means all of them.
  std::vector<FakeRequest> requests(const std::string& route = {}) const;
  std::optional<FakeRequest> last(const std::string& route = {}) const;
  size_t count(const std::string& route = {}) const;
  // Waits until at least n requests of the route arrived.
  bool waitFor(const std::string& route, size_t n, Duration timeout = 5000ms) const;
  using Match = std::function<bool(const FakeRequest&)>;
  size_t count(const Match& m) const;
  bool waitFor(const Match& m, size_t n, Duration timeout = 5000ms) const;
  void clearLog();

 private:
  void serve(ServerRequest& req, ResponseWriter& w);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Script> routes_;
  std::vector<FakeRequest> log_;
  std::unique_ptr<HttpServer> server_;
  std::string url_;
  int port_ = 0;
};

// The local date daysAgo days before today as "YYYY-MM-DD", the service's day keys.
std::string localDay(int daysAgo);

}  // namespace q
