#include <gtest/gtest.h>

#include "account.h"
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

  void SetUp() override {
    auto s = Store::open(dir.path);
    ASSERT_TRUE(s.ok());
    store = std::move(s.value());
    AccountHooks h;
    h.store = store.get();
    h.reloadAll = [] {};
    h.blocked = [this] { blocked = true; };
    account = std::make_unique<Account>(std::move(h));
    svc.onJSON("POST /v1/auth/login", {{"token", "sess-1"}, {"email", "m@q.net"}});
    svc.onJSON("POST /v1/auth/signup", {{"token", "sess-2"}, {"email", "m@q.net"}});
    svc.onJSON("POST /v1/nodes/register", {{"nodeId", "n-1"}, {"nodeToken", "tok-1"}});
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
  account->signOut();
  s = store->Get();
  EXPECT_TRUE(s.session.empty() && s.email.empty() && s.nodeToken.empty());
  EXPECT_EQ(s.nodeId, "n-1");

  // A different account clears the identity before registering.
  svc.onJSON("POST /v1/auth/login", {{"token", "sess-3"}, {"email", "other@q.net"}});
  ASSERT_TRUE(store->Update([](Settings& x) { x.email = "m@q.net"; }).email == "m@q.net");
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

  // An id that is no safe path segment is not taken; an answer without a token is no registration.
  store->Update([](Settings& s) { s.nodeId = "n-kept"; });
  struct Case {
    json answer;
    std::string err, nodeId;
  } cases[] = {
      {{{"nodeId", "../../admin"}, {"nodeToken", "t"}}, "registration gave an unusable node id", "n-kept"},
      {{{"nodeId", "n-1/x?y"}, {"nodeToken", "t"}}, "registration gave an unusable node id", "n-kept"},
      {{{"nodeId", std::string(200, 'a')}, {"nodeToken", "t"}}, "registration gave an unusable node id", "n-kept"},
      {{{"nodeId", "n-2"}, {"nodeToken", ""}}, "registration gave no node token", "n-2"},
  };
  for (const auto& c : cases) {
    svc.onJSON("POST /v1/nodes/register", c.answer);
    st = account->registerNode();
    ASSERT_FALSE(st.ok()) << c.answer.dump();
    EXPECT_EQ(st.error().msg, c.err);
    EXPECT_EQ(store->Get().nodeId, c.nodeId);
    EXPECT_EQ(store->Get().nodeToken, "");
  }

  svc.onJSON("POST /v1/nodes/register", {{"error", "Sign in again."}}, 401);
  st = account->registerNode();
  EXPECT_EQ(st.error().code, 401);
  EXPECT_TRUE(store->Get().session.empty());  // signed out
}
