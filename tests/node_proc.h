#pragma once
// A node process with its own data folder and UI port, signed in as a given member, on a
// given hub and service; stopped when it goes out of scope.
#include <memory>
#include <string>

#include "base/files.h"
#include "base/http_server.h"
#include "base/proc.h"
#include "config.h"
#include "testutil.h"

namespace q {

struct NodeProcOptions {
  std::string id{}, token{}, hubURL{};
  std::string target{};                       // QUORLIN_RELAY_TARGET, unset when empty
  std::string api = "http://127.0.0.1:9";     // nothing answers there: no outside traffic
  std::string gossipKey{};                    // the settings' seed, drawn by the node when empty
  int port = 0;                               // the UI port; a free one when 0
  std::string bin = QUORLIN_BIN;              // QUORLIN_TEST_BIN for the test build's settings
};

struct NodeProc {
  TempDir dir;
  int port = 0;
  std::unique_ptr<Child> child;
  explicit NodeProc(const NodeProcOptions& o) {
    auto st = Store::open(dir.path);
    (*st)->Update([&](Settings& s) {
      s.session = "sess-" + o.id;
      s.nodeId = o.id;
      s.nodeToken = o.token;
      s.gossipKey = o.gossipKey;
    });
    st->reset();
    port = o.port ? o.port : listenTCP("127.0.0.1:0")->port();
    Env e = Env::current();
    e.set("QUORLIN_DATA", dir.path);
    e.set("QUORLIN_UI_PORT", std::to_string(port));
    e.set("QUORLIN_API", o.api);
    e.set("QUORLIN_RELAY", o.hubURL);
    e.set("QUORLIN_NO_UPDATE", "1");
    e.unset("QUORLIN_UPDATED");
    if (o.target.empty()) e.unset("QUORLIN_RELAY_TARGET");
    else e.set("QUORLIN_RELAY_TARGET", o.target);
    auto c = Child::start(ChildOptions{.argv = {o.bin, "--headless"}, .env = e, .logPath = dir.path + "/out.txt"});
    EXPECT_TRUE(c.ok());
    if (c.ok()) child = std::move(*c);
  }
  NodeProc(const std::string& id, const std::string& token, const std::string& hubURL, const std::string& target,
           const std::string& api = "http://127.0.0.1:9")
      : NodeProc(NodeProcOptions{.id = id, .token = token, .hubURL = hubURL, .target = target, .api = api}) {}
  ~NodeProc() {
    // A failing test shows how its node ended and what it last said.
    if (child && ::testing::Test::HasFailure()) {
      auto end = child->ended();
      std::string how = !end ? "still running" : end->signal ? "killed by signal " + std::to_string(end->signal)
                                                              : "exited " + std::to_string(end->code);
      std::string out = readFile(dir.path + "/out.txt").valueOr(""), lg = log();
      auto tail = [](const std::string& t) { return t.size() > 4000 ? t.substr(t.size() - 4000) : t; };
      ADD_FAILURE() << "node on port " << port << ": " << how << "\n-- its output:\n" << tail(out)
                    << "\n-- its log:\n" << tail(lg);
    }
    if (child) child->stop();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  std::string relayURL(const std::string& rest) const { return base() + "/relay/" + rest; }
  std::string log() const { return readFile(dir.path + "/quorlin.log").valueOr(""); }
};

}  // namespace q
