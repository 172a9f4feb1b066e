// Device-link sign-in: the service steps, and the local routes with their waiter on an App
// against the fake service.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "account.h"
#include "app.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/util.h"
#include "config.h"
#include "devicelogin.h"
#include "fakes/fake_service.h"
#include "testutil.h"

using namespace q;

namespace {

// Holds answers back until released.
struct Gate {
  // Guards `open`, which the test's thread sets while a fake service handler waits on it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Opens the gate for good: nothing sets `open` back, so a handler that reaches `pass` after the
  // release goes straight through.
  void release() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
  // Waits at most 10 s and goes on either way, so a test that ends early without releasing the
  // gate can't hold the fake service's handler for ever.
  void pass() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return open; });
  }
};

// The number marks the attempt in the codes and the link: `startAnswer(2)` gives dc-2, UC-2 and a
// link ending in c=2, so a test can tell which attempt it is looking at.
json startAnswer(int n, int64_t interval = 2, int64_t expiresIn = 60) {
  return {{"deviceCode", "dc-" + std::to_string(n)},
          {"userCode", "UC-" + std::to_string(n)},
          {"verifyUrl", "https://quorlin.test/link?c=" + std::to_string(n)},
          {"interval", interval},
          {"expiresIn", expiresIn}};
}

// An App with only its store, the device routes on loopback, and the fake service as the API.
class DeviceLoginTest : public ::testing::Test {
 protected:
  // The shortened second, the hooks and the fake answers are all in place before the server
  // starts, since a request can start a waiter that uses them.
  void SetUp() override {
    app = std::make_unique<App>(std::move(Store::open(dir.path).value()), "127.0.0.1:0", AppOptions{});
    // One of the service's seconds lasts 10 ms here, so the default interval of 2 is a poll each
    // 20 ms.
    app->devLogin.second = 10ms;
    // The link is opened on a thread nobody joins, which may run after the fixture is gone:
    // it records into state it shares.
    app->devLogin.hooks.openLink = [o = opened](const std::string& u) {
      std::lock_guard lk(o->mu);
      o->links.push_back(u);
      return Status();
    };
    // Captures the fixture itself, unlike the link hook; this holds because `TearDown` waits for
    // the waiters to end before the fixture goes.
    app->devLogin.hooks.afterSignIn = [this] { reloads++; };
    // Each start that reaches the service gets the next number. A second attempt therefore shows
    // UC-2, while a start answered from the state already held leaves the count alone.
    svc.on("POST /v1/auth/device", [this](const FakeRequest&) { return FakeReply::json(startAnswer(++starts)); });
    svc.onJSON("POST /v1/nodes/register", {{"nodeId", "n-1"}, {"nodeToken", "nt-1"}});
    ServerOptions o;
    o.handler = [this](ServerRequest& req, ResponseWriter& w) {
      if (req.path == "/api/auth/device" && req.method == "POST") return apiDeviceStart(app->devLogin, req, w);
      if (req.path == "/api/auth/device" && req.method == "GET") return apiDeviceState(app->devLogin, req, w);
      if (req.path == "/api/auth/device/cancel") return apiDeviceCancel(app->devLogin, req, w);
    };
    // Port 0 lets the kernel choose. The port is read into `base` before the listener is moved
    // into the server.
    auto l = listenTCP("127.0.0.1:0");
    base = "http://127.0.0.1:" + std::to_string(l->port());
    server = std::make_unique<HttpServer>(std::move(o));
    server->start(std::move(*l));
  }
  // Ends an attempt still waiting and lets its waiter finish while the App, the fake service and
  // the fixture still exist, because the waiter uses them all. `cancel` is read under the lock the
  // state shares, and is empty when there is nothing to cancel.
  void TearDown() override {
    {
      std::lock_guard lk(app->devLogin.mu);
      if (app->devLogin.cancel) app->devLogin.cancel();
    }
    EXPECT_TRUE(eventually([&] { return app->devLogin.waiters.load() == 0; }));
    server->shutdown();
  }

