// Process tests of start-up: the real binary against a temporary data folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/proc.h"
#include "base/util.h"
#include "testutil.h"

using namespace q;

namespace {

// Runs the real quorlin binary as a child process and judges it from outside, by exit code,
// output, data folder and answers over loopback HTTP. Tests that get as far as the port give the
// binary a temporary data folder and a port of their own through nodeEnv. A free port is taken and
// served; a holder that accepts the hand-over ends the new start with code 0, and a holder that
// refuses or stays silent ends it with code 1.
int freeLoopbackPort() {
  auto l = listenTCP("127.0.0.1:0");
  return l.value().port();
}

Env nodeEnv(const std::string& data, int port) {
  Env e = Env::current();
  e.set("QUORLIN_DATA", data);
  e.set("QUORLIN_UI_PORT", std::to_string(port));
  e.set("QUORLIN_API", "http://127.0.0.1:9");  // nothing answers: no outside traffic
  e.set("QUORLIN_NO_UPDATE", "1");
  // An inherited value would switch the child to the long retry that follows an update and upset
  // the timings.
  e.unset("QUORLIN_UPDATED");
  return e;
}

// Polls the state endpoint until it answers 200. The deadline is checked only between requests,
// and each may take up to 1 s, so the call can overrun d by about that much.
bool waitListening(int port, Duration d) {
  HttpClient c(ClientOptions{.timeout = 1s, .shared = false});
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
    ClientRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/api/state";
    r.headers.set("X-Quorlin", "1");
    if (auto res = c.Do(r); res.ok() && res->status == 200) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

TEST(Startup, VersionAndFlags) {
  // out must match exactly, while errHas need only occur somewhere in stderr; an empty errHas
  // matches any text.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string errHas;
  };
  std::vector<Case> cases = {
      {{"--version"}, 0, "quorlin 0.6.43\n", ""},
      {{"--version", "--selfcheck"}, 0, "quorlin 0.6.43\n", ""},
      {{"-version"}, 0, "quorlin 0.6.43\n", ""},
      {{"-h"}, 0, "", "disk space to offer for storage, in GB"},
      {{"--bogus"}, 2, "", "run without a window and log to the terminal (servers)"},
      {{"-bogus"}, 2, "", "flag provided but not defined: --bogus\n"},
      {{"--storage-gb=abc"}, 2, "", "Usage of quorlin"},
  };
  // The table shows that a single dash works like two, that --version wins over --selfcheck, and
  // that a bad flag or value exits with 2 while -h exits with 0.
  for (auto& c : cases) {
    std::vector<std::string> argv{QUORLIN_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runCommand(argv, 10s);
    EXPECT_EQ(r.exitCode, c.code) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.args[0] << ": " << r.err;
  }
}

TEST(Startup, SelfCheck) {
  TempDir d;
  RunOptions o;
  o.env = nodeEnv(d.path + "/data", 1);
  auto r = runCommand({QUORLIN_BIN, "--selfcheck"}, 10s, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "quorlin 0.6.43 selfcheck ok\n");
  ASSERT_TRUE(makeDirs(d.path + "/data", 0700).ok());
  // Settings that do not parse must fail the check with the reason, not pass as if they were
  // defaults.
  ASSERT_TRUE(writeFile(d.path + "/data/settings.json", "{broken", 0600).ok());
  r = runCommand({QUORLIN_BIN, "--selfcheck"}, 10s, o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(startsWith(r.err, "selfcheck failed: settings: ")) << r.err;
}

TEST(Startup, FullStartThenHandOverFromASecondCopy) {
  TempDir d;
  std::string data = d.path + "/Quorlin";
  // Plants an old pelvane folder with content, which start-up has to remove together with what is
  // in it.
  ASSERT_TRUE(makeDirs(data + "/pelvane/old", 0755).ok());
  ASSERT_TRUE(writeFile(data + "/pelvane/old/x", "x", 0644).ok());
  int port = freeLoopbackPort();
  auto first = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"},
                                         .env = nodeEnv(data, port),
                                         .logPath = d.path + "/first.out"});
  ASSERT_TRUE(first.ok());
  // The checks on the folder and log below hold only once start-up has got this far.
  ASSERT_TRUE(waitListening(port, 10s));
  struct stat st;
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The folder was made with 0755 above, so 0700 shows that start-up tightens one that already
  // exists. The mask drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fileExists(data + "/pelvane"));
  std::string log = readFile(data + "/quorlin.log").valueOr("");
  EXPECT_NE(log.find("Quorlin desktop 0.6.43 starting (data " + data + ")"), std::string::npos) << log;
  // Headless: no start-at-login on a fresh install.
  EXPECT_EQ(readFile(data + "/settings.json").valueOr("").find("\"autostart\": true"), std::string::npos);

  RunOptions o;
  // The same folder and port as the first copy, so this start must meet it.
  o.env = nodeEnv(data, port);
  o.env->set("XDG_ACTIVATION_TOKEN", "tok-1");
  auto second = runCommand({QUORLIN_BIN, "--headless"}, 10s, o);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.out, "A Quorlin node already runs on 127.0.0.1:" + std::to_string(port) +
                            "; this start leaves it running and ends here.\n");
  // With a window, the running copy's window is the answer.
  auto windowed = runCommand({QUORLIN_BIN}, 10s, o);
  EXPECT_EQ(windowed.exitCode, 0) << windowed.err;
  EXPECT_EQ(windowed.out, "");
  // Neither later start may have ended the running copy.
  EXPECT_TRUE(first.value()->alive());
  first.value()->kill();
}

