#pragma once
// The desktop tests' ladder: fake programs on PATH, a node process in window or headless
// mode on a temporary data folder, and its local API.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "testutil.h"

namespace q::desk {

inline void writeScript(const std::string& path, const std::string& body) {
  ASSERT_TRUE(makeDirs(dirName(path), 0755).ok());
  ASSERT_TRUE(writeFile(path, "#!/bin/sh\n" + body, 0755).ok());
}

// A fake program that appends its arguments (one a line) and then its environment to
// <log>.<n>, one file per start, n counting from 1.
inline void recordingProgram(const std::string& path, const std::string& log, const std::string& then = "") {
  writeScript(path, "n=1\nwhile [ -e \"" + log + ".$n\" ]; do n=$((n+1)); done\n"
                    "{ for a in \"$@\"; do printf 'arg %s\\n' \"$a\"; done; /usr/bin/env | /usr/bin/sed 's/^/env /'; } > \"" +
                    log + ".tmp.$$\"\n/bin/mv \"" + log + ".tmp.$$\" \"" + log + ".$n\"\n" + then);
}

// One recorded start: its arguments and its environment.
struct Recorded {
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
inline std::optional<Recorded> recorded(const std::string& log, int n) {
  auto t = readFile(log + "." + std::to_string(n));
  if (!t.ok()) return std::nullopt;
  Recorded r;
  for (auto& l : split(*t, '\n')) {
    if (startsWith(l, "arg ")) r.args.push_back(l.substr(4));
    else if (startsWith(l, "env ")) {
      auto eq = l.find('=');
      if (eq != std::string::npos) r.env[l.substr(4, eq - 4)] = l.substr(eq + 1);
    }
  }
  return r;
}

// A loopback port free now, for a node started next that binds it itself. Picked below the
// kernel's ephemeral range: a port from there (a bind to port 0) is free again the moment it is
// let go, and another test's outgoing connection or listener can be given it before the node,
// slow to start on a busy machine or started again after a kill, binds it. Below the range
// only an explicit bind takes it.
inline int freePort() {
  int low = 32768;
  if (auto range = readFile("/proc/sys/net/ipv4/ip_local_port_range"); range.ok())
    if (int v = std::atoi(range->c_str()); v > 0) low = v;
  constexpr int kFrom = 10000;
  if (low - kFrom > 1000) {
    thread_local std::mt19937 pick{std::random_device{}()};
    for (int i = 0; i < 100; i++) {
      int p = kFrom + int(pick() % unsigned(low - kFrom));
      if (listenTCP("127.0.0.1:" + std::to_string(p)).ok()) return p;
    }
  }
  return listenTCP("127.0.0.1:0").value().port();
}

// The environment of a node on data with port; nothing answers at the service address.
inline Env nodeEnv(const std::string& data, int port) {
  Env e = Env::current();
  if (!data.empty()) e.set("QUORLIN_DATA", data);
  e.set("QUORLIN_UI_PORT", std::to_string(port));
  e.set("QUORLIN_API", "http://127.0.0.1:9");
  e.set("QUORLIN_RELAY", "ws://127.0.0.1:9/");
  e.set("QUORLIN_NO_UPDATE", "1");
  e.unset("QUORLIN_UPDATED");
  e.unset("DISPLAY");
  e.unset("WAYLAND_DISPLAY");
  e.unset("XDG_ACTIVATION_TOKEN");
  e.unset("DESKTOP_STARTUP_ID");
  return e;
}

struct Answer {
  int status = 0;
  std::string body;
  json doc() const { return parseJSON(body).valueOr(json()); }
};

inline Answer localCall(int port, const std::string& method, const std::string& path, const std::string& body = "") {
  HttpClient c(ClientOptions{.timeout = scaled(5s), .shared = false});
  ClientRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.headers.set("X-Quorlin", "1");
  if (method == "POST") {
    r.body = body;
    r.hasBody = true;
  }
  auto res = c.Do(r);
  if (!res.ok()) return {};
  return {res->status, res->body};
}

inline json stateOf(int port) { return localCall(port, "GET", "/api/state").doc(); }

// Settings of a signed-in, registered node in data, with what more sets; false when the
// store cannot be opened.
inline bool seedSignedIn(const std::string& data, const std::function<void(Settings&)>& more = {}) {
  auto st = Store::open(data);
  if (!st.ok()) return false;
  (*st)->Update([&](Settings& s) {
    s.session = "session-1";
    s.nodeId = "node-self";
    s.nodeToken = "node-token-1";
    if (more) more(s);
  });
  return true;
}

// A node process; killed when it goes out of scope.
struct NodeRun {
  std::unique_ptr<Child> child;
  int port = 0;
  NodeRun(std::vector<std::string> argv, const Env& env, int p, const std::string& out) : port(p) {
    auto c = Child::start(ChildOptions{.argv = std::move(argv), .env = env, .logPath = out});
    EXPECT_TRUE(c.ok());
    if (c.ok()) child = std::move(*c);
  }
  ~NodeRun() {
    if (child) child->kill();
  }
  bool up() const {
    return eventually([&] { return stateOf(port).is_object() || !child->alive(); }) && child->alive();
  }
};

}  // namespace q::desk
