#pragma once
// The job worker: one long-poll loop per shared device kind takes jobs from the service's
// queue, hands each to the component that can do it, relays progress and posts the result.
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "artifacts.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/task.h"
#include "config.h"
#include "plan.h"
#include "split.h"
#include "sysinfo.h"

namespace q {

class Engines;

// A job as the poll's 200 answer carries it.
struct jobMsg {
  jobMsg() = default;
  jobMsg(std::string i, std::string t, std::string m, std::string in = "null", std::string bad = {})
      : id(std::move(i)),
        type(std::move(t)),
        model(std::move(m)),
        input(std::move(in)),
        invalid(std::move(bad)) {}

  std::string id;
  std::string type;
  std::string model;
  std::string input = "null";  // raw JSON text, passed on undecoded
  // Set when the message had a usable id but was otherwise unusable; the job is answered
  // with this error instead of being run.
  std::string invalid;
};

// Decodes a poll answer. An answer without a usable id is an error (there is nobody to
// answer); other faults come back in `invalid`. `truncated`: the body went over the cap.
Result<jobMsg> parseJobMsg(std::string_view body, bool truncated = false, size_t cap = 0);

inline constexpr const char* errRetired =
    "this engine is retired: Quorlin runs models as chains of kelpd stages";

// A task handler: the job's context, the job, its task and the progress function.
using TaskHandler =
    std::function<Result<json>(const Ctx&, const jobMsg&, const TaskSpec&, const ProgressFn&)>;

// What the worker needs from the rest of the node. Start-up wires these to the App's
// components; tests script them. An empty hook answers as the component would while it
// is absent: nothing offered, nothing ready, and that component's own error for a job sent to it.
struct WorkerHooks {
  std::function<Settings()> settings;
  std::function<std::string()> apiBase;
  std::function<HttpClient&()> client;  // the shared service transport
  std::function<std::string()> dataDir;

  // The plan.
  std::function<bool()> planGot;
  std::function<int64_t()> planVersion;
  std::function<std::vector<PlanItem>()> items;
  std::function<std::optional<PlanItem>()> splitItem;
  std::function<std::optional<PlanItem>()> groupItem;
  std::function<bool()> gpuWorks;
  std::function<bool()> useCUDA;
  std::function<void()> replan;  // force a beat and kick the planner

  // The machine and the gates.
  std::function<Resources()> resources;
  std::function<std::string()> gamePause;
  std::function<bool()> userIdle;
  std::function<std::string()> hubStatus;

  // Engines and plan files.
  std::function<bool(const std::string&)> engineSupported;
  std::function<std::string(const std::string&)> engineState;
  std::function<Status(const Ctx&, const std::string&)> ensureEngine;
  std::function<Status(const Ctx&, const ModelFile&)> ensureFile;
  std::function<bool(const ModelFile&)> fileReady;

  // Split chains.
  std::function<std::string()> splitStatus;
  std::function<bool(const std::string&)> servesModel;
  std::function<bool(const std::string&)> servesImage;
  std::function<bool()> canHead;
  std::function<int()> headJobs;
  std::function<Result<ChatResult>(const Ctx&, const std::string&, const json&)> chat;
  std::function<Result<ChatResult>(const Ctx&, const std::string&, const std::string&)> image;
  std::function<Result<ChatResult>(const Ctx&, const std::string&, const std::string&)> video;
  // A job of the split chains starts (true) or ends (false): crash reports name it.
  std::function<void(const std::string& jobId, bool inFlight)> chainJob;

  // Tasks: the container runtime works for the task (GPU support when it asks for it) and
  // the image policy allows its image; its image is present; pull it.
  std::function<bool(const TaskSpec&)> containerUsable;
  std::function<bool(const TaskSpec&)> containerReady;
  std::function<Status(const Ctx&, const TaskSpec&)> pull;
  std::function<bool(const std::string&)> groupHeadReady;
  TaskHandler runContainer;  // throw-away job containers
  TaskHandler callServer;    // model-server containers
  TaskHandler callGroup;     // container groups
  TaskHandler runTrainer;    // the fine-tune trainer
  // The job input names job files to move (an input the file rules reject names none).
  std::function<bool(const std::string& input)> movesFiles;

