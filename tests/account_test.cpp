#include "account.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/util.h"
#include "fakes/fake_service.h"
#include "testutil.h"

using namespace q;

namespace {

struct AccountFixture : ::testing::Test {
  FakeService svc;
  TempDir dir;
  ScopedEnv api{"QUORLIN_API", svc.url()};
  std::unique_ptr<Store> store;
  std::unique_ptr<Account> account;
  bool blocked = false;
  int reloads = 0;

  void SetUp() override {
    auto s = Store::open(dir.path);
    ASSERT_TRUE(s.ok());
    store = std::move(s.value());
    AccountHooks h;
    h.store = store.get();
    h.reloadAll = [this] { reloads++; };
    h.blocked = [this] { blocked = true; };
    account = std::make_unique<Account>(std::move(h));
    svc.onJSON("POST /v1/auth/login", {{"token", "sess-1"}, {"email", "m@q.net"}});
    svc.onJSON("POST /v1/auth/signup", {{"token", "sess-2"}, {"email", "m@q.net"}});
    svc.onJSON("POST /v1/nodes/register", {{"nodeId", "n-1"}, {"nodeToken", "tok-1"}});
  }
  void registeredAsKept() {
    store->Update([](Settings& s) {
      s.session = "sess";
      s.email = "m@q.net";
      s.nodeId = "n-kept";
      s.nodeToken = "tok-old";
    });
  }
};

}  // namespace

TEST(CallAPI, FailureTable) {
  FakeService svc;
  ScopedEnv api("QUORLIN_API", svc.url());
  struct Case {
    const char* name;
    FakeReply reply;
    bool wantAPI;
    int status;
    std::string msg;
  };
  std::vector<Case> cases = {
      {"error text", FakeReply::json({{"error", "Wrong password."}}, 401), true, 401, "Wrong password."},
      {"error key in other case", FakeReply::json({{"Error", "Nope."}}, 403), true, 403, "Nope."},
      {"empty 500", FakeReply{500, ""}, true, 500, "Something went wrong (500)"},
      {"html 502", FakeReply{502, "<html>bad gateway</html>"}, true, 502, "Something went wrong (502)"},
      {"200 empty body", FakeReply{200, ""}, false, 0, ""},
      {"200 not json", FakeReply{200, "hello"}, false, 0, ""},
  };
  for (auto& c : cases) {
    svc.on("POST /x", c.reply);
    json ans;
    Status st = callAPI("POST", "/x", "", nullptr, &ans);
    ASSERT_FALSE(st.ok()) << c.name;
    auto ae = apiError::from(st.error());
    EXPECT_EQ(ae.has_value(), c.wantAPI) << c.name;
    if (ae) {
      EXPECT_EQ(ae->Status, c.status) << c.name;
      EXPECT_EQ(ae->Msg, c.msg) << c.name;
    }
  }
  // Success without a destination needs no body.
  svc.on("POST /x", FakeReply{204, ""});
  EXPECT_TRUE(callAPI("POST", "/x", "", nullptr, nullptr).ok());

  // The headers every call carries, and the bearer only when given.
  json body = {{"a", 1}};
  svc.onJSON("POST /x", {{"ok", true}});
  ASSERT_TRUE(callAPI("POST", "/x", "tok", &body, nullptr).ok());
  auto r = svc.last("POST /x").value();
  EXPECT_EQ(r.headers.get("User-Agent"), "QuorlinDesktop/0.6.43");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.headers.get("Authorization"), "Bearer tok");
  EXPECT_EQ(r.jsonBody(), body);
  ASSERT_TRUE(callAPI("POST", "/x", "", nullptr, nullptr).ok());
  EXPECT_FALSE(svc.last("POST /x")->headers.has("Authorization"));
}

TEST(CallAPI, UnreachableAndMalformedAddress) {
  {
    ScopedEnv api("QUORLIN_API", "http://127.0.0.1:9");
    Status st = callAPI("GET", "/x", "", nullptr, nullptr);
    auto ae = apiError::from(st.error());
    ASSERT_TRUE(ae.has_value());
    EXPECT_EQ(ae->Status, 0);
    EXPECT_EQ(ae->Msg, "Can't reach Quorlin. Check your internet connection.");
  }
  ScopedEnv api("QUORLIN_API", "ftp://x");
  Status st = callAPI("GET", "/x", "", nullptr, nullptr);
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(apiError::from(st.error()).has_value());
}

