/*
 * Carries a job's files over HTTP in both directions. The job input is parsed into checked lists
 * of inputs and outputs; inputs are fetched into a folder, outputs are copied out, hashed and
 * sent. A transfer passes through during, which posts progress, then attempts, which retries, then
 * Download or Upload, which make one try. A try marks its error with the kind "fatal" when another
 * try could not help, and attempts stops on it.
 */
#include "artifacts.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "archive.h"
#include "base/files.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/task.h"
#include "base/util.h"
#include "config.h"
#include "nethealth.h"

namespace q {

namespace {

// The error kind that ends the retry loop in attempts at once.
constexpr const char* kFatal = "fatal";
// Bytes of a failed answer's body that are kept for the error text.
constexpr size_t kAnswerQuote = 300;

Error fatal(Error e) {
  e.kind = kFatal;
  return e;
}

// The status is also stored as the error's code, which attempts carries into its final error.
Error answered(int status, std::string_view body) {
  return Error(fmt::format("the network answered {} {}", status, trim(body.substr(0, kAnswerQuote))), status);
}

// Statuses worth another try: 503 and 429 are retried, 403 and 404 end the transfer.
bool retryStatus(int s) { return s == 408 || s == 429 || s >= 500; }

// "sha256:AB12" becomes "ab12", the form that isHex64 and the comparison in Download need.
std::string normDigest(std::string_view d) {
  std::string s = trim(d);
  if (startsWith(s, "sha256:")) s = s.substr(7);
  return lower(s);
}

// Upper-case digits are refused, so the text must pass through normDigest first.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Bounds and escapes a name that failed its check before it enters an error text.
std::string shownName(std::string_view name) {
  std::string n = trim(name);
  if (n.size() > 80) n = cutTail(n, 80);
  return archive_detail::quote(n);
}

// A request bounded by the wait for its headers only: the transfer itself may take as
// long as the job does.
struct HeaderWatch {
  // started says whether the watch runs; without it the transfer must not begin.
  HeaderWatch(const Ctx& parent, Duration limit) : ctx(Ctx::withCancel(parent)) {
    // The thread ends when headers arrive, the context ends or the limit passes. Only the last,
    // with the context still live, sets expired, so a caller's stop is not reported as a timeout.
    // The flag is set before the cancel so that it can be read once the request has come back.
    started = startThread(th, [this, limit] {
      if (!seen.wait(ctx, limit) && !ctx.done()) {
        expired = true;
        ctx.cancel();
      }
    });
  }
  // The thread uses this object's members, so it must be woken and joined before they go.
  ~HeaderWatch() {
    seen.notify();
    if (th.joinable()) th.join();
  }
  void arrived() { seen.notify(); }
  Ctx ctx;
  Wake seen;
  std::atomic<bool> expired{false};
  std::thread th;
  Status started;
};

}  // namespace

// A name becomes both a URL segment and a file in the job folder, so slashes and blanks are out.
// The reserved names are compared without case: "Input.JSON" is refused too.
bool validArtifactName(std::string_view name) {
  static const RE2 re("^[A-Za-z0-9._-]{1,64}$");
  if (!RE2::FullMatch(re2::StringPiece(name.data(), name.size()), re)) return false;
  if (name == "." || name == "..") return false;
  for (const char* k : {"input.json", "output.json", "progress.json"})
    if (iequals(name, k)) return false;
  return true;
}

// Input of the wrong shape names no files and is no error. Well-formed lists with too many
// entries, a bad or repeated name, or a malformed input digest are errors.
Result<jobArtifacts> parseArtifacts(std::string_view input) {
  jobArtifacts a;
  if (trim(input).empty()) return a;
  auto j = parseJSON(input);
  if (!j.ok() || !j->is_object()) return a;
  const json* arts = jfind(*j, "artifacts");
  if (!arts || !arts->is_object()) return a;
  // Lists of the wrong shape make the input one that names no files, as a typed decoder
  // that fails would.
  auto readList = [](const json& o, const char* key, std::vector<artifactRef>& out) -> bool {
    const json* v = jfind(o, key);
    if (!v || v->is_null()) return true;
    if (!v->is_array()) return false;
    for (auto& e : *v) {
      // A null entry becomes a nameless one, which the name check below refuses.
      if (e.is_null()) {
        out.push_back({});
        continue;
      }
      if (!e.is_object()) return false;
      artifactRef r;
      const json* n = jfind(e, "name");
      const json* s = jfind(e, "sha256");
      if ((n && !n->is_null() && !n->is_string()) || (s && !s->is_null() && !s->is_string())) return false;
      if (n && n->is_string()) r.name = n->get<std::string>();
      if (s && s->is_string()) r.sha256 = s->get<std::string>();
      out.push_back(std::move(r));
    }
    return true;
  };
  // Returns a fresh object because a.in may already be filled when reading "out" fails.
  if (!readList(*arts, "in", a.in) || !readList(*arts, "out", a.out)) return jobArtifacts{};
  // The bound holds for each list on its own: 8 inputs and 8 outputs pass.
  if (a.in.size() > kMaxJobFiles || a.out.size() > kMaxJobFiles)
    return Error(fmt::format("job files: more than {} files", kMaxJobFiles));

  std::string dsName, dsSha;
  if (const json* ds = jfind(*j, "dataset"); ds && ds->is_object()) {
    std::string file = jstr(*ds, "file"), name = jstr(*ds, "name");
    dsSha = jstr(*ds, "sha256");
    // The dataset goes by its name, else by its file, else by the fixed default.
    dsName = !name.empty() ? name : !file.empty() ? file : "dataset.enc";
  } else {
    dsName = "dataset.enc";
  }

  // One set serves both lists, in lower case, so input "A.bin" and output "a.bin" clash.
  std::set<std::string> seen;
  for (auto* list : {&a.in, &a.out})
    for (auto& r : *list) {
      if (!validArtifactName(r.name))
        return Error(fmt::format("job files: {} is not an allowed file name", shownName(r.name)));
      if (!seen.insert(lower(r.name)).second) return Error(fmt::format("job files: {} is listed twice", r.name));
    }
  for (auto& r : a.in) {
    // Only the dataset's entry may borrow a digest. Other inputs may stay without one, and
    // Download then skips the comparison.
    if (r.sha256.empty() && r.name == dsName) r.sha256 = dsSha;
    r.sha256 = normDigest(r.sha256);
    if (!r.sha256.empty() && !isHex64(r.sha256))
      return Error(fmt::format("job files: the sha256 given for {} is not a sha256", r.name));
  }
  return a;
}

JobFiles::JobFiles(std::function<std::string()> token, std::function<std::string()> base, JobFilesOptions o)
    : token_(std::move(token)), base_(std::move(base)), o_(o) {
  if (!base_) base_ = [] { return apiBase(); };
  ClientOptions co = serviceClientOptions();
  // Large files may take long, so only the wait for headers is bounded, by HeaderWatch.
  co.timeout = Duration(0);
  client_ = std::make_unique<HttpClient>(co);
}

JobFiles::~JobFiles() = default;

std::string JobFiles::url(const std::string& id, const std::string& name) const {
  // The base is asked for on each call, so a retry uses the current one.
  std::string b = base_();
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + "/v1/node/jobs/" + id + "/files/" + name;
}

// One try: onHeaders opens the file, onData hashes and writes, and the checks follow after Do. A
// failed try can leave a partial file at path, which the next one truncates.
Status JobFiles::Download(const Ctx& ctx, const std::string& id, const std::string& name,
                          const std::string& sha256, const std::string& path) {
  ClientRequest rq;
  rq.url = url(id, name);
  rq.headers.set("Authorization", "Bearer " + token_());
  HeaderWatch watch(ctx, o_.headerTimeout);
  if (!watch.started.ok()) return Error("no thread to watch the download: " + watch.started.error().msg);
  int status = 0;
  int64_t announced = -1, got = 0;
  int fd = -1;
  // Set by the callbacks when they stop the transfer. It is returned ahead of Do's own error
  // because it names the cause.
  std::optional<Error> fail;
  std::string answer;
  Sha256 h;
  rq.onHeaders = [&](int st, const Headers& hd) {
    watch.arrived();
    status = st;
    // Other answers open no file; onData collects their text for the error.
    if (st != 200) return true;
    std::string cl = hd.get("Content-Length");
    if (!cl.empty()) {
      char* end = nullptr;
      long long v = std::strtoll(cl.c_str(), &end, 10);
      // A length that is not wholly a number from 0 up leaves announced at -1, and the final
      // length check is skipped.
      if (end && *end == 0 && v >= 0) announced = v;
    }
    if (announced > kMaxJobFileBytes) {
      fail = fatal(Error(fmt::format("larger than {} GB", 4)));
      return false;
    }
    // O_NOFOLLOW makes the open fail if path itself is a link.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      fail = fatal(sysError("open", path));
      return false;
    }
    return true;
  };
  rq.onData = [&](const char* p, size_t n) {
    if (status != 200) {
      if (answer.size() < kAnswerQuote) answer.append(p, std::min(n, kAnswerQuote - answer.size()));
      return true;
    }
    // Counts the bytes that really come, since the announced length may be absent.
    if (got + int64_t(n) > kMaxJobFileBytes) {
      fail = fatal(Error(fmt::format("larger than {} GB", 4)));
      return false;
    }
    h.update(p, n);
    got += int64_t(n);
    for (size_t off = 0; off < n;) {
      ssize_t w = ::write(fd, p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // Not fatal, unlike a failed open: the write is tried again with the next attempt.
        fail = sysError("write", path);
        return false;
      }
      off += size_t(w);
    }
    return true;
  };
  auto r = client_->Do(watch.ctx, rq);
  // A delayed write error can surface at close; an earlier failure keeps precedence.
  if (fd >= 0 && ::close(fd) != 0 && !fail) fail = sysError("close", path);
  if (fail) return *fail;
  if (!r.ok()) {
    if (watch.expired) return Error("timeout awaiting response headers");
    return r.error();
  }
  if (status != 200) {
    Error e = answered(status, answer);
    return retryStatus(status) ? e : fatal(e);
  }
  // A short transfer may be retried, whereas a digest mismatch below is fatal.
  if (announced >= 0 && got != announced) return Error(fmt::format("got {} of {} bytes", got, announced));
  if (!sha256.empty()) {
    std::string hex = h.hex();
    if (hex != sha256)
      return fatal(Error(fmt::format("sha256 mismatch (the file is {}, the job says {})", hex, sha256)));
  }
  return okStatus();
}

