// The command line: the real quorlin binary's sub-commands against the fake service, with
// a temporary data folder; and the sharing flags and the headless status line in process.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "app.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "engines.h"
#include "fakes/raw_socket.h"
#include "fakes/fake_service.h"
#include "headless.h"
#include "node.h"
#include "peercred.h"
#include "storage.h"
#include "testutil.h"
#include "wiring.h"
#include "worker.h"

using namespace q;

namespace {

// The hint names the program as it was run.
const std::string kSignedInText =
    "Signed in as m@quorlin.test. This computer is node n-7.\n"
    "Start it with:  " QUORLIN_BIN " --headless --share bandwidth,cpu,gpu,storage\n";
const std::string kEmailPrompt = "Email (or press Enter to sign in with a link, e.g. Google): ";

// Port 0 lets the kernel pick a free port. The listener is a temporary that ends with this
// expression, leaving the port for the node to bind.
int freePort() { return listenTCP("127.0.0.1:0").value().port(); }

// Every file under dir, as one text.
std::string allFiles(const std::string& dir) {
  std::string all;
  std::error_code ec;
  // With an error code passed in, a folder that does not exist gives an empty text instead of an
  // exception.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file()) all += readFile(e.path().string()).valueOr("");
  return all;
}

// Runs the real binary against a fake service. Settings travel through the data folder: the tests
// write it before a run and read it back afterwards, so they see what the other process saved.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is named but not created, which lets a test prove that nothing started by
    // checking that it is still missing. Table tests call SetUp again between cases, so it must
    // also wipe the folder and restore the default routes.
    data = dir.path + "/data";
    (void)removeAll(data);
    svc.clearLog();
    port = freePort();
    // The reply repeats the email it was sent, so the "Signed in as" line shows what the program
    // really submitted.
    svc.on("POST /v1/auth/login", [](const FakeRequest& r) {
      return FakeReply::json({{"token", "sess-1"}, {"email", jstr(r.jsonBody(), "email")}});
    });
    svc.on("POST /v1/auth/signup", [](const FakeRequest& r) {
      return FakeReply::json({{"token", "sess-1"}, {"email", jstr(r.jsonBody(), "email")}});
    });
    svc.onJSON("POST /v1/nodes/register", {{"nodeId", "n-7"}, {"nodeToken", "nt-7"}});
    svc.onJSON("POST /v1/auth/device", {{"deviceCode", "dc-1"},
                                        {"userCode", "ABCD-1234"},
                                        {"verifyUrl", "https://quorlin.test/device?c=1"},
                                        {"interval", 2},
                                        {"expiresIn", 60}});
  }

  // Starts from the test's own environment to keep PATH and the like, then points the program at
  // the fake service. Credentials set in the surrounding shell are removed, since they would
  // answer prompts that the tests expect. The extra values go in last and so override the
  // fixture's own, as when a case sets QUORLIN_API to a dead port.
  Env env(const std::map<std::string, std::string>& extra = {}) {
    Env e = Env::current();
    e.set("QUORLIN_DATA", data);
    e.set("QUORLIN_API", svc.url());
    e.set("QUORLIN_UI_PORT", std::to_string(port));
    e.set("QUORLIN_NO_UPDATE", "1");
    e.set("QUORLIN_RELAY", "ws://127.0.0.1:9/agent");  // no hub answers: nothing leaves the machine
    for (const char* k : {"QUORLIN_EMAIL", "QUORLIN_PASSWORD", "QUORLIN_UPDATED"}) e.unset(k);
    for (auto& [k, v] : extra) e.set(k, v);
    return e;
  }
  RunResult run(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {},
                const std::string& input = {}) {
    std::vector<std::string> argv{QUORLIN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.env = env(extra);
    o.input = input;
    return runCommand(argv, 30s, o);
  }
  // Opens the store anew on each call, so the result is what is on disk now and not a copy from
  // before the child ran.
  Settings settings() { return Store::open(data).value()->Get(); }
  // Puts a signed-in state on disk without any request. Call it before startNode, since a running
  // node holds its own settings and can write them back over this.
  void signInNode7() {
    Store::open(data).value()->Update([](Settings& s) {
      s.email = "m@quorlin.test";
      s.session = "sess-1";
      s.nodeId = "n-7";
      s.nodeToken = "nt-7";
    });
  }
  // The headless node on the fixture's settings, once its local UI answers.
  std::unique_ptr<Child> startNode() {
    auto child = Child::start(ChildOptions{.argv = {QUORLIN_BIN, "--headless"}, .env = env(), .logPath = dir.path + "/node.out"});
    EXPECT_TRUE(child.ok());
    if (!child.ok()) return nullptr;
    // status exits with 0 once the node's local UI answers, which makes it the readiness check; a
    // request sent earlier could find no listener.
    EXPECT_TRUE(eventually([&] { return run({"status"}).exitCode == 0; }));
    return std::move(child.value());
  }

  TempDir dir;
  FakeService svc;
  std::string data;
  int port = 0;
};

}  // namespace