TEST_F(AccountFixture, SignInRegistersAndStoresIdentity) {
  ASSERT_TRUE(account->signIn("login", "m@q.net", "pw", "REF").ok());
  auto login = svc.last("POST /v1/auth/login").value().jsonBody();
  EXPECT_EQ(login, (json{{"email", "m@q.net"}, {"password", "pw"}}));  // no ref on sign-in
  auto reg = svc.last("POST /v1/nodes/register").value();
  EXPECT_EQ(reg.headers.get("Authorization"), "Bearer sess-1");
  EXPECT_EQ(reg.jsonBody()["kind"], "desktop");
  EXPECT_EQ(reg.jsonBody()["nodeId"], "");
  EXPECT_EQ(reg.jsonBody()["info"], "Quorlin Desktop 0.6.43 (linux/amd64)");
  Settings s = store->Get();
  EXPECT_EQ(s.session, "sess-1");
  EXPECT_EQ(s.nodeId, "n-1");
  EXPECT_EQ(s.nodeToken, "tok-1");
  EXPECT_FALSE(s.enabled);  // no consent given yet

  // The same account again keeps the node identity and sends it.
  ASSERT_TRUE(account->signIn("login", "m@q.net", "pw", "").ok());
  EXPECT_EQ(svc.last("POST /v1/nodes/register")->jsonBody()["nodeId"], "n-1");

  // Signing out keeps the node id; the next registration sends it.
  EXPECT_TRUE(account->signOut().value());
  s = store->Get();
  EXPECT_TRUE(s.session.empty() && s.email.empty() && s.nodeToken.empty());
  EXPECT_EQ(s.nodeId, "n-1");

  // A different account clears the identity before registering.
  svc.onJSON("POST /v1/auth/login", {{"token", "sess-3"}, {"email", "other@q.net"}});
  ASSERT_TRUE(store->Update([](Settings& x) { x.email = "m@q.net"; }, nullptr).ok());
  ASSERT_TRUE(account->signIn("login", "other@q.net", "pw", "").ok());
  EXPECT_EQ(svc.last("POST /v1/nodes/register")->jsonBody()["nodeId"], "");
}

TEST_F(AccountFixture, SignUpSendsReferralOnlyWhenGiven) {
  store->Update([](Settings& s) { s.consent = 1; });
  ASSERT_TRUE(account->signIn("signup", "m@q.net", "pw", "FRIEND").ok());
  EXPECT_EQ(svc.last("POST /v1/auth/signup")->jsonBody()["ref"], "FRIEND");
  EXPECT_TRUE(store->Get().enabled);  // consent given: sharing on
  ASSERT_TRUE(account->signIn("signup", "m@q.net", "pw", "").ok());
  EXPECT_FALSE(svc.last("POST /v1/auth/signup")->jsonBody().contains("ref"));
}

TEST_F(AccountFixture, SignInFailuresStoreNothing) {
  svc.on("POST /v1/auth/login", FakeReply{200, ""});
  EXPECT_FALSE(account->signIn("login", "m@q.net", "pw", "").ok());
  EXPECT_TRUE(store->Get().session.empty());
  EXPECT_EQ(svc.count("POST /v1/nodes/register"), 0u);
  svc.onJSON("POST /v1/auth/login", {{"error", "Wrong password."}}, 401);
  Status st = account->signIn("login", "m@q.net", "bad", "");
  EXPECT_EQ(st.error().msg, "Wrong password.");
}

