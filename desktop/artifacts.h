#pragma once
// Job input and output files: downloaded into a job's folder before its task runs and
// uploaded after it ends, each proved by its SHA-256.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace q {

class HttpClient;

// Posts one progress object for the running job; the HTTP status, 0 when the call failed.
using ProgressFn = std::function<int(const json& progress)>;

struct artifactRef {
  std::string name;
  std::string sha256;  // inputs: normalised, empty or 64 lower-case hex digits
};

struct jobArtifacts {
  std::vector<artifactRef> in, out;
  bool any() const { return !in.empty() || !out.empty(); }
};

inline constexpr size_t kMaxJobFiles = 8;
inline constexpr int64_t kMaxJobFileBytes = int64_t(4) << 30;

// The file lists of a job input. An input that is no JSON object, or has no `artifacts`,
// names no files.
Result<jobArtifacts> parseArtifacts(std::string_view input);
bool validArtifactName(std::string_view name);

struct JobFilesOptions {
  Duration headerTimeout{120000};  // the wait for an answer's headers; transfers have no bound
  Duration retryUnit{3000};        // the wait before attempt i is i*i units
  Duration stageEvery{30000};      // a moving stage is posted again this often
};

class JobFiles {
 public:
  // base: the service's API base (default apiBase()).
  explicit JobFiles(std::function<std::string()> token, std::function<std::string()> base = {},
                    JobFilesOptions o = {});
  ~JobFiles();
  JobFiles(const JobFiles&) = delete;
  JobFiles& operator=(const JobFiles&) = delete;

  std::string url(const std::string& id, const std::string& name) const;
  // One attempt each; a fatal failure carries the kind "fatal".
  Status Download(const Ctx& ctx, const std::string& id, const std::string& name, const std::string& sha256,
                  const std::string& path);
  Status Upload(const Ctx& ctx, const std::string& id, const std::string& name, const std::string& path,
                int64_t size, const std::string& sha256);

  // Downloads every input into folder (which must exist), in order.
  Status fetchInputs(const Ctx& ctx, const std::string& id, const jobArtifacts& a, const std::string& folder,
                     const ProgressFn& progress);
  // Places the task's output file `name` at a local path.
  using CopyOut = std::function<Status(const std::string& name, const std::string& localPath)>;
  // Uploads every output through folder; the uploaded-file records ({name, size, sha256}).
  Result<json> sendOutputs(const Ctx& ctx, const std::string& id, const jobArtifacts& a,
                           const std::string& folder, const CopyOut& copyOut, const ProgressFn& progress);

  struct Digest {
    std::string hex;
    int64_t size = 0;
  };
  // A regular file's digest (a link is not followed).
  static Result<Digest> fileSHA256(const std::string& path);

 private:
  // The retry frame of both directions.
  Status attempts(const Ctx& ctx, const std::string& label, const std::function<Status()>& attempt);

  std::function<std::string()> token_;
  std::function<std::string()> base_;
  JobFilesOptions o_;
  std::unique_ptr<HttpClient> client_;
};

// Posts {"stage": stage} at once and then every `every` while work runs; the work's result.
Status during(const std::string& stage, const ProgressFn& progress, const std::function<Status()>& work,
              Duration every = Duration(30000));

}  // namespace q
