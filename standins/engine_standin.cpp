// Stand-in for the outside programs of a split stage. The role comes from the program's name:
//   kelpd       text engine        (-addr -model -ctx -threads -device; QUORLIN_KELPD_TOKEN)
//   kelpd-img   image engine       (-addr ... ; -devices prints a device listing)
//   vidloom     chain node         (VL_LISTEN, VL_API_KEYS, VL_WORKER_URL, ...)
// Any other name falls back to STANDIN_ROLE.
//
// Tests steer it through the environment:
//   STANDIN_RECORD=<file>   append one JSON line per start and per request
//   STANDIN_FAIL=<role>:<what>[=<value>],...   what is one of
//     exit          exit at once with code 3 (after a line on stderr)
//     exitafter=MS  exit with code 4 (or exitcode=N) MS milliseconds after start
//     slow=MS       answer every request MS milliseconds late
//     health        /health answers 503 for ever
//     shards        /api/shards answers 500 with a long body
//     shardsfrom=N  only the N-th and later /api/shards requests of this process fail so
//     prepare=D/T   kelpd: /info lists the first shard model as preparing, D of T done
//     garbage       every JSON answer is replaced by non-JSON text
//     chat          /v1/chat/completions answers 500 {"error":{"message":"out of memory"}},
//                   or STANDIN_ERROR_BODY as it stands when that is set
//     info          /info answers 500
//     gpu           a self-test on the GPU (-selftest -device gpu) fails: no device
//     chatty=N      a self-test prints N bytes before its verdict
//     hang          a self-test never ends
//     kelpd-img only (its /v1/image and /v1/video calls):
//     status=CODE   every call answers CODE with STANDIN_ERROR_BODY (default "engine failed")
//     failcall=N    only the N-th call answers 500 so
//     size=BYTES    the picture or clip is BYTES long (its signature, then filler)
//     notimage      the answer is 200 with a text body
//     signal=SIG    the call numbered signalat=N (default 1) prints crash lines, one naming
//                   a file under $HOME and the engine's token, and ends by signal SIG
//     vidloom only: runnable=MS   /api/status lists no model until MS after start
//   STANDIN_DEVICE=<name>   the device kelpd reports on /info
//   STANDIN_DEVICES=<text>  kelpd-img -devices prints this listing instead of its own
// The node hands each loaded range on to the engine serving its model (POST /shards with
// the worker token), so the engine's /info lists what the node loaded.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

// Set once in main before any thread starts and only read afterwards, so it needs no lock. It
// picks the request handler in serveConn: "vidloom" goes to node(), any other role to engine().
std::string role;
// Filled by parseFaults before the first thread starts. Connection threads read it without a lock,
// so nothing may insert into it later.
std::map<std::string, std::string> faults;  // what -> value, for this role
std::string recordPath;
std::mutex recMu;

std::string env(const char* n) {
  const char* v = getenv(n);
  return v ? v : "";
}

bool fault(const std::string& what) { return faults.count(what) > 0; }