  // An answer that isn't JSON comes back as a null document, so callers can still compare the
  // status code.
  std::pair<int, json> call(const std::string& method, const std::string& path) {
    HttpClient c;
    ClientRequest r;
    r.method = method;
    r.url = base + path;
    if (method == "POST") r.hasBody = true;
    auto res = c.Do(r);
    EXPECT_TRUE(res.ok());
    return {res->status, parseJSON(res->body).valueOr(json())};
  }
  json start() {
    auto [code, doc] = call("POST", "/api/auth/device");
    EXPECT_EQ(code, 200) << doc.dump();
    return doc;
  }
  json state() { return call("GET", "/api/auth/device").second; }
  // Asks the local route again and again, as a page would, because the status changes on the
  // waiter's thread some time after the start has been answered.
  bool waitStatus(const std::string& s) {
    return eventually([&] { return jstr(state(), "status") == s; });
  }
  // Returns a copy made under the lock, since an opening thread may be adding a link at the same
  // moment.
  std::vector<std::string> openedLinks() {
    std::lock_guard lk(opened->mu);
    return opened->links;
  }
  Settings settings() { return app->store->Get(); }

  // The order of these members matters. `api` needs the address of `svc`, so it comes after it; on
  // the way out the server goes before the App its handler uses, and the App before the service
  // and the folder.
  TempDir dir;
  FakeService svc;
  ScopedEnv api{"QUORLIN_API", svc.url()};
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> server;
  std::string base;
  // Raised on the service's and the waiter's threads and read by the test, hence atomic.
  std::atomic<int> starts{0}, reloads{0};
  struct Opened {
    std::mutex mu;
    std::vector<std::string> links;
  };
  std::shared_ptr<Opened> opened = std::make_shared<Opened>();
};

}  // namespace

TEST(DeviceSignIn, StartReadsTheAnswerAndRefusesUnusableOnes) {
  FakeService svc;
  ScopedEnv api("QUORLIN_API", svc.url());
  struct Case {
    json answer;
    int64_t interval;  // -1: the start fails
  };
  json ok = startAnswer(1);
  // Changes one field of a good answer, so each case fails or passes for that field alone.
  auto with = [&](const char* k, json v) {
    json j = ok;
    j[k] = v;
    return j;
  };
  // An interval below 2 is replaced by 3, while 2 and above are taken as they come: 1 gives 3, 2
  // stays 2. A link must be a web address without spaces, and an empty device code or an answer
  // that isn't an object fails the start.
  std::vector<Case> cases = {
      {with("interval", 0), 3},
      {with("interval", 1), 3},
      {with("interval", 2), 2},
      {with("interval", 5), 5},
      {with("verifyUrl", "javascript:alert(1)"), -1},
      {with("verifyUrl", "file:///etc/passwd"), -1},
      {with("verifyUrl", "https://x.test/a b"), -1},
      {with("deviceCode", ""), -1},
      {json::array(), -1},
  };
  for (auto& c : cases) {
    svc.onJSON("POST /v1/auth/device", c.answer);
    auto r = startDeviceSignIn();
    if (c.interval < 0) {
      EXPECT_FALSE(r.ok()) << c.answer.dump();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().msg;
    EXPECT_EQ(r->interval, c.interval);
    EXPECT_EQ(r->userCode, "UC-1");
  }
  // The last case is refused only after its answer was read, so its request was still sent and
  // carries the node's description.
  EXPECT_EQ(jstr(svc.last()->jsonBody(), "info"), nodeDescription());
}

TEST(DeviceSignIn, WaitPollsAtTheIntervalUntilTheDeadline) {
  FakeService svc;
  ScopedEnv api("QUORLIN_API", svc.url());
  // The polls are recorded on the fake service's thread.
  std::mutex mu;
  std::vector<Clock::time_point> polls;
  svc.on("POST /v1/auth/device/poll", [&](const FakeRequest&) {
    std::lock_guard lk(mu);
    polls.push_back(Clock::now());
    return FakeReply::json({{"error", "authorization pending"}}, 428);
  });
  // The interval is 3 and the lifetime 0, so with a second of 20 ms the polls are 60 ms apart and
  // the wait ends after 30 * 20 = 600 ms.
  deviceStart ds{"dc-1", "UC-1", "https://quorlin.test/l", 3, 0};
  auto t0 = Clock::now();
  auto r = waitDeviceSignIn(Ctx(), ds, 20ms);
  auto took = Clock::now() - t0;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, kDeviceExpired);
  EXPECT_GE(took, 30 * 20ms);  // expiresIn + 30 of the service's seconds
  // Allows one more interval and 500 ms for a busy machine: 600 + 60 + 500 = 1160 ms.
  EXPECT_LT(took, 30 * 20ms + 3 * 20ms + 500ms);
  std::lock_guard lk(mu);
  ASSERT_GE(polls.size(), 2u);
  // The first poll waits an interval too; it isn't sent at once.
  EXPECT_GE(polls[0] - t0, 3 * 20ms);
  for (size_t i = 1; i < polls.size(); i++) EXPECT_GE(polls[i] - polls[i - 1], 3 * 20ms);
  EXPECT_EQ(jstr(svc.last()->jsonBody(), "deviceCode"), "dc-1");

  // Cancelled during the wait: the cancellation, at once.
  Ctx c = Ctx::withCancel(Ctx());
  // The thread holds its own copy of the context, which shares the cancellation with the one being
  // waited on, so it can be detached.
  std::thread([c] {
    std::this_thread::sleep_for(50ms);
    c.cancel();
  }).detach();
  // With a full second the first poll is due after 3 s and the deadline after 30 s, so the
  // cancellation at 50 ms comes before both. The error's kind tells it from an expiry.
  auto r2 = waitDeviceSignIn(c, ds, 1000ms);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind, "canceled");
}

