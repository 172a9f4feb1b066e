/*
 * Polls the service for jobs, runs each one through the hooks and posts its result back, with one
 * loop for gpu work and one for cpu work. Reload starts the loops under a fresh cancellable
 * context; each turn offers what types() finds ready, waits in next() for a job and hands it to
 * run(), which dispatches and reports it. Preparing engines, files and containers runs beside the
 * loop, so the offer grows as they get ready. Progress and results are posted under life_ instead
 * of the loop's context, so a job cut short by StopAll can still deliver its answer.
 */
#include "worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/log.h"
#include "base/util.h"
#include "engines.h"
#include "nethealth.h"

namespace q {

namespace {

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Any accel other than "cpu", an empty one included, counts as gpu.
std::string deviceOf(const TaskSpec& t) { return t.accel == "cpu" ? "cpu" : "gpu"; }

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

// An Error means that no usable id was found, so nobody can be answered. Once the id is known, a
// fault in the rest goes into invalid, and run() turns that into the job's error result.
Result<jobMsg> parseJobMsg(std::string_view body, bool truncated, size_t cap) {
  if (truncated) {
    // The id can still be read when the service put it first; then the job gets an
    // error result instead of waiting out its time at the service.
    static const RE2 lead(R"re(^\s*\{\s*"[iI][dD]"\s*:\s*"([A-Za-z0-9._-]{1,128})")re");
    std::string id;
    std::string big = fmt::format("job message larger than {} bytes", cap);
    // The match is anchored at the opening brace: {"id":"j1",… yields j1, while
    // {"type":"chat","id":"j1",… yields nothing and ends in the error below.
    if (RE2::PartialMatch(re2::StringPiece(body.data(), std::min<size_t>(body.size(), 512)), lead, &id) &&
        safeName(id)) {
      jobMsg m;
      m.id = id;
      m.invalid = big;
      return m;
    }
    return Error(big);
  }
  auto j = parseJSON(body);
  if (!j.ok()) return wrap("job message", j.error());
  if (!j->is_object()) return Error("job message: not a JSON object");
  const json* id = jfind(*j, "id");
  if (!id || !id->is_string() || id->get<std::string>().empty()) return Error("job message: no job id");
  jobMsg m;
  m.id = id->get<std::string>();
  // The id goes into the service's paths.
  if (!safeName(m.id)) return Error("job message: job id is not a plain name");
  // A missing or null field stays empty. A field of the wrong type doesn't fail the parse; the
  // first such complaint is kept in invalid.
  auto text = [&](const char* key, std::string& out) {
    const json* v = jfind(*j, key);
    if (!v || v->is_null()) return;
    if (!v->is_string()) {
      if (m.invalid.empty()) m.invalid = fmt::format("job message: {} is not a string", key);
      return;
    }
    out = v->get<std::string>();
  };
  text("type", m.type);
  text("model", m.model);
  // The input is carried as JSON text, so a handler that needs its fields parses it again, as
  // chat() does.
  if (const json* in = jfind(*j, "input")) m.input = dumpJSON(*in);
  return m;
}

Worker::Worker(WorkerHooks h, WorkerOptions o) : h_(std::move(h)), o_(o) { fillDefaults(); }

// life_ goes first: Stop waits for the tasks, and a task in report() would otherwise sit through
// its remaining tries and pauses.
Worker::~Worker() {
  life_.cancel();
  Stop();
}

void Worker::fillDefaults() {
  // The variadic lambda takes whatever arguments a hook has, so one helper serves yes/no hooks of
  // different signatures.
  auto orFalse = [](auto& f) {
    if (!f) f = [](auto&&...) { return false; };
  };
  if (!h_.settings) h_.settings = [] { return Settings{}; };
  if (!h_.apiBase) h_.apiBase = [] { return apiBase(); };
  if (!h_.client) h_.client = []() -> HttpClient& { return serviceHTTP(); };
  if (!h_.dataDir) h_.dataDir = [] { return std::string(); };
  if (!h_.planGot) h_.planGot = [] { return false; };
  if (!h_.planVersion) h_.planVersion = [] { return int64_t(0); };
  if (!h_.items) h_.items = [] { return std::vector<PlanItem>(); };
  if (!h_.splitItem) h_.splitItem = [] { return std::optional<PlanItem>(); };
  if (!h_.groupItem) h_.groupItem = [] { return std::optional<PlanItem>(); };
  orFalse(h_.gpuWorks);
  orFalse(h_.useCUDA);
  if (!h_.replan) h_.replan = [] {};
  if (!h_.resources) h_.resources = [] { return Resources{}; };
  if (!h_.gamePause) h_.gamePause = [] { return std::string(); };
  orFalse(h_.userIdle);
  if (!h_.hubStatus) h_.hubStatus = [] { return std::string("signed-out"); };
  orFalse(h_.engineSupported);
  if (!h_.engineState) h_.engineState = [](const std::string&) { return std::string("off"); };
  if (!h_.ensureEngine)
    h_.ensureEngine = [](const Ctx&, const std::string& e) -> Status {
      return Error("no installer for " + e);
    };
  if (!h_.ensureFile)
    h_.ensureFile = [](const Ctx&, const ModelFile&) -> Status { return Error("no model-file store"); };
  orFalse(h_.fileReady);
  if (!h_.splitStatus) h_.splitStatus = [] { return std::string("off"); };
  orFalse(h_.servesModel);
  orFalse(h_.servesImage);
  orFalse(h_.canHead);
  if (!h_.headJobs) h_.headJobs = [] { return 1; };
  if (!h_.chat)
    h_.chat = [](const Ctx&, const std::string&, const json&) -> Result<ChatResult> {
      return Error("this member's node is not running");
    };
  if (!h_.image)
    h_.image = [this](const Ctx&, const std::string&, const std::string&) -> Result<ChatResult> {
      return Error("the image chain is not running here (" + h_.splitStatus() + ")");
    };
  if (!h_.video)
    h_.video = [this](const Ctx&, const std::string&, const std::string&) -> Result<ChatResult> {
      return Error("the video chain is not running here (" + h_.splitStatus() + ")");
    };
  if (!h_.chainJob) h_.chainJob = [](const std::string&, bool) {};
  orFalse(h_.containerUsable);
  orFalse(h_.containerReady);
  if (!h_.pull)
    h_.pull = [](const Ctx&, const TaskSpec&) -> Status { return Error("no container runtime found"); };
  orFalse(h_.groupHeadReady);
  auto cantRun = [](TaskHandler& f) {
    if (!f)
      f = [](const Ctx&, const jobMsg&, const TaskSpec& t, const ProgressFn&) -> Result<json> {
        return Error("this app can't run " + t.runtime + "/" + t.engine);
      };
  };
  cantRun(h_.runContainer);
  cantRun(h_.callServer);
  cantRun(h_.callGroup);
  cantRun(h_.runTrainer);
  // Input that can't be parsed counts as moving no files, so limitFor adds taskExtra instead of
  // taskFilesExtra.
  if (!h_.movesFiles)
    h_.movesFiles = [](const std::string& input) {
      auto a = parseArtifacts(input);
      return a.ok() && a->any();
    };
}

// ---- life-cycle ----

void Worker::Reload() {
  // The context is swapped under mu_ and copied out, so the loops started below belong to this
  // call even when another Reload replaces cancel_ meanwhile.
  Ctx ctx;
  {
    std::lock_guard lk(mu_);
    if (started_) cancel_.cancel();
    cancel_ = Ctx::withCancel(Ctx::background());
    started_ = true;
    ctx = cancel_;
  }
  // Old loops are not waited for: they end at their next look at the cancelled context.
  Settings s = h_.settings();
  // Signed out or switched off: the old loops are already cancelled and none replaces them. A
  // retry left armed finds its own context cancelled and starts nothing.
  if (s.session.empty() || !s.enabled) return;
  // The node's own loops: without a thread now, each starts as soon as one can be had.
  auto own = [this, ctx](Retry& r, std::string kind) {
    // The retry holds this call's context by value, so a start that succeeds late can't revive a
    // loop that a newer Reload has replaced.
    r.arm("worker: the " + kind + " loop", [this, ctx, kind] {
      if (ctx.done()) return okStatus();  // reloaded or stopped meanwhile
      return tasks_.spawn([this, ctx, kind] { loop(ctx, kind); });
    });
  };
  if (s.gpu && !h_.resources().gpus.empty() && h_.engineSupported("llama")) own(gpuRetry_, "gpu");
  else gpuRetry_.disarm();
  if (s.cpu) own(cpuRetry_, "cpu");
  else cpuRetry_.disarm();
}

// Only cancels and waits for nobody; App::stopChildren watches busy() afterwards. life_ stays
// alive, so jobs ending now can still post.
void Worker::StopAll() {
  std::lock_guard lk(mu_);
  if (started_) cancel_.cancel();
}

// The retries are disarmed before the cancel and the wait, so that they don't bring up another
// loop while this waits for the tasks to end.
void Worker::Stop() {
  gpuRetry_.disarm();
  cpuRetry_.disarm();
  StopAll();
  // Tasks a loop starts meanwhile are waited for too.
  tasks_.wait();
}

// Two tokens because the gpu and cpu loops wait on the same channel, and one token could rouse
// only one of them.
void Worker::Wake() {
  wake_.tryPush(1);
  wake_.tryPush(1);
}

// The flag must be set before the polls are cancelled. next() files its poll first and looks at
// the flag second, so a poll is either found here or gives up by itself. Running jobs are left
// alone.
void Worker::Drain() {
  draining_.store(true);
  std::lock_guard lk(pollsMu_);
  for (auto& [kind, p] : polls_) p.ctx.cancel();
}

// The flag is cleared before the wake, or a woken loop could still see it set and go back to
// sleep.
void Worker::Undrain() {
  draining_.store(false);
  Wake();
}

json Worker::State() const {
  return {{"gpu", gpuJobs.load()},
          {"cpu", cpuJobs.load()},
          {"gpuBusy", gpuBusy.load()},
          {"cpuBusy", cpuBusy.load()},
          {"lastError", lastError.get()}};
}

// ---- the loop ----

void Worker::loop(const Ctx& ctx, const std::string& kind) {
  // A preparation runs at the start and after each change of plan version: with seen at 4 and the
  // plan now at 5, one is spawned and seen becomes 5. The version is read before the spawn, so a
  // change that comes later is noticed on the next turn.
  bool first = true;
  int64_t seen = 0;
  while (!ctx.done()) {
    int64_t v = h_.planVersion();
    // A preparation that finds no thread is tried again on the next turn.
    if ((first || v != seen) && spawn([this, ctx, kind] { prepare(ctx, kind); })) {
      first = false;
      seen = v;
    }
    // With nothing to offer the service isn't asked at all; the preparation may be making
    // something ready meanwhile.
    if (types(kind).first.empty()) {
      sleepCtx(ctx, o_.noTypesWait);
      continue;
    }
    if (!h_.gamePause().empty()) {
      sleepCtx(ctx, o_.pauseWait);
      continue;
    }
    if (h_.settings().idleOnly && !h_.userIdle()) {
      sleepCtx(ctx, o_.idleWait);
      continue;
    }
    if (draining_.load()) {
      sleepCtx(ctx, o_.drainStep);
      continue;
    }
    auto got = next(ctx, kind);
    // Drain can come while the poll is being answered. The job then goes back to the queue, since
    // starting it would hold up the update that is draining.
    if (got.ok() && got->has_value() && draining_.load()) {
      release(**got);
      continue;
    }
    if (!got.ok()) {
      // A poll that fails because the loop was cancelled is a normal end and leaves lastError
      // untouched.
      if (!ctx.done()) {
        lastError.set(kind + ": " + got.error().msg);
        sleepCtx(ctx, o_.pollErrorWait);
      }
      continue;
    }
    if (!got->has_value()) {
      // With the hub connected, the loop rests for up to hubWait and a Wake() cuts that short.
      // Otherwise it polls again at once.
      if (h_.hubStatus() == "connected") (void)wake_.pop(ctx, o_.hubWait);
      continue;
    }
    jobMsg msg = std::move(**got);
    // The number of such videos is capped by headJobs, with a floor of one: at 2, the loop polls
    // on while one runs and holds when two do.
    if (kind == "gpu" && msg.type == "video" && !h_.servesImage(msg.model)) {
      // Answered on a task of its own so the loop can take the next video meanwhile.
      videos_++;
      // Without a thread the loop answers it itself, only later.
      if (!spawn([this, ctx, msg] {
            run(ctx, "gpu", msg);
            Wake();
            videos_--;
          })) {
        run(ctx, "gpu", msg);
        videos_--;
      }
      while (!ctx.done() && videos_.load() >= std::max(1, h_.headJobs())) sleepCtx(ctx, o_.videoStep);
      continue;
    }
    // Other gpu jobs wait until no detached video is left. When the loop is cancelled during that
    // wait, run() is still called, so the job gets an answer.
    if (kind == "gpu")
      while (!ctx.done() && videos_.load() > 0) sleepCtx(ctx, o_.videoStep);
    run(ctx, kind, msg);
  }
}

// The token and base are read from the hooks on each call, so a changed sign-in applies from the
// next request on.
Result<ClientResponse> Worker::post(const Ctx& ctx, const std::string& path, const std::string& body,
                                    Duration timeout, size_t maxBody) {
  ClientRequest rq;
  rq.method = "POST";
  // The paths start with a slash, so a base that ends in one would give "//v1/…".
  std::string base = h_.apiBase();
  while (!base.empty() && base.back() == '/') base.pop_back();
  rq.url = base + path;
  rq.headers.set("Authorization", "Bearer " + h_.settings().nodeToken);
  rq.headers.set("Content-Type", "application/json");
  rq.body = body;
  rq.hasBody = true;
  rq.timeout = timeout;
  rq.maxBody = maxBody;
  return h_.client().Do(ctx, rq);
}

// Models without a task in the plan, such as those of chat chains, appear in models but get no
// entry in taskVersions.
json Worker::pollBody(const std::string& kind) const {
  auto [ts, models] = types(kind);
  json versions = json::object();
  for (auto& m : models)
    if (auto t = taskSpec(m)) versions[m] = t->version;
  int64_t vram = vramFigure(h_.resources());
  return {{"device", kind},           {"types", ts},    {"models", models},
          {"taskVersions", versions}, {"vramMB", vram}, {"wait", o_.pollWaitSec}};
}

Result<std::optional<jobMsg>> Worker::next(const Ctx& ctx, const std::string& kind) {
  json body = pollBody(kind);
  // A child context of its own lets Drain cut this poll short without ending the loop.
  Ctx pc = Ctx::withCancel(ctx);
  uint64_t gen;
  {
    std::lock_guard lk(pollsMu_);
    // The number tells polls of the same kind apart. If an old loop filed 7 and its successor
    // after a Reload filed 8, the old one's clean-up finds 8 and leaves the entry alone.
    gen = ++pollGen_;
    polls_[kind] = Poll{gen, pc};
  }
  // Runs on every return below, so a finished poll doesn't stay filed.
  struct Unfile {
    Worker* w;
    const std::string& kind;
    uint64_t gen;
    Ctx pc;
    ~Unfile() {
      {
        std::lock_guard lk(w->pollsMu_);
        auto it = w->polls_.find(kind);
        if (it != w->polls_.end() && it->second.gen == gen) w->polls_.erase(it);
      }
      pc.cancel();
    }
  } unfile{this, kind, gen, pc};
  // Drain may have come between the loop's look and the filing above.
  if (draining_.load()) return std::optional<jobMsg>();

  auto r = post(pc, "/v1/node/jobs/next", dumpJSON(body), o_.pollTimeout, o_.maxJobBytes);
  if (!r.ok()) return r.error();
  // The header is honoured whatever the status, so an answer without a job can also ask for a new
  // plan.
  if (!r->headers.get("X-Quorlin-Replan").empty()) h_.replan();
  if (r->status == 200) {
    auto m = parseJobMsg(r->body, r->truncated, o_.maxJobBytes);
    if (!m.ok()) {
      logf("job poll ({}): {}", kind, m.error().msg);
      return m.error();
    }
    return std::optional<jobMsg>(std::move(*m));
  }
  // No job is a normal answer. Any status but 200 and 204 becomes an error, which the loop records
  // before waiting pollErrorWait.
  if (r->status == 204) return std::optional<jobMsg>();
  return Error(fmt::format("job poll {}: {}", r->status, trim(std::string_view(r->body).substr(0, 300))),
               r->status);
}

// Posted once and its outcome ignored, unlike report(). It goes out under life_, so a Reload or
// StopAll at this moment doesn't stop it.
void Worker::release(const jobMsg& msg) {
  logf("job {} ({}): released back to the queue (updating)", msg.id, msg.type);
  json body = {{"ok", false},
               {"release", true},
               {"error", "released: the member's app is updating"},
               {"output", json::object()}};
  (void)post(life_, "/v1/node/jobs/" + msg.id + "/result", dumpJSON(body), o_.releaseTimeout);
}

// ---- what the plan offers ----

std::vector<Worker::Wanted> Worker::wanted(const std::string& kind) const {
  // Names the chains this member should lead according to the plan, not what works now; types()
  // then keeps those that are served and running.
  std::vector<Wanted> out;
  if (!h_.planGot()) return out;
  if (kind == "gpu" && !h_.gpuWorks()) return out;
  for (auto& it : h_.items()) {
    if (it.role != "head") continue;
    if (it.engine == "kelpd")
      out.push_back({"chat", "kelpd", it.model});
    else if (it.engine == "kelpd-img")
      out.push_back({it.kind == "video" ? "video" : "image", "kelpd-img", it.model});
  }
  return out;
}

// A split or group item claims the GPU, so taskItems() lists no whole gpu tasks beside it; cpu
// tasks are unaffected.
bool Worker::inGroup() const { return h_.splitItem().has_value() || h_.groupItem().has_value(); }

std::string Worker::nativeEngine(const TaskSpec& t, const std::string& kind) const {
  // For example, engine "sd" on the gpu with CUDA in use becomes "sd-cuda"; on the cpu it stays
  // "sd".
  return kind == "gpu" && h_.useCUDA() ? t.engine + "-cuda" : t.engine;
}

// The tasks this member could run, ready or not. prepare() and types() both start from this list,
// so what is fetched and what is offered follow the same conditions.
std::vector<PlanItem> Worker::taskItems(const std::string& kind) const {
  std::vector<PlanItem> out;
  if (!h_.planGot()) return out;
  if (kind == "gpu" && inGroup()) return out;
  for (auto& it : h_.items()) {
    if (!it.task || it.role != "whole" || deviceOf(*it.task) != kind) continue;
    const TaskSpec& t = *it.task;
    if (t.runtime == "native") {
      if (!h_.engineSupported(nativeEngine(t, kind))) continue;
      if (kind == "gpu" && !h_.gpuWorks()) continue;
      if (t.engine == "sd" && sdBroken()) continue;
    } else if (t.runtime == "container") {
      if (!h_.containerUsable(t)) continue;
    } else {
      continue;
    }
    out.push_back(it);
  }
  return out;
}

// Only asks for the state and starts no download, so types() can call it on every turn of the
// loop.
bool Worker::taskReady(const TaskSpec& t, const std::string& kind) const {
  if (t.runtime == "native") {
    if (h_.engineState(nativeEngine(t, kind)) != "ready") return false;
    for (auto& f : t.files)
      if (!h_.fileReady(f)) return false;
    return true;
  }
  return h_.containerReady(t);
}

// Takes the first plan item of that model that carries a task. Nullopt after the plan has dropped
// it: dispatch() then answers with an error and limitFor() falls back to jobLimit.
std::optional<TaskSpec> Worker::taskSpec(const std::string& model) const {
  for (auto& it : h_.items())
    if (it.model == model && it.task) return it.task;
  return std::nullopt;
}

// The two lists aren't paired by position: two ready tasks give one "task" entry and two models.
std::pair<std::vector<std::string>, std::vector<std::string>> Worker::types(const std::string& kind) const {
  std::vector<std::string> ts, models;
  // Only video items are offered while detached video jobs run, and only for an image
  // chain this member leads: a text chain's item could only end in the retired error.
  auto videoOffer = [&]() -> std::optional<std::string> {
    auto si = h_.splitItem();
    if (si && h_.canHead() && h_.servesImage(si->model)) return si->model;
    return std::nullopt;
  };
  if (kind == "gpu" && videos_.load() > 0) {
    if (auto m = videoOffer()) return {{"video"}, {*m}};
    return {};
  }
  auto want = wanted(kind);
  if (!want.empty()) {
    // Only the start of the status is compared, so text after "running" doesn't matter.
    bool running = startsWith(h_.splitStatus(), "running");
    for (auto& w : want) {
      if (w.type == "chat") {
        if (h_.servesModel(w.model) && running) {
          ts.push_back("chat");
          models.push_back(w.model);
        }
      } else if (kind == "gpu" && h_.servesImage(w.model) && running) {
        if (!has(ts, w.type)) ts.push_back(w.type);
        models.push_back(w.model);
      }
    }
  }
  for (auto& it : taskItems(kind)) {
    if (!taskReady(*it.task, kind)) continue;
    if (!has(ts, "task")) ts.push_back("task");
    models.push_back(it.model);
  }
  // Only the head of a group offers its task, and only once the group is ready; the other members
  // don't ask for the job.
  if (auto gi = h_.groupItem();
      gi && gi->role == "head" && gi->task && deviceOf(*gi->task) == kind && h_.groupHeadReady(gi->model)) {
    if (!has(ts, "task")) ts.push_back("task");
    models.push_back(gi->model);
  }
  if (kind == "gpu")
    if (auto m = videoOffer()) {
      ts.push_back("video");
      models.push_back(*m);
    }
  return {ts, models};
}

// Goes through the items one after the other; a failure is noted in lastError and doesn't keep the
// later items from being prepared.
void Worker::prepare(const Ctx& ctx, const std::string& kind) {
  for (auto& it : taskItems(kind)) {
    if (ctx.done()) return;
    const TaskSpec& t = *it.task;
    if (t.runtime == "native") {
      std::string eng = nativeEngine(t, kind);
      Status st = h_.ensureEngine(ctx, eng);
      // The words "still downloading" are an agreement with the hooks: they mark progress, not
      // failure. With other wording, a running download would show up as an error, and the
      // container branch below would give up instead of trying again.
      if (!st.ok() && st.error().msg.find("still downloading") == std::string::npos)
        lastError.set(eng + ": " + st.error().msg);
      for (auto& f : t.files) {
        Status fs = h_.ensureFile(ctx, f);
        if (!fs.ok() && fs.error().msg.find("still downloading") == std::string::npos) {
          lastError.set(it.model + ": " + fs.error().msg);
          logf("workload {}: {}", it.model, fs.error().msg);
        }
      }
      continue;
    }
    // Readiness is asked again after each pull. A download under way is retried after pullRetry;
    // any other failure pauses for pullFailWait and leaves this task until the next preparation.
    while (!ctx.done() && !h_.containerReady(t)) {
      Status st = h_.pull(ctx, t);
      if (st.ok()) continue;
      if (st.error().msg.find("still downloading") != std::string::npos) {
        sleepCtx(ctx, o_.pullRetry);
        continue;
      }
      lastError.set(it.model + ": " + st.error().msg);
      logf("task {}: {}", it.model, st.error().msg);
      sleepCtx(ctx, o_.pullFailWait);
      break;
    }
  }
}

// ---- running a job ----

Duration Worker::limitFor(const jobMsg& msg) const {
  // A video gets videoLimit whoever serves it, while an image gets imageLimit only when its chain
  // is served here.
  if (msg.type == "video") return o_.videoLimit;
  if (msg.type == "image" && h_.servesImage(msg.model)) return o_.imageLimit;
  if (msg.type == "task")
    if (auto t = taskSpec(msg.model)) {
      // A timeoutSec of 600 gives 600 s plus the extra; a negative one counts as 0 and leaves the
      // extra alone.
      Duration own = std::chrono::seconds(std::max<int64_t>(t->timeoutSec, 0));
      return own + (h_.movesFiles(msg.input) ? o_.taskFilesExtra : o_.taskExtra);
    }
  return o_.jobLimit;
}

Worker::Outcome Worker::chat(const Ctx& job, const jobMsg& msg) {
  Outcome out;
  auto in = parseJSON(msg.input);
  if (!in.ok()) {
    out.err = in.error();
    return out;
  }
  if (!in->is_object()) {
    out.err = Error("chat input is not a JSON object");
    return out;
  }
  // Asked again because the chain may have gone between the poll's offer and this moment.
  if (!h_.servesModel(msg.model)) {
    out.err =
        Error("this member leads no chain of " + msg.model + " (whole models on one member are retired)");
    return out;
  }
  auto r = h_.chat(job, msg.model, *in);
  if (!r.ok())
    out.err = r.error();
  else {
    out.output = std::move(r->answer);
    out.units = double(r->units);
  }
  return out;
}

// Doesn't report anything itself: whichever branch is taken fills in an Outcome, and run() posts
// it.
Worker::Outcome Worker::dispatch(const Ctx& job, const jobMsg& msg, const std::optional<TaskSpec>& task,
                                 const ProgressFn& pf) {
  Outcome out;
  auto fromChain = [&](Result<ChatResult> r) {
    if (!r.ok())
      out.err = r.error();
    else {
      out.output = std::move(r->answer);
      out.units = double(r->units);
    }
  };
  const std::string& type = msg.type;
  if (type == "chat") return chat(job, msg);
  if (type == "image" || type == "video") {
    if (!h_.servesImage(msg.model))
      out.err = Error(errRetired);
    else
      fromChain(type == "image" ? h_.image(job, msg.model, msg.input) : h_.video(job, msg.model, msg.input));
    return out;
  }
  if (type == "embed") {
    out.err = Error(errRetired);
    return out;
  }
  if (type != "task") {
    out.err = Error("unsupported job type");
    return out;
  }
  if (!task) {
    out.err = Error("task type is no longer in this member's plan");
    return out;
  }
  const TaskSpec& t = *task;
  // The order of the tests matters: kind "group" wins over the runtime, and a container task that
  // isn't a "job" is treated as a server to call.
  Result<json> r = json();
  if (t.kind == "group")
    r = h_.callGroup(job, msg, t, pf);
  else if (t.runtime == "container" && t.kind == "job")
    r = h_.runContainer(job, msg, t, pf);
  else if (t.runtime == "container")
    r = h_.callServer(job, msg, t, pf);
  else if (t.engine == "trainer" && t.kind == "job")
    r = h_.runTrainer(job, msg, t, pf);
  else if (t.engine == "llama" || t.engine == "sd")
    r = Error(errRetired);
  else
    r = Error("this app can't run " + t.runtime + "/" + t.engine);
  if (!r.ok())
    out.err = r.error();
  else
    out.output = std::move(*r);
  return out;
}

// The busy count is raised first and lowered last, after the result has been posted. The updater's
// runningJobs hook reads these counts, so it doesn't take the node for idle while a result is
// still on its way.
void Worker::run(const Ctx& ctx, const std::string& kind, const jobMsg& msg) {
  auto& busy = kind == "gpu" ? gpuBusy : cpuBusy;
  busy++;
  auto start = Clock::now();
  // Looked up once and handed on, so a plan that changes during the job doesn't change its handler
  // or its accounting.
  std::optional<TaskSpec> task = msg.type == "task" ? taskSpec(msg.model) : std::nullopt;
  Ctx job = Ctx::withTimeout(ctx, limitFor(msg));

  // The image chain says nothing while it works: keep the service told it is alive.
  Loop ticker;
  // The first message goes out after one generatingEvery, not at once. Without a thread for the
  // ticker the job runs all the same, only without these messages.
  if ((msg.type == "image" || msg.type == "video") && msg.invalid.empty() && h_.servesImage(msg.model)) {
    auto st = ticker.start([this, ctx, id = msg.id](const Ctx& tick) {
      while (!tick.waitFor(o_.generatingEvery) && !ctx.done()) progress(id, {{"stage", "generating"}});
    });
    if (!st.ok()) drops_.note(fmt::format("job {}: its progress ticker dropped: {}", msg.id, st.error().msg));
  }

  // A 409 ends container and trainer work of kind "job" or "group". Other tasks, such as a call to
  // a container's server, run on to their result.
  bool cancelOn409 = task && (task->runtime == "container" || task->engine == "trainer") &&
                     (task->kind == "job" || task->kind == "group");
  // The handler also gets the status back; 0 means that the service gave no answer, which doesn't
  // cancel anything.
  ProgressFn pf = [this, id = msg.id, job, cancelOn409](const json& obj) {
    int st = progress(id, obj);
    if (st == 409 && cancelOn409) job.cancel();  // the service cancelled the job
    return st;
  };

  Outcome out;
  if (!msg.invalid.empty()) {
    out.err = Error(msg.invalid);
  } else {
    bool chain = msg.type == "chat" || msg.type == "image" || msg.type == "video";
    // The calls with true and false form a pair around the dispatch. A handler's exception is
    // caught between them, so the closing call follows a failed job too.
    if (chain) h_.chainJob(msg.id, true);
    // Whatever a handler does, the job gets its result.
    try {
      out = dispatch(job, msg, task, pf);
    } catch (const std::exception& e) {
      // Starts from an empty Outcome, so the error is reported without units or output left from
      // the attempt.
      out = Outcome{};
      out.err = Error(std::string("internal error: ") + e.what());
    }
    if (chain) h_.chainJob(msg.id, false);
  }
  // A task is counted by its running time in seconds, failed ones included; chat, image and video
  // jobs keep the units their chain returned.
  if (msg.type == "task" && task) {
    out.units = secondsSince(start);
    if (!out.err && out.output.is_object() && !task->api.empty()) {
      // The answer names the model without the plan's prefix: "task:abc" becomes "abc".
      std::string m = msg.model;
      if (startsWith(m, "task:")) m = m.substr(5);
      out.output["model"] = m;
    }
  }
  // A later success doesn't clear lastError, so it can describe an older job than the last one.
  if (out.err) {
    logf("job {} ({}) failed: {}", msg.id, msg.type, logSafe(out.err->msg));
    lastError.set(msg.type + ": " + out.err->msg);
  } else {
    (kind == "gpu" ? gpuJobs : cpuJobs)++;
  }
  report(msg.id, out.output, out.err, out.units, secondsSince(start));
  // Cancelled only after the report, to end whatever still hangs on the job's context before the
  // ticker is stopped.
  job.cancel();
  ticker.stop();
  busy--;
}

// The fields step, steps and loss are repeated beside the progress object: {"step":3,"stage":"x"}
// is sent whole under "progress", with step 3 at the top level as well. The answer's body is
// limited to one byte because only the status is used.
int Worker::progress(const std::string& id, const json& obj) {
  json body = {{"progress", obj}};
  if (obj.is_object())
    for (const char* k : {"step", "steps", "loss"})
      if (obj.contains(k)) body[k] = obj[k];
  auto r = post(life_, "/v1/node/jobs/" + id + "/progress", dumpJSON(body), o_.progressTimeout, 1);
  return r.ok() ? r->status : 0;
}

// jobDone counts the finished work, not the delivery: it is called before the first post and is
// not taken back when all tries fail.
void Worker::report(const std::string& id, const json& output, const std::optional<Error>& err, double units,
                    double seconds) {
  if (!err) h_.jobDone();
  json body = {
      {"ok", !err}, {"output", err ? json::object() : output}, {"units", units}, {"seconds", seconds}};
  if (err) body["error"] = err->msg;
  std::string text = dumpJSON(body);
  // Any status below 500 ends the tries, a refusal such as 404 included, since the same text would
  // only be refused again. No answer or a 5xx is retried after one, two, three… times
  // resultBackoff, unless life_ is cancelled.
  for (int tries = 1; tries <= o_.resultTries; tries++) {
    auto r = post(life_, "/v1/node/jobs/" + id + "/result", text, o_.resultTimeout);
    if (r.ok() && r->status < 500) return;
    if (!sleepCtx(life_, o_.resultBackoff * tries)) return;
  }
  logf("job {}: result not delivered", id);
}

// A crash once seen is remembered for the life of this Worker, so the file is not looked up again.
// While there is none, each call looks, and a marker that appears later takes effect at the next
// taskItems().
bool Worker::sdBroken() const {
  if (sdCrashed_.load()) return true;
  std::string dir = h_.dataDir();
  if (dir.empty()) return false;
  if (fileExists(joinPath(joinPath(dir, "engines"), "sd-crashed-master-1080-a3f46b6"))) {
    sdCrashed_.store(true);
    return true;
  }
  return false;
}

// ---- process helpers ----

Result<int> freePort() {
  // Binding to port 0 lets the kernel choose. The socket is closed before returning so that the
  // engine can bind the number itself; the port is not reserved, so it should be used soon.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("listen: " + sysText(errno), errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved first because close() may overwrite errno.
    int e = errno;
    ::close(fd);
    return Error("listen tcp 127.0.0.1:0: " + sysText(e), e);
  }
  ::close(fd);
  // The kernel fills in the port in network byte order.
  return int(ntohs(a.sin_port));
}

Env engineEnv(const Engines& eng, const std::string& engine) { return bundleEnv(eng.engineDir(engine)); }

}  // namespace q
