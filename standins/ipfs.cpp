// Stand-in for the IPFS daemon the storage component supervises. It keeps its repository in
// IPFS_PATH and answers the command lines and RPC calls the node makes:
//   init --profile=lowpower --empty-repo      a fresh config (refused when one exists)
//   config [--json] <key> <value>             one setting, the file replaced whole
//   daemon --enable-gc --migrate=true         holds repo.lock, serves the RPC on Addresses.API
// RPC (POST /api/v0/<cmd>): id, pin/ls, pin/add, pin/rm, repo/stat, repo/gc, swarm/connect,
// swarm/peering/add, block/get, shutdown. When API.Authorizations holds secrets, a request
// without one of them as "Authorization: Bearer ..." gets 403.
// Blocks are files in <repo>/blocks/<cid>; pins persist in <repo>/standin-pins. Every command
// line and call is appended to <repo>/standin-calls.log as one JSON line.
// Tests steer it through the environment:
//   IPFS_STANDIN_ID=hang|garbage|fail   how `id` misbehaves
//   IPFS_STANDIN_PINLS=hang|garbage     how `pin/ls` misbehaves
//   IPFS_STANDIN_PIN_WAIT=<file>        pin/add answers only once the file exists
//   IPFS_STANDIN_IGNORE_STOP=1          the daemon ignores interrupts and SIGTERM
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/util.h"

using namespace q;

namespace {

// Both are set at the top of main, before any command runs.
std::string repo, logPath;
std::mutex mu;  // pins, the call log
// The daemon fills this from disk before its server starts; after that it is touched only with mu
// held.
std::set<std::string> pins;
// Raised by the shutdown call or the signal waiter. The main loop, hang() and the pin/add gate
// poll it every 20 ms, so none of them outlasts a stop for long.
std::atomic<bool> quit{false};

std::string env(const char* n) {
  const char* v = getenv(n);
  return v ? v : "";
}

// Takes mu itself, so it must not be called while mu is held: the mutex is not recursive and the
// thread would block on itself.
void record(json j) {
  std::lock_guard lk(mu);
  j["pid"] = getpid();
  std::ofstream(logPath, std::ios::app) << j.dump() << "\n";
}

Result<json> readConfig() {
  auto t = readFile(repo + "/config");
  if (!t.ok()) return t.error();
  return parseJSON(*t);
}

Status writeConfig(const json& c) { return writeFileAtomic(repo + "/config", c.dump(2), 0600); }

// Returns the exit code 1, so a command can report and leave in one statement.
int fail(const std::string& msg) {
  fprintf(stderr, "Error: %s\n", msg.c_str());
  return 1;
}

int cmdInit(const std::vector<std::string>& args) {
  if (fileExists(repo + "/config")) return fail("ipfs configuration file already exists!");
  (void)makeDirs(repo + "/blocks", 0700);
  // The peer ID gets a random tail, so separately initialised repositories can be told apart.
  // Later config commands edit this same tree.
  json c = {{"Identity", {{"PeerID", "12D3KooWStandin" + randToken().substr(0, 20)}}},
            {"Addresses",
             {{"API", "/ip4/127.0.0.1/tcp/5001"},
              {"Gateway", "/ip4/127.0.0.1/tcp/8080"},
              {"Swarm", json::array()}}},
            {"Bootstrap", json::array({"/dnsaddr/bootstrap.libp2p.io"})},
            {"Datastore", {{"StorageMax", "10GB"}}},
            {"API", {{"HTTPHeaders", json::object()}}}};
  if (auto st = writeConfig(c); !st.ok()) return fail(st.error().msg);
  printf("initializing IPFS node at %s\n", repo.c_str());
  return 0;
}

int cmdConfig(std::vector<std::string> args) {
  // The flag counts only in first place; exactly a key and a value must remain after it.
  bool asJSON = !args.empty() && args[0] == "--json";
  if (asJSON) args.erase(args.begin());
  if (args.size() != 2) return fail("config needs a key and a value");
  auto c = readConfig();
  if (!c.ok()) return fail("failed to read the config: " + c.error().msg);
  // Without --json the value is stored as a string: 5 becomes "5". With --json it is parsed first
  // and stays the number 5.
  json v = args[1];
  if (asJSON) {
    auto p = parseJSON(args[1]);
    if (!p.ok()) return fail("failed to unmarshal json: " + p.error().msg);
    v = *p;
  }
  json* at = &*c;
  auto parts = split(args[0], '.');
  // Walks down all but the last part of the dotted key. For Addresses.API the loop runs once and
  // stops at Addresses, and API is then set inside it. A missing level, or one that is not an
  // object, is replaced by an empty object on the way.
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (!(*at)[parts[i]].is_object()) (*at)[parts[i]] = json::object();
    at = &(*at)[parts[i]];
  }
  (*at)[parts.back()] = v;
  if (auto st = writeConfig(*c); !st.ok()) return fail(st.error().msg);
  return 0;
}