void record(json j) {
  if (recordPath.empty()) return;
  j["role"] = role;
  j["pid"] = getpid();
  std::string line = j.dump() + "\n";
  std::lock_guard lk(recMu);
  int fd = open(recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return;
  ssize_t n = write(fd, line.data(), line.size());
  (void)n;
  close(fd);
}

std::string lowerStr(std::string s) {
  for (auto& c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// One parsed request. readRequest stores header names in lower case, so header() must be asked
// with a lower-case name; an absent header and an empty one both give "".
struct Request {
  std::string method, path, body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& n) const {
    auto it = headers.find(n);
    return it == headers.end() ? "" : it->second;
  }
};

struct Response {
  int status = 200;
  std::string body;
  std::string type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

const char* reason(int s) {
  switch (s) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
  }
  return "Status";
}

// Most JSON answers pass through here, which is where the garbage fault takes effect: the status
// stays as asked and only the body is swapped. Answers that fill a Response by hand are not
// touched by that fault.
Response jsonAnswer(int status, const json& j) {
  Response r;
  r.status = status;
  r.body = fault("garbage") ? "<html>not json at all" : j.dump();
  return r;
}

// ---- state -------------------------------------------------------------------

std::mutex stMu;
std::map<std::string, std::string> flags;  // -name -> value
// Holds at most one entry per model: a new load for a model replaces its earlier entry.
json shards = json::array();               // node: loaded ranges; kelpd: reported shards
std::atomic<long> chats{0};
std::atomic<long> shardCalls{0};
std::atomic<long> imageCalls{0};
// Declared early because imageAnswer prints the token before the definition further down.
std::string workerToken();
// Taken during static initialisation, before main runs, so the runnable delay counts from process
// start and not from the first request.
std::chrono::steady_clock::time_point startedAt = std::chrono::steady_clock::now();

// Gives def when the fault is absent or has no value, as in a bare "signal". Text that is not a
// number reads as 0, so signals must be given by number, such as signal=11.
long faultNum(const std::string& what, long def = 0) {
  auto it = faults.find(what);
  return it == faults.end() || it->second.empty() ? def : atol(it->second.c_str());
}

Response imageAnswer(const std::string& path) {
  // Image and video calls share this counter, so failcall=2 hits the second call of either kind.
  // The faults are tried in a fixed order: signal, then status or failcall, then notimage, and
  // only then a normal body.
  long call = ++imageCalls;
  bool video = path == "/v1/video";
  if (fault("signal") && call == faultNum("signalat", 1)) {
    fprintf(stderr, "%s: cache at %s/.cache/kelpd-img\n%s: token %s\n", role.c_str(), env("HOME").c_str(),
            role.c_str(), workerToken().c_str());
    fprintf(stderr, "%s: stand-in told to crash on call %ld\n", role.c_str(), call);
    fflush(stderr);
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);  // no core file for a crash on purpose
    // An ignored signal stays ignored across exec, so the default action is restored first;
    // otherwise raise could return without ending the process.
    signal(int(faultNum("signal")), SIG_DFL);
    raise(int(faultNum("signal")));
    // Reached only when the signal did not end the process, for example signal 0, which delivers
    // nothing.
    _exit(9);
  }
  Response r;
  if (fault("status") || (fault("failcall") && call == faultNum("failcall"))) {
    // A status fault wins over failcall: with both set every call answers the given code, while
    // failcall alone gives 500 on the one matching call.
    r.status = fault("status") ? int(faultNum("status")) : 500;
    r.type = "text/plain";
    r.body = env("STANDIN_ERROR_BODY");
    if (r.body.empty()) r.body = "engine failed";
    return r;
  }
  if (fault("notimage")) {
    r.type = "text/html";
    r.body = "<html>no picture here</html>";
    return r;
  }
  r.type = video ? "video/avi" : "image/png";
  // The lengths are spelled out because the clip signature holds NUL bytes, at which a plain C
  // string conversion would stop.
  r.body = video ? std::string("RIFF\0\0\0\0AVI standin", 20) : std::string("\x89PNG\r\n\x1a\nstandin", 15);
  // Only ever grows the body: size=10 leaves the 15-byte picture as it is, while size=1000 pads it
  // with 985 filler bytes. This has to come before the headers, since X-Chain-Bytes reports the
  // final length.
  if (long n = faultNum("size"); n > long(r.body.size())) r.body.resize(size_t(n), 'p');
  r.headers = {{"X-Image-Ms", "12"}, {"X-Chain-Bytes", std::to_string(r.body.size())}, {"X-Stage-Ms", "5"},
               {"X-Chain-Ms", "9"}, {"X-Chain-Hops", "1"}, {"X-Chain-Trace", "[{\"stage\":0,\"ms\":5}]"}};
  if (video) r.headers.push_back({"X-Video-Frames", "25"}), r.headers.push_back({"X-Video-Fps", "24"});
  return r;
}

// The engine that serves a model: an entry "model=url" of VL_WORKER_URL, else its only URL.
std::string workerURLFor(const std::string& model) {
  std::string v = env("VL_WORKER_URL"), only;
  size_t p = 0;
  while (p <= v.size()) {
    size_t c = v.find(',', p);
    if (c == std::string::npos) c = v.size();
    std::string e = v.substr(p, c - p);
    p = c + 1;
    auto eq = e.find('=');
    if (eq == std::string::npos) only = e;
    else if (e.substr(0, eq) == model) return e.substr(eq + 1);
  }
  return only;
}

// One HTTP/1.1 POST to a loopback "http://127.0.0.1:<port>" address; the answer is not read further.
void postLoopback(const std::string& base, const std::string& path, const std::string& body,
                  const std::string& token) {
  auto c = base.rfind(':');
  // Anything but a loopback address with a port is dropped silently, so a node without a
  // configured engine still accepts shard loads.
  if (base.rfind("http://127.0.0.1:", 0) != 0 || c == std::string::npos) return;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)atoi(base.c_str() + c + 1));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&a, sizeof a) == 0) {
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-VL-Internal: " + token +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
      char tmp[4096];
      while (recv(fd, tmp, sizeof tmp, 0) > 0) {
      }
    }
  }
  ::close(fd);
}

