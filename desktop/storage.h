#pragma once
// Storage sharing: the IPFS daemon within the member's budget, its pins kept in step with the
// service, storage proofs, and the network's private swarm.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/task.h"
#include "config.h"

namespace q {

class Engines;
class HttpClient;

using Query = std::map<std::string, std::vector<std::string>>;
// Proofs keyed by block + "|" + nonce; none on the first sync of a run and after a failed one.
using Proofs = std::optional<std::map<std::string, std::string>>;

struct StorageOptions {
  Duration restartAfter{30000};  // after the daemon died or stopped answering
  Duration stopGrace{10000};     // between the interrupt and the kill
  int readyTries = 60;
  Duration readyStep{1000};
  Duration readyCall{5000};          // one readiness try: a daemon that accepts but never answers
  Duration callLimit{120000};        // the sync's own calls to the daemon
  Duration peerLimit{10000};         // one peer connection
  int pinWorkers = 8;                // pins running at once; the rest wait their turn
  HttpClient* syncClient = nullptr;  // default: the component's own
};

// What the storage component needs: the settings, the data folder its repository lives in,
// and the engine store that installs its daemon.
struct StorageHooks {
  std::function<Settings()> settings;
  std::string dataDir;
  Engines* engines = nullptr;
};

class Storage {
 public:
  explicit Storage(StorageHooks h, StorageOptions o = {});
  ~Storage();
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  // Both return at once: the old daemon is stopped in the background, and a new run starts
  // its own daemon only once the old one is gone.
  void Reload();
  void Stop();
  std::string Status() const { return status.get(); }
  int64_t Pins() const { return pins.load(); }

  AtomicText status{"off"};
  std::atomic<int64_t> used{0};
  std::atomic<int64_t> pins{0};

  std::string repo() const;
  std::string bin() const;

  // One sync with the service; the proofs it returns travel with the next one.
  Result<std::map<std::string, std::string>> sync(const Ctx& ctx, const Proofs& send);
  Result<std::vector<std::string>> pinned(const Ctx& ctx);
  bool applySwarmKey(const Ctx& ctx, const std::string& key);
  [[nodiscard]] q::Status setConfig(const std::string& key, const std::string& valueJSON);
  // One RPC call to the running daemon.
  Result<std::string> call(const Ctx& ctx, const std::string& cmd, const Query& query = {});
  // One command line; the trimmed output.
  Result<std::string> ipfs(const Ctx& ctx, const std::vector<std::string>& args);

 private:
  struct Daemon;
  struct Stopping;
  void run(Ctx ctx, uint64_t gen, std::vector<std::shared_ptr<Stopping>> before);
  bool setStatus(uint64_t gen, const std::string& text);
  q::Status setup(const Ctx& ctx);
  void stopLeftover(const Ctx& ctx);
  // Takes the daemon out of cmd_ and stops it in the background; with mu_ held.
  void stopDaemon();
  void restartLater(const Ctx& ctx);
  void reloadLater();
  void queuePin(const std::string& cid);
  void pinWorker();

  StorageHooks h_;
  Engines& eng_;
  StorageOptions o_;
  std::unique_ptr<HttpClient> ownSync_, rpc_;
  Ctx life_;  // ends with the component: the pins and collections that outlive runs

  std::mutex mu_;  // cancel_, gen_, cmd_, lastStop_, lastRun_
  Ctx cancel_;
  uint64_t gen_ = 0;
  std::shared_ptr<Daemon> cmd_;
  std::shared_ptr<Stopping> lastStop_, lastRun_;
  std::mutex cfgMu_, keyMu_;  // one edit of the config at a time; one private-network switch

  AtomicText api_, secret_;

  std::mutex pinMu_;
  std::set<std::string> pinning_;
  std::deque<std::string> pinQueue_;
  int pinBusy_ = 0;

  DropLog drops_;
  Retry runRetry_, reloadRetry_;  // disarmed by the destructor before the tasks are joined
  TaskGroup tasks_;  // last: joined before anything above goes
};

// QUORLIN_SYNC_SECONDS (decimal seconds, fractions allowed); 300 s unset, unreadable or not positive.
Duration syncEvery();
// The storage budget in GB the daemon gets and the service hears: at least 5.
int64_t storageMaxGB(int64_t storageGB);
// "<api>/<cmd>?<query>", keys in sorted order, values percent-encoded.
std::string rpcURL(const std::string& api, const std::string& cmd, const Query& query);
// Peer addresses from the service are dialled only when they name a public IP literal.
bool publicPeer(const std::string& multiaddr);
// SHA-256 over the nonce bytes and then the block bytes, as lower-case hexadecimal.
std::string storageProof(const std::string& nonce, const std::string& block);
// Sets one dotted key of a JSON config file; the file is replaced whole, never half-written.
[[nodiscard]] q::Status setConfigFile(const std::string& path, const std::string& key,
                                      const std::string& valueJSON);

}  // namespace q