TEST_F(CliTest, BadCommandsAndFlagsGiveTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errHas;
  };
  const std::string valid = " (valid: all, bandwidth, cpu, gpu, storage, split)\n";
  // Share names are trimmed and lower-cased before they are looked up, so " GPUs" is reported as
  // "gpus", and of "foo,bar" the first unknown name is reported. Asking for help with -h ends with
  // code 0 but still writes to the error stream, which is why the loop can demand an empty
  // standard output for all rows.
  std::vector<Case> cases = {
      {{"--share", "foo,bar"}, 2, "quorlin: unknown share \"foo\"" + valid},
      {{"--headless", "--share=cpu, GPUs"}, 2, "quorlin: unknown share \"gpus\"" + valid},
      {{"frobnicate"}, 2, "  status        print the status line of the node running on this computer\n"},
      {{"frobnicate"}, 2, "unknown command \"frobnicate\""},
      {{"login", "--nope"}, 2, "Usage of login"},
      {{"login", "-nope"}, 2, "flag provided but not defined: --nope\n"},
      {{"login", "--signup=maybe"}, 2, "Usage of login"},
      {{"login", "--email"}, 2, "flag needs an argument"},
      {{"login", "extra"}, 2, "Usage of login"},
      {{"logout", "--all"}, 2, "Usage of logout"},
      {{"status", "now"}, 2, "Usage of status"},
      {{"login", "-h"}, 0, "sign in with a link (Google or email) opened on any phone or computer"},
      // Words after the node's own flags: a sub-command goes first, and nothing runs.
      {{"--headless", "status"}, 2, "unexpected argument: status\nUsage: " QUORLIN_BIN " [flags]"},
      {{"--version", "extra"}, 2, "unexpected argument: extra\n"},
      {{"--headless", "--", "login"}, 2, "unexpected argument: login\n"},
  };
  for (auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, c.code) << c.args[0] << " " << c.args.back();
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.args[0] << " " << c.args.back();
    // A missing data folder shows that the arguments were judged before any settings were opened.
    EXPECT_FALSE(fileExists(data)) << c.args[0] << ": nothing may start";
  }
  EXPECT_EQ(svc.count(), 0u);
}

TEST_F(CliTest, HelpListsTheSubCommands) {
  struct Case {
    std::vector<std::string> args;
    // The help command writes to standard output, while the -h and --help flags write to the error
    // stream.
    bool toStdout;
    std::string has;
  };
  std::vector<Case> cases = {
      {{"help"}, true, "disk space to offer for storage, in GB"},
      {{"-h"}, false, "disk space to offer for storage, in GB"},
      {{"status", "-h"}, false, "The line reads: [quorlin] <hub status> | served <bytes> B"},
      {{"status", "--help"}, false, "\nUsage of status: no flags\n"},
      {{"setup", "--help"}, false, "setup: set up the container runtime for jobs (runs setup-system, with sudo "
                                   "unless root)\nUsage of setup: no flags\n"},
      {{"logout", "--help"}, false, "\nUsage of logout: no flags\n"},
      {{"setup-system", "--help"}, false, "\n  --user string\n"},
      {{"login", "--help"}, false, "\n  --email string\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args);
    EXPECT_EQ(r.exitCode, 0);
    const std::string& text = c.toStdout ? r.out : r.err;
    EXPECT_NE(text.find(c.has), std::string::npos) << text;
    // Text that ends in a colon would be a usage heading with no flags under it.
    EXPECT_FALSE(endsWith(text, ":\n")) << "an empty usage: " << text;
    // One-word commands print the program's whole usage, which the checks below read; the help of
    // a sub-command stops here.
    if (c.args.size() > 1) continue;
    EXPECT_TRUE(startsWith(text, "Usage: " QUORLIN_BIN " [flags]")) << text;
    // Names are padded to 13 columns plus a space, so "login" is followed by nine blanks and
    // "setup-system", 12 letters long, by two. The blanks also keep "setup" from matching the line
    // of "setup-system".
    for (const char* cmd : {"login", "logout", "status", "setup", "setup-system", "help"})
      EXPECT_NE(text.find(fmt::format("\n  {:<13} ", cmd)), std::string::npos) << cmd;
    // The flags in the form the README and the hints use.
    for (const char* flag :
         {"\n  --headless\n", "\n  --share string\n", "\n  --storage-gb int\n", "\n  --version\n",
          "resources to share, e.g. bandwidth,cpu,gpu,storage,split or all"})
      EXPECT_NE(text.find(flag), std::string::npos) << flag << text;
    // Flags are shown with two dashes, although the parser takes one dash too, as the sign-up case
    // in PasswordSignIn does.
    EXPECT_EQ(text.find("\n  -headless"), std::string::npos) << text;
  }
}

TEST_F(CliTest, PasswordSignIn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input;
    std::string path, password, outBefore;
  };
  // The last case pipes both answers in. Blanks around them are trimmed, and the line break after
  // "Password: " comes from the program, as piped input is not echoed. The other cases find their
  // values in flags or environment and expect no prompt at all.
  std::vector<Case> cases = {
      {"flag and environment ask nothing", {"login", "--email", "m@quorlin.test"}, {{"QUORLIN_PASSWORD", "pw-env-1"}},
       "", "/v1/auth/login", "pw-env-1", ""},
      {"email from the environment", {"login"}, {{"QUORLIN_EMAIL", "m@quorlin.test"}, {"QUORLIN_PASSWORD", "pw-env-2"}},
       "", "/v1/auth/login", "pw-env-2", ""},
      {"sign-up", {"login", "-signup", "-email=m@quorlin.test"}, {{"QUORLIN_PASSWORD", "pw-env-3"}}, "",
       "/v1/auth/signup", "pw-env-3", ""},
      {"both from the input, trimmed", {"login"}, {}, "  m@quorlin.test \n  pw-typed-4 \n", "/v1/auth/login",
       "pw-typed-4", kEmailPrompt + "Password: \n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the earlier requests, so that the lookup below can find nothing but this case's own.
    svc.clearLog();
    auto r = run(c.args, c.env, c.input);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, c.outBefore + kSignedInText);
    auto req = svc.last("POST " + c.path);
    ASSERT_TRUE(req);
    json body = req->jsonBody();
    // The whole body is compared, so any additional key in the request fails the test.
    EXPECT_EQ(body, json({{"email", "m@quorlin.test"}, {"password", c.password}}));  // no ref key
    Settings s = settings();
    EXPECT_EQ(s.session, "sess-1");
    EXPECT_EQ(s.nodeToken, "nt-7");
    // The node is registered with the session that the sign-in has just returned.
    EXPECT_EQ(svc.last("POST /v1/nodes/register")->headers.get("Authorization"), "Bearer sess-1");
    // The password is never shown, logged or stored.
    EXPECT_EQ(r.out.find(c.password), std::string::npos);
    EXPECT_EQ(r.err.find(c.password), std::string::npos);
    // Searches every file below the data folder, logs included, not just the settings.
    EXPECT_EQ(allFiles(data).find(c.password), std::string::npos);
  }
}