// Read from the environment on each check. Empty entries are skipped, so "a,,b" gives two keys and
// an empty bearer token can never match.
std::set<std::string> apiKeys() {
  std::set<std::string> out;
  std::string v = env("VL_API_KEYS");
  size_t p = 0;
  while (p <= v.size()) {
    size_t c = v.find(',', p);
    if (c == std::string::npos) c = v.size();
    if (c > p) out.insert(v.substr(p, c - p));
    p = c + 1;
  }
  return out;
}

bool bearerOK(const Request& q) {
  std::string a = q.header("authorization");
  // The scheme is compared exactly, including case and the single space; the 7 characters of
  // "Bearer " are then cut off before the key lookup.
  if (a.rfind("Bearer ", 0) != 0) return false;
  auto keys = apiKeys();
  return keys.count(a.substr(7)) > 0;
}

std::string workerToken() { return role == "vidloom" ? env("VL_WORKER_TOKEN") : env("QUORLIN_KELPD_TOKEN"); }

// With no token configured every request is refused, rather than an empty header matching an empty
// token. The image engine also accepts the node's VL_WORKER_TOKEN when it has no token of its own.
bool internalOK(const Request& q) {
  std::string t = workerToken();
  if (role == "kelpd-img" && t.empty()) t = env("VL_WORKER_TOKEN");
  return !t.empty() && q.header("x-vl-internal") == t;
}