// The caller must hold mu. The whole set is rewritten, one pin per line, which is the form
// cmdDaemon reads at its next start.
void savePins() {
  std::string text;
  for (auto& p : pins) text += p + "\n";
  (void)writeFileAtomic(repo + "/standin-pins", text, 0600);
}

// Adds up regular files directly in the blocks directory. The error code overload makes a missing
// directory count as 0 instead of throwing.
int64_t repoSize() {
  int64_t n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(repo + "/blocks", ec))
    if (e.is_regular_file(ec)) n += int64_t(e.file_size(ec));
  return n;
}

// Keeps repeated keys in order, and a key without "=" gets an empty value: "arg=a&arg=b&x" gives
// arg the values a and b, and x one empty string.
std::map<std::string, std::vector<std::string>> parseQuery(const std::string& q) {
  std::map<std::string, std::vector<std::string>> m;
  for (auto& kv : split(q, '&')) {
    if (kv.empty()) continue;
    auto eq = kv.find('=');
    std::string k, v;
    percentDecode(kv.substr(0, eq), k, true);
    if (eq != std::string::npos) percentDecode(kv.substr(eq + 1), v, true);
    m[k].push_back(v);
  }
  return m;
}

void reply(ResponseWriter& w, int status, const std::string& body, const char* type = "application/json") {
  w.headers().set("Content-Type", type);
  w.headers().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  w.write(body);
}

void replyErr(ResponseWriter& w, const std::string& msg) {
  reply(w, 500, json{{"Message", msg}, {"Code", 0}, {"Type", "error"}}.dump());
}

// Hangs until the client gives up or the daemon ends.
void hang(ServerRequest& rq) {
  while (!rq.ctx.done() && !quit) std::this_thread::sleep_for(20ms);
}