// One try. The file is opened anew each time, so a retry sends from the first byte.
Status JobFiles::Upload(const Ctx& ctx, const std::string& id, const std::string& name, const std::string& path,
                        int64_t size, const std::string& sha256) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fatal(sysError("open", path));
  ClientRequest rq;
  rq.method = "PUT";
  rq.url = url(id, name);
  rq.headers.set("Authorization", "Bearer " + token_());
  rq.headers.set("Content-Type", "application/octet-stream");
  rq.headers.set("X-Content-Sha256", sha256);
  rq.bodySize = size;
  int64_t sent = 0;
  rq.bodySource = [&](char* buf, size_t max) -> long {
    // Never reads past the announced size, even if the file has grown since it was hashed.
    size_t want = size_t(std::min<int64_t>(int64_t(max), size - sent));
    if (want == 0) return 0;
    ssize_t n;
    do n = ::read(fd, buf, want);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;  // the file shrank or cannot be read: never send a short body
    sent += n;
    return long(n);
  };
  rq.maxBody = kAnswerQuote;
  HeaderWatch watch(ctx, o_.headerTimeout);
  if (!watch.started.ok()) {
    ::close(fd);
    return Error("no thread to watch the upload: " + watch.started.error().msg);
  }
  rq.onHeaders = [&](int, const Headers&) {
    watch.arrived();
    return true;
  };
  auto r = client_->Do(watch.ctx, rq);
  ::close(fd);
  if (!r.ok()) {
    if (watch.expired) return Error("timeout awaiting response headers");
    return r.error();
  }
  if (r->status >= 200 && r->status < 300) return okStatus();
  Error e = answered(r->status, r->body);
  return retryStatus(r->status) ? e : fatal(e);
}

