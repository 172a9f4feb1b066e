// The heartbeat body: what every component reports, gathered once per beat, and the
// wiring of the planner to the App's components.
#include <algorithm>

#include "account.h"
#include "app.h"
#include "base/log.h"
#include "base/util.h"
#include "containers.h"
#include "engines.h"
#include "gossip.h"
#include "groups.h"
#include "mesh.h"
#include "nethealth.h"
#include "node.h"
#include "notices.h"
#include "plan.h"
#include "relay.h"
#include "serve.h"
#include "split.h"
#include "splitkeep.h"
#include "storage.h"
#include "sysinfo.h"
#include "worker.h"

#include "disk.h"
#include "netclock.h"

namespace q {

// A reported memory size above 0 is taken as it is. Without one, an Apple GPU counts as half the
// RAM (16384 gives 8192) and another vendor's as 4096. The cap for integrated GPUs comes last, so
// an integrated non-Apple GPU with no reported size goes from 4096 down to 2048.
int64_t vramFigure(bool hasGPU, int64_t memMB, const std::string& vendor, bool integrated, int64_t ramMB) {
  if (!hasGPU) return 0;
  int64_t v = memMB > 0 ? memMB : vendor == "Apple" ? ramMB / 2 : 4096;
  if (integrated && vendor != "Apple") v = std::min<int64_t>(v, 2048);
  return v;
}

// The bounds belong to the higher step: 11999 gives 1, 12000 gives 2 and 20000 gives 3. A machine
// without a GPU has a figure of 0 and still gets 1.
int headJobsFor(int64_t vramMB) { return vramMB < 12000 ? 1 : vramMB < 20000 ? 2 : 3; }

namespace {

// Builds the report from one copy of the settings, so the flags in it agree even if the member
// changes them meanwhile. It does more than read: it also hands the head job count to the split
// component and refreshes gossip's own entry.
BeatReport gather(App& app, Planner& planner, const Ctx& ctx) {
  Settings s = app.store->Get();
  const Resources res = detectResources(app.store->dir());
  const GPU* gpu = res.gpus.empty() ? nullptr : &res.gpus.front();
  // A non-empty reason is the pause itself: it turns the three share flags off in the body, while
  // the settings stay untouched.
  bool paused = !app.game.reason.get().empty();

  int64_t vram = vramFigure(gpu != nullptr, gpu ? gpu->memMB : 0, gpu ? gpu->vendor : "", gpu && gpu->integrated, res.ramMB);

  std::vector<std::string> have, ready;
  json prep = json::object();

  // A model that is not installed is left out. A whole one goes in under its plain name, a partial
  // one as the text haveBlocks makes of its held blocks, with a second ":parts" entry if it has
  // parts.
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

  // prep is keyed by model and later writes win, so a hold item for the same model replaces this
  // progress.
  if (auto it = planner.SplitItem(); it && std::find(ready.begin(), ready.end(), it->model) == ready.end())
    prep[it->model] = app.split->Progress();
  if (auto it = planner.HoldItem()) {
    // At least 1, so an empty block range does not divide by zero. For blocks 10 to 20 with a held
    // count of 5 the fraction is 5 / 10 = 0.5.
    int span = std::max(1, it->blockEnd - it->blockStart);
    prep[it->model] = double(heldCount(app.split->heldNow(it->model), it->blockStart, it->blockEnd)) / span;
  }

  bool containersOk = jbool(app.tasks->Status(), "ok");
  bool containersGpu = false;
  // A native task whose file sizes add up to 0 gets no prep entry at all.
  for (auto& it : planner.Items()) {
    if (!it.task || it.task->runtime != "native") continue;
    int64_t total = 0;
    for (auto& f : it.task->files) total += f.sizeMB;
    if (total > 0) prep[it.model] = 0.0;  // no file of a native task counts as ready yet
  }

  std::vector<std::string> engines;
  for (const char* e : {"llama", "sd", "trainer"})
    if (app.engines->supported(e)) engines.push_back(e);
  engines.push_back("kelpd-img");

  std::string modelsDir = app.split->modelsDir();
  int64_t freeGB = 0, totalGB = 0;
  freeGB = diskFreeGB(modelsDir);
  totalGB = diskTotalGB(modelsDir);

  // The split component gets the same number that the body reports, so both follow one figure.
  int headJobs = headJobsFor(vram);
  app.split->SetHeadJobs(headJobs);

  // The component is asked only when the setting is on; otherwise the word stays "off". The limit
  // counts bytes, not characters.
  std::string storage = "off";
  if (s.storage) {
    storage = app.storage->Status();
    if (storage.size() > 240) storage = cutHead(storage, 240);
  }
  std::string updState = app.updateState.get();

  // The GPU fields fall back to 0, false or empty text when gpu is null, so the keys are present
  // on every machine. An empty update state is sent as null.
  json body = {
      {"arch", goArch()},
      {"bundle", ""},
      {"busy", app.worker->busy()},
      {"containerGpu", containersGpu && s.gpu},
      {"containerGpuAmd", false},
      {"containerNet", ""},
      {"containers", containersOk},
      {"cores", res.cores},
      {"diskFreeGB", freeGB},
      {"diskShort", app.split->diskShort.load()},
      {"diskTotalGB", totalGB},
      {"engineHealth", json::object()},
      {"engines", engines},
      {"gamePaused", app.game.reason.get()},
      {"gossipPub", ""},
      {"gpuBackends", planner.reportedBackends(ctx)},
      {"gpuDedicatedMB", gpu ? gpu->dedicatedMB : 0},
      {"gpuIntegrated", gpu && gpu->integrated},
      {"gpuName", gpu ? gpu->name : ""},
      {"gpuSharedMB", gpu ? gpu->sharedMB : 0},
      {"gpuVendor", gpu ? gpu->vendor : ""},
      {"have", have},
      {"headJobs", headJobs},
      {"kelpd", 39},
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

  app.gossip->refreshSelf();

  BeatReport r;
  // The body is moved out here, so nothing below may read it.
  r.body = std::move(body);
  r.containersOk = containersOk;
  return r;
}

// The hooks hold references to the App and the planner, so both must outlive them. Settings are
// read again on each call, which lets a change take effect without wiring the hooks anew.
PlannerHooks appHooks(App& app, Planner& planner) {
  PlannerHooks h;
  h.shouldRun = [&app] {
    Settings s = app.store->Get();
    return !s.session.empty() && s.enabled;
  };
  h.nodeToken = [&app] { return app.store->Get().nodeToken; };
  h.nodeId = [&app] { return app.store->Get().nodeId; };
  h.apiBase = [] { return apiBase(); };
  h.client = []() -> HttpClient& { return serviceHTTP(); };
  h.gather = [&app, &planner](const Ctx& ctx) { return gather(app, planner, ctx); };
  h.hubStatus = [&app] { return app.node->Status(); };
  h.splitStatus = [&app] { return app.split->Status(); };
  h.splitReloadWhenIdle = [&app] { app.split->ReloadWhenIdle(); };
  h.notifyRole = [&app](const std::string& role) { app.notices->Role(role); };
  h.reloadGroups = [&app] { app.groups->Reload(); };
  h.kickKeeper = [&app] { app.keeper->Kick(); };
  h.sendRequestedLog = [&app](const std::string& id) { (void)app.split->sendRequestedLog(id); };
  h.setRingChannel = [&app](const std::optional<std::string>& c) { app.setRingChannel(c); };
  // Keeps just the container tasks whose kind is not "job". A plan without such a task passes an
  // empty list on.
  h.keepServers = [&app](const std::vector<PlanItem>& items) {
    std::vector<std::string> models;
    for (auto& it : items)
      if (it.task && it.task->runtime == "container" && it.task->kind != "job") models.push_back(it.model);
    app.servers->keepOnly(models);
  };
  h.pruneImages = [&app](const std::vector<std::string>& keep) { app.tasks->pruneImages(keep); };
  h.noteServerDate = [](const Headers& hd, auto sent, auto arrived) { noteServerDate(hd, sent, arrived); };
  h.gpuWanted = [&app] {
    return !detectResources(app.store->dir()).gpus.empty() && app.store->Get().gpu;
  };
  return h;
}

}  // namespace

// The hooks need a reference to this planner, so it is first built with empty ones. The assignment
// replaces h_ as a whole, which is why fillDefaults comes after it.
Planner::Planner(App& app, PlannerOptions o) : Planner(PlannerHooks{}, o) { h_ = appHooks(app, *this); fillDefaults(); }

}  // namespace q
