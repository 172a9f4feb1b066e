// Storage sharing: the daemon's set-up and supervision, pin sync, storage proofs and the
// private swarm, against the daemon stand-in installed from a loopback download host.
#include "storage.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "log_lines.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "fakes/fake_download_host.h"
#include "fakes/fake_service.h"
#include "fakes/test_archives.h"
#include "testutil.h"

namespace q {
namespace {

// The cap is 64 MiB. StorageTest packs these bytes into a download archive, while StorageProcess
// writes them straight into the engines folder.
std::string standin() { return *readFile(std::string(QUORLIN_STANDINS) + "/ipfs", 64u << 20); }

// What the stand-in was asked, one JSON object per command line or call.
std::vector<json> callsIn(const std::string& repo) {
  std::vector<json> out;
  std::ifstream f(repo + "/standin-calls.log");
  std::string line;
  while (std::getline(f, line))
    if (auto j = parseJSON(line); j.ok()) out.push_back(*j);
  return out;
}

// An entry without the field reads as "" and drops out. That is how command lines, which carry
// "cli", and RPC calls, which carry "call", are told apart in one log.
std::vector<json> matching(const std::vector<json>& calls, const std::string& field,
                           const std::string& name) {
  std::vector<json> out;
  for (auto& c : calls)
    if (c.value(field, "") == name) out.push_back(c);
  return out;
}

// A daemon an earlier process left holding the repository in <data>/ipfs, with its own
// secret when one is given; null when it could not be set up.
std::unique_ptr<Child> leftoverDaemon(const std::string& data, const std::string& scratch,
                                      const std::string& secret) {
  // The binary must already be in the engines folder: StorageTest gets it there with ensure(),
  // StorageProcess by writing the file in SetUp.
  std::string repo = data + "/ipfs", bin = data + "/engines/kubo-v0.43.1/ipfs";
  RunOptions ro;
  ro.env = Env::current();
  ro.env->set("IPFS_PATH", repo);
  // Port 0 lets the system pick a free port. The listener is a temporary that is gone when this
  // statement ends, which leaves the number for the daemon to bind.
  std::string api = "/ip4/127.0.0.1/tcp/" + std::to_string(listenTCP("127.0.0.1:0").value().port());
  // init has to come first, because it creates the config that the second command and the secret
  // below edit. The || stops at the first command that fails.
  if (runCommand({bin, "init", "--profile=lowpower", "--empty-repo"}, 10s, ro).exitCode != 0 ||
      runCommand({bin, "config", "Addresses.API", api}, 10s, ro).exitCode != 0)
    return nullptr;
  json auth = {{"quorlin", {{"AuthSecret", "bearer:" + secret}, {"AllowedPaths", {"/api/v0"}}}}};
  // The secret goes into the file before the daemon starts, so the daemon comes up with it. With
  // an empty secret no authorization entry is added at all.
  if (!secret.empty() && !setConfigFile(repo + "/config", "API.Authorizations", auth.dump()).ok())
    return nullptr;
  auto old =
      Child::start(ChildOptions{.argv = {bin, "daemon"}, .env = ro.env, .logPath = scratch + "/old.out"});
  // The repository's api file is taken as the sign that the daemon is up and holds the repository;
  // returning earlier would let the code under test start before there is a conflict to resolve.
  if (!old.ok() || !eventually([&] { return fileExists(repo + "/api"); })) return nullptr;
  return std::move(old.value());
}

// Runs Storage inside the test process against fake services. SetUp prepares the signed-in
// settings, the download and short timings but starts nothing, so a test can still change options,
// environment or settings before it calls start().
class StorageTest : public ::testing::Test {
 protected:
  // An hour between syncs means that a test sees just the first sync of each daemon run, unless it
  // sets a shorter interval of its own before start().
  StorageTest() : api_("QUORLIN_API", svc.url()), every_("QUORLIN_SYNC_SECONDS", "3600") {}

  void SetUp() override {
    data = dir.path + "/data";
    auto store = Store::open(data);
    ASSERT_TRUE(store.ok());
    (*store)->Update([](Settings& s) {
      s.session = "session-1";
      s.nodeId = "node-self";
      s.nodeToken = "node-token-1";
      s.enabled = true;
      s.storage = true;
      s.storageGB = 2;
    });
    // The binary is packed with mode 0755 because the installed file is executed later; the extra
    // LICENSE entry makes the archive more than a single file.
    std::string tgz = test::makeTarGz(
        {test::dir("kubo/"), test::file("kubo/ipfs", standin(), 0755), test::file("kubo/LICENSE", "MIT")});
    host.put("/kubo/kubo_v0.43.1_linux-amd64.tar.gz", tgz);
    // The checksum is taken from the archive just built, so the install passes its check. A test
    // can break it by changing this entry before start().
    cat.kubo["linux/amd64"] = artifact{host.url("/kubo/kubo_v0.43.1_linux-amd64.tar.gz"), sha256Hex(tgz), 1};
    EnginesOptions eo;
    eo.catalogue = &cat;
    eo.platform = "linux/amd64";
    eo.download.retryUnit = Duration(1);
    eo.hooks.bundlesWanted = [] { return false; };
    // The store is moved into the fixture only after the settings were written through the local
    // result, which must not be used from here on.
    store_ = std::move(store.value());
    eng = std::make_unique<Engines>(data, eo);
    svc.onJSON("POST /v1/node/storage/sync", json::object());
    // These waits are cut down so that a restart fits into a test's polling time; StorageProcess
    // runs the binary without them and has to wait about thirty seconds for the same restart.
    opts.restartAfter = 300ms;
    opts.stopGrace = 5000ms;
    opts.readyStep = 50ms;
    opts.readyCall = 2000ms;
  }

