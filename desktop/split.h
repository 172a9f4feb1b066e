#pragma once
// The split-inference controller: adopts split plan items, runs this member's chain stage
// and answers the chat and image jobs of the chains it leads.
#include <atomic>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace q {

class App;

struct ChatResult {
  json answer;
  int64_t units = 0;
};

class Split {
 public:
  explicit Split(App& app);
  ~Split();
  Split(const Split&) = delete;
  Split& operator=(const Split&) = delete;

  void Reload();
  void ReloadWhenIdle();
  void Stop();
  std::string Status() const { return status_.get(); }
  json Report() const;
  bool Supported() const;
  double Progress() const;
  void SetHeadJobs(int n);
  int HeadJobs() const { return headJobs_.load(); }
  std::string modelsDir() const;
  std::string heldBlocks(const std::string& model) const;
  std::string heldNow(const std::string& model) const;
  // (model name, whole, found)
  std::tuple<std::string, bool, bool> installedModel(const std::string& model) const;
  bool hasParts(const std::string& model) const;
  std::string RelayTarget() const;
  // (base address, token) of the running image engine's text-encoder server.
  std::pair<std::string, std::string> TEServer() const;
  bool servesModel(const std::string& model) const;
  bool servesImage(const std::string& model) const;
  bool CanHead() const;
  Result<ChatResult> Chat(const Ctx& ctx, const std::string& model, const json& request);
  // (result, units = images made)
  Result<ChatResult> Image(const Ctx& ctx, const std::string& model, const std::string& input);
  Result<ChatResult> Video(const Ctx& ctx, const std::string& model, const std::string& input);
  q::Status sendRequestedLog(const std::string& id);
  std::string python() const;
  std::string torchKey() const;
  std::string selftestFile() const;
  bool nodeFilesReady() const;
  q::Status ensureNode(const Ctx& ctx);
  std::string splitDir() const;

  std::atomic<bool> diskShort{false};

 private:
  App& app_;
  AtomicText status_{"off"};
  std::atomic<int> headJobs_{1};
  mutable std::mutex mu_;
};

// The three video models of the split worker path.
extern const char* const splitModels[3];
// "model:blocks" or "model:blocks=a-b,c-d@fmt".
std::string haveBlocks(const std::string& model, const std::string& held);
int heldCount(const std::string& held, int start, int end);
// The process environment cleaned of Python's per-user settings.
std::vector<std::string> pyIsolatedEnv();

}  // namespace q
