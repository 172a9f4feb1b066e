#include "split.h"

#include "account.h"
#include "app.h"
#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"

namespace q {

const char* const splitModels[3] = {"ltx-video-2b", "ltx-video-13b", "ltx-video-13b-098"};

Split::Split(App& app) : app_(app) {}
Split::~Split() { Stop(); }

void Split::Reload() {
  Settings s = app_.store->Get();
  if (s.session.empty() || !s.enabled || !s.gpu) status_.set("off");
  else status_.set("standby");
}
void Split::ReloadWhenIdle() { Reload(); }
void Split::Stop() {}

json Split::Report() const {
  return {{"status", Status()}, {"head", false}, {"runnable", false}, {"backend", ""}};
}
bool Split::Supported() const { return false; }

double Split::Progress() const {
  std::string s = Status();
  if (s == "running") return 0.95;
  if (s == "starting") return 0.9;
  if (s.find("blocks") != std::string::npos || s.find("full model") != std::string::npos) return 0.5;
  if (startsWith(s, "installing")) return 0.15;
  return 0;
}

void Split::SetHeadJobs(int n) { headJobs_.store(std::clamp(n, 1, 3)); }
std::string Split::splitDir() const { return joinPath(app_.store->dir(), "split"); }
std::string Split::modelsDir() const {
  std::string m = getenvStr("QUORLIN_SPLIT_MODELS");
  return m.empty() ? joinPath(splitDir(), "models") : m;
}

std::string Split::heldBlocks(const std::string& model) const {
  auto r = readFile(joinPath(splitDir(), ".model-" + model), 1 << 20);
  return r.ok() ? trim(*r) : "";
}

std::string Split::heldNow(const std::string& model) const {
  if (!fileExists(joinPath(splitDir(), ".model-" + model))) return "none=";
  return heldBlocks(model);
}

std::tuple<std::string, bool, bool> Split::installedModel(const std::string& model) const {
  std::string base = joinPath(splitDir(), ".model-" + model);
  if (fileExists(base + "-full")) return {model, true, true};
  if (fileExists(base)) return {model, false, true};
  return {"", false, false};
}

bool Split::hasParts(const std::string& model) const {
  return fileExists(joinPath(splitDir(), ".model-" + model + "-parts"));
}

std::string Split::RelayTarget() const { return ""; }
std::pair<std::string, std::string> Split::TEServer() const { return {"", ""}; }
bool Split::servesModel(const std::string&) const { return false; }
bool Split::servesImage(const std::string&) const { return false; }
bool Split::CanHead() const { return false; }

Result<ChatResult> Split::Chat(const Ctx&, const std::string&, const json&) {
  return Error("this member's node is not running");
}
Result<ChatResult> Split::Image(const Ctx&, const std::string& model, const std::string&) {
  return Error("this member does not lead an image chain of " + model);
}
Result<ChatResult> Split::Video(const Ctx&, const std::string& model, const std::string&) {
  return Error("this member does not lead an image chain of " + model);
}
Status Split::sendRequestedLog(const std::string&) { return {}; }
std::string Split::python() const { return joinPath(joinPath(splitDir(), "python"), "bin/python3"); }
std::string Split::torchKey() const { return "cpu"; }
std::string Split::selftestFile() const { return joinPath(splitDir(), ".selftest-48-" + torchKey() + ".json"); }
bool Split::nodeFilesReady() const {
  return fileExists(joinPath(splitDir(), ".vidloom-48")) && fileExists(joinPath(splitDir(), "vidloom"));
}
Status Split::ensureNode(const Ctx&) { return Error("no VidLoom node for " + goOS() + "/" + goArch()); }

std::string haveBlocks(const std::string& model, const std::string&) { return model + ":blocks"; }
int heldCount(const std::string&, int start, int end) { return end - start; }

std::vector<std::string> pyIsolatedEnv() {
  static const char* drop[] = {"PIP_USER",     "PYTHONHOME",   "PYTHONPATH",    "PIP_PREFIX",     "PIP_TARGET",
                               "VIRTUAL_ENV", "CONDA_PREFIX", "PYTHONSTARTUP", "PYTHONUSERBASE", "PYTHONNOUSERSITE"};
  Env e = Env::current();
  std::vector<std::string> out;
  for (auto& kv : e.entries()) {
    std::string name = kv.substr(0, kv.find('='));
    std::string up = name;
    for (auto& c : up) c = char(std::toupper((unsigned char)c));
    bool skip = false;
    for (auto* d : drop) skip = skip || up == d;
    if (!skip) out.push_back(kv);
  }
  out.push_back("PYTHONNOUSERSITE=1");
  out.push_back("PIP_USER=0");
  return out;
}

}  // namespace q
