#pragma once
// The container gateway: a small HTTP server that gives the node's containers the files of
// the jobs they run, the member relay to their partners and the partner list, without ever
// handing them the node token.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "artifacts.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/http_server.h"

namespace q {

class Containers;
struct splitPeers;

inline constexpr const char* kGatewayHeader = "X-Quorlin-Gateway";
inline constexpr int kGatewayPort = 47322;
inline constexpr int64_t kGatewayFileMax = int64_t(4) << 30;

// What the gateway needs from the rest of the node; start-up wires them to the App.
struct GatewayHooks {
  // The runtime works, and its kind ("podman" or "docker").
  std::function<std::pair<bool, std::string>()> runtime;
  // The host address the egress proxy reaches: the runtime's default bridge gateway.
  std::function<Result<std::string>(const std::string& kind)> listenHost;
  // The addresses the egress proxy connects from; nobody else is served.
  std::function<std::set<std::string>()> proxyAddrs;
  std::function<void(ServerRequest&, ResponseWriter&)> relay;
  std::function<Result<splitPeers>(const std::string& model)> peers;
  std::function<std::string()> selfID;
  std::function<std::string()> api;
  std::function<std::string()> nodeToken;
};

struct GatewayOptions {
  int port = kGatewayPort;
  Duration peerRefresh{2000};  // an unknown caller re-reads the proxy's addresses at most this often
  Duration peerMaxAge{30000};  // a known one once they are this old
};

class Gateway {
 public:
  explicit Gateway(GatewayHooks h, GatewayOptions o = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The address the egress proxy forwards to; starts the server on first use.
  Result<std::string> URL();
  std::string Token() const { return token_; }
  // Lends a job's files to containers: its key and the function that takes the loan back.
  std::pair<std::string, std::function<void()>> AddJob(const std::string& job, const jobArtifacts& files);

  void serve(ServerRequest& req, ResponseWriter& w);

 private:
  struct gatewayJob {
    std::string key;
    std::set<std::string> in, out;
  };
  void jobFile(ServerRequest& req, ResponseWriter& w, bool tokenOK);
  bool allowed(const ServerRequest& req);

  GatewayHooks h_;
  GatewayOptions o_;
  const std::string token_;
  std::mutex mu_;  // base_, srv_, jobs_
  std::string base_;
  std::unique_ptr<HttpServer> srv_;
  std::map<std::string, std::shared_ptr<gatewayJob>> jobs_;
  std::mutex peerMu_;
  std::set<std::string> proxy_;
  std::optional<Clock::time_point> proxyRead_;
  HttpClient client_;
};

// Fills the runtime hooks (runtime, listenHost, proxyAddrs) from a container driver.
void useRuntime(GatewayHooks& h, Containers& c);
// Constant-time equality of two secrets; texts of other lengths never match.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace q
