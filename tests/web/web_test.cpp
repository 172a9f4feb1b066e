// The embedded page in a real browser: the system chromium, driven by playwright-core from
// tests/web/ui.test.mjs, against the real node binary, the fake service and the fake hub.
// The script walks a member through the views; this side serves the member's documents and
// checks what reached the node and the link opener.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/http_server.h"
#include "base/proc.h"
#include "base/util.h"
#include "desktop_proc.h"
#include "fakes/fake_hub.h"
#include "fakes/fake_service.h"
#include "fakes/raw_socket.h"
#include "testutil.h"

using namespace q;

namespace {

// The browser script's first request must find the node listening, however slowly it starts;
// false when the node died first.
bool nodeListens(int port, Child& node) {
  // Connecting and closing at once is enough to show that the port accepts; no request is sent, so
  // the script's own request is still the first the node has to answer.
  auto listening = [port] {
    int fd = dialLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  // The wait ends early when the node exits, so a crash at start does not cost the full 60 s. The
  // second alive() check then tells the two endings apart, and also turns down a port that answers
  // after the node itself has gone.
  return eventually([&] { return listening() || !node.alive(); }, 60s) && node.alive();
}

// Walks PATH in order and returns the first entry holding an executable prog, or an empty string
// when none does. Callers test for the empty result to skip. Empty PATH entries, which a shell
// would read as the current directory, are passed over.
std::string which(const std::string& prog) {
  for (auto& dir : split(getenvStr("PATH"), ':')) {
    std::string p = dir + "/" + prog;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Fourteen days and twelve weeks, oldest first and ending with the current ones. Dates are counted
// back from the day the test runs, so the charts stay current without edits.
json account() {
  json days = json::array();
  for (int i = 13; i >= 0; i--) {
    // For i = 13 this gives 40 + 91 = 131 points, and for today (i = 0) it gives 40. Days 11, 7
    // and 3 are the zeros.
    double p = (i % 4 == 3) ? 0 : 40 + 7 * i;  // some days earn nothing
    // The four parts use 0.4, 0.3, 0.2 and 0.1 of p, so they add up to the day's points. Keep the
    // factors summing to 1 when changing them.
    days.push_back({{"date", localDay(i)}, {"points", p}, {"bwPts", p * 0.4}, {"cpuPts", p * 0.3}, {"gpuPts", p * 0.2},
                    {"stoPts", p * 0.1}, {"cpuJobs", i}, {"gpuJobs", i / 2}, {"seconds", 3600 * (i % 9)}});
  }
  json weeks = json::array();
  // Each week starts seven days after the one before. The last, i = 0, starts at localDay(6), so
  // its seven days end today. Points rise from 200 to 530.
  for (int i = 11; i >= 0; i--) weeks.push_back({{"start", localDay(7 * i + 6)}, {"points", 200 + 30 * (11 - i)}});
  return {{"points", {{"total", 12840.5}, {"today", 86.2}, {"pending", 3}, {"week", 512}, {"lastWeek", 430}}},
          {"days", days},
          {"weeks", weeks},
          {"joined", localDay(120) + "T10:00:00Z"},
          {"today", {{"seconds", 5400}}}};
}

// The figures agree with each other: 1300 tier points plus the 700 still needed reach Gold's
// minimum of 2000, and the tier loop gives Silver a 10 share at 1000 and Gold 15 at 2000. One
// friend's name holds markup, which must appear as plain text, and that entry also lacks the
// progress and joined fields the other has.
json referrals() {
  json tiers = json::array();
  const char* names[] = {"Bronze", "Silver", "Gold", "Platinum"};
  for (int i = 0; i < 4; i++)
    tiers.push_back({{"name", names[i]}, {"share", 5 + 5 * i}, {"min", i * 1000}, {"accent", "#c08040"}, {"boost", 1}});
  return {{"link", "https://app.quorlin.net/r/FRIEND42"},
          {"tier", {{"name", "Silver"}, {"share", 10}, {"min", 1000}, {"accent", "#aaaaaa"}}},
          {"next", {{"name", "Gold"}, {"need", 700}, {"share", 15}, {"min", 2000}}},
          {"tiers", tiers},
          {"tierPoints", 1300},
          {"invited", 5},
          {"active", 3},
          {"earned", 940},
          {"rank", 7},
          {"desktop", 1},
          {"canClaim", true},
          {"friends",
           {{{"name", "Ada"}, {"active", true}, {"progress", 0.6}, {"joined", localDay(30)}, {"earnedYou", 120}},
            {{"name", "<b>Bob</b>"}, {"status", "waiting"}, {"earnedYou", 0}}}},
          {"pages", 2},
          {"leaders",
           {{{"name", "Top"}, {"tier", "Gold"}, {"points", 9000}},
            {{"name", "Second"}, {"tier", "Gold"}, {"points", 8000}},
            {{"name", "Third"}, {"tier", "Silver"}, {"points", 7000}},
            {{"name", "Fourth"}, {"tier", "Silver"}, {"points", 6000}},
            {{"name", "You"}, {"you", true}, {"tier", "Silver"}, {"points", 940}}}}};
}

// A score of 72 falls in the Good band, 60 up to 80, hence 3 bars and a multiplier of 1.15; the 8
// points in toNext lead to Excellent at 80. Changing the score or a band means changing these
// together.
json quality() {
  json factors = json::array();
  factors.push_back({{"key", "uptime"}, {"label", "Uptime"}, {"got", 12}, {"max", 25}, {"note", "Online 11 h a day"},
                     {"tip", "Start Quorlin at login so it is online more."}, {"action", "autostart"}});
  factors.push_back({{"key", "update"}, {"label", "Version"}, {"got", 5}, {"max", 10}, {"tip", "Install the new version."},
                     {"action", "update"}});
  // A factor already at its maximum, with neither a tip nor an action, so the page also gets a row
  // with nothing to advise.
  factors.push_back({{"key", "connection"}, {"label", "Connection"}, {"got", 20}, {"max", 20}});
  json bands = json::array();
  bands.push_back({{"label", "Poor"}, {"min", 0}, {"mult", 0.5}, {"bars", 0}});
  bands.push_back({{"label", "Fair"}, {"min", 40}, {"mult", 1.0}, {"bars", 2}});
  bands.push_back({{"label", "Good"}, {"min", 60}, {"mult", 1.15}, {"bars", 3}});
  bands.push_back({{"label", "Excellent"}, {"min", 80}, {"mult", 1.3}, {"bars", 4}});
  // "next" is a copy of the first factor, so the factors must be filled in before this object is
  // built. That factor has the widest gap to its maximum, 13 against 5 and 0.
  return {{"quality",
           {{"bars", 3}, {"label", "Good"}, {"mult", 1.15}, {"score", 72}, {"topPct", 30}, {"holding", false},
            {"new", false}, {"applies", true}, {"next", factors[0]}, {"factors", factors}, {"nextLabel", "Excellent"},
            {"nextMult", 1.3}, {"toNext", 8}, {"weekMissing", 40}, {"weekExtra", 0}}},
          {"bands", bands}};
}

// Thirty peers and then the member's own node. Fields vary by remainders of the index, so one list
// mixes vendors, countries, busy and idle nodes, and entries with and without optional fields.
json directory(const std::string& self) {
  json members = json::array();
  // The three tables are read with the same i % 5 and must stay in step. Index 2 is the peer
  // without a GPU: empty name, 0 MB of memory, and below it the gpu share is false.
  const char* gpus[] = {"NVIDIA GeForce RTX 4090", "AMD Radeon RX 7900 XTX", "", "Intel(R) UHD Graphics 630", "Apple M2"};
  int vram[] = {24576, 24576, 0, 1024, 16384};
  const char* cc[] = {"DE", "US", "FR", "JP", "BR"};
  for (int i = 0; i < 30; i++) {
    std::string id = "n-peer" + std::to_string(100 + i);
    json m = {{"id", id},           {"country", cc[i % 5]}, {"region", "eu"}, {"os", "linux"},     {"gpu", gpus[i % 5]},
              {"vramMB", vram[i % 5]}, {"cores", 8 + i % 8}, {"ramMB", 32768}, {"busy", i % 7 == 0}, {"app", "0.6.43"},
              {"shares", {{"cpu", true}, {"gpu", i % 5 != 2}, {"split", i % 3 == 0}}},
              {"ready", {"qwen3-0.6b"}}};
    // Every fourth peer, from i = 3 on, has no quality at all, so the page must cope with the
    // missing key.
    if (i % 4 != 3) m["quality"] = {{"score", 40 + i}, {"label", "Fair"}, {"bars", 2 + i % 3}, {"mult", 1.0}};
    // The first six peers form two teams of three, named after their first member, which is also
    // the head. The blocks join without gaps: 0 to 10, 10 to 20 and 20 to 30 of 30. For i = 4,
    // n-peer104 is a part of n-peer103's image team and holds blocks 10 to 20.
    if (i < 6) {
      std::string lead = i < 3 ? "n-peer100" : "n-peer103";
      m["shards"] = {{{"model", i < 3 ? "qwen3-0.6b" : "flux1-schnell"},
                      {"kind", i < 3 ? "chat" : "image"},
                      {"role", id == lead ? "head" : "part"},
                      {"blocks", {(i % 3) * 10, (i % 3) * 10 + 10}},
                      {"total", 30},
                      {"team", lead},
                      {"teamSize", 3}}};
    }
    members.push_back(m);
  }
  // The member's own entry is sparse: no GPU, region, shares, quality or ready models. Its id has
  // to equal the one given at registration, which is why it is passed in.
  members.push_back({{"id", self}, {"country", "NL"}, {"os", "linux"}, {"cores", 4}, {"ramMB", 16384}});
  // These totals are written by hand to match the list: 30 peers plus self make 31, and the 6
  // peers with i % 5 == 2 have no GPU, leaving 24. Changing the loop means changing them too.
  return {{"totals", {{"online", 31}, {"gpus", 24}, {"readyByModel", {{"qwen3-0.6b", 30}, {"flux1-schnell", 0}}}}},
          {"members", members}};
}

// A JSON file's object; an empty one when the file is missing, unreadable or not an object, so
// the checks on it fail instead of throwing.
json objectFile(const std::string& path) {
  json j = parseJSON(readFile(path).valueOr("")).valueOr(json());
  // value() throws on JSON that is not an object, so null and arrays become an empty object before
  // the callers look up keys.
  return j.is_object() ? j : json::object();
}

}  // namespace

// Starts the fakes, then the node pointed at them, then the script pointed at the node, and judges
// the run by the script's exit code, the service's recorded login, the settings file and the
// recorded links.
TEST(WebUI, BrowserWalkThrough) {
  std::string chromium = getenvStr("QUORLIN_CHROMIUM");
  if (chromium.empty()) chromium = which("chromium");
  std::string nodeJS = which("node");
  std::string script = std::string(QUORLIN_SOURCE_DIR) + "/tests/web/ui.test.mjs";
  std::string pw = std::string(QUORLIN_SOURCE_DIR) + "/tests/web/node_modules/playwright-core/package.json";
  // A machine without the browser tools skips the test rather than failing it, and the message
  // lists just what is absent.
  if (chromium.empty() || nodeJS.empty() || !std::filesystem::exists(pw))
    GTEST_SKIP() << "browser test needs chromium, node and playwright-core (bash scripts/setup --tests "
                    "installs them); missing: "
                 << (chromium.empty() ? "chromium " : "") << (nodeJS.empty() ? "node " : "")
                 << (std::filesystem::exists(pw) ? "" : "tests/web/node_modules/playwright-core");

  // The fakes and the temporary directory are declared before the node, so they are destroyed
  // after it and stay available until it has stopped.
  FakeService svc;
  const std::string self = "n-me00001";
  // Only the exact text "wrong password" is refused; any other password signs in. The refusal
  // carries markup, so the error line has to show it as text.
  svc.on("POST /v1/auth/login", [](const FakeRequest& r) {
    if (jstr(r.jsonBody(), "password") == "wrong password")
      return FakeReply::json({{"error", "Wrong email or password. <b>Forgot it?</b>"}}, 401);
    return FakeReply::json({{"token", "sess-web"}, {"email", "member@quorlin.test"}});
  });
  svc.onJSON("POST /v1/nodes/register", {{"nodeId", self}, {"nodeToken", "tok-web"}});
  svc.onJSON("GET /v1/me", account());
  svc.onJSON("GET /v1/me/referrals", referrals());
  svc.onJSON("GET /v1/node/quality", quality());
  svc.onJSON("GET /v1/node/directory", directory(self));
  svc.onJSON("POST /v1/node/heartbeat", {{"plan", json::array()}});
  // There is never a job. Holding the empty 204 for a second keeps a node that asks again straight
  // away to about one request a second.
  svc.on("POST /v1/node/jobs/next", [](const FakeRequest&) {
    FakeReply r;
    r.status = 204;
    r.delay = 1000ms;
    return r;
  });
  // The first notice combines markup with a script handler, a control character and a plain http
  // link to a reserved name that cannot resolve. The guide notice has an ordinary https link. The
  // link checks at the end of the test rely on these two addresses.
  svc.onJSON("GET /v1/node/notices",
             {{"notices", json::array({{{"id", "n-markup"},
                           {"text", "<img src=x onerror=\"document.title='pwned'\"> Maintenance tonight\x01"},
                           {"link", "http://status.example.invalid/maintenance"},
                           {"level", "warn"}},
                          {{"id", "n-lead"}, {"text", "Your GPU was picked to lead an AI chain! Keep it on."}, {"level", "lead"}},
                          {{"id", "n-guide"}, {"text", "Read the new guide"}, {"link", "https://quorlin.net/guide"}}})}});
  test::FakeHub hub;

  TempDir d;
  std::string data = d.path + "/data";
  // The link opener the node starts is recorded instead of opening a browser.
  std::string bin = d.path + "/bin";
  ASSERT_TRUE(makeDirs(bin, 0755).ok());
  std::string opened = d.path + "/opened.txt";
  ASSERT_TRUE(writeFileAtomic(bin + "/xdg-open", "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n", 0755).ok());

  int port = desk::freePort();
  Env e = Env::current();
  // The recording directory goes first so that its xdg-open is found before the system's. Only the
  // node gets this PATH; the script's environment is built afresh further down.
  e.set("PATH", bin + ":" + getenvStr("PATH"));
  e.set("QUORLIN_DATA", data);
  e.set("QUORLIN_UI_PORT", std::to_string(port));
  e.set("QUORLIN_API", svc.url());
  e.set("QUORLIN_RELAY", hub.url());
  e.set("QUORLIN_NO_UPDATE", "1");
  e.set("QUORLIN_NO_CONTAINERS", "1");
  // A value left in the environment of whoever runs the tests would otherwise pass into the node.
  e.unset("QUORLIN_UPDATED");
  auto node = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = e, .logPath = d.path + "/node.txt"});
  ASSERT_TRUE(node.ok());
  // A failed ASSERT returns from the test at once, so the stop is tied to scope exit and the node
  // does not outlive the test.
  Finally stopNode{[&] { node.value()->stop(); }};
  ASSERT_TRUE(nodeListens(port, *node.value())) << readFile(d.path + "/node.txt").valueOr("");

  // Output goes under the working directory rather than the temporary one, so it can still be
  // looked at after the run.
  std::string out = (std::filesystem::current_path() / "web-ui").string();
  std::filesystem::create_directories(out);
  Env se = Env::current();
  se.set("QUORLIN_WEB_BASE", "http://127.0.0.1:" + std::to_string(port));
  se.set("QUORLIN_WEB_OUT", out);
  se.set("QUORLIN_CHROMIUM", chromium);
  se.set("QUORLIN_WEB_PROFILE", d.path + "/profile");
  std::string log = d.path + "/script.txt";
  auto run = Child::start(ChildOptions{.argv = {nodeJS, script}, .env = se, .logPath = log});
  ASSERT_TRUE(run.ok());
  // Notices arrive on a hub push once the member has signed in and consented. The script
  // bounds each of its steps; this bound, below the test runner's, keeps what it said when the
  // whole of it runs long.
  std::optional<int> code;
  // The one-second wait is also the loop's tick. It runs before the deadline is checked, so a
  // script that ends during the last tick still has its exit code taken.
  for (auto until = std::chrono::steady_clock::now() + scaled(60s);
       !(code = run.value()->wait(1000ms)) && std::chrono::steady_clock::now() < until;) {
    // Pushes repeat every tick while a hub session is open, because one sent before the node is
    // ready to fetch may lead to nothing. The first notice fetch ends them.
    if (hub.sessions() > 0 && svc.count("GET /v1/node/notices") == 0) hub.sendJSON({{"t", "push"}, {"kind", "notice"}});
  }
  if (!code) run.value()->kill();
  std::string said = readFile(log).valueOr("");
  // An empty code, meaning a timeout, is unequal to 0 and fails here too. The session and fetch
  // counts show whether a missing notice was never pushed or never fetched.
  EXPECT_EQ(code, std::optional<int>(0)) << (code ? "" : "the script did not end in time\n") << said << "\n--- node log ---\n" << readFile(data + "/quorlin.log").valueOr("")
                      << "\nhub sessions " << hub.sessions() << ", notice fetches " << svc.count("GET /v1/node/notices");
  std::cout << said;

  // What the page sent reached the node and the service.
  auto login = svc.last("POST /v1/auth/login");
  // Stops here when no login arrived, since the next line dereferences it.
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->jsonBody()["email"], "member@quorlin.test");
  json settings = objectFile(data + "/settings.json");
  // A missing key yields null, which differs from 50, so the check fails and prints the settings
  // instead of throwing.
  EXPECT_EQ(settings.value("storageGB", json()), 50) << settings;
  EXPECT_EQ(settings.value("consent", json()), 1) << settings;
  std::string links = readFile(opened).valueOr("");
  EXPECT_NE(links.find("https://quorlin.net/guide"), std::string::npos) << links;
  // This means something only beside the check above: the guide link shows that opening and
  // recording work, so the absence of the http link is a refusal and not a dead opener.
  EXPECT_EQ(links.find("status.example.invalid"), std::string::npos) << links;
}