TEST_F(AccountFixture, RegistrationRefusals) {
  EXPECT_EQ(account->registerNode().error().msg, "not signed in");
  store->Update([](Settings& s) {
    s.session = "sess";
    s.email = "m@q.net";
  });
  svc.onJSON("POST /v1/nodes/register", {{"error", "This computer is blocked."}}, 403);
  Status st = account->registerNode();
  EXPECT_EQ(st.error().code, 403);
  EXPECT_TRUE(blocked);
  EXPECT_EQ(store->Get().session, "sess");

  // Any answer that is not a whole registration leaves the stored identity as it was.
  store->Update([](Settings& s) {
    s.nodeId = "n-kept";
    s.nodeToken = "tok-kept";
  });
  struct Case {
    const char* name;
    FakeReply reply;
    std::string err;
  } cases[] = {
      {"empty object", FakeReply::json(json::object()), "registration gave no node token"},
      {"ok only", FakeReply::json({{"ok", true}}), "registration gave no node token"},
      {"no token", FakeReply::json({{"nodeId", "n-2"}}), "registration gave no node token"},
      {"empty token", FakeReply::json({{"nodeId", "n-2"}, {"nodeToken", ""}}),
       "registration gave no node token"},
      {"token of the wrong type", FakeReply::json({{"nodeId", "n-2"}, {"nodeToken", 7}}),
       "registration gave no node token"},
      {"a list", FakeReply::json(json::array({"n-2", "t"})), "registration gave no node token"},
      {"path in the id", FakeReply::json({{"nodeId", "../../admin"}, {"nodeToken", "t"}}),
       "registration gave an unusable node id"},
      {"query in the id", FakeReply::json({{"nodeId", "n-1/x?y"}, {"nodeToken", "t"}}),
       "registration gave an unusable node id"},
      {"long id", FakeReply::json({{"nodeId", std::string(200, 'a')}, {"nodeToken", "t"}}),
       "registration gave an unusable node id"},
      {"id a number", FakeReply::json({{"nodeId", 7}, {"nodeToken", "tok-7"}}),
       "registration gave an unusable node id"},
      {"id an object", FakeReply::json({{"nodeId", {{"id", "n-2"}}}, {"nodeToken", "t"}}),
       "registration gave an unusable node id"},
      {"id a list", FakeReply::json({{"nodeId", json::array({"n-2"})}, {"nodeToken", "t"}}),
       "registration gave an unusable node id"},
      {"id false", FakeReply::json({{"nodeId", false}, {"nodeToken", "t"}}), "registration gave an unusable node id"},
      {"empty body", FakeReply{200, ""}, ""},
      {"not json", FakeReply{200, "<html>"}, ""},
      {"server error", FakeReply{500, ""}, "Something went wrong (500)"},
      {"unreachable gateway", FakeReply::json({{"error", "Try again later."}}, 502), "Try again later."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.on("POST /v1/nodes/register", c.reply);
    st = account->registerNode();
    ASSERT_FALSE(st.ok());
    if (!c.err.empty()) {
      EXPECT_EQ(st.error().msg, c.err);
    }
    EXPECT_EQ(store->Get().nodeId, "n-kept");
    EXPECT_EQ(store->Get().nodeToken, "tok-kept");
    EXPECT_EQ(Store::open(dir.path).value()->Get().nodeToken, "tok-kept");
    EXPECT_EQ(store->Get().session, "sess");
  }

  svc.onJSON("POST /v1/nodes/register", {{"error", "Sign in again."}}, 401);
  st = account->registerNode();
  EXPECT_EQ(st.error().code, 401);
  EXPECT_TRUE(store->Get().session.empty());  // signed out
}

// An answer that brings a token but no id keeps the id the node already has; with no id to
// keep it is refused and nothing is stored.
TEST_F(AccountFixture, AnAnswerWithoutAnIdKeepsTheStoredOne) {
  registeredAsKept();
  json answers[] = {{{"nodeToken", "tok-2"}}, {{"nodeId", ""}, {"nodeToken", "tok-3"}},
                    {{"nodeId", nullptr}, {"nodeToken", "tok-4"}}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.dump());
    svc.onJSON("POST /v1/nodes/register", a);
    ASSERT_TRUE(account->registerNode().ok());
    EXPECT_EQ(svc.last("POST /v1/nodes/register")->jsonBody()["nodeId"], "n-kept");
    Settings s = Store::open(dir.path).value()->Get();
    EXPECT_EQ(s.nodeId, "n-kept");
    EXPECT_EQ(s.nodeToken, jstr(a, "nodeToken"));
    EXPECT_EQ(store->Get().nodeToken, jstr(a, "nodeToken"));
  }

  store->Update([](Settings& s) {
    s.nodeId.clear();
    s.nodeToken.clear();
  });
  svc.onJSON("POST /v1/nodes/register", {{"nodeToken", "tok-5"}});
  Status st = account->registerNode();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "registration gave no node id");
  EXPECT_EQ(store->Get().nodeToken, "");
  EXPECT_EQ(Store::open(dir.path).value()->Get().nodeToken, "");
}

namespace {
// The thread tid waits on a lock (a futex), as a thread blocked on a mutex does.
bool waitsOnALock(pid_t tid) {
  std::string sc = readFile("/proc/self/task/" + std::to_string(tid) + "/syscall").valueOr("");
  return startsWith(sc, std::to_string(SYS_futex) + " ");
}
}  // namespace