// Answers for the chain node. /health is open; the other known routes want an API key. An unknown
// path, or a known one with the wrong method, falls through to 404 without a key check.
Response node(const Request& q) {
  if (q.path == "/health") {
    if (fault("health")) return jsonAnswer(503, {{"ok", false}});
    return jsonAnswer(200, {{"ok", true}});
  }
  if (q.path == "/api/shards" && q.method == "POST") {
    if (!bearerOK(q)) return jsonAnswer(401, {{"error", "unauthorized"}});
    // Counted after the key check, so unauthorized calls do not move shardsfrom. With shardsfrom=3
    // the first two authorized calls load and the third and later ones fail.
    long call = ++shardCalls;
    // The fault() test must come first: operator[] would insert a missing key into a map that
    // other threads read without a lock.
    bool refuse = fault("shards") || (fault("shardsfrom") && call >= atol(faults["shardsfrom"].c_str()));
    if (refuse) {
      Response r;
      r.status = 500;
      r.type = "text/plain";
      // A long plain-text body with blanks at both ends. It is built by hand, so the garbage fault
      // leaves it alone.
      r.body = "  shard load failed: " + std::string(1000, 'x') + "  \n";
      return r;
    }
    // Exceptions are turned off here, so a broken body gives a discarded value that fails
    // is_object. Indexing an absent key yields null, which then fails its type test and leads to
    // the 400.
    json b = json::parse(q.body, nullptr, false);
    if (!b.is_object() || !b["model"].is_string() || !b["start"].is_number_integer() ||
        !b["end"].is_number_integer())
      return jsonAnswer(400, {{"error", "bad shard request"}});
    std::lock_guard lk(stMu);
    // Rebuilds the list without this model, then appends the new range. Loading 0 to 10 and later
    // 10 to 20 for one model leaves only 10 to 20; ranges of other models stay.
    json keep = json::array();
    for (auto& s : shards)
      if (s["model"] != b["model"]) keep.push_back(s);
    keep.push_back({{"model", b["model"]}, {"stack", b.value("stack", "")}, {"start", b["start"]}, {"end", b["end"]}});
    shards = keep;
    // Runs with stMu still held, so /api/status waits until the engine has answered and never
    // shows a half-finished load.
    postLoopback(workerURLFor(b["model"].get<std::string>()), "/shards", b.dump(), env("VL_WORKER_TOKEN"));
    return jsonAnswer(200, {{"ok", true}});
  }
  if (q.path == "/api/status" && q.method == "GET") {
    if (!bearerOK(q)) return jsonAnswer(401, {{"error", "unauthorized"}});
    json run = json::array();
    std::lock_guard lk(stMu);
    // Without the runnable fault the delay is 0 and loaded models are listed at once. With
    // runnable=2000 the list stays empty for the first two seconds, though the shards are already
    // stored.
    bool ready = std::chrono::steady_clock::now() - startedAt >= std::chrono::milliseconds(faultNum("runnable"));
    for (auto& s : shards)
      if (ready) run.push_back(s["model"]);
    return jsonAnswer(200, {{"runnable", run}});
  }
  if (q.path == "/v1/chat/completions" && q.method == "POST") {
    if (!bearerOK(q)) return jsonAnswer(401, {{"error", {{"message", "invalid api key"}}}});
    // The custom body goes out byte for byte, past jsonAnswer, so it need not be valid JSON.
    if (fault("chat") && !env("STANDIN_ERROR_BODY").empty()) {
      Response r;
      r.status = 500;
      r.type = "application/json";
      r.body = env("STANDIN_ERROR_BODY");
      return r;
    }
    if (fault("chat")) return jsonAnswer(500, {{"error", {{"message", "out of memory"}}}});
    json b = json::parse(q.body, nullptr, false);
    if (!b.is_object()) return jsonAnswer(400, {{"error", {{"message", "bad request body"}}}});
    std::string last;
    // Only the last message is echoed. If the list is missing or empty, the reply is just "echo:
    // ".
    if (b["messages"].is_array() && !b["messages"].empty() && b["messages"].back().is_object())
      last = b["messages"].back().value("content", "");
    // Usage follows the request: max_tokens 20 reports 20 completion and 23 total tokens. Without
    // it the figures are 7 and 10.
    int tokens = 7;
    if (b.contains("max_tokens") && b["max_tokens"].is_number_integer()) tokens = b["max_tokens"].get<int>();
    long n = ++chats;
    return jsonAnswer(200, {{"id", "chatcmpl-" + std::to_string(n)},
                            {"object", "chat.completion"},
                            {"model", b.value("model", "")},
                            {"choices", json::array({{{"index", 0},
                                                      {"message", {{"role", "assistant"}, {"content", "echo: " + last}}},
                                                      {"finish_reason", "stop"}}})},
                            {"usage", {{"prompt_tokens", 3}, {"completion_tokens", tokens}, {"total_tokens", tokens + 3}}}});
  }
  return jsonAnswer(404, {{"error", "not found"}});
}