// Runs the companion page's script against a node with its own sprite directory and no fake
// service or hub, then reads the counts the node saved on disk.
TEST(WebUI, CompanionPage) {
  std::string chromium = getenvStr("QUORLIN_CHROMIUM");
  if (chromium.empty()) chromium = which("chromium");
  std::string nodeJS = which("node");
  std::string script = std::string(QUORLIN_SOURCE_DIR) + "/tests/web/buddy.test.mjs";
  std::string pw = std::string(QUORLIN_SOURCE_DIR) + "/tests/web/node_modules/playwright-core/package.json";
  if (chromium.empty() || nodeJS.empty() || !std::filesystem::exists(pw))
    GTEST_SKIP()
        << "browser test needs chromium, node and playwright-core (bash scripts/setup --tests installs them)";

  TempDir d;
  // The sprite fixture: a move list and a real one-frame sheet.
  std::string assets = d.path + "/sprites";
  ASSERT_TRUE(makeDirs(assets, 0755).ok());
  // Each move's name is also the base name of its .webp file written below. The second move leaves
  // out fps and essential, so the manifest covers entries with and without them.
  json manifest = {{"moves", {{{"name", "idle"}, {"frames", 1}, {"fps", 4}, {"essential", true}},
                              {{"name", "ninja"}, {"frames", 1}}}}};
  ASSERT_TRUE(writeFile(assets + "/manifest.json", manifest.dump(), 0644).ok());
  auto webp = base64Decode("UklGRiIAAABXRUJQVlA4IBYAAAAwAQCdASoBAAEADsD+JaQAA3AAAAAA");
  ASSERT_TRUE(webp.ok());
  ASSERT_TRUE(writeFile(assets + "/idle.webp", *webp, 0644).ok());
  ASSERT_TRUE(writeFile(assets + "/ninja.webp", *webp, 0644).ok());

  int port = desk::freePort();
  Env e = Env::current();
  e.set("QUORLIN_DATA", d.path + "/data");
  e.set("QUORLIN_UI_PORT", std::to_string(port));
  // Nothing in this test serves these addresses, so the page has to work with no service or hub
  // answering.
  e.set("QUORLIN_API", "http://127.0.0.1:9");
  e.set("QUORLIN_RELAY", "ws://127.0.0.1:9/");
  e.set("QUORLIN_NO_UPDATE", "1");
  e.set("QUORLIN_NO_CONTAINERS", "1");
  e.set("QUORLIN_TUMO_ASSETS", assets);
  e.set("QUORLIN_TUMO_WINDOW", std::string(QUORLIN_STANDINS) + "/tumo_window");
  e.unset("QUORLIN_UPDATED");
  auto node = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = e, .logPath = d.path + "/node.txt"});
  ASSERT_TRUE(node.ok());
  Finally stopNode{[&] { node.value()->stop(); }};
  ASSERT_TRUE(nodeListens(port, *node.value())) << readFile(d.path + "/node.txt").valueOr("");
  std::string nodeBase = "http://127.0.0.1:" + std::to_string(port);

  Env se = Env::current();
  se.set("QUORLIN_WEB_BASE", nodeBase);
  se.set("QUORLIN_CHROMIUM", chromium);
  std::string log = d.path + "/script.txt";
  auto run = Child::start(ChildOptions{.argv = {nodeJS, script}, .env = se, .logPath = log});
  ASSERT_TRUE(run.ok());
  // The script bounds each of its steps; this bound, below the test runner's, keeps what it
  // said when the whole of it runs long.
  std::optional<int> code = run.value()->wait(scaled(60s));
  // A single wait is enough here, as there is nothing to push while the script runs. Killing an
  // overdue script comes before its log is read, so the text is final.
  if (!code) run.value()->kill();
  std::string said = readFile(log).valueOr("");
  EXPECT_EQ(code, std::optional<int>(0))
      << (code ? "" : "the script did not end in time\n") << said << "\n--- node ---\n"
      << readFile(d.path + "/node.txt").valueOr("") << "\n--- node log ---\n"
      << cutTail(readFile(d.path + "/data/quorlin.log").valueOr(""), 6000);
  // The pet and the check-in are in the memory file.
  json mem = objectFile(d.path + "/data/buddy.json");
  // The data directory is new for each run, so both counts start from nothing, and 1 means that
  // the action was saved exactly once.
  EXPECT_EQ(mem.value("pets", json()), 1) << mem;
  EXPECT_EQ(mem.value("streak", json()), 1) << mem;
}