// Each call is logged first, so refused ones show up in the log too. The secret is checked next
// and the method after it, so a GET without a valid secret gets 403, not 405. With no secrets
// configured, no header is asked for.
void serveRPC(ServerRequest& rq, ResponseWriter& w, const std::set<std::string>& secrets,
              const std::string& peerID) {
  std::string cmd = startsWith(rq.path, "/api/v0/") ? rq.path.substr(8) : rq.path;
  record({{"call", cmd}, {"query", rq.query}, {"method", rq.method}});
  if (!secrets.empty()) {
    std::string a = rq.headers.get("Authorization");
    if (!startsWith(a, "Bearer ") || !secrets.count(a.substr(7)))
      return reply(w, 403, "403 - Forbidden\n", "text/plain");
  }
  if (rq.method != "POST") return reply(w, 405, "405 - Method Not Allowed\n", "text/plain");
  auto qm = parseQuery(rq.query);
  // Only the first arg parameter counts; a missing one reads as "".
  auto arg = [&] { return qm.count("arg") ? qm["arg"][0] : std::string(); };
  if (cmd == "id") {
    std::string how = env("IPFS_STANDIN_ID");
    if (how == "hang") return hang(rq);
    if (how == "garbage") return reply(w, 200, "\x01\x02 not json", "text/plain");
    if (how == "fail") return replyErr(w, "id unavailable");
    return reply(
        w, 200,
        json{{"ID", peerID}, {"AgentVersion", "kubo/0.43.1/standin"}, {"Addresses", json::array()}}.dump());
  }
  if (cmd == "pin/ls") {
    std::string how = env("IPFS_STANDIN_PINLS");
    if (how == "hang") return hang(rq);
    if (how == "garbage") return reply(w, 200, "[1,2", "text/plain");
    json keys = json::object();
    {
      std::lock_guard lk(mu);
      for (auto& p : pins) keys[p] = {{"Type", "recursive"}};
    }
    return reply(w, 200, json{{"Keys", keys}}.dump());
  }
  if (cmd == "pin/add") {
    if (arg().empty()) return replyErr(w, "argument \"ipfs-path\" is required");
    // Waits without holding mu, so other calls and the log go on meanwhile. The wait also ends
    // when the daemon stops or the client leaves.
    for (std::string gate = env("IPFS_STANDIN_PIN_WAIT");
         !gate.empty() && !fileExists(gate) && !quit && !rq.ctx.done();)
      std::this_thread::sleep_for(20ms);
    {
      // Inserting and saving happen under one lock, so the file always matches the set when
      // another thread changes it. Adding a pin twice changes nothing and still succeeds.
      std::lock_guard lk(mu);
      pins.insert(arg());
      savePins();
    }
    return reply(w, 200, json{{"Pins", {arg()}}}.dump());
  }
  if (cmd == "pin/rm") {
    std::lock_guard lk(mu);
    // erase gives 0 for an unknown pin, which is answered as an error before anything is saved.
    if (!pins.erase(arg())) return replyErr(w, "not pinned or pinned indirectly");
    savePins();
    return reply(w, 200, json{{"Pins", {arg()}}}.dump());
  }
  if (cmd == "repo/stat") return reply(w, 200, json{{"RepoSize", repoSize()}, {"NumObjects", 0}}.dump());
  if (cmd == "repo/gc") {
    std::set<std::string> keep;
    {
      // Copies the pins so that mu is not held while files are deleted.
      std::lock_guard lk(mu);
      keep = pins;
    }
    std::string out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(repo + "/blocks", ec)) {
      std::string name = e.path().filename().string();
      // A block survives only if its file name equals a pinned cid; links between blocks are not
      // followed. The answer carries one JSON line for each block handled, and is empty when there
      // is none.
      if (keep.count(name)) continue;
      std::filesystem::remove(e.path(), ec);
      out += json{{"Key", {{"/", name}}}}.dump() + "\n";
    }
    return reply(w, 200, out);
  }
  if (cmd == "swarm/connect")
    return reply(w, 200, json{{"Strings", {"connect " + arg() + " success"}}}.dump());
  if (cmd == "swarm/peering/add") return reply(w, 200, json{{"ID", arg()}, {"Status", "success"}}.dump());
  if (cmd == "block/get") {
    // Checked before the argument becomes part of a file path; a missing argument reaches this
    // check as an empty name.
    if (!safeName(arg())) return replyErr(w, "invalid cid");
    auto b = readFile(repo + "/blocks/" + arg());
    if (!b.ok()) return replyErr(w, "block was not found locally (offline): ipld: could not find " + arg());
    return reply(w, 200, *b, "text/plain");
  }
  if (cmd == "shutdown") {
    reply(w, 200, "");
    w.flush();
    // The answer leaves before the server closes.
    std::thread([] {
      std::this_thread::sleep_for(200ms);
      quit = true;
    }).detach();
    return;
  }
  reply(w, 404, "404 page not found\n", "text/plain");
}

