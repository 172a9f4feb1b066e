// Service notices through the binary: fetched from the service with the node token, shown in
// the state document, dismissed by the page, and remembered as announced and dismissed.
#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "fakes/fake_service.h"
#include "desktop_proc.h"
#include "testutil.h"
#include "worker.h"

namespace q {
namespace {

using namespace std::chrono_literals;

// Each call makes its own client that shares no connection with earlier calls. hasBody depends on
// the method alone, so a POST with an empty string still goes out as a request with a body.
Result<ClientResponse> ui(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  HttpClient c(ClientOptions{.timeout = scaled(5s), .shared = false});
  ClientRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.headers.set("X-Quorlin", "1");
  r.body = body;
  r.hasBody = method == "POST";
  return c.Do(r);
}

// Gives null when the request fails, the status is not 200 or the body is not a JSON object. A
// caller can therefore poll before the node listens and compare the result directly with the array
// it waits for.
json noticesOf(int port) {
  auto r = ui(port, "GET", "/api/state");
  if (!r.ok() || r->status != 200) return nullptr;
  json doc = parseJSON(r->body).valueOr(json());
  return doc.is_object() ? doc["notices"] : json();
}

TEST(NoticesProcess, FetchedShownAndDismissed) {
  FakeService svc;
  const json n1 = {{"id", "n1"}, {"text", "Maintenance tonight"}, {"link", "https://quorlin.net/status"}, {"level", "info"}};
  svc.onJSON("GET /v1/node/notices", {{"notices", {n1}}});
  TempDir d;
  std::string data = d.path + "/data";
  ASSERT_TRUE(desk::seedSignedIn(data, [](Settings& s) {
    s.consent = 1;
  }));
  int port = freePort().valueOr(47996);
  Env e = Env::current();
  e.set("QUORLIN_DATA", data);
  e.set("QUORLIN_UI_PORT", std::to_string(port));
  e.set("QUORLIN_API", svc.url());
  e.set("QUORLIN_RELAY", "ws://127.0.0.1:9/");
  e.set("QUORLIN_NO_UPDATE", "1");
  auto node = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = e, .logPath = d.path + "/out"});
  ASSERT_TRUE(node.ok());

  // The first fetch comes 10 s after start.
  ASSERT_TRUE(svc.waitFor("GET /v1/node/notices", 1, 60000ms)) << readFile(data + "/quorlin.log").valueOr("");
  EXPECT_EQ(svc.last("GET /v1/node/notices")->headers.get("Authorization"), "Bearer node-token-1");
  json shown;
  // The service counts a request before the node has read and stored the reply, so the first
  // states may still lack the notice. Waits at most 500 sleeps of 10 ms, about 5 s plus the
  // requests.
  for (int i = 0; i < 500 && shown != json::array({n1}); i++) {
    std::this_thread::sleep_for(10ms);
    shown = noticesOf(port);
  }
  EXPECT_EQ(shown, json::array({n1}));

  auto bad = ui(port, "POST", "/api/notices/dismiss", "not json");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(parseJSON(bad->body).valueOr(json()), json({{"error", "bad id"}}));
  // The key is "ID" on purpose: the page's field must be matched whatever its case.
  auto ok = ui(port, "POST", "/api/notices/dismiss", R"({"ID": "n1"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(parseJSON(ok->body).valueOr(json()), json({{"ok", true}}));
  // Read once, without polling: the dismissal has to be in the state by the time the POST is
  // answered.
  EXPECT_EQ(noticesOf(port), json::array());

  // The file is read while the node still runs, so both lists must be on disk already and not wait
  // for a clean exit.
  json saved = parseJSON(readFile(data + "/settings.json").valueOr("")).valueOr(json());
  EXPECT_EQ(saved["dismissedNotices"], json::array({"n1"})) << saved.dump();
  // Being announced is recorded apart from being dismissed.
  EXPECT_EQ(saved["saidNotices"], json::array({"n1"})) << saved.dump();
  (*node)->kill();
}

}  // namespace
}  // namespace q
