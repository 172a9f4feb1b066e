// Ending the node from outside: every child it started goes before the process does, and a
// child or a container runtime that does not stop when asked holds the exit only to its bound.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "base/files.h"
#include "base/proc.h"
#include "base/util.h"
#include "desktop_proc.h"
#include "fakes/fake_service.h"
#include "testutil.h"

namespace q {
namespace {

using desk::NodeRun;

// The pids the IPFS stand-in recorded for its daemon starts in repo.
std::vector<int> daemonPids(const std::string& repo) {
  std::vector<int> out;
  std::ifstream in(repo + "/standin-calls.log");
  for (std::string line; std::getline(in, line);)
    if (auto j = parseJSON(line); j.ok() && (*j)["cli"] == "daemon") out.push_back((*j)["pid"].get<int>());
  return out;
}

std::vector<int> pidsIn(const std::string& file) {
  std::vector<int> out;
  for (auto& l : split(readFile(file).valueOr(""), '\n'))
    if (int p = std::atoi(trim(l).c_str()); p > 0) out.push_back(p);
  return out;
}

struct Ending {
  int sig;
  bool daemonIgnoresStop;
  bool runtimeHangs;
  const char* want;  // a log line the way out leaves
};

TEST(QuitProcess, StopSignalsEndEveryChildWithinTheirBounds) {
  const Ending cases[] = {
      {SIGTERM, false, false, "quit on SIGTERM"},
      // The daemon gets its 10 s and is killed; the runtime's removal is cut off at its bound.
      {SIGINT, true, true, "storage: the IPFS daemon didn't stop in 10s; killed"},
  };
  for (const Ending& c : cases) {
    SCOPED_TRACE(c.want);
    ::TempDir dir;
    std::string data = dir.path + "/data", hung = dir.path + "/hung";
    ASSERT_TRUE(desk::seedSignedIn(data, [](Settings& s) {
      s.enabled = true;
      s.storage = true;
    }));
    std::string eng = data + "/engines/kubo-v0.43.1";
    ASSERT_TRUE(makeDirs(eng, 0755).ok());
    ASSERT_TRUE(writeFile(eng + "/ipfs", readFile(std::string(QUORLIN_STANDINS) + "/ipfs", 64u << 20).value(), 0755).ok());
    ASSERT_TRUE(writeFile(eng + "/.ok", "", 0644).ok());
    // A container runtime that lists one container of this node and, when it hangs, never
    // finishes a kill or a removal (within any wait of this test).
    std::string cli = dir.path + "/podman";
    desk::writeScript(cli, std::string("case \"$1\" in\n  ps) echo 0123abcd ;;\n") +
                               (c.runtimeHangs ? "  kill|rm) echo $$ >> " + hung + "; exec sleep 3600 ;;\n" : "") +
                               "  *) echo '{}' ;;\nesac\n");
    FakeService svc;
    svc.onJSON("POST /v1/node/storage/sync", json::object());
    int port = desk::freePort();
    Env e = desk::nodeEnv(data, port);
    e.set("QUORLIN_API", svc.url());
    e.set("QUORLIN_CONTAINER_CLI", cli);
    e.unset("QUORLIN_NO_CONTAINERS");
    e.set("QUORLIN_SYNC_SECONDS", "0.2");
    if (c.daemonIgnoresStop) e.set("IPFS_STANDIN_IGNORE_STOP", "1");
    struct Cleanup {
      std::string repo, hung, mark;
      ~Cleanup() {
        for (int p : daemonPids(repo)) killLeftover(p, repo);
        for (int p : pidsIn(hung)) killLeftover(p, mark);
      }
    } cleanup{data + "/ipfs", hung, dir.path};
    NodeRun node({QUORLIN_BIN, "--headless"}, e, port, dir.path + "/node.out");
    ASSERT_TRUE(node.up());
    ASSERT_TRUE(eventually([&] { return jstr(jobj(desk::stateOf(port), "store"), "status") == "running"; }, 60s));
    // The start's clean-up has asked the runtime: the quit knows where to look.
    auto log = [&] { return readFile(data + "/quorlin.log").valueOr(""); };
    ASSERT_TRUE(eventually([&] { return log().find("leftover quorlin.serve containers") != std::string::npos; }))
        << log();
    auto daemons = daemonPids(data + "/ipfs");
    ASSERT_EQ(daemons.size(), 1u);

    ::kill(node.child->pid(), c.sig);
    // Bounded at about 15 s; the margin is the machine's, and the hung parts would hold far longer.
    auto code = node.child->wait(scaled(20s));
    ASSERT_TRUE(code.has_value()) << log();
    EXPECT_EQ(*code, 0) << log();
    EXPECT_FALSE(pidAlive(daemons[0])) << log();
    std::string text = log();
    EXPECT_NE(text.find(c.want), std::string::npos) << text;
    EXPECT_NE(text.find("quit: removing 1 container(s) still running"), std::string::npos) << text;
    if (c.runtimeHangs) {
      EXPECT_NE(text.find("quit: removing [0123abcd]: "), std::string::npos) << text;
    }
    for (int p : pidsIn(hung)) EXPECT_FALSE(pidAlive(p)) << "a hung runtime command outlived the node";
  }
}

}  // namespace
}  // namespace q
