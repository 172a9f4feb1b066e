// The worker's hooks, wired to the App's components.
#include "app.h"
#include "buddy.h"
#include "containers.h"
#include "engines.h"
#include "groups.h"
#include "node.h"
#include "plan.h"
#include "probes.h"
#include "serve.h"
#include "split.h"
#include "sysinfo.h"
#include "trainer.h"
#include "wiring.h"
#include "worker.h"

namespace q {

// Builds the worker's table of hooks: small closures that pass a question or an action on to the
// part of App that handles it. Most capture app by reference, so App must outlive the returned
// hooks. The pointers to the planner, node, split, buddy, tasks, servers and groups are tested
// when a hook runs, not here, so these parts may be set after the wiring. While one is absent, its
// queries give a neutral value such as false, 0 or an empty list, and its notifications do
// nothing.
WorkerHooks Wiring::worker(App& app) {
  // Unlike the other parts, the engines are dereferenced now and captured as a plain reference:
  // app.engines must be set before this call, and the same object must stay alive as long as the
  // hooks.
  Engines& eng = *app.engines;
  WorkerHooks h;
  h.settings = [&app] { return app.store->Get(); };
  h.dataDir = [&app] { return app.store->dir(); };
  h.planGot = [&app] { return app.planner && app.planner->got(); };
  // Without a planner this is 0 and planGot is false, so 0 alone does not show that a plan has
  // arrived.
  h.planVersion = [&app] { return app.planner ? app.planner->version() : int64_t(0); };
  h.items = [&app] { return app.planner ? app.planner->Items() : std::vector<PlanItem>(); };
  h.splitItem = [&app] { return app.planner ? app.planner->SplitItem() : std::nullopt; };
  h.groupItem = [&app] { return app.planner ? app.planner->GroupItem() : std::nullopt; };
  h.gpuWorks = [&app] { return app.planner && app.planner->GPUWorks(); };
  h.useCUDA = [&app] { return app.planner && app.planner->UseCUDA(); };
  h.replan = [&app] {
    if (app.planner) app.planner->Kick();
  };
  h.resources = [&app] { return detectResources(app.store->dir()); };
  h.gamePause = [&app] { return app.game.reason.get(); };
  h.userIdle = [] { return userIdle(); };
  h.hubStatus = [&app] { return app.node ? app.node->Status() : std::string("signed-out"); };
  h.engineSupported = [&eng](const std::string& e) { return eng.supported(e); };
  h.engineState = [&eng](const std::string& e) { return eng.Status(e); };
  h.ensureEngine = [&eng](const Ctx& c, const std::string& e) { return eng.ensure(c, e); };
  h.ensureFile = [&eng](const Ctx& c, const ModelFile& f) { return eng.ensureFile(c, f); };
  h.fileReady = [&eng](const ModelFile& f) { return eng.fileReady(f); };
  h.splitStatus = [&app] { return app.split ? app.split->Status() : std::string("off"); };
  h.servesModel = [&app](const std::string& m) { return app.split && app.split->servesModel(m); };
  h.servesImage = [&app](const std::string& m) { return app.split && app.split->servesImage(m); };
  h.canHead = [&app] { return app.split && app.split->CanHead(); };
  // The fallback is 1, not 0; without split it is canHead, then false, that says no job can be
  // headed here.
  h.headJobs = [&app] { return app.split ? app.split->HeadJobs() : 1; };
  // The return type is spelled out because the two returns differ, an Error and a Result; without
  // it the lambda's type could not be deduced.
  h.chat = [&app](const Ctx& c, const std::string& m, const json& in) -> Result<ChatResult> {
    if (!app.split) return Error("this member's node is not running");
    return app.split->Chat(c, m, in);
  };
  h.image = [&app](const Ctx& c, const std::string& m, const std::string& in) -> Result<ChatResult> {
    if (!app.split) return Error("the image chain is not running here (off)");
    return app.split->Image(c, m, in);
  };
  h.video = [&app](const Ctx& c, const std::string& m, const std::string& in) -> Result<ChatResult> {
    if (!app.split) return Error("the video chain is not running here (off)");
    return app.split->Video(c, m, in);
  };
  // Marks the span of a chain job in split's crash record: on=true opens it and on=false closes
  // it, so both calls must carry the same id.
  h.chainJob = [&app](const std::string& id, bool on) {
    if (!app.split) return;
    if (on) app.split->crash.begin(id);
    else app.split->crash.end(id);
  };
  h.jobDone = [&app] {
    if (app.buddy) app.buddy->JobDone();
  };
  // Task types are offered once the runtime works, the image passes the policy and is present.
  h.containerUsable = [&app](const TaskSpec& t) {
    if (!app.tasks) return false;
    // Check yields two answers, runtime works and GPU usable. With ok true and gpu false, a task
    // without t.gpu goes on to specAllowed, while one with t.gpu is refused.
    auto [ok, gpu] = app.tasks->Check();
    return ok && (!t.gpu || gpu) && specAllowed(t);
  };
  h.containerReady = [&app](const TaskSpec& t) { return app.tasks && app.tasks->Ready(t); };
  h.pull = [&app](const Ctx& c, const TaskSpec& t) -> Status {
    if (!app.tasks) return Error("no container runtime found");
    return app.tasks->Pull(c, t);
  };
  h.runContainer = [&app](const Ctx& c, const jobMsg& m, const TaskSpec& t, const ProgressFn& pf) -> Result<json> {
    if (!app.tasks) return Error("this app can't run container/" + t.engine);
    return app.tasks->Run(c, m.id, m.model, t, pf, m.input);
  };
  // Takes the same arguments as runContainer and callGroup, but the job's id is not handed on: the
  // server call is given only the model, spec, input and progress callback.
  h.callServer = [&app](const Ctx& c, const jobMsg& m, const TaskSpec& t, const ProgressFn& pf) -> Result<json> {
    if (!app.servers) return Error("this app can't run model servers");
    return app.servers->Call(c, m.model, t, m.input, pf);
  };
  h.callGroup = [&app](const Ctx& c, const jobMsg& m, const TaskSpec& t, const ProgressFn& pf) -> Result<json> {
    if (!app.groups) return Error("this member no longer leads the group");
    return app.groups->Call(c, m.id, m.model, t, pf, m.input);
  };
  h.groupHeadReady = [&app](const std::string& model) { return app.groups && app.groups->HeadReady(model); };
  // Has no early Error for absent tasks, unlike runContainer: the run goes ahead with files null
  // and hold at its default.
  h.runTrainer = [&app, &eng](const Ctx& c, const jobMsg& m, const TaskSpec& t, const ProgressFn& pf) {
    TrainerRun r;
    r.engines = &eng;
    // A borrowed pointer: tasks keeps ownership of files, so it must stay alive until runTrainer
    // returns.
    r.files = app.tasks ? app.tasks->files.get() : nullptr;
    if (app.tasks) r.hold = app.tasks->hold;
    r.dataDir = app.store->dir();
    return runTrainer(c, r, m.id, t, m.input, pf);
  };
  return h;
}

}  // namespace q