TEST_F(DeviceLoginTest, ApprovalSignsInRegistersAndReloads) {
  std::atomic<int> polls{0};
  svc.on("POST /v1/auth/device/poll", [&](const FakeRequest&) {
    // The first two polls are told to wait and the third brings the token.
    if (++polls < 3) return FakeReply::json({{"error", "pending"}}, 428);
    return FakeReply::json({{"token", "sess-1"}, {"email", "m@quorlin.test"}});
  });
  json doc = start();
  EXPECT_EQ(doc, json({{"status", "waiting"}, {"code", "UC-1"}, {"url", "https://quorlin.test/link?c=1"}, {"error", ""}}));
  // Once the status is done, the session and the node's registration are expected in the store
  // already, so they are checked without waiting.
  ASSERT_TRUE(waitStatus("done"));
  Settings s = settings();
  EXPECT_EQ(s.session, "sess-1");
  EXPECT_EQ(s.email, "m@quorlin.test");
  EXPECT_EQ(s.nodeToken, "nt-1");
  // The registration is made with the session that the poll has just brought.
  EXPECT_EQ(svc.last("POST /v1/nodes/register")->headers.get("Authorization"), "Bearer sess-1");
  // The reload may come after the status changes, so it is waited for.
  EXPECT_TRUE(eventually([&] { return reloads.load() == 1; }));
  EXPECT_EQ(openedLinks(), std::vector<std::string>{"https://quorlin.test/link?c=1"});
  // The device code stays between the node and the service.
  EXPECT_EQ(state().dump().find("dc-1"), std::string::npos);
}

TEST_F(DeviceLoginTest, StartWhileWaitingShowsTheSameCodeAndReopensTheLink) {
  svc.onJSON("POST /v1/auth/device/poll", {{"error", "pending"}}, 428);
  json a = start();
  json b = start();
  EXPECT_EQ(a, b);
  // The second start is answered from the attempt under way and the service isn't asked for
  // another code.
  EXPECT_EQ(svc.count("POST /v1/auth/device"), 1u);
  EXPECT_TRUE(eventually([&] { return openedLinks().size() == 2; }));
}