// Makes up to four tries, with waits of 1, 4 and 9 units between them: 3, 12 and 27 seconds by
// default.
Status JobFiles::attempts(const Ctx& ctx, const std::string& label, const std::function<Status()>& attempt) {
  Error last;
  for (int i = 0; i < 4; i++) {
    if (i > 0) sleepCtx(ctx, o_.retryUnit * (i * i));
    if (ctx.done()) return Error("stopped");
    Status st = attempt();
    if (st.ok()) return st;
    last = st.error();
    if (last.kind == kFatal) break;
  }
  // A stop during the last try looks like a failed request, so it is told apart here.
  if (ctx.done()) return Error("stopped");
  return Error(label + ": " + last.msg, last.code);
}

// Stops at the first failure; files fetched before it stay in the folder.
Status JobFiles::fetchInputs(const Ctx& ctx, const std::string& id, const jobArtifacts& a,
                             const std::string& folder, const ProgressFn& progress) {
  for (auto& r : a.in) {
    std::string path = joinPath(folder, r.name);
    Status st = during(
        "downloading " + r.name, progress,
        [&] { return attempts(ctx, "download " + r.name, [&] { return Download(ctx, id, r.name, r.sha256, path); }); },
        o_.stageEvery);
    if (!st.ok()) return st;
  }
  return okStatus();
}

