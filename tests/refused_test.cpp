// Work that finds no thread: each piece dropped says so in the log, and whoever waits for it
// (a page's request, a member who clicked) still gets an answer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/http_server.h"
#include "base/util.h"
#include "config.h"
#include "containers.h"
#include "devicelogin.h"
#include "fakes/raw_socket.h"
#include "log_lines.h"
#include "notify.h"
#include "setup.h"
#include "spent_budget.h"
#include "testutil.h"
#include "tray.h"
#include "uninstall.h"
#include "window.h"

using namespace q;

namespace {

// A program on a PATH of its own that waits for a gate file, then exits 0.
std::string gatedProgram(const TempDir& d, const std::string& name, const std::string& gate) {
  std::string bin = d.path + "/bin";
  EXPECT_TRUE(makeDirs(bin, 0755).ok());
  // The script polls for the gate, so the test decides when the program ends by creating that
  // file.
  EXPECT_TRUE(writeFile(bin + "/" + name,
                        "#!/bin/sh\nwhile [ ! -e '" + gate + "' ]; do /bin/sleep 0.05; done\nexit 0\n", 0755)
                  .ok());
  return bin;
}

}  // namespace

// Each case runs its act with the thread budget spent down to its spare count, then expects one
// log line for the dropped task and the stated beginning of the answer.
TEST(RefusedTasks, EachDropIsSaidAndWhoWaitsIsAnswered) {
  TempDir d;
  const std::string gate = d.path + "/gate";
  // The directory comes first on PATH, so the gated pkexec is found before the machine's own.
  ScopedEnv path("PATH", gatedProgram(d, "pkexec", gate) + ":" + getenvStr("PATH"));
  ScopedEnv user("USER", "tester");
  // This path is never created, so no container runtime of the machine is used.
  ScopedEnv cli("QUORLIN_CONTAINER_CLI", d.path + "/none/podman");
  // Goes into the directory gatedProgram made, ahead of the real xdg-open, so no browser opens
  // during the test.
  ASSERT_TRUE(writeFile(d.path + "/bin/xdg-open", "#!/bin/sh\nexit 0\n", 0755).ok());
  auto store = std::move(Store::open(d.path + "/data").value());

  std::mutex mu;
  std::string told;
  auto tell = [&](const std::string& text) {
    // Hooks may call from another thread, so told is written and read under the lock.
    std::lock_guard lk(mu);
    told = text;
  };
  auto lastTold = [&] {
    std::lock_guard lk(mu);
    return told;
  };
  auto trayClick = [&](TrayAction a) {
    TrayHooks h;
    h.store = store.get();
    h.openWindow = [] {};
    h.tell = tell;
    Tray t(std::move(h));
    t.act(a);
    // Read as soon as act returns, so the refusal has to be told within the click itself.
    return lastTold();
  };

  struct Case {
    std::string name;
    int spare;                         // threads left: those the path needs before the one dropped
    std::function<std::string()> act;  // what the one who waits got ("" when nobody waits)
    std::string line, answer;          // the answer's beginning
  } cases[] = {
      {"a notification", 0,
       [&] {
         desktopNotify(d.path, "Refused", "nobody waits for this");
         return std::string();
       },
       "notify: a notification dropped: no thread for a task", ""},
      {"the runtime wait after a set-up (its reader runs)", 1,
       [&] {
         // Declared before the set-up, which keeps a pointer to it, and so destroyed after it.
         Containers tasks(d.path, ContainersOptions{.facts = [] { return Resources{}; }});
         SystemSetup s(
             SetupHooks{.containers = &tasks, .runtimeChanged = [] {}, .spawn = {}, .readSettings = {}});
         // The gate is still closed here, so pkexec cannot exit before start has returned. Once it
         // opens, the reader still occupies the one spare thread and the wait that follows finds
         // none.
         Status st = s.start();
         (void)writeFile(gate, "", 0644);
         // The reader has let go of the set-up once its thread is back in the budget.
         EXPECT_TRUE(eventually([&] { return threadBudget().used() < threadBudget().limit(); }));
         // What follows "started, " is not compared; it shows in the output if the check fails.
         return st.ok() ? std::string("started, ") + s.State()["error"].get<std::string>() : st.error().msg;
       },
       "setup: the wait for a working runtime dropped (the heartbeat's probe notices it later): no thread",
       "started, "},
      {"the device link's browser (the server has its threads)", 3,
       [&] {
         DeviceLogin dl;
         // The sign-in already has its link, so the request needs no sign-in service to answer
         // with one.
         dl.status = "waiting";
         dl.url = "https://quorlin.test/link";
         dl.hooks.openLink = [](const std::string&) { return Status(); };
         auto l = listenTCP("127.0.0.1:0");
         // Port 0 lets the system choose; the number is read before the listener is moved into the
         // server.
         int port = l->port();
         ServerOptions o;
         o.handler = [&](ServerRequest& r, ResponseWriter& w) { apiDeviceStart(dl, r, w); };
         HttpServer srv(std::move(o));  // its time-out watch, its serve loop and one request thread
         srv.start(std::move(*l));
         int fd = dialLoopback(port);
         (void)sendAll(
             fd,
             "POST /api/auth/device HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
         std::string got = readFor(fd, scaled(std::chrono::seconds(10)));
         ::close(fd);
         srv.shutdown();
         // Joins the status line and the link, to show that the page gets its link although the
         // browser task was dropped.
         return got.substr(0, got.find("\r\n")) + " " +
                (got.find(dl.url) != std::string::npos ? dl.url : "no link");
       },
       "device sign-in: the link not opened in the browser (the page shows it): no thread",
       "HTTP/1.1 200 OK https://quorlin.test/link"},
      {"a link's opener (the opener has its reaper)", 1,
       [&] {
         Status st = openExternal("https://quorlin.test/page");
         // Opening still counts as a success: the opener has started, and just the task waiting
         // for it is dropped.
         return st.ok() ? std::string("opened") : st.error().msg;
       },
       "open link: the opener not waited for (it ends on its own): no thread", "opened"},
      {"the tray's open", 0, [&] { return trayClick(TrayAction::open); },
       "tray: the window not opened: no thread", "the window could not open (no thread"},
      {"the tray's resume before consent", 0,
       [&] {
         // With enabled off, the pause action means resume, which before consent goes through the
         // window and so meets the same refusal as open.
         store->Update([](Settings& s) { s.enabled = false; });
         return trayClick(TrayAction::pause);
       },
       "tray: the window not opened: no thread", "the window could not open (no thread"},
      {"the tray's uninstall", 0,
       [&] {
         UninstallHooks h;
         h.notify = [&](const std::string&, const std::string& body) { tell(body); };
         h.openWindow = [] {};
         Uninstaller u(std::move(h));
         u.ask();
         // The question stays set in the state even though no window opened, so it can still be
         // put to the member when one does.
         return lastTold() + (u.installState()["uninstallAsk"] == true ? " (asks)" : "");
       },
       "uninstall: the window not opened to ask: no thread",
       "Quorlin's window could not open: open it from the tray to uninstall. (asks)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines logs;
    // Two tray cases expect the same words; without clearing, the second could pass on the first
    // one's answer.
    tell("");
    // Taken before SpentBudget uses up the rest, so it is the level to return to once the case's
    // own threads have ended.
    int64_t before = threadBudget().used();
    std::string answer;
    {
      // The budget is held just for this block; act must return its answer before the threads are
      // given back.
      SpentBudget spent(c.spare);
      answer = c.act();
    }
    // What the case started has ended before the next one counts threads.
    EXPECT_TRUE(eventually([&] { return threadBudget().used() == before; }));
    // Exactly one: a silent drop and a doubled line both fail.
    EXPECT_EQ(logs.count(c.line), 1) << logs.all();
    // Compares the beginning alone, so an empty expectation accepts whatever came, as for the
    // notification nobody waits for.
    EXPECT_EQ(answer.substr(0, c.answer.size()), c.answer) << answer;
  }
}