  // The options are handed over here, so changes to opts after this call come too late. Settings
  // are different: the hook asks the store on each call, so a later change is picked up through
  // Reload().
  void start() {
    st = std::make_unique<Storage>(StorageHooks{[this] { return store_->Get(); }, data, eng.get()}, opts);
    st->Reload();
  }
  bool waitStatus(const std::string& want, Duration d = 20000ms) {
    return eventually([&] { return st->Status() == want; }, d);
  }
  std::string repo() const { return data + "/ipfs"; }
  std::vector<json> calls() const { return callsIn(repo()); }
  // One pid for each daemon start in this repository, in order and including daemons that have
  // died since. The size therefore counts runs, and a restart shows as one more entry.
  std::vector<int> daemonPids() const {
    std::vector<int> out;
    for (auto& c : matching(calls(), "cli", "daemon")) out.push_back(c["pid"].get<int>());
    return out;
  }
  // This changes the store only. A test has to call Reload() afterwards for Storage to act on it.
  void settings(const std::function<void(Settings&)>& f) { store_->Update(f); }
  // at() throws when fewer syncs have arrived, so wait for enough requests before asking for
  // number i, which counts from zero.
  json syncBody(size_t i) { return svc.requests("POST /v1/node/storage/sync").at(i).jsonBody(); }

  ::TempDir dir;
  std::string data;
  FakeService svc;
  test::FakeDownloadHost host;
  // Member order matters here. The service is declared before api_, whose initializer needs its
  // URL; the catalogue precedes the engines that point to it; and the Storage comes last, so it is
  // destroyed first, while the store and engines it uses still exist.
  ScopedEnv api_, every_;
  Catalogue cat;
  StorageOptions opts;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Engines> eng;
  std::unique_ptr<Storage> st;
};

TEST(StorageRules, Tables) {
  // Five is the floor: 0, 1 and 4 all become 5, and 20 passes through. This is why the fixture's
  // setting of 2 shows up as 5GB in the daemon's configuration.
  for (auto [gb, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 5}, {1, 5}, {4, 5}, {5, 5}, {20, 20}})
    EXPECT_EQ(storageMaxGB(gb), want) << gb;

  // Unset, non-numeric, zero and negative values all fall back to five minutes. Fractions count,
  // so "2.5" gives 2500 ms, but a unit suffix spoils the whole value: "10s" is the default, not
  // ten seconds.
  struct Every {
    std::optional<std::string> v;
    Duration want;
  };
  for (auto& c : std::vector<Every>{{std::nullopt, 300000ms},
                                    {"abc", 300000ms},
                                    {"0", 300000ms},
                                    {"-5", 300000ms},
                                    {"30", 30000ms},
                                    {"2.5", 2500ms},
                                    {"10s", 300000ms}}) {
    ScopedEnv e("QUORLIN_SYNC_SECONDS", c.v);
    EXPECT_EQ(syncEvery().count(), c.want.count()) << c.v.value_or("unset");
  }

  // The question mark stays even without parameters. Parameters come out sorted by name, so arg
  // precedes progress although it was given second, and values are percent-encoded with a space as
  // %20, not as a plus sign.
  EXPECT_EQ(rpcURL("http://127.0.0.1:5/api/v0", "id", {}), "http://127.0.0.1:5/api/v0/id?");
  EXPECT_EQ(rpcURL("A", "pin/ls", {{"type", {"recursive"}}}), "A/pin/ls?type=recursive");
  EXPECT_EQ(rpcURL("A", "pin/add", {{"progress", {"false"}}, {"arg", {"Qm a&b=c"}}}),
            "A/pin/add?arg=Qm%20a%26b%3Dc&progress=false");

  // Private, loopback, link-local and unspecified addresses are refused in both families. An IPv4
  // address mapped into IPv6 is judged by the address inside it, and a name such as localhost or
  // unreadable text is refused too.
  struct Peer {
    std::string addr;
    bool ok;
  };
  for (auto& c : std::vector<Peer>{{"/ip4/203.0.113.50/tcp/4001/p2p/12D3KooWA", true},
                                   {"/ip6/2606:4700::1111/tcp/4001", true},
                                   {"/ip4/10.1.2.3/tcp/4001", false},
                                   {"/ip4/192.168.1.9/tcp/4001", false},
                                   {"/ip4/127.0.0.1/tcp/4001", false},
                                   {"/ip4/169.254.1.1/tcp/4001", false},
                                   {"/ip6/::1/tcp/4001", false},
                                   {"/ip6/fe80::1/tcp/4001", false},
                                   {"/ip4/0.0.0.0/tcp/4001", false},
                                   {"/ip4/::ffff:10.0.0.1/tcp/1", false},
                                   {"/dns4/localhost/tcp/4001", false},
                                   {"not an address", false}})
    EXPECT_EQ(publicPeer(c.addr), c.ok) << c.addr;