  std::function<void()> jobDone;  // the companion counts a finished job
};

struct WorkerOptions {
  Duration noTypesWait{3000};
  Duration pauseWait{5000};
  Duration idleWait{30000};
  Duration drainStep{1000};
  Duration pollErrorWait{15000};
  Duration hubWait{300000};
  Duration videoStep{1000};
  Duration pollTimeout{75000};
  int pollWaitSec = 55;
  Duration releaseTimeout{15000};
  Duration progressTimeout{10000};
  Duration resultTimeout{60000};
  Duration resultBackoff{3000};  // times the number of tries made so far
  int resultTries = 3;
  Duration jobLimit{240000};
  Duration imageLimit{720000};
  Duration videoLimit{1200000};
  Duration taskExtra{180000};
  Duration taskFilesExtra{3780000};
  Duration generatingEvery{60000};
  Duration pullRetry{5000};
  Duration pullFailWait{60000};
  size_t maxJobBytes = 16u << 20;  // a job message above this is refused
};

class Worker {
 public:
  explicit Worker(WorkerHooks h, WorkerOptions o = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Restarts the loops from the settings.
  void Reload();
  // Ends the loops and every running job's context and waits for their tasks.
  void Stop();
  // Wakes loops that wait for a hub push of kind job.
  void Wake();
  // For an update: stops polling (polls in flight end at once); a job that still arrives
  // goes back to the queue. Does not wait.
  void Drain();
  void Undrain();
  // The stop path: ends both loops, their polls and every running job's context. Does not
  // wait and leaves draining as it is.
  void StopAll();

  // The UI's jobs object: gpu, cpu, gpuBusy, cpuBusy, lastError.
  json State() const;
  bool busy() const { return gpuBusy.load() > 0 || cpuBusy.load() > 0; }
  bool draining() const { return draining_.load(); }

  // Job types and models the plan lets this loop serve now (also the heartbeat's lists).
  std::pair<std::vector<std::string>, std::vector<std::string>> types(const std::string& kind) const;
  bool taskReady(const TaskSpec& t, const std::string& kind) const;
  // The retired image engine's crash marker from earlier versions exists.
  bool sdBroken() const;

  // One job on the calling task; returns after its result was posted.
  void run(const Ctx& ctx, const std::string& kind, const jobMsg& msg);
  int progress(const std::string& id, const json& obj);
  void report(const std::string& id, const json& output, const std::optional<Error>& err, double units,
              double seconds);
  // One long poll: a job, none (204 or draining), or the poll's error.
  Result<std::optional<jobMsg>> next(const Ctx& ctx, const std::string& kind);
  // Hands a job back to the queue unrun (an update is under way).
  void release(const jobMsg& msg);
  // The poll body for a loop.
  json pollBody(const std::string& kind) const;
  // The time limit of a job.
  Duration limitFor(const jobMsg& msg) const;

  std::atomic<int64_t> gpuJobs{0}, cpuJobs{0};
  std::atomic<int64_t> gpuBusy{0}, cpuBusy{0};
  AtomicText lastError;

 private:
  struct Wanted {
    std::string type, engine, model;
  };
  void fillDefaults();
  void loop(const Ctx& ctx, const std::string& kind);
  void prepare(const Ctx& ctx, const std::string& kind);
  std::vector<Wanted> wanted(const std::string& kind) const;
  std::vector<PlanItem> taskItems(const std::string& kind) const;
  bool inGroup() const;
  std::optional<TaskSpec> taskSpec(const std::string& model) const;
  std::string nativeEngine(const TaskSpec& t, const std::string& kind) const;
  struct Outcome {
    json output;
    std::optional<Error> err;
    double units = 0;
  };
  Outcome dispatch(const Ctx& job, const jobMsg& msg, const std::optional<TaskSpec>& task,
                   const ProgressFn& pf);
  Outcome chat(const Ctx& job, const jobMsg& msg);
  Result<ClientResponse> post(const Ctx& ctx, const std::string& path, const std::string& body,
                              Duration timeout, size_t maxBody = 64 << 10);
  // Tasks the worker starts: loops, preparations, detached video jobs. Stop waits for them.
  // False, with a line, when no thread can be had.
  bool spawn(std::function<void()> fn) {
    auto st = tasks_.spawn(std::move(fn));
    if (!st.ok()) drops_.note("worker: a task dropped: " + st.error().msg);
    return st.ok();
  }

  WorkerHooks h_;
  WorkerOptions o_;
  Ctx life_;  // ends only when the worker goes away: bounds reports and releases

  mutable std::atomic<bool> sdCrashed_{false};
  Queue<int> wake_{2};
  std::atomic<int32_t> videos_{0};
  std::mutex mu_;  // guards cancel_
  Ctx cancel_;
  bool started_ = false;
  std::atomic<bool> draining_{false};

  struct Poll {
    uint64_t gen = 0;
    Ctx ctx;
  };
  std::mutex pollsMu_;
  std::map<std::string, Poll> polls_;
  uint64_t pollGen_ = 0;

  DropLog drops_;
  Retry gpuRetry_, cpuRetry_;
  TaskGroup tasks_;
};

// A free TCP port on the loopback interface (free when returned, not reserved).
Result<int> freePort();
// The environment an engine's binaries start with: its own folder on the library path.
Env engineEnv(const Engines& eng, const std::string& engine);

}  // namespace q