TEST_F(DeviceLoginTest, EndStates) {
  struct Case {
    const char* name;
    std::vector<FakeReply> polls;  // the last one repeats
    FakeReply reg;
    std::string status, error;
    bool session, reloaded;
  };
  // An approval whose token the cases below reuse.
  FakeReply token = FakeReply::json({{"token", "sess-2"}, {"email", "m@quorlin.test"}});
  FakeReply regOK = FakeReply::json({{"nodeId", "n-1"}, {"nodeToken", "nt-1"}});
  FakeReply garbage;
  garbage.body = "<html>busy</html>";
  // A 410 or a 403 ends the attempt, but a 500, a body that isn't JSON and an empty token are only
  // asked again: in the third case the fourth poll signs in. When registration fails the session
  // is kept, yet the status is an error and nothing reloads.
  std::vector<Case> cases = {
      {"expired", {FakeReply::json({{"error", "expired"}}, 410)}, regOK, "expired", kDeviceExpired, false, false},
      {"refused", {FakeReply::json({{"error", "You declined this sign-in."}}, 403)}, regOK, "error",
       "You declined this sign-in.", false, false},
      {"odd answers, then approval", {FakeReply::json({}, 500), garbage, FakeReply::json({{"token", ""}}), token},
       regOK, "done", "", true, true},
      {"registration fails", {token}, FakeReply::json({}, 500), "error", "Something went wrong (500)", true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before stored, or its session would pass for this one's.
    app->store->Update([](Settings& s) { s = Settings(); });
    reloads = 0;
    // The handler stays registered after this turn of the loop, so it owns its counter and its
    // copy of the answers instead of referring to the loop's variables.
    auto n = std::make_shared<std::atomic<size_t>>(0);
    auto polls = c.polls;
    svc.on("POST /v1/auth/device/poll", [n, polls](const FakeRequest&) {
      size_t i = (*n)++;
      // Past the end the last answer repeats: with four answers, polls 0 to 3 take one each and
      // poll 4 gets the fourth again.
      return polls[std::min(i, polls.size() - 1)];
    });
    svc.on("POST /v1/nodes/register", c.reg);
    start();
    ASSERT_TRUE(waitStatus(c.status));
    EXPECT_EQ(jstr(state(), "error"), c.error);
    EXPECT_EQ(!settings().session.empty(), c.session);
    // Gives a reload time to happen, so that a count of 0 means none came.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(reloads.load(), c.reloaded ? 1 : 0);
  }
}

TEST_F(DeviceLoginTest, DeadlineWithoutApprovalExpires) {
  // With a lifetime of 0, only the 30 seconds added to it are left: 30 * 10 ms = 300 ms.
  svc.on("POST /v1/auth/device", FakeReply::json(startAnswer(1, 2, 0)));
  svc.onJSON("POST /v1/auth/device/poll", {{"error", "pending"}}, 428);
  start();
  ASSERT_TRUE(waitStatus("expired"));
  EXPECT_EQ(jstr(state(), "error"), kDeviceExpired);
  // A pending answer is asked again, an interval (20 ms) apart, until the deadline (300 ms):
  // how many fit depends on the machine's load, only their spacing bounds them.
  EXPECT_GE(svc.count("POST /v1/auth/device/poll"), 2u);
  // 300 ms / 20 ms = 15 polls at the most.
  EXPECT_LE(svc.count("POST /v1/auth/device/poll"), 15u);
}

TEST_F(DeviceLoginTest, FailedStartAnswers502AndKeepsTheState) {
  svc.onJSON("POST /v1/auth/device", {{"error", "Too many sign-in attempts."}}, 429);
  auto [code, doc] = call("POST", "/api/auth/device");
  EXPECT_EQ(code, 502);
  EXPECT_EQ(doc, json({{"error", "Too many sign-in attempts."}}));
  // A refused start leaves the status empty, as before any attempt.
  EXPECT_EQ(jstr(state(), "status"), "");

  json bad = startAnswer(1);
  bad["verifyUrl"] = "javascript:alert(1)";
  svc.onJSON("POST /v1/auth/device", bad);
  EXPECT_EQ(call("POST", "/api/auth/device").first, 502);
  // Links are opened on another thread, so one opened by mistake needs a moment to show up in the
  // list.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(openedLinks().empty());
}

// A poll under way when the member cancels may still bring a token: it must not sign in.
TEST_F(DeviceLoginTest, CancelledAttemptCannotSignIn) {
  Gate gate;
  svc.on("POST /v1/auth/device/poll", [&](const FakeRequest&) {
    gate.pass();
    return FakeReply::json({{"token", "sess-late"}, {"email", "m@quorlin.test"}});
  });
  start();
  // The cancel must come while the poll is being held at the gate; before that there would be no
  // late token to ignore.
  ASSERT_TRUE(svc.waitFor("POST /v1/auth/device/poll", 1));
  auto [code, doc] = call("POST", "/api/auth/device/cancel");
  EXPECT_EQ(code, 200);
  EXPECT_EQ(doc, json({{"ok", true}}));
  // The state is already empty while the old poll is still held, so the member doesn't wait for
  // it.
  EXPECT_EQ(state(), json({{"status", ""}, {"code", ""}, {"url", ""}, {"error", ""}}));
  gate.release();
  // Only after the waiter has ended do the checks below prove that the late token was dropped.
  ASSERT_TRUE(eventually([&] { return app->devLogin.waiters.load() == 0; }));
  EXPECT_EQ(settings().session, "");
  EXPECT_EQ(svc.count("POST /v1/nodes/register"), 0u);
  EXPECT_EQ(reloads.load(), 0);
  EXPECT_EQ(jstr(state(), "status"), "");
}

TEST_F(DeviceLoginTest, NewerAttemptReplacesACancelledOne) {
  Gate gate;
  std::atomic<bool> approveB{false};
  svc.on("POST /v1/auth/device/poll", [&](const FakeRequest& r) {
    // The device code tells the attempts apart: the first one's poll is held at the gate, the
    // second one's follows `approveB`.
    if (jstr(r.jsonBody(), "deviceCode") == "dc-1") {
      gate.pass();
      return FakeReply::json({{"token", "sess-A"}, {"email", "a@quorlin.test"}});
    }
    if (!approveB) return FakeReply::json({{"error", "pending"}}, 428);
    return FakeReply::json({{"token", "sess-B"}, {"email", "b@quorlin.test"}});
  });
  start();
  ASSERT_TRUE(svc.waitFor("POST /v1/auth/device/poll", 1));
  call("POST", "/api/auth/device/cancel");
  json b = start();
  EXPECT_EQ(jstr(b, "code"), "UC-2");
  gate.release();
  ASSERT_TRUE(eventually([&] { return app->devLogin.waiters.load() == 1; }));  // A's waiter ended
  // The end of the cancelled attempt must not overwrite the state or the settings of the one that
  // replaced it.
  EXPECT_EQ(jstr(state(), "status"), "waiting");
  EXPECT_EQ(jstr(state(), "code"), "UC-2");
  EXPECT_EQ(settings().session, "");
  approveB = true;
  ASSERT_TRUE(waitStatus("done"));
  EXPECT_EQ(settings().session, "sess-B");
  EXPECT_EQ(settings().email, "b@quorlin.test");
  EXPECT_EQ(svc.count("POST /v1/nodes/register"), 1u);
}

TEST_F(DeviceLoginTest, FinishedStateStaysUntilTheNextStart) {
  svc.onJSON("POST /v1/auth/device/poll", {{"error", "gone"}}, 410);
  start();
  ASSERT_TRUE(waitStatus("expired"));
  // Longer than a 20 ms interval, so a state cleared by a later step would be noticed.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(jstr(state(), "status"), "expired");
  // Replaced before the next start, or the new attempt would expire at its first poll.
  svc.onJSON("POST /v1/auth/device/poll", {{"error", "pending"}}, 428);
  json again = start();
  EXPECT_EQ(jstr(again, "status"), "waiting");
  // A finished attempt isn't reused: the service is asked again and the old error is gone.
  EXPECT_EQ(jstr(again, "code"), "UC-2");
  EXPECT_EQ(jstr(again, "error"), "");
}
