// The community routes against a fake community site on loopback, and the microphone grant
// in a browser profile's Preferences.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "app.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/util.h"
#include "community.h"
#include "config.h"
#include "fakes/fake_service.h"
#include "testutil.h"

using namespace q;

namespace {

// Fixture that runs the real App behind an HttpServer on loopback, with one fake for the service
// and one for the community site. Member order matters: svc and site come first because the
// environment overrides take their URLs, and the overrides are in place before app is built.
struct Community {
  TempDir dir;
  FakeService svc, site;
  ScopedEnv api{"QUORLIN_API", svc.url()};
  ScopedEnv hub{"QUORLIN_RELAY", "ws://127.0.0.1:1/"};
  // The added slash checks trimming: the ticket test expects the url and origin fields to equal
  // site.url() without it.
  ScopedEnv base{"QUORLIN_COMMUNITY_URL", site.url() + "/"};
  std::unique_ptr<App> app;
  std::unique_ptr<HttpServer> srv;
  std::string addr;
  HttpClient client;

  explicit Community(bool signedIn = true) {
    // Port 0 lets the system pick a free port. The listener is opened first because App has to be
    // given its final address.
    auto l = listenTCP("127.0.0.1:0");
    addr = "127.0.0.1:" + std::to_string(l->port());
    auto store = Store::open(dir.path);
    // Written before the store is moved into App. This session is what later goes out as the
    // Bearer value; without it the routes answer 401.
    if (signedIn) (*store)->Update([](Settings& s) { s.session = "sess-1"; });
    app = std::make_unique<App>(std::move(*store), addr, AppOptions{.headless = true});
    app->build();
    srv = std::make_unique<HttpServer>(ServerOptions{.handler = app->handler()});
    srv->start(std::move(*l));
  }
  // Stops serving while app, whose handler the server runs, still exists.
  ~Community() { srv->shutdown(); }
  // Sends one request and returns the status with the parsed body. A body that isn't JSON becomes
  // null, so the comparison fails with both values shown. The body argument is used for POST only.
  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    ClientRequest r;
    r.method = method;
    r.url = "http://" + addr + path;
    r.headers.set("X-Quorlin", "1");
    if (method == "POST") {
      r.body = body;
      r.hasBody = true;
    }
    auto a = client.Do(r).value();
    return {a.status, parseJSON(a.body).valueOr(json())};
  }
};

}  // namespace

// A 200 from the site without a usable ticket becomes 400. An error status keeps its number, with
// the site's own message if it sent one and the general message if not: 403 stays 403 with its
// text, an empty 502 stays 502.
TEST(CommunityRoutes, TicketAnswersTable) {
  Community c;
  // The padded row is valid JSON and does hold a ticket, so only its size, over 70,000 characters,
  // can turn it into a 400.
  struct {
    const char* name;
    FakeReply reply;
    int status;
    json want;
  } cases[] = {
      {"ticket", FakeReply::json({{"ticket", "t-1"}, {"me", {{"nick", "ada"}}}}), 200,
       {{"url", c.site.url()}, {"origin", c.site.url()}, {"ticket", "t-1"}, {"me", {{"nick", "ada"}}}}},
      {"no ticket", FakeReply::json({{"me", nullptr}}), 400, {{"error", "Community isn't available right now."}}},
      {"refused", FakeReply::json({{"error", "You are banned <b>today</b>"}}, 403), 403,
       {{"error", "You are banned <b>today</b>"}}},
      {"not json", FakeReply{.status = 200, .body = "<html>hi</html>"}, 400, {{"error", "Community isn't available right now."}}},
      {"over the cap", FakeReply{.status = 200, .body = "{\"ticket\":\"t\",\"pad\":\"" + std::string(70000, 'x') + "\"}"},
       400, {{"error", "Community isn't available right now."}}},
      {"server error", FakeReply{.status = 502, .body = ""}, 502, {{"error", "Community isn't available right now."}}},
  };
  for (auto& k : cases) {
    c.site.on("POST /api/ticket", k.reply);
    EXPECT_EQ(c.call("POST", "/api/community/ticket"), std::make_pair(k.status, k.want)) << k.name;
  }
  // The last row's request stands for all of them: the session goes to the site as the Bearer
  // value, and the client names itself with its version.
  auto sent = c.site.last("POST /api/ticket");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->headers.get("Authorization"), "Bearer sess-1");
  EXPECT_EQ(sent->headers.get("User-Agent"), std::string("QuorlinDesktop/") + kVersion);
  EXPECT_EQ(sent->body, "{}");
  // Markup travels as JSON text, escaped for any page that would paste it.
  c.site.onJSON("POST /api/ticket", {{"error", "<script>x</script>"}}, 403);
  // Built by hand because call() parses the answer, which would undo the escaping. The check needs
  // the raw bytes.
  ClientRequest r{.method = "POST", .url = "http://" + c.addr + "/api/community/ticket", .body = "{}", .hasBody = true};
  r.headers.set("X-Quorlin", "1");
  EXPECT_EQ(c.client.Do(r)->body.find("<script>"), std::string::npos);
  {
    // The app is already built here, so a changed answer also shows that the address is read on
    // each request, not kept from the start.
    ScopedEnv gone("QUORLIN_COMMUNITY_URL", "http://127.0.0.1:9");
    EXPECT_EQ(c.call("POST", "/api/community/ticket"),
              std::make_pair(502, json({{"error", "Can't reach Community. Check your internet connection."}})));
  }
}