// Handles one output at a time and removes its local copy after the upload, so large outputs do
// not pile up in folder.
Result<json> JobFiles::sendOutputs(const Ctx& ctx, const std::string& id, const jobArtifacts& a,
                                   const std::string& folder, const CopyOut& copyOut, const ProgressFn& progress) {
  json done = json::array();
  if (a.out.empty()) return done;
  if (Status st = makeDirs(folder, 0700); !st.ok()) return st.error();
  for (auto& r : a.out) {
    std::string local = joinPath(folder, r.name);
    if (Status st = copyOut(r.name, local); !st.ok())
      return Error("the task did not write its output file /job/" + r.name);
    // This size and digest go into the request and the returned record alike.
    auto d = fileSHA256(local);
    if (!d.ok()) return Error("output file /job/" + r.name + ": " + d.error().msg);
    ::chmod(local.c_str(), 0600);
    if (d->size > kMaxJobFileBytes)
      return Error(fmt::format("output file /job/{} is larger than {} GB", r.name, 4));
    Status st = during(
        "uploading " + r.name, progress,
        [&] {
          return attempts(ctx, "upload " + r.name, [&] { return Upload(ctx, id, r.name, local, d->size, d->hex); });
        },
        o_.stageEvery);
    if (!st.ok()) return st.error();
    (void)removeAll(local);
    done.push_back({{"name", r.name}, {"size", d->size}, {"sha256", d->hex}});
  }
  return done;
}

Result<JobFiles::Digest> JobFiles::fileSHA256(const std::string& path) {
  struct stat st;
  // Checked before the open, which could block on a named pipe.
  if (::lstat(path.c_str(), &st) != 0) return sysError("lstat", path);
  if (!S_ISREG(st.st_mode)) return Error("not a regular file");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return sysError("open", path);
  Sha256 h;
  Digest d;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error e = sysError("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    h.update(buf, size_t(n));
    // Counts bytes read instead of using st_size, so size and digest describe the same data.
    d.size += n;
  }
  ::close(fd);
  d.hex = h.hex();
  return d;
}

// Without a ticker thread work is not run at all. progress is called from that thread while work
// runs.
Status during(const std::string& stage, const ProgressFn& progress, const std::function<Status()>& work,
              Duration every) {
  json obj = {{"stage", stage}};
  if (progress) progress(obj);
  Ctx stop;
  std::thread ticker;
  if (auto t = startThread(ticker, [&] {
        while (!stop.waitFor(every))
          if (progress) progress(obj);
      });
      !t.ok())
    return Error("no thread for the " + stage + " progress: " + t.error().msg);
  Status st = work();
  // The ticker refers to locals of this call, so it must have ended before the return.
  stop.cancel();
  ticker.join();
  return st;
}

}  // namespace q
