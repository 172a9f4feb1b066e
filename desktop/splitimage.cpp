/*
 * Runs image and video jobs on a local engine that leads a chain of members, and prepares that
 * engine. Installation fetches the bundle, the node and the plan's files; the worker command is
 * then built from the same plan item, with the compute device picked from the engine's own
 * listing. A job is first checked against this member's model and running state, then its JSON is
 * read into bounded values, and only then is the engine called over loopback with the worker
 * token. The answer is turned into Base64 as it arrives, checked by its first bytes and returned
 * together with the chain's timing headers.
 */
#include "splitimage.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "bundles.h"
#include "engines.h"
#include "split.h"

namespace q {

int kpimgEngineTag() { return 8; }

namespace {

constexpr auto kDeviceListing = std::chrono::seconds(120);
// Counted in bytes, so a prompt in a non-Latin script reaches it with fewer characters.
constexpr size_t kPromptMax = 16384;
constexpr size_t kErrorBodyMax = 4096;
// Plan arguments handed to the lead engine as they are; kpimgWorker drops others. "-lead-backend"
// is not among them because its value may hold "{gpu}", which kpimgLeadBackend has to fill in
// first.
const char* const kPassThrough[] = {"-steps", "-cfg", "-flow-shift", "-sigmas", "-negative", "-frames"};

// Calls to the local engine: no overall time-out; the job's context bounds each call.
HttpClient& engineClient() {
  static HttpClient c([] {
    ClientOptions o;
    o.followRedirects = false;
    o.http2 = false;
    o.receiveBuffer = 256 * 1024;
    return o;
  }());
  return c;
}

// Base64 written while the answer arrives, so the raw bytes are never held whole.
class b64Stream {
 public:
  // This is the exact padded length: 10 bytes need 16 characters.
  void reserve(size_t bytes) { out_.reserve((bytes + 2) / 3 * 4); }
  // Takes chunks of any size and carries at most two bytes over to the next one. Chunks of 4 and 5
  // bytes encode 3 and keep 1, then complete that group with 2 and encode the last 3 directly.
  void feed(const unsigned char* p, size_t n) {
    // With nothing carried over this loop is skipped, and whole groups are encoded straight from
    // the caller's buffer.
    while (rest_ > 0 && rest_ < 3 && n > 0) {
      buf_[rest_++] = *p++;
      n--;
    }
    if (rest_ == 3) {
      put(buf_, 3);
      rest_ = 0;
    }
    size_t whole = n / 3 * 3;
    if (whole) put(p, whole);
    // At most two bytes are left. If the carried group is still incomplete, n is already 0 here,
    // so buf_ cannot overflow.
    for (size_t i = whole; i < n; i++) buf_[rest_++] = p[i];
  }
  // Pads the last group and gives the text away, so it is called once, after the last feed. A
  // single leftover byte 0x4D becomes "TQ==".
  std::string finish() {
    if (rest_ > 0) {
      unsigned char b[3] = {buf_[0], rest_ > 1 ? buf_[1] : (unsigned char)0, 0};
      size_t at = out_.size();
      out_.resize(at + 4);
      out_[at] = kAlpha[b[0] >> 2];
      out_[at + 1] = kAlpha[((b[0] & 3) << 4) | (b[1] >> 4)];
      out_[at + 2] = rest_ > 1 ? kAlpha[(b[1] & 15) << 2] : '=';
      out_[at + 3] = '=';
      rest_ = 0;
    }
    return std::move(out_);
  }