// Answers for every role but the node. Only /health works without the worker token; all other
// paths, even unknown ones, get 403 before they are looked at.
Response engine(const Request& q) {
  if (q.path == "/health") return jsonAnswer(200, {{"ok", true}});
  if (!internalOK(q)) return jsonAnswer(403, {{"error", "forbidden"}});
  if (q.path == "/info" && q.method == "GET") {
    if (fault("info")) return jsonAnswer(500, {{"error", "info failed"}});
    std::string dev = env("STANDIN_DEVICE");
    // STANDIN_DEVICE wins, then the -device flag, then -backend, then "cpu"; "auto" from a flag is
    // reported as gpu0. The lock lives only in this block, because the same mutex is taken again
    // right after it.
    if (dev.empty()) {
      std::lock_guard lk(stMu);
      dev = flags.count("-device") ? flags["-device"] : flags.count("-backend") ? flags["-backend"] : "cpu";
      if (dev == "auto") dev = "gpu0";
    }
    std::lock_guard lk(stMu);
    json prep = json::array();
    // Needs a loaded shard, since the entry borrows its model name. For prepare=3/10, atol stops
    // at the slash and gives 3, and the text after it gives 10. Without a slash the total is 0.
    if (auto it = faults.find("prepare"); it != faults.end() && !shards.empty()) {
      auto sl = it->second.find('/');
      long d = atol(it->second.c_str()), t = sl == std::string::npos ? 0 : atol(it->second.c_str() + sl + 1);
      prep.push_back({{"model", shards[0]["model"]}, {"done", d}, {"total", t}});
    }
    return jsonAnswer(200, {{"device", dev}, {"shards", shards}, {"preparing", prep}});
  }
  if (q.path == "/shards" && q.method == "POST") {
    json b = json::parse(q.body, nullptr, false);
    if (!b.is_object() || !b["model"].is_string()) return jsonAnswer(400, {{"error", "bad shard request"}});
    std::lock_guard lk(stMu);
    json keep = json::array();
    for (auto& s : shards)
      if (s["model"] != b["model"]) keep.push_back(s);
    // The body is kept whole, so /info returns every field the caller sent, unlike the node, which
    // keeps four of them.
    keep.push_back(b);
    shards = keep;
    return jsonAnswer(200, {{"ok", true}});
  }
  if (role == "kelpd-img" && q.method == "POST" && (q.path == "/v1/image" || q.path == "/v1/video"))
    return imageAnswer(q.path);
  if (role == "kelpd-img" && q.method == "POST" && q.path == "/v1/te") {
    Response r;
    r.type = "application/octet-stream";
    r.body = "te-standin";
    return r;
  }
  return jsonAnswer(404, {{"error", "not found"}});
}

// ---- HTTP/1.1 ----------------------------------------------------------------

bool readRequest(int fd, std::string& buf, Request& q) {
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so a header block that never ends is given up once more than 1 MiB
    // is buffered.
    if (buf.size() > (1u << 20)) return false;
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, (size_t)n);
  }
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  size_t le = head.find("\r\n");
  std::string line = head.substr(0, le);
  // The path lies between the first and the last space. For "GET /a HTTP/1.1" these are at 3 and
  // 6, which leaves the two characters "/a". A single space means there is no version part, and
  // the request is refused.
  size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return false;
  q.method = line.substr(0, s1);
  q.path = line.substr(s1 + 1, s2 - s1 - 1);
  // The query is cut off, so handlers compare bare paths and the record shows none either.
  if (auto qm = q.path.find('?'); qm != std::string::npos) q.path.resize(qm);
  size_t p = le == std::string::npos ? head.size() : le + 2;
  while (p < head.size()) {
    size_t e = head.find("\r\n", p);
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(p, e - p);
    auto c = h.find(':');
    if (c != std::string::npos) {
      std::string v = h.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      // A repeated header keeps only its last value.
      q.headers[lowerStr(h.substr(0, c))] = v;
    }
    p = e + 2;
  }
  // Without Content-Length the body counts as empty; chunked bodies are not decoded.
  size_t len = 0;
  if (auto cl = q.header("content-length"); !cl.empty()) len = strtoul(cl.c_str(), nullptr, 10);
  if (len > (64u << 20)) return false;
  while (buf.size() < len) {
    char tmp[65536];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, (size_t)n);
  }
  q.body = buf.substr(0, len);
  buf.erase(0, len);
  return true;
}