int cmdDaemon(const std::vector<std::string>& args) {
  // Blocked before any thread starts, so that only the waiter below ever takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // This descriptor is deliberately never closed here: the lock belongs to it and lasts until the
  // process ends. LOCK_NB makes a second daemon on the same repository fail at once instead of
  // waiting.
  int fd = ::open((repo + "/repo.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0)
    return fail("lock " + repo + ": someone else has the lock");
  auto c = readConfig();
  if (!c.ok()) return fail("failed to read the config: " + c.error().msg);
  std::string api = (*c)["Addresses"].value("API", "");
  auto parts = split(api, '/');  // "", "ip4", "127.0.0.1", "tcp", "<port>"
  if (parts.size() != 5 || parts[1] != "ip4" || parts[2] != "127.0.0.1" || parts[3] != "tcp")
    return fail("serveHTTPApi: invalid API address " + api);
  std::set<std::string> secrets;
  if (auto* a = jfind(*c, "API"); a && a->is_object())
    if (auto* az = jfind(*a, "Authorizations"); az && az->is_object())
      for (auto& [name, v] : az->items()) {
        // "bearer:abc" is stored as "abc", ready to compare with what follows "Bearer " in a
        // request. Entries of another form are skipped.
        std::string s = v.is_object() ? v.value("AuthSecret", "") : "";
        if (startsWith(s, "bearer:")) secrets.insert(s.substr(7));
      }
  {
    // Read before the server starts, so no lock is needed yet. A missing file simply leaves the
    // set empty.
    std::ifstream f(repo + "/standin-pins");
    std::string line;
    while (std::getline(f, line))
      if (!line.empty()) pins.insert(line);
  }
  (void)makeDirs(repo + "/blocks", 0700);
  auto l = listenTCP("127.0.0.1:" + parts[4]);
  if (!l.ok()) return fail("serveHTTPApi: " + l.error().msg);
  std::string peerID = (*c)["Identity"].value("PeerID", "");
  // The handler refers to secrets and peerID by reference. Both are declared before the server and
  // are therefore destroyed after it.
  HttpServer srv(ServerOptions{
      .handler = [&](ServerRequest& rq, ResponseWriter& w) { serveRPC(rq, w, secrets, peerID); }});
  srv.start(std::move(l.value()));
  (void)writeFile(repo + "/api", api, 0600);
  json e = json::object();
  for (const char* n : {"IPFS_PATH", "LIBP2P_TCP_MUX"}) e[n] = env(n);
  // Logged once the lock is held and the server has started, so a daemon that failed earlier
  // leaves no such line.
  record({{"cli", "daemon"},
          {"args", args},
          {"env", e},
          {"StorageMax", (*c)["Datastore"].value("StorageMax", "")}});
  printf("Daemon is ready\n");
  // Output to a pipe is buffered in full, so without the flush a parent waiting for this line
  // would not see it.
  fflush(stdout);
  // sigwait works because the signals were blocked before any thread existed and new threads
  // inherit that mask. The set is captured by value, since the thread is detached.
  std::thread([set] {
    int sig = 0;
    // IPFS_STANDIN_IGNORE_STOP=1: a daemon that only a kill ends.
    do sigwait(&set, &sig);
    while (env("IPFS_STANDIN_IGNORE_STOP") == "1");
    quit = true;
  }).detach();
  while (!quit) std::this_thread::sleep_for(20ms);
  printf("Received interrupt signal, shutting down...\n");
  fflush(stdout);
  // The server stops first and the api file is removed after it, so the file is there for as long
  // as calls are served.
  srv.shutdown();
  ::unlink((repo + "/api").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  repo = env("IPFS_PATH");
  if (repo.empty()) return fail("IPFS_PATH is not set");
  logPath = repo + "/standin-calls.log";
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return fail("no command");
  std::string cmd = args[0];
  args.erase(args.begin());
  // Only init may create the directory. It must do so before the check below, and before record,
  // whose log file lies inside it.
  if (cmd == "init") (void)makeDirs(repo, 0700);
  if (!isDir(repo)) return fail("no IPFS repo found in " + repo);
  // The daemon is left out because it writes its own entry later, with its environment and storage
  // limit.
  if (cmd != "daemon") record({{"cli", cmd}, {"args", args}});
  if (cmd == "init") return cmdInit(args);
  if (cmd == "config") return cmdConfig(args);
  if (cmd == "daemon") return cmdDaemon(args);
  return fail("unknown command " + cmd);
}