// Setting a name takes two steps: the session buys a ticket, then the ticket authorises the
// request to /api/nick. Reading the name needs only the ticket answer; its "me" has an id but no
// nick here, hence null.
TEST(CommunityRoutes, Names) {
  Community c;
  c.site.onJSON("POST /api/ticket", {{"ticket", "t-9"}, {"me", {{"id", 4}}}});
  EXPECT_EQ(c.call("GET", "/api/community/name"), std::make_pair(200, json({{"nick", nullptr}})));
  c.site.onJSON("POST /api/nick", {{"error", "That name is taken."}}, 409);
  // The key is matched without regard to case and the value is trimmed: "NICK" with "  Ada  "
  // reaches the site as nick "Ada".
  EXPECT_EQ(c.call("POST", "/api/community/name", "{\"NICK\": \"  Ada  \"}"),
            std::make_pair(409, json({{"error", "That name is taken."}})));
  auto sent = c.site.last("POST /api/nick");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->headers.get("Authorization"), "Bearer t-9");
  EXPECT_EQ(sent->jsonBody(), json({{"nick", "Ada"}}));
  // Unlike the ticket route, which answers 400 with the general message, an oversized answer here
  // gives 502 with a message of its own.
  c.site.on("POST /api/nick", FakeReply{.status = 200, .body = "{\"nick\":\"" + std::string(70000, 'n') + "\"}"});
  EXPECT_EQ(c.call("POST", "/api/community/name", "{\"nick\": \"Ada\"}"),
            std::make_pair(502, json({{"error", "Community's answer was too large."}})));
  // An unreadable body is not refused locally; it is forwarded as an empty nick.
  c.call("POST", "/api/community/name", "not json");
  EXPECT_EQ(c.site.last("POST /api/nick")->jsonBody(), json({{"nick", ""}}));

  Community out(false);
  for (auto [m, p] : {std::pair{"POST", "/api/community/ticket"}, {"GET", "/api/community/name"}, {"POST", "/api/community/name"}})
    EXPECT_EQ(out.call(m, p), std::make_pair(401, json({{"error", "Sign in to Quorlin first."}}))) << p;
  // The 401 is decided before any contact with the site, so the fake has counted no requests.
  EXPECT_EQ(out.site.count(), 0u);
}

TEST(CommunityRoutes, Microphone) {
  Community c;
  EXPECT_EQ(c.call("POST", "/api/community/mic", "{\"system\": true}"),
            std::make_pair(500, json({{"error", "not available on this system"}})));
  // The answer says "reopening" because the work goes on after the reply, which is why the test
  // polls for the file below.
  EXPECT_EQ(c.call("POST", "/api/community/mic", "{}"), std::make_pair(200, json({{"ok", true}, {"reopening", true}})));
  std::string prefs = c.dir.path + "/window/Default/Preferences";
  ASSERT_TRUE(eventually([&] { return fileExists(prefs); }));
  json p = parseJSON(readFile(prefs).value()).value();
  json mic = p["profile"]["content_settings"]["exceptions"]["media_stream_mic"];
  // Both origins need the grant, the app's own page and the site. Keys have the form "origin,*".
  EXPECT_EQ(mic["http://" + c.addr + ",*"]["setting"], 1);
  EXPECT_EQ(mic[c.site.url() + ",*"]["setting"], 1);
  // Lets the work started by the mic call finish before the fixture is torn down under it.
  c.app->community->wait();
}