  // Two nonce bytes then three block bytes, in that order.
  EXPECT_EQ(storageProof(std::string("\x0a\xff", 2), "abc"), sha256Hex(std::string("\x0a\xff"
                                                                                   "abc",
                                                                                   5)));
}

TEST(StorageRules, SetConfigEditsOneKeyAndReplacesTheFileWhole) {
  ::TempDir d;
  std::string path = d.path + "/config";
  // The starting file covers three cases: Swarm is an object whose other members must survive,
  // while Ipns is a string and DNS a number standing where the dotted path needs an object. Those
  // two are replaced by objects; missing levels are created.
  ASSERT_TRUE(writeFile(path, R"({"Swarm":{"ConnMgr":{"HighWater":40}},"Ipns":"old","DNS":5})", 0644).ok());
  ASSERT_TRUE(setConfigFile(path, "Swarm.Transports.Network.QUIC", "false").ok());
  ASSERT_TRUE(setConfigFile(path, "Ipns.DelegatedPublishers", "[]").ok());
  ASSERT_TRUE(setConfigFile(path, "DNS.Resolvers", "{}").ok());
  std::string text = *readFile(path);
  json j = *parseJSON(text);
  EXPECT_EQ(j["Swarm"]["Transports"]["Network"]["QUIC"], false);
  EXPECT_EQ(j["Swarm"]["ConnMgr"]["HighWater"], 40);
  EXPECT_EQ(j["Ipns"], json({{"DelegatedPublishers", json::array()}}));
  EXPECT_EQ(j["DNS"], json({{"Resolvers", json::object()}}));
  EXPECT_EQ(text, j.dump(2));  // indented by two, members sorted
  // The file was written as 0644 and must end as 0600, since this config also carries the RPC
  // secret.
  struct stat s;
  ASSERT_EQ(::stat(path.c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);

  // A file damaged by hand, or a value that is no JSON: an error, and the file as it was.
  for (auto [body, value] : std::vector<std::pair<std::string, std::string>>{
           {"{\"Swarm\": {", "1"}, {"[1,2]", "1"}, {"{}", "not json"}}) {
    // The three rows are a cut-off object, a root that is an array, and a good file with a bad
    // value. Comparing the body byte for byte shows that nothing was written before the failure
    // was found.
    ASSERT_TRUE(writeFile(path, body, 0600).ok());
    EXPECT_FALSE(setConfigFile(path, "A.B", value).ok()) << body;
    EXPECT_EQ(readFile(path).valueOr(""), body);
  }
  // A missing config is an error and is not created, so a wrong path cannot leave a stray file
  // holding a single key.
  EXPECT_FALSE(setConfigFile(d.path + "/missing", "A", "1").ok());
  EXPECT_FALSE(fileExists(d.path + "/missing"));
}

TEST_F(StorageTest, SetsUpOnceConfiguresEveryRunAndStopsWhenTurnedOff) {
  // Capturing begins before start(), so the search for the secret further down covers the log of
  // the whole run.
  LogLines log;
  start();
  ASSERT_TRUE(waitStatus("running")) << st->Status();
  EXPECT_EQ(eng->Status("kubo"), "ready");
  EXPECT_TRUE(fileExists(data + "/engines/kubo-v0.43.1/ipfs"));
  struct stat s;
  ASSERT_EQ(::stat(repo().c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0700u);

  // Each command line is flattened to its name followed by its arguments, which lets the checks
  // below compare both content and order.
  std::vector<std::vector<std::string>> cli;
  for (auto& c : calls())
    if (c.contains("cli")) {
      std::vector<std::string> line = {c["cli"]};
      for (auto& a : c["args"]) line.push_back(a);
      cli.push_back(line);
    }
  // Eleven is one init, seven JSON settings, the API address, the storage limit and the daemon
  // itself. A setting added to the set-up changes this count and the indexes used below.
  ASSERT_EQ(cli.size(), 11u);
  EXPECT_EQ(cli[0], (std::vector<std::string>{"init", "--profile=lowpower", "--empty-repo"}));
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Addresses.Gateway", "[]"},
      {"Addresses.Swarm", R"(["/ip4/0.0.0.0/tcp/0","/ip4/0.0.0.0/udp/0/quic-v1","/ip6/::/tcp/0"])"},
      {"Bootstrap", "[]"},
      {"Routing.Type", R"("none")"},
      {"Swarm.ConnMgr.HighWater", "40"},
      {"Swarm.ConnMgr.LowWater", "10"},
      {"Provide.Enabled", "false"}};
  for (size_t i = 0; i < rows.size(); i++)
    EXPECT_EQ(cli[1 + i], (std::vector<std::string>{"config", "--json", rows[i].first, rows[i].second}));
  // The port is chosen at run time, so only the loopback prefix can be compared.
  EXPECT_EQ(cli[8][1], "Addresses.API");
  EXPECT_TRUE(startsWith(cli[8][2], "/ip4/127.0.0.1/tcp/"));
  EXPECT_EQ(cli[9], (std::vector<std::string>{"config", "Datastore.StorageMax", "5GB"}));
  EXPECT_EQ(cli[10], (std::vector<std::string>{"daemon", "--enable-gc", "--migrate=true"}));
  // The daemon's own entry also records the limit and environment it saw, which proves that the
  // settings were in place before it started and not merely that the commands ran.
  json daemon = matching(calls(), "cli", "daemon").at(0);
  EXPECT_EQ(daemon["env"]["IPFS_PATH"], repo());
  EXPECT_EQ(daemon["env"]["LIBP2P_TCP_MUX"], "false");
  EXPECT_EQ(daemon["StorageMax"], "5GB");

  // The RPC answers only this run's secret; the secret stays out of command lines and logs.
  json cfg = *parseJSON(*readFile(repo() + "/config"));
  // The secret is in the config although none of the eleven commands set it: it is written to the
  // file directly, because command lines can be read by other processes.
  std::string secret = cfg["API"]["Authorizations"]["quorlin"]["AuthSecret"];
  ASSERT_TRUE(startsWith(secret, "bearer:"));
  secret = secret.substr(7);
  HttpClient plain;
  ClientRequest rq;
  rq.method = "POST";
  rq.url = "http://127.0.0.1:" + cli[8][2].substr(19) + "/api/v0/id";
  auto r = plain.Do(rq);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(readFile(repo() + "/standin-calls.log").valueOr("").find(secret), std::string::npos);
  EXPECT_EQ(log.all().find(secret), std::string::npos);

  // The status can turn to running before the first sync has arrived, so the request is awaited
  // separately.
  ASSERT_TRUE(svc.waitFor("POST /v1/node/storage/sync", 1));
  auto first = svc.requests("POST /v1/node/storage/sync")[0];
  EXPECT_EQ(first.headers.get("Authorization"), "Bearer node-token-1");
  EXPECT_EQ(first.headers.get("User-Agent"), "");
  json body = first.jsonBody();
  // An empty repository sends an empty array, not null. Proofs are null here because no earlier
  // answer could have asked for any; later syncs send an object even when it is empty.
  EXPECT_EQ(body["have"], json::array());
  EXPECT_EQ(body["maxGB"], 5);
  EXPECT_TRUE(body["proofs"].is_null());
  EXPECT_TRUE(body["usedBytes"].is_number_integer());

  // A second run keeps the repository and sets the port and the budget again.
  int firstPid = daemonPids().at(0);
  settings([](Settings& s) { s.storageGB = 20; });
  st->Reload();
  // Right after Reload() the status may still be the old run's "running", so the poll also needs
  // the second daemon entry before it may stop.
  ASSERT_TRUE(eventually([&] { return daemonPids().size() == 2 && st->Status() == "running"; }))
      << st->Status();
  EXPECT_FALSE(pidAlive(firstPid));
  // Still a single init: running it again would mean that the repository, and the content pinned
  // in it, had not been kept.
  EXPECT_EQ(matching(calls(), "cli", "init").size(), 1u);
  EXPECT_EQ(matching(calls(), "cli", "daemon").at(1)["StorageMax"], "20GB");
  // Each run makes a new secret, so one that was read during the first run no longer opens the
  // RPC.
  std::string secret2 =
      (*parseJSON(*readFile(repo() + "/config")))["API"]["Authorizations"]["quorlin"]["AuthSecret"];
  EXPECT_NE(secret2, "bearer:" + secret);

  // Storage turned off: "off" at once, and the daemon goes.
  int pid = daemonPids().at(1);
  // Reload() sets the status before it returns, but the daemon gets time to stop in the
  // background. Hence the status is checked directly and the process is polled.
  settings([](Settings& s) { s.storage = false; });
  st->Reload();
  EXPECT_EQ(st->Status(), "off");
  EXPECT_TRUE(eventually([&] { return !pidAlive(pid); }));
  EXPECT_EQ(daemonPids().size(), 2u);
}

TEST_F(StorageTest, ADaemonKilledFromOutsideIsNoticedAtOnceAndRestarted) {
  LogLines log;
  start();
  ASSERT_TRUE(waitStatus("running")) << st->Status();
  ASSERT_EQ(daemonPids().size(), 1u);
  ::kill(daemonPids()[0], SIGKILL);
  // The wait between syncs is an hour: the death is seen without it.
  EXPECT_TRUE(eventually([&] { return log.has("ipfs daemon stopped: "); }));
  // The error status lasts only about 300 ms here and can fall between two polls, so a second
  // daemon already started is accepted as well.
  ASSERT_TRUE(eventually(
      [&] { return st->Status() == "error: storage stopped, restarting" || daemonPids().size() == 2; }));
  ASSERT_TRUE(eventually([&] { return daemonPids().size() == 2 && st->Status() == "running"; }))
      << st->Status();
  EXPECT_EQ(matching(calls(), "cli", "init").size(), 1u);
  // The destructor has to wait for the daemon to end: the pids are checked directly afterwards,
  // with no polling.
  st.reset();
  for (int pid : daemonPids()) EXPECT_FALSE(pidAlive(pid));
}

TEST_F(StorageTest, ADaemonThatNeverAnswersIsAnErrorAndIsRestarted) {
  // The daemon inherits this variable, so it must be set before start().
  ScopedEnv hang("IPFS_STANDIN_ID", "hang");
  // Three tries of at most 200 ms each make the run give up quickly instead of using up the test's
  // wait.
  opts.readyTries = 3;
  opts.readyCall = 200ms;
  opts.restartAfter = 200ms;
  start();
  ASSERT_TRUE(waitStatus("error: daemon not answering")) << st->Status();
  // No sync may go out before the daemon has answered, since a sync reports what the daemon holds.
  EXPECT_EQ(svc.count("POST /v1/node/storage/sync"), 0u);
  // Restarts go on for as long as the daemon hangs, so there may be more than two by now. The
  // first must be dead, or runs would pile up on one repository.
  ASSERT_TRUE(eventually([&] { return daemonPids().size() >= 2; }));
  EXPECT_FALSE(pidAlive(daemonPids()[0]));
  // A run that failed never reports running.
  EXPECT_NE(st->Status(), "running");
}

TEST_F(StorageTest, ALeftoverDaemonHoldingTheLockIsShutDownFirst) {
  LogLines log;
  // The engine is installed up front because the helper below runs the binary from the engines
  // folder.
  ASSERT_TRUE(eng->ensure(Ctx::background(), "kubo").ok());
  // An earlier process's daemon, started with its own secret.
  auto old = leftoverDaemon(data, dir.path, "old-secret");
  ASSERT_TRUE(old);

  start();
  ASSERT_TRUE(waitStatus("running")) << st->Status() << log.all();
  EXPECT_TRUE(log.has("storage: stopped an IPFS daemon left over from an earlier run")) << log.all();
  // The test is the old daemon's parent, so it waits on the child itself; a value means that the
  // process has exited.
  EXPECT_TRUE(old->wait(5000ms).has_value());
  // The one init is the helper's own: Storage takes over the existing repository. The two daemon
  // entries are the leftover and its successor, both logged in that repository.
  EXPECT_EQ(matching(calls(), "cli", "init").size(), 1u);
  EXPECT_EQ(daemonPids().size(), 2u);
}

TEST_F(StorageTest, SyncCarriesProofsToTheNextSyncAndPinsEachIdentifierOnce) {
  // This overrides the fixture's hour with 50 ms, so that the four scripted answers follow each
  // other quickly.
  ScopedEnv every("QUORLIN_SYNC_SECONDS", "0.05");
  // Pins do not finish until this file exists. That keeps QmA in progress when the second answer
  // asks for it again, which is the case where it could be added twice.
  std::string gate = dir.path + "/pins-may-finish";
  ScopedEnv pinWait("IPFS_STANDIN_PIN_WAIT", gate);
  // The repository is seeded before the first start with one readable block and one pin, so the
  // first sync has something to report and the later unpin something to remove.
  ASSERT_TRUE(makeDirs(repo() + "/blocks", 0700).ok());
  ASSERT_TRUE(writeFile(repo() + "/blocks/QmBlk", "abc", 0600).ok());
  ASSERT_TRUE(writeFile(repo() + "/standin-pins", "QmOld\n", 0600).ok());
  // The handler may run on the fake service's thread, hence the atomic. Its pre-increment makes
  // the first request case 1.
  std::atomic<int> n{0};
  svc.on("POST /v1/node/storage/sync", [&](const FakeRequest&) {
    switch (++n) {
      // QmA is listed twice within one answer, and just one of the five peers has a public
      // address. The unknown "challenges" field must be ignored.
      case 1:
        return FakeReply::json(
            {{"pin", {"QmA", "QmA", "QmB"}},
             {"unpin", json::array()},
             {"challenges", {"ignored"}},
             {"peers",
              {"/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWPeer", "/ip4/10.0.0.1/tcp/4001",
               "/ip4/127.0.0.1/tcp/4001", "/ip6/fe80::1/tcp/4001", "/dns4/localhost/tcp/1"}}});
      // QmA comes again while its pin is still waiting. Of the three tasks one can be proved, one
      // has a nonce that is not hexadecimal and one names a block that is not there.
      case 2:
        return FakeReply::json({{"pin", {"QmA"}},
                                {"tasks",
                                 {{{"block", "QmBlk"}, {"nonce", "0aFF"}},
                                  {{"block", "QmBlk"}, {"nonce", "zz"}},
                                  {{"block", "QmGone"}, {"nonce", "00"}}}}});
      case 3:
        return FakeReply::json({{"unpin", {"QmOld"}}});
      default:
        return FakeReply::json(json::object());
    }
  });
  start();
  // Proofs for the tasks in one answer travel with the next request, so answers 1 to 3 are checked
  // through requests 2 to 4, which syncBody numbers 1 to 3.
  ASSERT_TRUE(svc.waitFor("POST /v1/node/storage/sync", 4, scaled(20000ms)));
  EXPECT_TRUE(syncBody(0)["proofs"].is_null());
  EXPECT_EQ(syncBody(0)["have"], json({"QmOld"}));
  EXPECT_EQ(syncBody(1)["proofs"], json::object());
  // The key repeats block and nonce exactly as they were sent, keeping the mixed case of 0aFF,
  // while the proof is computed over the decoded bytes 0a and ff. The two tasks that fail are left
  // out without spoiling the good one.
  EXPECT_EQ(syncBody(2)["proofs"], json({{"QmBlk|0aFF", storageProof(std::string("\x0a\xff", 2), "abc")}}));
  // Proofs are sent once: the next request starts from an empty object again.
  EXPECT_EQ(syncBody(3)["proofs"], json::object());

  ASSERT_TRUE(writeFile(gate, "", 0600).ok());
  // The seeded pin plus two new ones minus the one removed gives two.
  ASSERT_TRUE(eventually([&] { return st->Pins() == 2; }));  // QmA and QmB, QmOld unpinned
  auto adds = matching(calls(), "call", "pin/add");
  // QmA was requested three times and QmB once, yet there are two calls. The pins may reach the
  // daemon in either order, so the queries are compared as a set.
  ASSERT_EQ(adds.size(), 2u);
  std::set<std::string> added = {adds[0]["query"], adds[1]["query"]};
  EXPECT_EQ(added, (std::set<std::string>{"arg=QmA&progress=false", "arg=QmB&progress=false"}));
  auto connects = matching(calls(), "call", "swarm/connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["query"], "arg=%2Fip4%2F203.0.113.7%2Ftcp%2F4001%2Fp2p%2F12D3KooWPeer");
  EXPECT_EQ(matching(calls(), "call", "swarm/peering/add").size(), 1u);
  EXPECT_EQ(matching(calls(), "call", "pin/rm").at(0)["query"], "arg=QmOld");
  // Unpinning alone frees no space, so a collection follows it. It is polled because it may come
  // after the pin count has settled.
  EXPECT_TRUE(eventually([&] { return matching(calls(), "call", "repo/gc").size() == 1; }));
  auto blockGets = matching(calls(), "call", "block/get");
  ASSERT_EQ(blockGets.size(), 2u);  // the nonce that is no hexadecimal never reaches the daemon
  // With offline=true the daemon reads its own store only. Otherwise it could fetch the block from
  // the network and prove something that it does not hold.
  EXPECT_EQ(blockGets[0]["query"], "arg=QmBlk&offline=true");
}

TEST_F(StorageTest, BadSyncAnswersAreClearErrors) {
  start();
  ASSERT_TRUE(waitStatus("running")) << st->Status();
  // With the hourly interval this is the one background sync. Once it has arrived, the calls below
  // are the test's own and do not mix with it.
  ASSERT_TRUE(svc.waitFor("POST /v1/node/storage/sync", 1));
  // A long body with a recognizable start shows that the error quotes the first 300 characters and
  // no more.
  std::string longBody(1000, 'x');
  longBody.replace(0, 6, "denied");
  // This is well-formed JSON of just over 17 MiB, so it is refused for its size and not for its
  // syntax.
  std::string huge = "{\"pin\":[\"" + std::string(17u << 20, 'Q') + "\"]}";
  struct Case {
    FakeReply reply;
    std::string errStarts;
  };
  auto raw = [](int status, std::string body) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  std::vector<Case> cases = {
      {raw(403, longBody), "sync 403: " + longBody.substr(0, 300)},
      {raw(200, "not json"), "sync answer: "},
      {raw(200, "[1,2]"), "sync answer: not a JSON object"},
      {raw(200, R"({"pin":"QmA"})"), "sync answer: pin"},
      {raw(200, R"({"tasks":[1]})"), "sync answer: tasks[0]"},
      {raw(200, huge), "answer too large"},
  };
  for (auto& c : cases) {
    svc.on("POST /v1/node/storage/sync", c.reply);
    auto r = st->sync(Ctx::background(), std::nullopt);
    ASSERT_FALSE(r.ok()) << c.errStarts;
    EXPECT_TRUE(startsWith(r.error().msg, c.errStarts)) << r.error().msg.substr(0, 400);
    // Only this row is compared in full, which proves the cut at 300 characters; the other errors
    // may carry further detail after the expected prefix.
    if (c.reply.status == 403) {
      EXPECT_EQ(r.error().msg, c.errStarts);
    }
  }
  // A bad answer is refused as a whole. Even the row that names QmA, as a string instead of a
  // list, pins nothing.
  EXPECT_EQ(matching(calls(), "call", "pin/add").size(), 0u);

  // Thousands of public peers: only as many as the connection manager keeps are dialled.
  json peers = json::array();
  // The port differs for each i, so all 5000 addresses are distinct and the limit cannot be met by
  // dropping duplicates.
  for (int i = 0; i < 5000; i++)
    peers.push_back("/ip4/203.0." + std::to_string(113 + i % 3) + "." + std::to_string(i % 250 + 1) +
                    "/tcp/" + std::to_string(4000 + i));
  svc.onJSON("POST /v1/node/storage/sync", {{"peers", peers}});
  ASSERT_TRUE(st->sync(Ctx::background(), std::nullopt).ok());
  // Forty is the Swarm.ConnMgr.HighWater value set up before each run.
  EXPECT_EQ(matching(calls(), "call", "swarm/connect").size(), 40u);
  EXPECT_EQ(st->Status(), "running");
}

TEST_F(StorageTest, SwarmKeySwitchesToThePrivateNetworkOnce) {
  LogLines log;
  std::string key = "/key/swarm/psk/1.0.0/\n/base16/\n" + std::string(64, 'a') + "\n";
  // The same key comes with each answer, so only the comparison with what is already applied keeps
  // the daemon from restarting after every sync.
  svc.on("POST /v1/node/storage/sync", [&](const FakeRequest&) {
    return FakeReply::json({{"swarmKey", key}});
  });
  ScopedEnv every("QUORLIN_SYNC_SECONDS", "0.05");
  start();
  // The key of the first sync restarts the daemon once; the same key later changes nothing.
  ASSERT_TRUE(eventually([&] { return daemonPids().size() == 2 && st->Status() == "running"; }))
      << st->Status();
  // Three more syncs after the restart deliver the key again, which gives a second, unwanted
  // restart the chance to show.
  size_t syncs = svc.count("POST /v1/node/storage/sync");
  ASSERT_TRUE(svc.waitFor("POST /v1/node/storage/sync", syncs + 3));
  EXPECT_EQ(daemonPids().size(), 2u);
  EXPECT_TRUE(log.has("storage: joined the Quorlin private network; restarting IPFS"));
  EXPECT_EQ(readFile(repo() + "/swarm.key").valueOr(""), key);
  struct stat s;
  ASSERT_EQ(::stat((repo() + "/swarm.key").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  // The marker records that the private network settings have been applied; the key file alone
  // does not count as proof of that.
  EXPECT_TRUE(fileExists(repo() + "/.pnet-2"));
  json cfg = *parseJSON(*readFile(repo() + "/config"));
  // The QUIC listener of the normal set-up is gone, because a swarm key protects TCP connections
  // and QUIC does not support it. The transports checked below are switched off with it.
  EXPECT_EQ(cfg["Addresses"]["Swarm"], json({"/ip4/0.0.0.0/tcp/0", "/ip6/::/tcp/0"}));
  for (auto* t : {"QUIC", "WebTransport", "WebRTCDirect"})
    EXPECT_EQ(cfg["Swarm"]["Transports"]["Network"][t], false) << t;
  EXPECT_EQ(cfg["AutoConf"]["Enabled"], false);
  EXPECT_EQ(cfg["AutoTLS"]["Enabled"], false);
  EXPECT_EQ(cfg["DNS"]["Resolvers"], json::object());
  EXPECT_EQ(cfg["Routing"]["DelegatedRouters"], json::array());
  EXPECT_EQ(cfg["Ipns"]["DelegatedPublishers"], json::array());
  // The ordinary settings survive the switch, as each private one is edited in by its own path.
  EXPECT_EQ(cfg["Swarm"]["ConnMgr"]["HighWater"], 40);

  // The key is withdrawn and two more syncs are awaited, so that no background sync is still
  // applying it while the test reads the config and calls applySwarmKey itself.
  svc.onJSON("POST /v1/node/storage/sync", json::object());
  syncs = svc.count("POST /v1/node/storage/sync");
  ASSERT_TRUE(svc.waitFor("POST /v1/node/storage/sync", syncs + 2));
  std::string before = *readFile(repo() + "/config");
  // The result tells whether anything changed and so whether a restart is needed. Same key with
  // the marker present: false, and the config is untouched.
  EXPECT_FALSE(st->applySwarmKey(Ctx::background(), key));
  EXPECT_EQ(*readFile(repo() + "/config"), before);
  // Without the marker even the same key is applied again, which is how a switch that was cut
  // short gets completed.
  ASSERT_EQ(::unlink((repo() + "/.pnet-2").c_str()), 0);
  EXPECT_TRUE(st->applySwarmKey(Ctx::background(), key));
  EXPECT_TRUE(fileExists(repo() + "/.pnet-2"));

  // A config damaged by hand: logged, the marker left unwritten so the next key tries again.
  ASSERT_EQ(::unlink((repo() + "/.pnet-2").c_str()), 0);
  ASSERT_TRUE(writeFile(repo() + "/config", "{\"Addresses\": ", 0600).ok());
  // A different key is used so that the attempt cannot be skipped as already applied. The key file
  // must keep the old one, since the settings that go with the new key could not be written.
  EXPECT_FALSE(st->applySwarmKey(Ctx::background(), key + "x"));
  EXPECT_TRUE(log.has("storage: private network setting Addresses.Swarm: config: ")) << log.all();
  EXPECT_FALSE(fileExists(repo() + "/.pnet-2"));
  EXPECT_EQ(readFile(repo() + "/swarm.key").valueOr(""), key);
}

TEST_F(StorageTest, SharingNotWantedIsOffWithNothingStarted) {
  settings([](Settings& s) { s.storage = false; });
  start();
  EXPECT_EQ(st->Status(), "off");
  // Sharing is switched on here but there is no session, which counts as not wanted just as much
  // as the switch being off.
  settings([](Settings& s) {
    s.storage = true;
    s.session = "";
  });
  st->Reload();
  EXPECT_EQ(st->Status(), "off");
  st->Stop();  // nothing runs: at once
  st.reset();
  // Nothing at all was touched: no repository, no sync, and not even the engine was downloaded.
  EXPECT_FALSE(fileExists(repo()));
  EXPECT_EQ(svc.count("POST /v1/node/storage/sync"), 0u);
  EXPECT_TRUE(host.requests().empty());
}

TEST_F(StorageTest, AnInstallThatFailsIsTheStatus) {
  // The engines hold a pointer to this catalogue, so a change made before start() still reaches
  // the install.
  cat.kubo["linux/amd64"].SHA = std::string(64, 'f');
  start();
  ASSERT_TRUE(waitStatus("error: kubo_v0.43.1_linux-amd64.tar.gz: checksum mismatch; not installing"))
      << st->Status();
  // Installation comes before the repository is created, so a failed one leaves no half-prepared
  // folder behind.
  EXPECT_FALSE(fileExists(repo()));
}

}  // namespace
}  // namespace q

namespace q {
namespace {

// The real binary with its data folder prepared: signed in, the daemon stand-in installed.
class StorageProcess : public ::testing::Test {
 protected:
  // Storage on or off comes from storageOn, which a derived fixture must set before calling this.
  // The binary and its .ok marker are written directly, so the engine counts as installed and no
  // download host is needed.
  void SetUp() override {
    data = dir.path + "/data";
    auto store = Store::open(data);
    ASSERT_TRUE(store.ok());
    (*store)->Update([this](Settings& s) {
      s.session = "session-1";
      s.nodeId = "node-self";
      s.nodeToken = "node-token-1";
      s.enabled = true;
      s.storage = storageOn;
    });
    std::string eng = data + "/engines/kubo-v0.43.1";
    ASSERT_TRUE(makeDirs(eng, 0755).ok());
    ASSERT_TRUE(writeFile(eng + "/ipfs", standin(), 0755).ok());
    ASSERT_TRUE(writeFile(eng + "/.ok", "", 0644).ok());
    port = listenTCP("127.0.0.1:0").value().port();
    svc.onJSON("POST /v1/node/storage/sync", json::object());
  }
  // The node goes first, because while it lives it would replace the daemons being killed here.
  // The logged pids are then cleared one by one, which also catches a leftover daemon that the
  // node never owned.
  void TearDown() override {
    if (node) node->kill();  // its group: the daemon it started goes with it
    for (int pid : daemonPids()) killLeftover(pid, dir.path);
  }
  // The service and relay addresses are on loopback and updates and containers are switched off,
  // so a run stays on this machine. QUORLIN_UPDATED is removed in case the calling shell has it
  // set.
  Env env() const {
    Env e = Env::current();
    e.set("QUORLIN_DATA", data);
    e.set("QUORLIN_UI_PORT", std::to_string(port));
    e.set("QUORLIN_API", svc.url());
    e.set("QUORLIN_RELAY", "ws://127.0.0.1:9");
    e.set("QUORLIN_NO_UPDATE", "1");
    e.set("QUORLIN_NO_CONTAINERS", "1");
    e.set("QUORLIN_SYNC_SECONDS", "0.2");
    e.unset("QUORLIN_UPDATED");
    return e;
  }
  void startNode() {
    auto c = Child::start(
        ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = env(), .logPath = dir.path + "/node.out"});
    ASSERT_TRUE(c.ok());
    node = std::move(c.value());
  }
  // An empty string stands for every failure, such as a node not listening yet or an answer that
  // does not parse. Callers can therefore poll for a status from the moment the process starts.
  std::string storeStatus() {
    HttpClient c(ClientOptions{.timeout = 2s, .shared = false});
    ClientRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/state";
    r.headers.set("X-Quorlin", "1");
    auto res = c.Do(r);
    if (!res.ok() || res->status != 200) return "";
    auto j = parseJSON(res->body);
    return j.ok() ? jstr(jobj(*j, "store"), "status") : "";
  }
  bool logHas(const std::string& part) {
    return readFile(data + "/quorlin.log").valueOr("").find(part) != std::string::npos;
  }
  std::vector<int> daemonPids() const {
    std::vector<int> out;
    for (auto& c : matching(callsIn(data + "/ipfs"), "cli", "daemon")) out.push_back(c["pid"].get<int>());
    return out;
  }

  bool storageOn = true;
  ::TempDir dir;
  std::string data;
  int port = 0;
  FakeService svc;
  std::unique_ptr<Child> node;
};

TEST_F(StorageProcess, StorageRunsAndADaemonKilledFromOutsideComesBack) {
  startNode();
  ASSERT_TRUE(svc.waitFor("POST /v1/node/storage/sync", 1, 30000ms));
  ASSERT_TRUE(eventually([&] { return storeStatus() == "running"; })) << storeStatus();
  EXPECT_EQ(svc.last("POST /v1/node/storage/sync")->headers.get("Authorization"), "Bearer node-token-1");
  ASSERT_EQ(daemonPids().size(), 1u);

  ::kill(daemonPids()[0], SIGKILL);
  EXPECT_TRUE(eventually([&] { return logHas("ipfs daemon stopped: "); }));
  // Unlike in StorageTest, this status lasts about thirty seconds, so it can be awaited on its
  // own.
  EXPECT_TRUE(eventually([&] { return storeStatus() == "error: storage stopped, restarting"; }))
      << storeStatus();
  // Thirty seconds later a new run starts a new daemon.
  ASSERT_TRUE(eventually([&] { return daemonPids().size() == 2 && storeStatus() == "running"; }, 60000ms))
      << storeStatus();
  // Syncing has to resume with the new daemon; the count is taken after the restart so that
  // earlier requests do not satisfy the wait.
  size_t syncs = svc.count("POST /v1/node/storage/sync");
  EXPECT_TRUE(svc.waitFor("POST /v1/node/storage/sync", syncs + 1, scaled(10000ms)));
  EXPECT_TRUE(node->alive());
}

TEST_F(StorageProcess, ALeftoverDaemonHoldingTheRepositoryIsStoppedFirst) {
  // With no secret the leftover's RPC is open, the counterpart to the StorageTest case where it is
  // protected.
  auto old = leftoverDaemon(data, dir.path, "");
  ASSERT_TRUE(old);

  startNode();
  // The wait leaves room for a failed first run and its thirty-second pause before the next.
  ASSERT_TRUE(eventually([&] { return storeStatus() == "running"; }, 70000ms))
      << storeStatus() << readFile(data + "/quorlin.log").valueOr("");
  EXPECT_TRUE(logHas("storage: stopped an IPFS daemon left over from an earlier run"))
      << readFile(data + "/quorlin.log").valueOr("");
  EXPECT_TRUE(old->wait(5000ms).has_value());
  EXPECT_EQ(daemonPids().size(), 2u);
}

class StorageOffProcess : public StorageProcess {
 protected:
  void SetUp() override {
    // The flag has to change before the base SetUp, which writes it to the settings file that the
    // node reads.
    storageOn = false;
    StorageProcess::SetUp();
  }
};

TEST_F(StorageOffProcess, StorageOffStartsNoDaemon) {
  startNode();
  ASSERT_TRUE(eventually([&] { return storeStatus() == "off"; })) << storeStatus();
  // The heartbeat reports it, and nothing of the daemon exists.
  ASSERT_TRUE(svc.waitFor("POST /v1/node/heartbeat", 1, scaled(20000ms)));
  EXPECT_EQ(svc.last("POST /v1/node/heartbeat")->jsonBody()["storage"], "off");
  EXPECT_FALSE(fileExists(data + "/ipfs"));
  EXPECT_EQ(svc.count("POST /v1/node/storage/sync"), 0u);
}

}  // namespace
}  // namespace q