 private:
  static constexpr char kAlpha[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Turns three bytes into four characters of six bits each; n must be a multiple of 3, or the
  // loop would read past the input.
  void put(const unsigned char* p, size_t n) {
    size_t at = out_.size();
    out_.resize(at + n / 3 * 4);
    char* o = out_.data() + at;
    for (size_t i = 0; i < n; i += 3) {
      uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
      *o++ = kAlpha[v >> 18];
      *o++ = kAlpha[(v >> 12) & 63];
      *o++ = kAlpha[(v >> 6) & 63];
      *o++ = kAlpha[v & 63];
    }
  }
  std::string out_;
  unsigned char buf_[3] = {0, 0, 0};
  size_t rest_ = 0;
};

struct engineAnswer {
  int status = 0;
  std::string statusLine;
  Headers headers;
  std::string b64;   // a 200 answer's body
  std::string text;  // the start of any other answer
  std::string head;  // the first bytes of the body
  size_t bytes = 0;
};

// One POST to the local image engine; a 200 answer's body arrives as Base64.
Result<engineAnswer> callEngine(const Ctx& ctx, int port, const std::string& path, const std::string& token,
                                std::string body, size_t cap, const std::string& what) {
  // Fills the answer from two callbacks while the request runs; a callback that returns false
  // stops the transfer. The cap is checked against the announced length first and then against the
  // bytes that really arrive, as the header may be missing or too low.
  auto ans = std::make_shared<engineAnswer>();
  auto enc = std::make_shared<b64Stream>();
  bool over = false, gotHeaders = false;
  ClientRequest rq;
  rq.method = "POST";
  rq.url = fmt::format("http://127.0.0.1:{}{}", port, path);
  rq.headers.set("X-VL-Internal", token);
  rq.headers.set("Content-Type", "application/json");
  rq.body = std::move(body);
  rq.hasBody = true;
  rq.onHeaders = [&](int status, const Headers& h) {
    gotHeaders = true;
    ans->status = status;
    ans->headers = h;
    if (status == 200) {
      char* end = nullptr;
      std::string cl = h.get("Content-Length");
      // A missing length counts as 0: nothing is reserved, and the limit is left to the data
      // callback.
      unsigned long long n = cl.empty() ? 0 : std::strtoull(cl.c_str(), &end, 10);
      if (n > cap) {
        over = true;
        return false;
      }
      if (n > 0) enc->reserve(size_t(n));
    }
    return true;
  };
  rq.onData = [&](const char* p, size_t n) {
    // The first chunk may be shorter than a file signature, so the 16 bytes are collected across
    // chunks.
    if (ans->head.size() < 16) ans->head.append(p, std::min(n, 16 - ans->head.size()));
    ans->bytes += n;
    if (ans->status != 200) {
      if (ans->text.size() < kErrorBodyMax) ans->text.append(p, std::min(n, kErrorBodyMax - ans->text.size()));
      return true;
    }
    if (ans->bytes > cap) {
      over = true;
      return false;
    }
    enc->feed(reinterpret_cast<const unsigned char*>(p), n);
    return true;
  };
  auto r = engineClient().Do(ctx, rq);
  // Tested before the transfer's own result, so a stop made by the callbacks is reported as an
  // oversized answer.
  if (over) return Error(fmt::format("{} answered more than {} MiB", what, cap >> 20));
  if (!r.ok()) {
    // An error after the headers is passed on as it is; one before them is prefixed with the name
    // of the call.
    if (gotHeaders) return r.error();
    return wrap(what, r.error());
  }
  ans->statusLine = r->statusLine.empty() ? statusText(r->status) : validUTF8(r->statusLine);
  if (ans->status == 200) ans->b64 = enc->finish();
  return std::move(*ans);
}

// The first n characters of a UTF-8 text.
std::string firstChars(const std::string& s, size_t n) {
  size_t i = 0, chars = 0;
  while (i < s.size() && chars < n) {
    unsigned char c = (unsigned char)s[i];
    // The first byte tells the character's length: 0xC3 starts two bytes, 0xE2 three. This holds
    // only for valid UTF-8, which is why refusal repairs the text before it calls this.
    i += c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    chars++;
  }
  return s.substr(0, std::min(i, s.size()));
}

// The error text was cut at a byte limit, possibly inside a character, so it is repaired before it
// is shortened to 300 characters.
Error refusal(const std::string& what, const engineAnswer& a) {
  return Error(fmt::format("{} answered {}: {}", what, a.statusLine, firstChars(validUTF8(trim(a.text)), 300)));
}

// Looks for the signatures of PNG, JPEG and WebP. WebP and AVI are both RIFF files, so the four
// bytes at offset 8 tell them apart.
bool isImage(const std::string& h) {
  return startsWith(h, "\x89PNG\r\n\x1a\n") || startsWith(h, "\xff\xd8\xff") ||
         (h.size() >= 12 && startsWith(h, "RIFF") && h.compare(8, 4, "WEBP") == 0);
}
bool isAVI(const std::string& h) { return h.size() >= 12 && startsWith(h, "RIFF") && h.compare(8, 4, "AVI ") == 0; }

// A side of a size text as Go's Atoi reads it; anything else is 0.
int sideOf(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // At most nine digits are read, so the value stays below 1000000000 and cannot overflow an int.
  if (i >= s.size() || s.size() - i > 9) return 0;
  int v = 0;
  for (; i < s.size(); i++) {
    if (!std::isdigit((unsigned char)s[i])) return 0;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

// A seed of 0 asks for one drawn from the clock, below 1000000000. The seed used goes into the
// answer, so a caller can repeat the job.
int64_t drawSeed(int64_t seed) {
  if (seed != 0) return seed;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return ns.count() % 1000000000;
}

Result<json> jobObject(const std::string& input) {
  auto j = parseJSON(input, 16);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error("job input is not a JSON object");
  return std::move(*j);
}

Status checkPrompt(const std::string& p) {
  if (trim(p).empty()) return Error("prompt is required");
  if (p.size() > kPromptMax) return Error(fmt::format("prompt is longer than {} bytes", kPromptMax));
  return {};
}

// A value out of range becomes 0 rather than the nearest bound: 60 gives 0, not 50.
int64_t clampSteps(int64_t s) { return s >= 1 && s <= 50 ? s : 0; }

// Both bounds are allowed. 1000 fails in any range, as it leaves 8 when divided by 16.
bool sideOK(int v, int lo, int hi) { return v >= lo && v <= hi && v % 16 == 0; }

std::string replaceAll(std::string s, const std::string& what, const std::string& with) {
  // Skipping the inserted text keeps the loop finite even when it contains the searched text; that
  // text itself must not be empty.
  for (size_t p = 0; (p = s.find(what, p)) != std::string::npos; p += with.size()) s.replace(p, what.size(), with);
  return s;
}

}  // namespace

// ---- the engine's command ------------------------------------------------------------

std::string pickKpimgDevice(const std::string& listing) {
  // Picks the device with the most memory, leaving out GPUs marked "uma: 1". If Vulkan0 has 16000
  // MB and that mark and Vulkan1 has 8192 MB, the result is "Vulkan1". It is empty when no device
  // qualifies.
  static const RE2 uma(R"(ggml_vulkan: (\d+) = .*\| uma: (\d))");
  static const RE2 device(R"((?m)^((?:Vulkan|CUDA)\d+): .*\((\d+) MB\)\s*$)");
  std::set<std::string> integrated;
  // FindAndConsume moves this view past each match, so the second pass below needs a fresh one
  // over the same listing.
  re2::StringPiece in(listing);
  std::string num, flag;
  while (RE2::FindAndConsume(&in, uma, &num, &flag))
    if (flag == "1") integrated.insert("Vulkan" + num);
  std::string best, name, mb;
  long long bestMB = -1;
  in = re2::StringPiece(listing);
  while (RE2::FindAndConsume(&in, device, &name, &mb)) {
    if (integrated.count(name)) continue;
    // More than 12 digits count as 0, because std::stoll would throw on a number that does not
    // fit.
    long long v = mb.size() > 12 ? 0 : std::stoll(mb);
    // The strict comparison keeps the first of equally large devices, and the start value of -1
    // lets a device with 0 MB still be chosen.
    if (v > bestMB) {
      bestMB = v;
      best = name;
    }
  }
  return best;
}

std::string kpimgBestDevice(const std::string& program) {
  static std::mutex mu;
  static std::map<std::string, std::string> cache;
  // Held during the run as well, so callers arriving together wait for one listing instead of
  // starting several.
  std::lock_guard lk(mu);
  if (auto it = cache.find(program); it != cache.end()) return it->second;
  RunOptions o;
  o.cwd = dirName(program);
  o.env = bundleEnv(o.cwd);
  // The device lines and the "uma" lines are then found in one text, whichever stream each is
  // printed to.
  o.mergeStderr = true;
  o.maxOutput = 1 << 20;
  RunResult r = runCommand({program, "-devices"}, kDeviceListing, o);
  std::string dev = r.started && !r.timedOut && r.exitCode == 0 ? pickKpimgDevice(r.out) : "";
  // A failed or empty listing is remembered too, so the program is not asked again while this
  // process lives.
  cache[program] = dev;
  if (!dev.empty()) logf("split: image engine computes on {} (the dedicated GPU)", dev);
  return dev;
}

// The first file is the one served, whatever its flag. A "-t5xxl" file is passed under its own
// flag as well, so a first file with that flag appears twice; other later files are left out.
std::vector<std::string> teServeArgs(const Engines& engines, const PlanItem& item) {
  std::vector<std::string> out;
  for (size_t i = 0; i < item.teFiles.size(); i++) {
    const ModelFile& f = item.teFiles[i];
    if (i == 0) out.insert(out.end(), {"-serve-te", engines.filePath(f)});
    if (f.flag == "-t5xxl") out.insert(out.end(), {"-t5xxl", engines.filePath(f)});
  }
  out.insert(out.end(), {"-family", item.teFamily});
  return out;
}

int kpimgThreads(int cpus) {
  std::string v = getenvStr("QUORLIN_KELPD_THREADS");
  // An override counts only if it is one to six digits and at least 1, which also keeps std::stoi
  // from throwing.
  if (!v.empty() && v.size() < 7 && std::all_of(v.begin(), v.end(), ::isdigit) && std::stoi(v) >= 1)
    return std::stoi(v);
  // Half the processors, between 1 and 4: 6 give 3 and 16 give 4. A count of 0, which
  // hardware_concurrency returns when it does not know, gives 1.
  return std::clamp(cpus / 2, 1, 4);
}

// Chooses where the lead's parts run. Without a plan value, device "CUDA0" gives
// "all=CUDA0,te=cpu", with ",vae=cpu" added when the plan has "-frames". A plan value
// "all={gpu},te=cpu" becomes "all=Vulkan1,te=cpu" on Vulkan1 and just "te=cpu" on "auto".
std::string kpimgLeadBackend(const std::string& d, const std::vector<std::string>& args) {
  bool video = false, given = false;
  std::string v;
  // Arguments are read as pairs of flag and value, so a flag without a value at the end is
  // ignored. The first non-empty "-lead-backend" wins.
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "-frames" && !args[i + 1].empty()) video = true;
    if (!given && args[i] == "-lead-backend" && !args[i + 1].empty()) {
      v = args[i + 1];
      given = true;
    }
  }
  std::string def = video ? "te=cpu,vae=cpu" : "te=cpu";
  if (given) {
    if (d == "auto") v = replaceAll(replaceAll(v, "all={gpu},", ""), "{gpu}", "auto");
    return replaceAll(v, "{gpu}", d);
  }
  if (d == "cpu") return "cpu";
  if (d == "auto") return def;
  return "all=" + d + "," + def;
}

// Fetches what kpimgWorker later names on the command line, in sequence: engine, node, the
// member's slice, lead files, text encoder files. The first failure ends the installation, and the
// status text shows the step in progress.
Status Split::installImage(const Ctx& ctx) {
  status_.set(std::string("installing: ") + kKpimgEngine);
  auto b = hooks.installBundle(ctx, kKpimgEngine, kKpimgVersion, extraBackends());
  if (!b.ok()) return wrap("installing the image engine", b.error());
  if (auto st = ensureNode(ctx); !st.ok()) return wrap("installing the node", st.error());
  // One copy of the plan item serves all steps, so a plan change meanwhile cannot mix files of two
  // plans.
  PlanItem it = itemCopy();
  auto pack = it.pack();
  if (!pack)
    return Error(fmt::format("the plan names no slice of {} for layers {}-{}", it.model, it.blockStart, it.blockEnd - 1));
  // The block range is half-open, so blocks [0, 19) are shown as 0-18.
  status_.set(fmt::format("installing: layers {}-{}", it.blockStart, it.blockEnd - 1));
  if (auto st = hooks.ensureFile(ctx, *pack); !st.ok()) return st;
  auto flagName = [](const std::string& f) { return startsWith(f, "-") ? f.substr(1) : f; };
  if (it.role == "head") {
    if (it.leadFiles.empty()) return Error("the plan names no text encoder or VAE for the lead of " + it.model);
    for (const auto& f : it.leadFiles) {
      status_.set("installing: lead files (" + flagName(f.flag) + ")");
      if (auto st = hooks.ensureFile(ctx, f); !st.ok()) return st;
    }
  }
  for (const auto& f : it.teFiles) {
    status_.set("installing: text encoder for the lead (" + flagName(f.flag) + ")");
    if (auto st = hooks.ensureFile(ctx, f); !st.ok()) return st;
  }
  return {};
}

// Only puts the command and its environment together; nothing is started except, at times, the
// short device listing. The plan's files are expected in the engine store already, as installImage
// leaves them.
Result<ChildOptions> Split::kpimgWorker(int workerPort, int nodePort, const PlanItem& item) const {
  Engines* engines = hooks.engines();
  if (!engines) return Error("no engine store");
  std::string bundle = engines->bundleDirPath(kKpimgEngine, kKpimgVersion);
  std::string files = joinPath(bundle, "files");
  std::string prog = getenvStr("QUORLIN_KELPD_IMG");
  if (prog.empty()) prog = joinPath(files, kKpimgEngine);
  if (!fileExists(prog)) return Error("no kelpd-img engine at " + prog);
  auto pack = item.pack();
  if (!pack) return Error("no slice of " + item.model + " in the plan");
  // The member id becomes a path segment of the relay address.
  if (!item.teNode.empty() && !safeName(item.teNode))
    return Error("the plan names a text-encoder member this node cannot reach");
  std::string device;
  if (hooks.bundleGPU(bundle) == "cpu" || kelpdForceCPU.load()) {
    device = "cpu";
  } else {
    // The first call may run the engine's listing for up to two minutes, so it stays outside the
    // mu_ lock taken further down.
    device = kpimgBestDevice(prog);
    if (device.empty()) device = "auto";
  }
  ChildOptions o;
  o.argv = {prog,
            "-addr",
            fmt::format("127.0.0.1:{}", workerPort),
            "-model",
            engines->filePath(*pack),
            "-stack",
            "dit",
            "-blocks",
            std::to_string(item.blocks),
            "-threads",
            std::to_string(kpimgThreads(int(std::thread::hardware_concurrency()))),
            "-backend",
            device};
  auto add = [&](std::vector<std::string> v) { o.argv.insert(o.argv.end(), v.begin(), v.end()); };
  // teServeArgs adds the family without looking at it, so an empty one has to be ruled out here.
  // The lead itself never serves its encoder to others.
  if (item.role != "head" && !item.teFiles.empty() && !item.teFamily.empty()) add(teServeArgs(*engines, item));
  if (item.role == "head") {
    add(engines->fileArgs(item.leadFiles));
    // The encoder on another member is reached through this node's own relay, so the engine only
    // talks to loopback.
    if (!item.teNode.empty()) add({"-te-remote", "http://127.0.0.1:" + hooks.uiPort() + "/relay/" + item.teNode + "/kpimg"});
    for (size_t i = 0; i + 1 < item.leadArgs.size(); i += 2) {
      const std::string& opt = item.leadArgs[i];
      if (std::find(std::begin(kPassThrough), std::end(kPassThrough), opt) != std::end(kPassThrough))
        add({opt, item.leadArgs[i + 1]});
    }
    // The lead stops at the end of its own blocks, and the rest of the chain is reached through
    // the local node's port.
    add({"-lead-end", std::to_string(item.blockEnd), "-node",
         fmt::format("http://127.0.0.1:{}/internal/chain", nodePort)});
    add({"-lead-backend", kpimgLeadBackend(device, item.leadArgs)});
  }
  o.cwd = files;
  Env env = bundleEnv(files);
  {
    std::lock_guard lk(mu_);
    // The token travels in the environment and not in argv, where process listings would show it.
    env.set("QUORLIN_KELPD_TOKEN", workerToken_);
  }
  env.set("VL_NODE_NAME", hooks.store->Get().nodeId);
  o.env = env;
  return o;
}

// ---- jobs --------------------------------------------------------------------------

json imageChainReport(const Headers& h) {
  // Values stay the text the engine sent. These three keys are present in every report, the ones
  // below only when their header has a value.
  json r = {{"ms", h.get("X-Image-Ms")}, {"bytes", h.get("X-Chain-Bytes")}, {"stageMs", h.get("X-Stage-Ms")}};
  if (auto v = h.get("X-Chain-Ms"); !v.empty()) r["chainMs"] = v;
  if (auto v = h.get("X-Chain-Hops"); !v.empty()) r["hops"] = v;
  if (auto v = h.get("X-Chain-Trace"); !v.empty())
    if (auto t = parseJSON(v, 16); t.ok()) r["trace"] = std::move(*t);
  return r;
}

Result<imageJob> readImageJob(const std::string& input) {
  auto j = jobObject(input);
  if (!j.ok()) return j.error();
  // The reader collects errors across all fields, so ok() is asked once, before a value is used.
  JReader rd(*j, "", JReadOptions{.strict = true});
  imageJob out;
  std::string size;
  int64_t n = 0, steps = 0;
  rd.text("prompt", out.prompt);
  rd.text("size", size);
  rd.whole("n", n);
  rd.whole("steps", steps);
  rd.whole("seed", out.seed);
  if (!rd.ok()) return *rd.error();
  if (auto st = checkPrompt(out.prompt); !st.ok()) return st.error();
  // "512x768" gives 512 and 768. A side that cannot be read, as in "512x", becomes 0 and fails the
  // range check below.
  if (auto x = size.find('x'); x != std::string::npos) {
    out.width = sideOf(std::string_view(size).substr(0, x));
    out.height = sideOf(std::string_view(size).substr(x + 1));
  }
  if (!sideOK(out.width, 256, 1024) || !sideOK(out.height, 256, 1024))
    return Error(fmt::format("size {}: width and height must be 256-1024 and multiples of 16", dumpJSON(json(size))));
  // A count out of range is moved to the nearest bound and not refused: 0 gives one picture, 9
  // gives four.
  out.n = int(std::clamp<int64_t>(n, 1, 4));
  out.steps = int(clampSteps(steps));
  out.seed = drawSeed(out.seed);
  return out;
}

Result<videoJob> readVideoJob(const std::string& input) {
  auto j = jobObject(input);
  if (!j.ok()) return j.error();
  JReader rd(*j, "", JReadOptions{.strict = true});
  videoJob out;
  std::string size, negative;
  int64_t steps = 0, frames = 0;
  rd.text("prompt", out.prompt);
  rd.text("negative_prompt", negative);
  rd.text("size", size);
  rd.whole("width", out.width, -(1 << 20), 1 << 20);
  rd.whole("height", out.height, -(1 << 20), 1 << 20);
  rd.whole("frames", frames);
  rd.whole("steps", steps);
  rd.whole("seed", out.seed);
  if (!rd.ok()) return *rd.error();
  if (auto st = checkPrompt(out.prompt); !st.ok()) return st.error();
  // A width of its own takes precedence, and the size text is then not looked at, even for the
  // height.
  if (auto x = size.find('x'); out.width == 0 && x != std::string::npos) {
    out.width = sideOf(std::string_view(size).substr(0, x));
    out.height = sideOf(std::string_view(size).substr(x + 1));
  }
  // If either side is still 0, both are replaced: width 640 with height 0 becomes 512x288, not
  // 640x288. A size that can be read but does not fit, such as 500x300, is refused below.
  if (out.width == 0 || out.height == 0) {
    out.width = 512;
    out.height = 288;
  }
  if (!sideOK(out.width, 128, 1280) || !sideOK(out.height, 128, 1280))
    return Error(fmt::format("size {}x{}: width and height must be 128-1280 and multiples of 16", out.width, out.height));
  // 0 passes and is sent to the engine as 0.
  if (frames < 0 || frames > 121) return Error(fmt::format("frames {}: at most 121", frames));
  out.frames = int(frames);
  // A blank negative prompt stays out of the job, and Video then leaves the key out of its
  // request.
  if (!trim(negative).empty()) out.negative = negative;
  out.steps = int(clampSteps(steps));
  out.seed = drawSeed(out.seed);
  return out;
}

namespace {
// Every way out of a job call gives its count back.
struct busyHold {
  std::atomic<int64_t>& n;
  explicit busyHold(std::atomic<int64_t>& c) : n(c) { n++; }
  ~busyHold() { n--; }
};

int64_t wholeHeader(const Headers& h, const char* name) {
  std::string v = h.get(name);
  // A missing, non-numeric or too long value becomes 0, so std::stoll cannot throw on what the
  // engine sent.
  if (v.empty() || v.size() > 9 || !std::all_of(v.begin(), v.end(), ::isdigit)) return 0;
  return std::stoll(v);
}
}  // namespace

Result<std::pair<int, std::string>> Split::imageEngineFor(const std::string& model, const std::string& kind) const {
  if (!servesImage(model))
    return Error("this member does not lead " + std::string(kind == "image" ? "an " : "a ") + kind + " chain of " + model);
  if (std::string st = Status(); !startsWith(st, "running"))
    return Error("the " + kind + " chain is not running here (" + st + ")");
  int port = imagePort();
  // Port and token are copied out, so the lock is not held during a generation that may take long.
  std::lock_guard lk(mu_);
  return std::pair<int, std::string>(port, workerToken_);
}

Result<ChatResult> Split::Image(const Ctx& ctx, const std::string& model, const std::string& input) {
  auto engine = imageEngineFor(model, "image");
  if (!engine.ok()) return engine.error();
  auto job = readImageJob(input);
  if (!job.ok()) return job.error();
  const auto& [port, token] = *engine;
  // Counted only after all checks, so a refused job never makes the engine look busy.
  busyHold hold(busy_);
  json data = json::array();
  // Pictures are made one after another, each with the next seed: seed 42 and n 3 use 42, 43 and
  // 44. A failure at any of them fails the whole job, and the earlier pictures are dropped.
  for (int i = 0; i < job->n; i++) {
    json rq = {{"height", job->height}, {"model", model},          {"prompt", job->prompt}, {"seed", job->seed + i},
               {"stack", "dit"},        {"steps", job->steps}, {"width", job->width}};
    auto a = callEngine(ctx, port, "/v1/image", token, dumpJSON(rq), kImageMax, "image lead");
    if (!a.ok()) return a.error();
    if (a->status != 200) return refusal("image lead", *a);
    // Status 200 alone is not enough; the body must begin like a picture before it is passed on.
    if (!isImage(a->head))
      return Error(fmt::format("image lead answered {} without an image ({} bytes)", a->statusLine, a->bytes));
    json item = json::object();
    // Moved, not copied, as the text can be large; the answer's b64 must not be used after this.
    item["b64_json"] = json(std::move(a->b64));
    item["seed"] = job->seed + i;
    item["chain"] = imageChainReport(a->headers);
    data.push_back(std::move(item));
  }
  ChatResult out;
  out.answer = json::object();
  out.answer["created"] = unixNow();
  out.answer["data"] = std::move(data);
  out.answer["model"] = model;
  out.units = job->n;
  return out;
}

// Works like Image but makes a single call, as one job yields one clip. It counts as one unit,
// whatever its length.
Result<ChatResult> Split::Video(const Ctx& ctx, const std::string& model, const std::string& input) {
  auto engine = imageEngineFor(model, "video");
  if (!engine.ok()) return engine.error();
  auto job = readVideoJob(input);
  if (!job.ok()) return job.error();
  const auto& [port, token] = *engine;
  busyHold hold(busy_);
  json rq = {{"frames", job->frames}, {"height", job->height}, {"model", model}, {"prompt", job->prompt},
             {"seed", job->seed},     {"stack", "dit"},        {"steps", job->steps}, {"width", job->width}};
  if (!job->negative.empty()) rq["negative"] = job->negative;
  auto a = callEngine(ctx, port, "/v1/video", token, dumpJSON(rq), kVideoMax, "video lead");
  if (!a.ok()) return a.error();
  if (a->status != 200) return refusal("video lead", *a);
  if (!isAVI(a->head)) return Error(fmt::format("video lead answered {} without a clip ({} bytes)", a->statusLine, a->bytes));
  json item = json::object();
  item["b64_avi"] = json(std::move(a->b64));
  item["seed"] = job->seed;
  item["width"] = job->width;
  item["height"] = job->height;
  // Frames and rate are what the engine reports, 0 when it does not say, while width and height
  // above repeat the request.
  item["frames"] = wholeHeader(a->headers, "X-Video-Frames");
  item["fps"] = wholeHeader(a->headers, "X-Video-Fps");
  item["chain"] = imageChainReport(a->headers);
  ChatResult out;
  out.answer = json::object();
  out.answer["created"] = unixNow();
  json data = json::array();
  data.push_back(std::move(item));
  out.answer["data"] = std::move(data);
  out.answer["model"] = model;
  out.units = 1;
  return out;
}

}  // namespace q