// Existing grants are kept, absent or blocked ones are set to 1, and other keys survive. Text that
// isn't a JSON object is replaced by a file with the grants.
TEST(CommunityMic, PreferencesTable) {
  const std::string ui = "http://127.0.0.1:47321", site = "https://talk.example";
  const int64_t now = 1700000000000000;  // microseconds since 1970
  // Shifts the 1970 epoch to the 1601 epoch used in browser profiles: 1700000000000000 becomes
  // "13344473600000000", stored as a string.
  const std::string stamp = std::to_string(now + 11644473600000000);
  // New grants carry this stamp while the prepared ones carry "1" or "2", so comparing the object
  // also tells kept entries from rewritten ones.
  auto grant = [&](const std::string& origin) { return json{{"last_modified", stamp}, {"setting", 1}}; };
  json onlySite = {{"browser", {{"x", 1}}},
                   {"profile", {{"content_settings", {{"exceptions", {{"media_stream_mic", {{site + ",*", {{"last_modified", "1"}, {"setting", 1}}}}}}}}}}}};
  json both = onlySite;
  both["profile"]["content_settings"]["exceptions"]["media_stream_mic"][ui + ",*"] = {{"last_modified", "2"}, {"setting", 1}};
  json blocked = onlySite;
  blocked["profile"]["content_settings"]["exceptions"]["media_stream_mic"][site + ",*"]["setting"] = 2;
  struct {
    const char* name;
    std::optional<std::string> before;
    // Whether the file's bytes change at all; when both grants are already there, it must not be
    // touched.
    bool rewritten;
    json mic;  // the grant object afterwards
    json browser;
  } cases[] = {
      {"missing", std::nullopt, true, {{ui + ",*", grant(ui)}, {site + ",*", grant(site)}}, nullptr},
      {"only the site", onlySite.dump(), true,
       {{site + ",*", {{"last_modified", "1"}, {"setting", 1}}}, {ui + ",*", grant(ui)}}, {{"x", 1}}},
      {"both already", both.dump(), false, both["profile"]["content_settings"]["exceptions"]["media_stream_mic"], {{"x", 1}}},
      {"blocked", blocked.dump(), true, {{site + ",*", grant(site)}, {ui + ",*", grant(ui)}}, {{"x", 1}}},
      {"invalid json", "{\"profile\": ", true, {{ui + ",*", grant(ui)}, {site + ",*", grant(site)}}, nullptr},
      {"not an object", "[1,2]", true, {{ui + ",*", grant(ui)}, {site + ",*", grant(site)}}, nullptr},
      {"mic not an object", R"({"profile":{"content_settings":{"exceptions":{"media_stream_mic":7}}}})", true,
       {{ui + ",*", grant(ui)}, {site + ",*", grant(site)}}, nullptr},
  };
  for (auto& k : cases) {
    TempDir d;
    std::string path = d.path + "/Default/Preferences";
    // For the row without a file the Default folder is absent too, so the call has to create both.
    if (k.before) {
      ASSERT_TRUE(makeDirs(d.path + "/Default", 0700).ok());
      ASSERT_TRUE(writeFile(path, *k.before, 0600).ok());
      ::utime(path.c_str(), nullptr);
    }
    auto before = k.before ? *k.before : "";
    ASSERT_TRUE(allowMicInProfile(d.path, {ui, site}, now).ok()) << k.name;
    std::string after = readFile(path).value();
    EXPECT_EQ(after != before, k.rewritten) << k.name;
    json j = parseJSON(after).value();
    EXPECT_EQ(j["profile"]["content_settings"]["exceptions"]["media_stream_mic"], k.mic) << k.name;
    EXPECT_EQ(j.value("browser", json()), k.browser) << k.name;
    EXPECT_FALSE(fileExists(path + ".quorlin-tmp")) << k.name;
    struct stat st {};
    ::stat(path.c_str(), &st);
    if (k.rewritten) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << k.name;
    }
  }
  // A huge file is left alone with a clear error.
  TempDir d;
  ASSERT_TRUE(makeDirs(d.path + "/Default", 0700).ok());
  std::string path = d.path + "/Default/Preferences";
  // Valid JSON, so size is the only ground for refusal.
  ASSERT_TRUE(writeFile(path, "{\"a\":\"" + std::string(17 << 20, 'x') + "\"}", 0600).ok());
  auto st = allowMicInProfile(d.path, {ui}, now);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().msg.find("larger than 16 MiB"), std::string::npos);
  // The wrapper adds 8 bytes, six before the x's and two after: 17825792 + 8 = 17825800, the size
  // before the call.
  EXPECT_EQ(fileSize(path), int64_t(17 << 20) + 8);
}
