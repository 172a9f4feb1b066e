#pragma once
// The life of a version after an update: the local UI of the copy that runs on this computer
// (hand-over of a second start to it), the watchdog that judges a new version and rolls it
// back, its health report and start-up guard, and the engine processes runs leave behind.
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http_client.h"

namespace q {

struct updateRecord;

// One call to the local UI at addr ("127.0.0.1:<port>"), marked as the UI's own. An answer
// of any status is a success; without one, the transport error.
Result<ClientResponse> localUI(const std::string& addr, const std::string& method, const std::string& path,
                               const std::string& body = {}, Duration timeout = std::chrono::seconds(3));

// Hands the launch over to the copy that holds addr; true when it took it (a 2xx answer).
bool handOver(const std::string& addr);

// The watchdog's judgement of one poll.
enum class watchOutcome { wait = 0, healthy = 1, retry = 2, fail = 3, keptOffline = 4 };
struct watchInput {
  Duration elapsed{0};
  bool healthy = false;
  bool exited = false;
  std::string exitReason;
  int exits = 0;
  bool uiAnswers = false;
  bool networkUp = false;
  Duration deadline{90000};
};
std::pair<watchOutcome, std::string> watchDecide(const watchInput& in);
Duration watchDeadline();
bool uiAnswers(const std::string& addr);
// Whether the hub and the service API accept a TCP connection.
bool networkUp();
bool watchdogAlive();
// Where the previous version is back (or lies); "" when it is gone.
std::string restorePrevious(const updateRecord& r);
Status doRollback(const std::string& dataDir, const std::string& reason, const updateRecord& r);
void rollbackWith(const std::string& dataDir, const std::string& reason, const updateRecord& r);

// What the health report of a new version watches: the local UI and the hub session.
struct HandoverHooks {
  std::string dataDir;
  std::string uiAddr;
  std::function<std::string()> hubStatus;  // the hub session's status word, "" before it exists
};
// Once this version's UI answers and its hub session settled, marks it healthy for the watchdog.
void reportHealthy(const HandoverHooks& h);

// The machine's processes as this user can see them.
struct procInfo {
  pid_t PID = 0;
  pid_t PPID = 0;
  std::string Exe;
};
std::vector<procInfo> listProcs();
bool underDir(const std::string& path, const std::string& dir);
std::vector<pid_t> ownedOf(const std::vector<procInfo>& procs, pid_t root, const std::string& dir);
std::vector<pid_t> orphansOf(const std::vector<procInfo>& procs, const std::string& dir, pid_t self);
std::vector<pid_t> ownedDescendants(const std::string& dir);
void stopOwnedOrphans(const std::string& dataDir);
void waitGone(const std::vector<pid_t>& pids, Duration limit);

}  // namespace q