TEST_F(CliTest, FailedSignInsEndWithTheMessageAndCode1) {
  FakeReply garbage;
  garbage.body = "<html>502 from a proxy</html>";
  struct Case {
    const char* name;
    std::string route;
    FakeReply reply;
    std::string err;  // exact, or a prefix when it ends in "*"
    std::map<std::string, std::string> env;
  };
  // An error answer without text falls back to a message with the status code, here 502. The last
  // two cases need no route: one points to a port where nothing listens, the other to a folder
  // below /proc, where none can be created.
  std::vector<Case> cases = {
      {"refused", "POST /v1/auth/login", FakeReply::json({{"error", "Wrong email or password."}}, 401),
       "quorlin: Wrong email or password.\n", {}},
      {"garbage answer", "POST /v1/auth/login", garbage, "quorlin: *", {}},
      {"error without text", "POST /v1/auth/login", FakeReply::json(nullptr, 502),
       "quorlin: Something went wrong (502)\n", {}},
      {"registration blocked", "POST /v1/nodes/register", FakeReply::json({{"error", "This computer is blocked."}}, 403),
       "quorlin: This computer is blocked.\n", {}},
      {"unreachable", "", {}, "quorlin: Can't reach Quorlin. Check your internet connection.\n",
       {{"QUORLIN_API", "http://127.0.0.1:9"}}},
      {"data folder cannot be made", "", {}, "quorlin: *", {{"QUORLIN_DATA", "/proc/quorlin-no/data"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the default routes and wipes the data folder; otherwise the refusal set up by one
    // case would still answer in the next.
    CliTest::SetUp();
    if (!c.route.empty()) svc.on(c.route, c.reply);
    // A copy, because the password is added to it. The name hides the fixture's env() inside this
    // loop, while run() still calls that method.
    auto env = c.env;
    env["QUORLIN_PASSWORD"] = "pw-secret-9";
    auto r = run({"login", "--email", "m@quorlin.test"}, env);
    EXPECT_EQ(r.exitCode, 1);
    if (c.err.back() == '*') {
      EXPECT_TRUE(startsWith(r.err, c.err.substr(0, c.err.size() - 1))) << r.err;
      // The pattern "quorlin: *" is 10 characters long, so the output needs at least 11: the 9 of
      // the prefix, the line break and at least one character of message.
      EXPECT_GT(r.err.size(), c.err.size());
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("pw-secret-9"), std::string::npos);
  }
}

TEST_F(CliTest, RegistrationRefusedWithSessionGoneSignsOut) {
  svc.onJSON("POST /v1/nodes/register", {{"error", "Please sign in again."}}, 401);
  // An id from an earlier registration is planted, to see that it outlives the sign-out below.
  Store::open(data).value()->Update([](Settings& s) { s.nodeId = "n-old"; });
  auto r = run({"login", "--email", "m@quorlin.test"}, {{"QUORLIN_PASSWORD", "pw"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "quorlin: Please sign in again.\n");
  Settings s = settings();
  // The login itself succeeded; it is the 401 from the registration that leaves session and email
  // empty. The node id is kept.
  EXPECT_EQ(s.session, "");
  EXPECT_EQ(s.email, "");
  EXPECT_EQ(s.nodeId, "n-old");
}

// A person at a terminal: the email is typed at the prompt and the password with echo off.
TEST_F(CliTest, PasswordFromTheTerminalPromptIsNotEchoed) {
  const std::string password = "hunter2-Pty";
  // Arguments and environment are laid out before the fork. The test process has other threads, so
  // the child may use nothing but async-signal-safe calls such as execve and _exit, and must not
  // allocate.
  std::vector<std::string> envs = env().entries();
  std::vector<char*> envp;
  // The pointers lead into the strings of envs, which therefore must not change or go away before
  // the exec.
  for (auto& e : envs) envp.push_back(e.data());
  // execve finds the end of the list by this null pointer.
  envp.push_back(nullptr);
  std::string bin = QUORLIN_BIN, cmd = "login";
  char* argv[] = {bin.data(), cmd.data(), nullptr};
  int master = -1;
  // The child gets the terminal's other end as its standard input, output and error, so the
  // program believes a person is typing.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  std::string screen;
  // Collects output until the wanted text appears, the time is up or the child closes the
  // terminal. It searches everything read so far, not just the new part, so text that has already
  // arrived is found without waiting. Polling in steps of 50 ms keeps the deadline in force while
  // the child is silent.
  auto readUntil = [&](const std::string& want, Duration d) {
    auto until = Clock::now() + d;
    while (screen.find(want) == std::string::npos && Clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[512];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;  // the child closed the terminal
      screen.append(buf, size_t(n));
    }
    return screen.find(want) != std::string::npos;
  };
  EXPECT_TRUE(readUntil(kEmailPrompt, scaled(10s))) << screen;
  // The address has 14 characters and the carriage return makes 15. Enter sends \r on a terminal,
  // and the line discipline turns it into the newline that the program reads.
  ASSERT_EQ(::write(master, "m@quorlin.test\r", 15), 15);
  EXPECT_TRUE(readUntil("Password: ", scaled(10s))) << screen;
  std::this_thread::sleep_for(100ms);  // the echo is switched off right after the prompt
  std::string typed = password + "\r";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  EXPECT_TRUE(readUntil("Start it with:", scaled(15s))) << screen;
  // Waits for a text that is not expected, in order to drain what is still coming for up to 300
  // ms. The screen is then as complete as possible for the checks below.
  readUntil("\x04never", 300ms);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0);
  EXPECT_NE(screen.find("Signed in as m@quorlin.test. This computer is node n-7."), std::string::npos) << screen;
  EXPECT_EQ(screen.find(password), std::string::npos) << screen;
  auto req = svc.last("POST /v1/auth/login");
  ASSERT_TRUE(req);
  // Proves that the password arrived; that it is missing from the screen would mean little if it
  // had never been read.
  EXPECT_EQ(jstr(req->jsonBody(), "password"), password);
}

TEST_F(CliTest, LinkSignIn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string startRoute;
    FakeReply start, poll;
    int code;
    std::string err;
  };
  FakeReply token = FakeReply::json({{"token", "sess-link"}, {"email", "m@quorlin.test"}});
  // A filler: start is used just when startRoute is set, and otherwise the fixture's own device
  // route answers.
  FakeReply ok;  // the fixture's start answer
  std::vector<Case> cases = {
      {"empty email at the prompt, approved", {"login"}, "\n", "", ok, token, 0, ""},
      {"expired", {"login", "--browser"}, "", "", ok, FakeReply::json({{"error", "expired"}}, 410), 1,
       "quorlin: the sign-in link expired; start again\n"},
      {"refused", {"login", "--browser"}, "", "", ok, FakeReply::json({{"error", "Sign-in declined."}}, 403), 1,
       "quorlin: Sign-in declined.\n"},
      {"start fails", {"login", "--browser"}, "", "POST /v1/auth/device", FakeReply::json({}, 500), token, 1,
       "quorlin: Something went wrong (500)\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes the session that the approved case saved, since the failing cases expect an empty one.
    CliTest::SetUp();
    if (!c.startRoute.empty()) svc.on(c.startRoute, c.start);
    svc.on("POST /v1/auth/device/poll", c.poll);
    auto r = run(c.args, {}, c.input);
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.err, c.err);
    // Without a start route the device request succeeded, so the link and the code must have been
    // shown.
    if (c.startRoute.empty()) {
      EXPECT_NE(r.out.find("\nOpen this link on any phone or computer, sign in (Google or email) and approve:\n\n"
                           "    https://quorlin.test/device?c=1\n\nCode: ABCD-1234   (check it matches on the page)\n\n"
                           "Waiting for approval… (Ctrl+C to stop)\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(jstr(svc.last("POST /v1/auth/device/poll")->jsonBody(), "deviceCode"), "dc-1");
      // The device code is what the poll exchanges for a session, so it must stay out of the
      // output; the code meant for the person is ABCD-1234.
      EXPECT_EQ(r.out.find("dc-1"), std::string::npos);
    }
    if (c.code == 0) {
      EXPECT_TRUE(endsWith(r.out, kSignedInText)) << r.out;
      // This holds because the approved case is the one that reaches the link through an empty
      // answer at the email prompt; the --browser cases are never asked.
      EXPECT_TRUE(startsWith(r.out, kEmailPrompt));
      EXPECT_EQ(settings().session, "sess-link");
      EXPECT_EQ(settings().nodeToken, "nt-7");
    } else {
      EXPECT_EQ(settings().session, "");
    }
  }
}

// Another user of the computer cannot drive the running node, while the member's own
// command line and local engines go on as before.
TEST_F(CliTest, OtherUsersCannotDriveTheNode) {
  if (::geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
  if (!PeerUsers::open()) GTEST_SKIP() << "the kernel offers no socket diagnostics";
  signInNode7();
  auto node = startNode();
  ASSERT_TRUE(node);
  std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // One request would change state and one just reads it. Both carry the right Host and the
  // X-Quorlin header, so the 403 can be put down to the user behind the connection.
  for (std::string req : {"POST /api/logout HTTP/1.1\r\n" + host + "X-Quorlin: 1\r\nContent-Length: 0\r\n\r\n",
                          "GET /api/state HTTP/1.1\r\n" + host + "X-Quorlin: 1\r\n\r\n"}) {
    ForeignClient nobody(65534, port, req);
    std::string a = nobody.answer(10s);
    EXPECT_TRUE(startsWith(a, "HTTP/1.1 403 Forbidden\r\n")) << a;
    EXPECT_TRUE(endsWith(a, "\r\n\r\nforbidden\n")) << a;
  }
  auto st = run({"status"});
  EXPECT_EQ(st.exitCode, 0) << st.err;
  // The other user's logout had no effect: the node is still signed in, and its own user can still
  // ask it.
  EXPECT_FALSE(startsWith(st.out, "[quorlin] signed-out")) << st.out;
  // An engine's call reaches the relay, which answers for itself.
  int fd = dialLoopback(port);
  ASSERT_GE(fd, 0);
  // This request goes out as the test's own user and without the X-Quorlin header, as a local
  // engine would send it. The 400 with its usage text comes from the relay itself, so the call got
  // past the check that answers 403.
  sendAll(fd, "GET /relay/abc HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  std::string relayed = readFor(fd, 30s, "use /relay/");
  ::close(fd);
  EXPECT_TRUE(startsWith(relayed, "HTTP/1.1 400 ")) << relayed;
  auto out = run({"logout"});
  EXPECT_EQ(out.out, "Signed out.\n") << out.err;
  node->stop();
}

// Without a node the settings are edited; with one, the command line signs out through its
// local UI, since the node holds the settings and goes on with the session it has.
TEST_F(CliTest, LogoutKeepsTheNodeIdAndSaysWhetherASessionWasRemoved) {
  // Both ways have to give the same output and leave the same settings behind.
  for (bool withNode : {false, true}) {
    SCOPED_TRACE(withNode ? "through the running node" : "in the settings");
    signInNode7();
    std::unique_ptr<Child> node;
    if (withNode) node = startNode();
    // The same command runs twice: the first removes the session, the second finds none. Both end
    // with code 0, so a repeated logout is no error.
    for (std::string said : {"Signed out.\n", "Not signed in.\n"}) {
      auto r = run({"logout"});
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_EQ(r.out, said);
      if (node) {
        // Asks the node as well, since a sign-out that reached just the file would leave it
        // working with the old session.
        EXPECT_TRUE(startsWith(run({"status"}).out, "[quorlin] signed-out |"));
      }
      Settings s = settings();
      EXPECT_EQ(s.email, "");
      EXPECT_EQ(s.session, "");
      EXPECT_EQ(s.nodeToken, "");
      // The id stays while the node's token goes.
      EXPECT_EQ(s.nodeId, "n-7");
    }
    if (node) node->stop();
  }
}

// A sign-in from here would not reach a running node, which would write its own account
// back over it: a password sign-in goes through the node, a link sign-in is refused.
TEST_F(CliTest, LoginGoesThroughARunningNode) {
  signInNode7();
  auto node = startNode();
  ASSERT_TRUE(node);
  // Set after the node has started with the first account, so the new names can come just from the
  // sign-in made through it.
  svc.onJSON("POST /v1/auth/login", {{"token", "sess-o"}, {"email", "other@quorlin.test"}});
  svc.onJSON("POST /v1/nodes/register", {{"nodeId", "node-o"}, {"nodeToken", "tok-o"}});
  auto in = run({"login", "--email", "other@quorlin.test"}, {{"QUORLIN_PASSWORD", "pw"}});
  EXPECT_EQ(in.exitCode, 0) << in.err;
  EXPECT_NE(in.out.find("Signed in as other@quorlin.test. This computer is node node-o.\n"), std::string::npos) << in.out;
  EXPECT_EQ(in.out.find("Start it with"), std::string::npos) << in.out;  // it runs already
  // The service gets the same body as from a sign-in without a node.
  EXPECT_EQ(svc.last("POST /v1/auth/login")->jsonBody(), json({{"email", "other@quorlin.test"}, {"password", "pw"}}));
  EXPECT_EQ(settings().email, "other@quorlin.test");  // the running node wrote it

  svc.onJSON("POST /v1/auth/login", {{"error", "wrong password"}}, 401);
  auto bad = run({"login", "--email", "other@quorlin.test"}, {{"QUORLIN_PASSWORD", "nope"}});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("wrong password"), std::string::npos) << bad.err;
  // The refused password must not be repeated in the error.
  EXPECT_EQ(bad.err.find("nope"), std::string::npos);
  // A link sign-in is refused while the node runs, and the message tells the person the order of
  // steps: stop, sign in, start.
  auto link = run({"login", "--browser"});
  EXPECT_EQ(link.exitCode, 1);
  EXPECT_NE(link.err.find("stop it, run `" QUORLIN_BIN " login` again, then start it"), std::string::npos) << link.err;
  node->stop();
}

TEST_F(CliTest, SetupRunsSudoUnlessRoot) {
  std::string bin = dir.path + "/bin", empty = dir.path + "/empty", log = dir.path + "/sudo.log";
  ASSERT_TRUE(makeDirs(bin, 0755).ok());
  ASSERT_TRUE(makeDirs(empty, 0755).ok());
  ASSERT_TRUE(writeFile(bin + "/sudo", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$SUDO_LOG\"\nexit ${SUDO_RC:-0}\n", 0755).ok());
  std::string path = bin + ":" + getenvStr("PATH");
  if (::geteuid() == 0) {
    // Root runs the set-up itself, which refuses a member this machine does not have.
    auto r = run({"setup"}, {{"PATH", path}, {"SUDO_LOG", log}, {"USER", "no-such-member"}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("no such user: no-such-member"), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(log)) << "sudo ran";
    return;
  }
  struct Case {
    std::string path, rc;
    int code;
  };
  // Any failure becomes code 1: sudo ending with 3 gives 1 and not 3, and so does a PATH without
  // sudo.
  for (auto& c : std::vector<Case>{{path, "0", 0}, {path, "3", 1}, {empty, "0", 1}}) {
    (void)removeAll(log);
    auto r = run({"setup"}, {{"PATH", c.path}, {"SUDO_LOG", log}, {"SUDO_RC", c.rc}, {"USER", "tester"}});
    EXPECT_EQ(r.exitCode, c.code) << c.path << " " << c.rc << " " << r.err;
    if (c.path == path) {
      // The program hands sudo its own resolved path, so the expected one has symbolic links
      // removed too. The member's name comes from USER.
      std::string self = std::filesystem::canonical(QUORLIN_BIN).string();
      EXPECT_EQ(readFile(log).valueOr(""), self + "\nsetup-system\n--user\ntester\n");
    }
  }
}

// A state document nested past the JSON bound reads as an empty one: the line still prints.
TEST_F(CliTest, StatusOfADeepStateDocument) {
  // A second fake service plays the node's local UI; its port replaces the fixture's through the
  // extra variables.
  FakeService ui;
  ui.on("GET /api/state", FakeReply{200, R"({"status":)" + std::string(100000, '[') + std::string(100000, ']') + "}"});
  auto r = run({"status"}, {{"QUORLIN_UI_PORT", std::to_string(ui.port())}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(startsWith(r.out, "[quorlin] ")) << r.out;
}

// The headless node: its log on the terminal, `status` reading its state, and the device
// routes signing it in.
TEST_F(CliTest, HeadlessNodeStatusAndDeviceRoutes) {
  // Before a node is started, status has to fail with a reason and not print an empty line.
  auto r0 = run({"status"});
  EXPECT_EQ(r0.exitCode, 1);
  EXPECT_TRUE(startsWith(r0.err, "quorlin: isn't running (")) << r0.err;

  // Holds the node's output in memory, with room for 1,048,576 bytes, so that the hint can be
  // searched for while the node is still running.
  auto buf = std::make_shared<RingBuf>(1 << 20);
  ChildOptions co;
  co.argv = {QUORLIN_BIN, "--headless"};
  co.env = env();
  co.buffer = buf;
  auto child = Child::start(co);
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(eventually([&] { return run({"status"}).exitCode == 0; }));
  auto r = run({"status"});
  EXPECT_EQ(r.out, "[quorlin] signed-out | served 0 B, 0 requests, 0 tunnels | jobs gpu 0 cpu 0 | storage off (0 pieces)\n");
  EXPECT_NE(buf->text().find("not signed in: run `" QUORLIN_BIN " login` first"), std::string::npos) << buf->text();

  HttpClient c;
  // Calls the node's local UI. If the request fails or the answer is not JSON, an empty value
  // comes back, so the comparison that follows fails instead of crashing the test.
  auto call = [&](const std::string& method, const std::string& path) {
    ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers.set("X-Quorlin", "1");
    req.hasBody = method == "POST";
    auto res = c.Do(req);
    EXPECT_TRUE(res.ok());
    return res.ok() ? parseJSON(res->body).valueOr(json()) : json();
  };
  // A pending answer keeps the first sign-in waiting, so that there is something to cancel.
  svc.onJSON("POST /v1/auth/device/poll", {{"error", "pending"}}, 428);
  EXPECT_EQ(jstr(call("POST", "/api/auth/device"), "status"), "waiting");
  EXPECT_EQ(call("POST", "/api/auth/device/cancel"), json({{"ok", true}}));
  svc.onJSON("POST /v1/auth/device", {{"deviceCode", "dc-2"},
                                      {"userCode", "WXYZ-9876"},
                                      {"verifyUrl", "https://quorlin.test/device?c=2"},
                                      {"interval", 2},
                                      {"expiresIn", 60}});
  // Answers by device code. Should the cancelled sign-in with dc-1 still be polling, it would
  // receive sess-old, and the session check at the end would reveal it.
  svc.on("POST /v1/auth/device/poll", [](const FakeRequest& req) {
    if (jstr(req.jsonBody(), "deviceCode") != "dc-2") return FakeReply::json({{"token", "sess-old"}});
    return FakeReply::json({{"token", "sess-new"}, {"email", "m@quorlin.test"}});
  });
  json doc = call("POST", "/api/auth/device");
  EXPECT_EQ(jstr(doc, "code"), "WXYZ-9876");
  // The node polls on its own, at the interval of 2 seconds given by the service, so the test has
  // to wait for the result.
  EXPECT_TRUE(eventually([&] { return jstr(call("GET", "/api/auth/device"), "status") == "done"; }));
  // Read from disk: the node must have saved the session of the second sign-in and registered with
  // it.
  EXPECT_EQ(settings().session, "sess-new");
  EXPECT_EQ(settings().nodeToken, "nt-7");
  (*child)->stop();
}

TEST(Share, FlagsSetTheSwitches) {
  struct Case {
    std::string share;
    int64_t gb;
    bool enabled, cpu, gpu, storage, split;
    int64_t storageGB;
    bool consent;
  };
  // Defaults before: enabled on, every resource off, 20 GB, no consent.
  std::vector<Case> cases = {
      {"", 0, true, false, false, false, false, 20, false},
      {"cpu,storage", 0, true, true, false, true, false, 20, true},
      {"split", 0, false, false, true, false, true, 20, true},
      {"GPU, Storage", 0, true, false, true, true, false, 20, true},
      {"all", 0, true, true, true, true, true, 20, true},
      {"bandwidth", 5000, true, false, false, false, false, 5000, true},
      {"nothing,known", 0, false, false, false, false, false, 20, true},
      {"", 7, true, false, false, false, false, 7, false},
      {"", -3, true, false, false, false, false, 20, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.share + " " + std::to_string(c.gb));
    TempDir d;
    auto store = Store::open(d.path).value();
    applyShare(*store, c.share, c.gb);
    Settings s = store->Get();
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.cpu, c.cpu);
    EXPECT_EQ(s.gpu, c.gpu);
    EXPECT_EQ(s.storage, c.storage);
    EXPECT_EQ(s.split, c.split);
    EXPECT_EQ(s.storageGB, c.storageGB);
    EXPECT_EQ(s.consent, c.consent ? 1 : 0);
    if (c.consent) {
      // The time has the shape YYYY-MM-DDThh:mm:ssZ: 10 characters of date, the T at index 10, 8
      // of time and the Z, 20 in all.
      ASSERT_EQ(s.consentAt.size(), 20u) << s.consentAt;
      EXPECT_EQ(s.consentAt[10], 'T');
      EXPECT_EQ(s.consentAt.back(), 'Z');
    }
  }
  // A resource not named is turned off.
  TempDir d;
  auto store = Store::open(d.path).value();
  // The second call must undo what the first turned on, because the list replaces the earlier
  // choice and does not add to it.
  applyShare(*store, "all", 0);
  applyShare(*store, "cpu", 0);
  EXPECT_FALSE(store->Get().gpu);
  EXPECT_TRUE(store->Get().cpu);
}

TEST(Headless, StatusLine) {
  struct Case {
    json doc;
    std::string line;
  };
  // Numbers print in their shortest form and switch to an exponent at a million: 999999 stays as
  // it is, 1000000 becomes 1e+06 and 12345678 becomes 1.2345678e+07. A missing value prints as
  // <nil>, and a document that is not an object is treated like an empty one.
  std::vector<Case> cases = {
      {json::parse(R"({"status":"connected","stats":{"bytes":1500000,"requests":12,"openNow":3},
                      "jobs":{"gpu":0,"cpu":4},"store":{"status":"running","pins":999999}})"),
       "[quorlin] connected | served 1.5e+06 B, 12 requests, 3 tunnels | jobs gpu 0 cpu 4 | storage running (999999 pieces)\n"},
      {json::parse(R"({"status":"blocked","stats":{"bytes":1000000,"requests":0.5},"store":{"pins":12345678}})"),
       "[quorlin] blocked | served 1e+06 B, 0.5 requests, <nil> tunnels | jobs gpu <nil> cpu <nil> | storage <nil> "
       "(1.2345678e+07 pieces)\n"},
      {json::object(),
       "[quorlin] <nil> | served <nil> B, <nil> requests, <nil> tunnels | jobs gpu <nil> cpu <nil> | storage <nil> (<nil> "
       "pieces)\n"},
      {json::array(),
       "[quorlin] <nil> | served <nil> B, <nil> requests, <nil> tunnels | jobs gpu <nil> cpu <nil> | storage <nil> (<nil> "
       "pieces)\n"},
  };
  for (auto& c : cases) EXPECT_EQ(statusLine(c.doc), c.line);
}

TEST(Headless, LoopPrintsTheStatusLineAndWarnsWithoutSession) {
  TempDir d;
  auto store = Store::open(d.path).value();
  HeadlessHooks h;
  h.store = store.get();
  h.program = "/opt/q/quorlin";
  h.status.hubStatus = [] { return std::string("signed-out"); };
  h.status.stats = [] { return statsJSON(Stats{}); };
  // The first number is the gpu count and the second the cpu count, so the line must read "gpu 0
  // cpu 2".
  h.status.jobsDone = [] { return std::pair<int64_t, int64_t>(0, 2); };
  // The storage size is in bytes; the last check expects 1500000000 to come out as 1.5 GB, counted
  // in thousands and not in powers of 1024.
  h.status.storage = [] { return StatusHooks::Storage{"off", 1500000000, 7}; };

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Text already buffered has to go to the real output before descriptor 1 is switched to the
  // pipe, or it would turn up among the captured lines.
  std::fflush(stdout);
  // Keeps the real standard output so that it can be put back after the loop.
  int saved = ::dup(1);
  ::dup2(fds[1], 1);
  Ctx ctx = Ctx::withCancel(Ctx());
  std::thread t([&] { headlessLoop(h, ctx, 30ms); });
  // Long enough for a 30 ms loop to print its first lines; the checks below read just the first
  // three.
  std::this_thread::sleep_for(100ms);
  ctx.cancel();
  // The thread must have ended before descriptor 1 is put back, or late lines would go to the real
  // output.
  t.join();
  // Pushes the loop's last buffered lines into the pipe while descriptor 1 still points there.
  std::fflush(stdout);
  setLogToStdout(false);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fds[1]);
  std::string got;
  char buf[4096];
  // The read returns 0, and the loop ends, because both write ends are gone: descriptor 1 was
  // replaced and fds[1] closed. With one left open this would block forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  ::close(fds[0]);

  // The warning at start, then each status line followed by how to sign in.
  auto lines = split(got, '\n');
  ASSERT_GE(lines.size(), 4u) << got;
  const std::string hint = "not signed in: run `/opt/q/quorlin login` first";
  // The log line has something in front of the hint, so its end is compared; the later hint on
  // lines[2] stands alone and must match exactly.
  EXPECT_TRUE(endsWith(lines[0], " " + hint)) << lines[0];
  EXPECT_EQ(lines[1], "[quorlin] signed-out | served 0 B, 0 requests, 0 tunnels | jobs gpu 0 cpu 2 | storage off (7 pieces)");
  EXPECT_EQ(lines[2], hint);
  EXPECT_EQ(headlessStatus(h.status)["store"]["usedGB"], 1.5);
}

// The demo's run: the service stand-in with its hub, a sign-in and the headless node, set up
// as scripts/demo does. Both quorlin processes run under strace, which proves that every
// address they reach is a loopback one.
TEST(Demo, NodeReachesTheStandInHubOnLoopbackOnly) {
  ASSERT_FALSE(lookPath("strace").empty()) << "strace is needed (scripts/setup --tests installs it)";
  TempDir d;
  // The q:: is needed: out here a plain freePort() would be ambiguous between the library's
  // function and the helper at the top.
  std::string svcAddr = "127.0.0.1:" + std::to_string(q::freePort().value());
  std::string hubAddr = "127.0.0.1:" + std::to_string(q::freePort().value());
  auto svcOut = std::make_shared<RingBuf>(1 << 20);
  auto service = Child::start(ChildOptions{.argv = {QUORLIN_STANDINS "/service", svcAddr, hubAddr}, .buffer = svcOut});
  ASSERT_TRUE(service.ok());
  ASSERT_TRUE(eventually([&] { return svcOut->text().find("listening") != std::string::npos; })) << svcOut->text();

  Env e = Env::current();
  e.set("QUORLIN_DATA", d.path + "/data");
  e.set("QUORLIN_API", "http://" + svcAddr);
  e.set("QUORLIN_RELAY", "ws://" + hubAddr + "/agent");
  e.set("QUORLIN_UI_PORT", std::to_string(q::freePort().value()));
  e.set("QUORLIN_NO_UPDATE", "1");
  for (const char* k : {"QUORLIN_EMAIL", "QUORLIN_PASSWORD", "QUORLIN_UPDATED"}) e.unset(k);
  // Builds a command that runs the program under strace. -f also follows threads and child
  // processes, and -o sends the trace to its own file, so the program's own output stays readable.
  auto traced = [&](const std::string& trace, std::vector<std::string> args) {
    std::vector<std::string> argv = {"strace", "-f", "-qq", "-e", "trace=connect,sendto,sendmsg,sendmmsg", "-o", trace,
                                     QUORLIN_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  };
  RunOptions o;
  o.env = e;
  // The password goes into the copy held by o, not into e. The node started with e therefore has
  // to work from the session that the login saved.
  o.env->set("QUORLIN_PASSWORD", "demo");
  auto login = runCommand(traced(d.path + "/login.trace", {"login", "--email", "demo@quorlin.test"}), 60s, o);
  ASSERT_EQ(login.exitCode, 0) << login.err;

  auto node = Child::start(ChildOptions{.argv = traced(d.path + "/node.trace", {"--headless", "--share=bandwidth,cpu"}),
                                        .env = e,
                                        .logPath = d.path + "/node.out"});
  ASSERT_TRUE(node.ok());
  std::string line;
  // Asks for the status until the hub connection is up. The last answer is kept in line, so a
  // failure can print it along with the node's output.
  EXPECT_TRUE(eventually(
      [&] {
        line = runCommand({QUORLIN_BIN, "status"}, 10s, RunOptions{.env = e}).out;
        return startsWith(line, "[quorlin] connected |");
      },
      60s))
      << line << readFile(d.path + "/node.out").valueOr("");
  EXPECT_TRUE(eventually([&] { return svcOut->text().find("hub: session 1: pushed a job notice") != std::string::npos; }))
      << svcOut->text();
  // The greeting contains the program's version and platform, so this text has to change along
  // with the version.
  EXPECT_NE(svcOut->text().find("hub: session 1: hello from Quorlin Desktop 0.6.43 (linux/amd64)"), std::string::npos);
  (*node)->stop();
  (*service)->stop();

  // Every address in a connect or send: 127.0.0.0/8 or ::1.
  for (const char* name : {"/login.trace", "/node.trace"}) {
    SCOPED_TRACE(name);
    // Both processes have been stopped by now, so the traces are no longer growing. 256u << 20
    // allows for 268,435,456 bytes.
    std::string trace = readFile(d.path + name, 256u << 20).valueOr("");
    // Without this, a trace that recorded no connection could pass the address check below
    // unnoticed.
    EXPECT_NE(trace.find("sin_port=htons("), std::string::npos) << "the trace saw no connection";
    size_t addrs = 0;
    // strace prints IPv4 addresses in the first form and IPv6 addresses in the second; both are
    // cut out between the quotes.
    for (const std::string mark : {"inet_addr(\"", "inet_pton(AF_INET6, \""}) {
      for (size_t at = trace.find(mark); at != std::string::npos; at = trace.find(mark, at + 1)) {
        size_t from = at + mark.size();
        std::string ip = trace.substr(from, trace.find('"', from) - from);
        addrs++;
        // The ::ffff:127. form is an IPv4 loopback address seen through an IPv6 socket, so it
        // counts as local too.
        EXPECT_TRUE(startsWith(ip, "127.") || ip == "::1" || startsWith(ip, "::ffff:127.")) << ip;
      }
    }
    // At least one address must have been examined, or the loop above has proved nothing.
    EXPECT_GT(addrs, 0u);
  }
}