// Whatever holds the port must take the hand-over with a 2xx; any other answer is no copy of ours.
TEST(Startup, HandOverCountsOnlyA2xx) {
  struct Case {
    int status, code;
  };
  for (auto c : std::vector<Case>{{200, 0}, {204, 0}, {404, 1}, {503, 1}}) {
    SCOPED_TRACE(c.status);
    auto l = listenTCP("127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    int port = l->port();
    std::atomic<int> shows{0};
    // Every path gets the same status, but only the hand-over request is counted.
    HttpServer srv(ServerOptions{.handler = [&](ServerRequest& req, ResponseWriter& w) {
      if (req.path == "/api/show") shows++;
      w.writeHeader(c.status);
    }});
    // The listener is handed over already bound, so the port is never free in between.
    srv.start(std::move(l.value()));
    TempDir d;
    RunOptions o;
    o.env = nodeEnv(d.path + "/data", port);
    auto r = runCommand({QUORLIN_BIN, "--headless"}, 30s, o);
    EXPECT_EQ(r.exitCode, c.code) << r.err;
    // Exactly one hand-over in each case: a refusal is not tried again.
    EXPECT_EQ(shows.load(), 1);
    EXPECT_EQ(r.err.find("can't start:") != std::string::npos, c.code == 1) << r.err;
    srv.shutdown();
  }
}

TEST(Startup, PortHeldBySilentListener) {
  // A listener that accepts but never answers: the hand-over times out after about 3 s.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing calls accept. The kernel completes connections up to the backlog, so the client
  // connects and then waits for a reply until its own timeout.
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  TempDir d;
  RunOptions o;
  o.env = nodeEnv(d.path + "/data", port);
  auto t0 = Clock::now();
  auto r = runCommand({QUORLIN_BIN, "--headless"}, 60s, o);
  auto took = Clock::now() - t0;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("can't start: listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
  // The version probe and the hand-over each wait up to 3 s.
  EXPECT_GE(took, 2500ms);
  // Two waits of up to 3 s make about 6 s; the bounds leave room for an early timeout and a slow
  // machine.
  EXPECT_LT(took, 15s);

  // Right after an update the new copy keeps trying for about 20 s before it gives up.
  o.env->set("QUORLIN_UPDATED", "1");
  t0 = Clock::now();
  r = runCommand({QUORLIN_BIN, "--headless"}, 90s, o);
  took = Clock::now() - t0;
  EXPECT_EQ(r.exitCode, 1);
  // The lower bound proves the long retry took place, since the plain start above had to end
  // within 15 s. The upper one leaves time for a last attempt to run out.
  EXPECT_GE(took, 19s);
  EXPECT_LT(took, 45s);
  ::close(fd);
}