// An answer without an id arrives while a sign-in of another account clears the stored one:
// whether there is an id to keep is decided with the settings the save sees, so the answer is
// refused rather than reported as a registration that stored nothing.
TEST_F(AccountFixture, AnAnswerWithoutAnIdIsJudgedAgainstTheSettingsItIsSavedWith) {
  registeredAsKept();
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, release = false;
  std::thread other;
  // While the service answers, the other sign-in holds the store with the id cleared but not
  // yet published; the answer is let in once the registration waits for the store.
  svc.on("POST /v1/nodes/register", [&](const FakeRequest&) {
    other = std::thread([&] {
      store->Update([&](Settings& s) {
        s.email = "other@q.net";
        s.session = "sess-other";
        s.nodeId.clear();
        s.nodeToken.clear();
        std::unique_lock lk(mu);
        inside = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      });
    });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return inside; });
    return FakeReply::json({{"nodeToken", "tok-5"}});
  });
  std::atomic<pid_t> tid{0};
  Status st;
  std::thread reg([&] {
    tid = pid_t(::syscall(SYS_gettid));
    st = account->registerNode();
  });
  // Waiting for the store is the sign; should it not show, the order is let go all the same.
  (void)eventually(
      [&] {
        std::lock_guard lk(mu);
        return inside && waitsOnALock(tid);
      },
      scaled(5s));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  reg.join();
  other.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "registration gave no node id");
  Settings s = Store::open(dir.path).value()->Get();
  EXPECT_EQ(s.session, "sess-other");
  EXPECT_EQ(s.nodeId, "");
  EXPECT_EQ(s.nodeToken, "");
}

// A sign-in whose identity cannot be saved after its session was: what the settings hold and
// what the components run with stay one. When the session can be taken back, nothing changed
// and nothing reloads; when even that fails, the session stands and the components reload.
TEST_F(AccountFixture, ASignInWhoseIdentityCannotBeSavedLeavesSettingsAndComponentsAgreeing) {
  store->Update([](Settings& s) { s.cpu = true; });
  const std::string file = dir.path + "/settings.json";
  const std::string before = readFile(file).value();

  // The identity's save alone fails: a file-size limit just above the saved session's file.
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldSig = ::signal(SIGXFSZ, SIG_IGN);
  svc.on("POST /v1/nodes/register", [&](const FakeRequest&) {
    struct rlimit lim = old;
    lim.rlim_cur = rlim_t(fileSize(file));
    ::setrlimit(RLIMIT_FSIZE, &lim);
    return FakeReply::json({{"nodeId", "n-1"}, {"nodeToken", "tok-1"}});
  });
  Status st = account->signIn("login", "m@q.net", "pw", "");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSig);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, kSettingsError);
  EXPECT_EQ(store->Get().session, "");
  EXPECT_EQ(store->Get().email, "");
  EXPECT_EQ(readFile(file).value(), before);
  EXPECT_EQ(reloads, 0);

  // Every save after the session's fails: a folder in the temporary's place.
  const std::string tmp = file + ".tmp";
  svc.on("POST /v1/nodes/register", [&](const FakeRequest&) {
    ::mkdir(tmp.c_str(), 0700);
    return FakeReply::json({{"nodeId", "n-1"}, {"nodeToken", "tok-1"}});
  });
  st = account->signIn("login", "m@q.net", "pw", "");
  EXPECT_EQ(::rmdir(tmp.c_str()), 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, kSettingsError);
  Settings now = store->Get(), saved = Store::open(dir.path).value()->Get();
  EXPECT_EQ(now.session, "sess-1");
  EXPECT_EQ(saved.session, now.session);
  EXPECT_EQ(saved.nodeToken, now.nodeToken);
  EXPECT_EQ(now.nodeToken, "");
  EXPECT_EQ(reloads, 1);
}

// A settings file that cannot be written: sign-in, registration and sign-out say so, and the
// node goes on with what the file holds.
TEST_F(AccountFixture, SavesThatFailAreErrorsAndChangeNothing) {
  ASSERT_TRUE(account->signIn("login", "m@q.net", "pw", "").ok());
  std::string file = readFile(dir.path + "/settings.json").value();
  // A folder in the temporary's place fails every write.
  ASSERT_EQ(::mkdir((dir.path + "/settings.json.tmp").c_str(), 0700), 0);

  svc.onJSON("POST /v1/nodes/register", {{"nodeId", "n-1"}, {"nodeToken", "tok-2"}});
  Status st = account->registerNode();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, kSettingsError);
  EXPECT_EQ(store->Get().nodeToken, "tok-1");

  auto out = account->signOut();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().msg.rfind("couldn't save settings: ", 0), 0u) << out.error().msg;
  EXPECT_EQ(store->Get().session, "sess-1");  // still signed in, as the file says

  svc.onJSON("POST /v1/auth/login", {{"token", "sess-9"}, {"email", "other@q.net"}});
  size_t regs = svc.count("POST /v1/nodes/register");
  st = account->signIn("login", "other@q.net", "pw", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, kSettingsError);
  EXPECT_EQ(svc.count("POST /v1/nodes/register"), regs);  // nothing to register with
  Settings s = store->Get();
  EXPECT_EQ(s.session, "sess-1");
  EXPECT_EQ(s.email, "m@q.net");
  EXPECT_EQ(s.nodeId, "n-1");
  EXPECT_EQ(readFile(dir.path + "/settings.json").value(), file);
}