// send may take only part of the data, so it loops from the offset reached. MSG_NOSIGNAL turns a
// closed peer into a false return, where SIGPIPE would end the whole process.
bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += (size_t)n;
  }
  return true;
}

// Runs on its own thread and owns fd, which it closes after the loop. The connection is kept for
// further requests until the client asks to close, a read fails or a send fails.
void serveConn(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  for (;;) {
    Request q;
    if (!readRequest(fd, buf, q)) break;
    // Recorded before the delay and the handler, so a request that is answered late or crashes the
    // process is still on record. Only three headers are kept.
    if (!recordPath.empty()) {
      json h = json::object();
      for (auto& [k, v] : q.headers)
        if (k == "authorization" || k == "x-vl-internal" || k == "content-type") h[k] = v;
      record({{"event", "request"}, {"method", q.method}, {"path", q.path}, {"headers", h}, {"body", q.body}});
    }
    if (auto it = faults.find("slow"); it != faults.end())
      std::this_thread::sleep_for(std::chrono::milliseconds(atol(it->second.c_str())));
    Response r = role == "vidloom" ? node(q) : engine(q);
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
    out += "Content-Type: " + r.type + "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\n";
    for (auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    bool close = lowerStr(q.header("connection")) == "close";
    if (close) out += "Connection: close\r\n";
    out += "\r\n" + r.body;
    if (!sendAll(fd, out) || close) break;
  }
  ::close(fd);
}

// Takes "host:port" with a numeric IPv4 host; a name such as localhost is refused. ":8080" listens
// on loopback. Every failure gives -1.
int listenOn(const std::string& hostPort) {
  auto c = hostPort.rfind(':');
  if (c == std::string::npos) return -1;
  std::string host = hostPort.substr(0, c);
  int port = atoi(hostPort.c_str() + c + 1);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, host.empty() ? "127.0.0.1" : host.c_str(), &a.sin_addr) != 1) return -1;
  if (bind(fd, (sockaddr*)&a, sizeof a) != 0 || listen(fd, 128) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Needs role to be set, as entries for other roles are skipped. For kelpd,
// "kelpd:slow=50,vidloom:health" leaves only slow with value 50. A repeated fault keeps its last
// value, and a comma cannot be part of a value.
void parseFaults() {
  std::string v = env("STANDIN_FAIL");
  size_t p = 0;
  while (p < v.size()) {
    size_t c = v.find(',', p);
    if (c == std::string::npos) c = v.size();
    std::string item = v.substr(p, c - p);
    p = c + 1;
    auto colon = item.find(':');
    if (colon == std::string::npos || item.substr(0, colon) != role) continue;
    std::string what = item.substr(colon + 1), val;
    // The value is copied before the name is shortened, because both come from the same string. A
    // fault without "=" gets an empty value but still counts as set.
    if (auto eq = what.find('='); eq != std::string::npos) val = what.substr(eq + 1), what.resize(eq);
    faults[what] = val;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  if (auto s = self.rfind('/'); s != std::string::npos) self = self.substr(s + 1);
  if (self.size() > 4 && self.substr(self.size() - 4) == ".exe") self.resize(self.size() - 4);
  // A known program name beats STANDIN_ROLE, which is taken as it stands. This must precede
  // parseFaults and the first record, as both use the role.
  role = self == "kelpd" || self == "kelpd-img" || self == "vidloom" ? self : env("STANDIN_ROLE");
  if (role.empty()) {
    fprintf(stderr, "standin: unknown role %s\n", self.c_str());
    return 2;
  }
  recordPath = env("STANDIN_RECORD");
  parseFaults();

  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i].size() > 1 && args[i][0] == '-') {
      // The next argument is a value unless it looks like a flag itself. "-ctx -1" takes -1
      // because a digit follows the dash, while in "-selftest -device gpu" the first flag stays
      // empty.
      bool hasValue = i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-' && !isdigit((unsigned char)args[i + 1][1]));
      flags[args[i]] = hasValue ? args[i + 1] : "";
      if (hasValue) i++;
    }
  }
  json envRec = json::object();
  for (char** e = environ; *e; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    std::string k = kv.substr(0, eq);
    if (k.rfind("VL_", 0) == 0 || k.rfind("QUORLIN_", 0) == 0 || k.rfind("PYTHON", 0) == 0 || k == "PIP_USER")
      envRec[k] = kv.substr(eq + 1);
  }
  // Written before any check can end the process, so failed starts leave a record too.
  record({{"event", "start"}, {"argv", args}, {"env", envRec}});
  fprintf(stderr, "INFO %s stand-in starting\n", role.c_str());

  // The bundle self-test: a verdict on the asked device, then the end.
  if (flags.count("-selftest")) {
    // Handled before the exit fault and the token and model checks, so a self-test needs neither a
    // token nor a model file.
    std::string device = flags.count("-device") ? flags["-device"] : "cpu";
    if (auto it = faults.find("chatty"); it != faults.end()) {
      std::string line(99, 'x');
      line += '\n';
      // Writes whole lines of 100 bytes, so the amount is rounded up: chatty=250 gives 300 bytes.
      for (long n = atol(it->second.c_str()); n > 0; n -= long(line.size())) fwrite(line.data(), 1, line.size(), stdout);
    }
    if (fault("hang")) for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (device == "gpu" && fault("gpu")) {
      printf("ggml_vulkan: no GPU device found\n");
      return 1;
    }
    printf("%s self-test: ok on %s\n", role.c_str(), device.c_str());
    return 0;
  }
  if (role == "kelpd-img" && flags.count("-devices")) {
    if (std::string l = env("STANDIN_DEVICES"); !l.empty()) {
      printf("%s\n", l.c_str());
      return 0;
    }
    printf("ggml_vulkan: 0 = Integrated Graphics | uma: 1\n");
    printf("Vulkan0: Integrated Graphics (2048 MB)\n");
    printf("CUDA0: Stand-in GPU (8192 MB)\n");
    return 0;
  }
  // Comes after the self-test and the device listing, so those still work when the role is told to
  // exit.
  if (fault("exit")) {
    fprintf(stderr, "Fatal Python error: stand-in told to exit at once\n");
    return 3;
  }
  std::string addr;
  if (role == "vidloom") {
    addr = env("VL_LISTEN");
  } else {
    addr = flags.count("-addr") ? flags["-addr"] : "";
    // Only kelpd insists on its token. The image engine starts without one and then depends on the
    // fallback in internalOK.
    if (role == "kelpd" && workerToken().empty()) {
      fprintf(stderr, "kelpd: QUORLIN_KELPD_TOKEN is required\n");
      return 2;
    }
    if (auto m = flags.find("-model"); m == flags.end() || access(m->second.c_str(), R_OK) != 0) {
      fprintf(stderr, "%s: model file not found\n", role.c_str());
      return 2;
    }
  }
  int lfd = listenOn(addr);
  if (lfd < 0) {
    fprintf(stderr, "%s: cannot listen on %s\n", role.c_str(), addr.c_str());
    return 2;
  }
  // Started once the socket listens, so the delay counts from then. _exit ends the process without
  // running destructors of globals that other threads may still be using.
  if (auto it = faults.find("exitafter"); it != faults.end()) {
    long ms = atol(it->second.c_str());
    int code = int(faultNum("exitcode", 4));
    std::thread([ms, code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      fprintf(stderr, "%s stand-in: told to stop\nsecond line of the crash\n", role.c_str());
      _exit(code);
    }).detach();
  }
  fprintf(stderr, "INFO %s listening on %s\n", role.c_str(), addr.c_str());
  // Never returns; the process ends by a signal or a fault. A failed accept is simply tried again.
  for (;;) {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread(serveConn, c).detach();
  }
}
