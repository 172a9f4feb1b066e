// The planner's hooks, wired to the App's components, and the heartbeat body they gather:
// what every component reports, once per beat.
#include <algorithm>

#include "account.h"
#include "app.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/util.h"
#include "containers.h"
#include "isolation.h"
#include "avguard.h"
#include "base/files.h"
#include "inventory.h"
#include "engines.h"
#include "gossip.h"
#include "groups.h"
#include "mesh.h"
#include "nethealth.h"
#include "node.h"
#include "notices.h"
#include "plan.h"
#include "relay.h"
#include "rocm.h"
#include "serve.h"
#include "split.h"
#include "splitkeep.h"
#include "storage.h"
#include "sysinfo.h"
#include "wiring.h"
#include "worker.h"

#include "disk.h"
#include "netclock.h"

namespace q {

namespace {

// The engine store's health notes and failed states, with the guard's over them.
json EngineHealth(Engines& engines, AVGuard* av) {
  json out = json::object();
  for (auto& [k, v] : engines.Health()) out[k] = v;
  // Runs second, so for a key both have the guard's value replaces the engine's. Without a guard
  // the engines' notes stand alone.
  if (av)
    for (auto& [k, v] : av->Health()) out[k] = v;
  return out;
}

}  // namespace

// Gathers in an order that matters: ready is filled before the split item is checked against it,
// and the plan's tasks come last, so their prep values replace earlier ones for the same model.
// Besides building the report it updates the split component's head jobs and gossip's own entry.
BeatReport Wiring::beat(App& app, Planner& planner, const Ctx& ctx) {
  Settings s = app.store->Get();
  const Resources res = detectResources(app.store->dir());
  // Points into res, so it is valid only as long as res lives. The first GPU alone is reported,
  // and null stands for none.
  const GPU* gpu = res.gpus.empty() ? nullptr : &res.gpus.front();
  bool paused = !app.game.reason.get().empty();

  int64_t vram = vramFigure(res);

  std::vector<std::string> have, ready;
  json prep = json::object();
  auto engState = app.engines->State();
  for (const auto& [model, a] : app.engines->catalogue().models) {
    // The count check keeps operator[] from adding an empty entry for a model the engines have no
    // state for. A download here has no measured progress, so it is reported as a fixed 0.5.
    std::string st = engState.count("model:" + model) ? engState["model:" + model] : "";
    if (st == "ready") have.push_back(model);
    else if (st == "downloading") prep[model] = 0.5;
  }
  // A model listed under both kinds goes in once, at its place in the gpu list.
  for (const char* kind : {"gpu", "cpu"})
    for (auto& m : app.worker->types(kind).second)
      if (std::find(ready.begin(), ready.end(), m) == ready.end()) ready.push_back(m);

  for (const char* model : splitModels) {
    auto [name, whole, found] = app.split->installedModel(model);
    if (!found) continue;
    if (whole) {
      have.push_back(model);
    } else {
      have.push_back(haveBlocks(model, app.split->heldBlocks(model)));
      if (app.split->hasParts(model)) have.push_back(std::string(model) + ":parts");
    }
  }

  // A model that is already ready gets no progress entry from its split item.
  if (auto it = planner.SplitItem(); it && std::find(ready.begin(), ready.end(), it->model) == ready.end())
    prep[it->model] = app.split->Progress();
  if (auto it = planner.HoldItem()) {
    // Widened before the subtraction so that it cannot overflow an int, and at least 1 so that an
    // empty range does not divide by zero. Blocks 8 to 24 with a held count of 4 give 4 / 16 =
    // 0.25.
    int64_t span = std::max<int64_t>(1, int64_t(it->blockEnd) - it->blockStart);
    prep[it->model] = double(heldCount(app.split->heldNow(it->model), it->blockStart, it->blockEnd)) / span;
  }

  auto [containersOk, containersGpu] = app.tasks->Check();
  for (auto& it : planner.Items()) {
    if (!it.task) continue;
    const TaskSpec& t = *it.task;
    // The cases exclude each other, readiness first: a ready task goes into have and gets no
    // progress from this loop. An accel other than "cpu" is checked as gpu.
    if (app.worker->taskReady(t, t.accel == "cpu" ? "cpu" : "gpu")) {
      have.push_back(it.model);
    } else if (t.runtime == "container" && app.tasks->Pulling(t)) {
      prep[it.model] = 0.5;
    } else if (t.runtime == "native") {
      // Progress is weighted by size and counts a file only once it is ready. With files of 300
      // and 100 MB and just the first one ready, it is 300 / 400 = 0.75.
      int64_t total = 0, done = 0;
      for (auto& f : t.files) {
        total += f.sizeMB;
        if (app.engines->fileReady(f)) done += f.sizeMB;
      }
      // A total of 0 would divide by zero, so such a task gets no fraction. For the trainer engine
      // the engine's own download stands in, again as a fixed 0.5.
      if (total > 0) prep[it.model] = double(done) / double(total);
      else if (t.engine == "trainer" && engState.count("trainer") && engState["trainer"] == "downloading")
        prep[it.model] = 0.5;
    }
  }

  std::vector<std::string> engines;
  // sd is left out once the worker finds it broken, even where the platform supports it.
  for (const char* e : {"llama", "sd", "trainer"})
    if (app.engines->supported(e) && !(std::string(e) == "sd" && app.worker->sdBroken())) engines.push_back(e);
  if (kelpdPlatformAt(goOS(), goArch(), bundleEngines().at("kelpd"))) engines.push_back("kelpd");
  engines.push_back("kelpd-img");

  std::string modelsDir = app.split->modelsDir();
  int64_t freeGB = 0, totalGB = 0;
  freeGB = diskFreeGB(modelsDir);
  totalGB = diskTotalGB(modelsDir);

  int headJobs = headJobsFor(vram);
  // Set on each beat from the same figure the body carries, so the split component follows a
  // change of GPU memory.
  app.split->SetHeadJobs(headJobs);

  std::string storage = "off";
  if (s.storage) {
    storage = app.storage->Status();
    if (storage.size() > 240) storage = cutHead(storage, 240);
  }
  std::string updState = app.updater->state.get();

  // Container GPU use needs both the runtime's answer and the member's gpu setting. During a game
  // pause the share flags are false whatever the settings say, and gamePaused carries the reason.
  // The kelpd version is kept as text and sent as a number; stoi throws if it does not start with
  // one.
  json body = {
      {"arch", goArch()},
      {"bundle", app.engines->bundleState("llama", bundleEngines().at("llama"))},
      {"busy", app.worker->busy()},
      {"containerGpu", containersGpu && s.gpu},
      {"containerGpuAmd", app.tasks->AMDGPU() && s.gpu},
      {"containerNet", IsolationState()},
      {"containers", containersOk},
      {"cores", res.cores},
      {"diskFreeGB", freeGB},
      {"diskShort", app.split->diskShort.load()},
      {"diskTotalGB", totalGB},
      {"engineHealth", EngineHealth(*app.engines, app.av.get())},
      {"engines", engines},
      {"gamePaused", app.game.reason.get()},
      {"gossipPub", app.gossip->PubKey()},
      {"gpuBackends", planner.reportedBackends(ctx)},
      {"gpuDedicatedMB", gpu ? gpu->dedicatedMB : 0},
      {"gpuIntegrated", gpu && gpu->integrated},
      {"gpuName", gpu ? gpu->name : ""},
      {"gpuSharedMB", gpu ? gpu->sharedMB : 0},
      {"gpuVendor", gpu ? gpu->vendor : ""},
      {"have", have},
      {"headJobs", headJobs},
      {"kelpd", std::stoi(bundleEngines().at("kelpd"))},
      {"kpimg", kpimgEngineTag()},
      {"os", res.os},
      {"prep", prep},
      {"proto", 2},
      {"ramMB", res.ramMB},
      {"ready", ready},
      {"shareCpu", !paused && s.cpu},
      {"shareGpu", !paused && s.gpu},
      {"shareSplit", !paused && s.gpu},
      {"split", app.split->Report()},
      {"splitBlocks", kChainNodeVersion > 20},
      {"splitOk", app.split->Supported()},
      {"storage", storage},
      {"update", {{"auto", !s.noAutoUpdate}, {"state", updState.empty() ? json(nullptr) : json(updState)}}},
      {"vidloom", kChainNodeVersion},
      {"vramMB", vram},
  };

  // Gossip gets the figures computed for the body, so the two tell the same about this machine.
  // ready is copied, not taken from the body.
  gossipStatus self;
  self.os = res.os;
  self.gpu = gpu ? gpu->name : "";
  self.vramMB = vram;
  self.cores = res.cores;
  self.ramMB = res.ramMB;
  self.ready = ready;
  self.busy = app.worker->busy();
  app.gossip->SetSelf(self);

  BeatReport r;
  r.body = std::move(body);
  r.containersOk = containersOk;
  r.held = heldFiles(joinPath(app.store->dir(), "models"));
  // Both the relay and its mesh can be null; links then keeps its default value.
  if (app.relay && app.relay->mesh) r.links = app.relay->mesh->Links();
  return r;
}


// The hooks refer to the App, which must outlive them. Settings are read on each call, never kept.
PlannerHooks Wiring::planner(App& app) {
  PlannerHooks h;
  h.shouldRun = [&app] {
    Settings s = app.store->Get();
    return !s.session.empty() && s.enabled;
  };
  h.nodeToken = [&app] { return app.store->Get().nodeToken; };
  h.nodeId = [&app] { return app.store->Get().nodeId; };
  h.apiBase = [] { return apiBase(); };
  h.client = []() -> HttpClient& { return serviceHTTP(); };
  // app.planner is looked up when the hook runs, not when it is made. The hooks can therefore be
  // built before the planner exists, but it must be set by the first gather.
  h.gather = [&app](const Ctx& ctx) { return Wiring::beat(app, *app.planner, ctx); };
  h.hubStatus = [&app] { return app.node->Status(); };
  h.splitStatus = [&app] { return app.split->Status(); };
  h.splitReloadWhenIdle = [&app] { app.split->ReloadWhenIdle(); };
  h.notifyRole = [&app](const std::string& role) { app.notices->Role(role); };
  h.reloadGroups = [&app] { app.groups->Reload(); };
  h.kickKeeper = [&app] { app.keeper->Kick(); };
  h.sendRequestedLog = [&app](const std::string& id) { (void)app.split->sendRequestedLog(id); };
  h.setRingChannel = [&app](const std::optional<std::string>& c) { app.updater->setRingChannel(c); };
  // Gets the whole plan; which servers stay is decided in Keep.
  h.keepServers = [&app](const std::vector<PlanItem>& items) { app.servers->Keep(items); };
  h.pruneImages = [&app](const std::vector<std::string>& keep) { app.tasks->Prune(keep); };
  h.noteServerDate = [](const Headers& hd, auto sent, auto arrived) { noteServerDate(hd, sent, arrived); };
  h.gpuWanted = [&app] {
    return !detectResources(app.store->dir()).gpus.empty() && app.store->Get().gpu;
  };
  h.kelpdBackend = [&app] { return bundleGPU(app.engines->bundleDirPath("kelpd", bundleEngines().at("kelpd"))); };
  h.gpuRefusedWhy = [] { return gpuRefusedWhy("kelpd"); };
  // The setting is tested first, so rocmInfo is not called while GPU sharing is off.
  h.rocmUsable = [&app] { return app.store->Get().gpu && rocmInfo().ok; };
  h.maybeMigrate = [&app](const std::vector<std::string>& b) { app.engines->maybeMigrate(b); };
  return h;
}

}  // namespace q
