// Container-runtime set-up, asked for from the UI.
#include "setup.h"

#include <unistd.h>

#include <csignal>

#include <thread>

#include "base/log.h"
#include "base/proc.h"
#include "base/task.h"
#include "base/util.h"
#include "containers.h"

namespace q {

namespace {

// How long the wait for a working runtime after a set-up goes on: 80 probes 15 s apart.
constexpr int kRuntimeProbes = 80;
constexpr Duration kRuntimeProbeEvery{15000};
constexpr Duration kAutoSetupDelay{4000};
constexpr const char* kRuntimeNotWorking =
    "Podman is installed but doesn't run containers for you yet: Finish setup sets it up";
constexpr const char* kRuntimeMissing = "Install Podman to run container workloads (Finish setup does it for you)";

}  // namespace

bool addSetupLine(std::vector<std::string>& lines, std::string_view line) {
  std::string t = trim(line);
  if (t.empty()) return false;
  if (lines.size() > kSetupLinesKept) lines.erase(lines.begin(), lines.end() - kSetupLinesKept);
  lines.push_back(std::move(t));
  return true;
}

std::string setupStep(const std::vector<std::string>& lines) {
  constexpr std::string_view mark = "»";
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (startsWith(*it, mark)) return trim(it->substr(mark.size()));
  return "";
}

Status setupExit(int code) {
  if (code == 0) return {};
  if (code == 126 || code == 127) return Error(kSetupDialogClosed);
  if (code > 128) return Error("signal: " + std::to_string(code - 128));
  return Error("exit status " + std::to_string(code));
}

Status SystemSetup::run(const std::vector<std::string>& argv) {
  {
    std::lock_guard lk(mu);
    if (running) return {};
    running = true;
    done = false;
    err.clear();
    lines.clear();
  }
  auto c = startPiped(argv);
  if (!c.ok()) {
    finish(c.error());
    return c.error();
  }
  // The set-up lives for the process, so the reader may outlive this call.
  auto reader = go([this, c = *c] {
    std::string buf;
    char chunk[8192];
    auto take = [&](std::string_view line) {
      std::string t = trim(line);
      if (t.empty()) return;
      logf("setup: {}", t);
      std::lock_guard lk(mu);
      addSetupLine(lines, t);
    };
    for (;;) {
      ssize_t n = ::read(c.fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t start = 0;
      for (;;) {
        size_t nl = buf.find('\n', start);
        if (nl == std::string::npos) break;
        take(std::string_view(buf).substr(start, nl - start));
        start = nl + 1;
      }
      buf.erase(0, start);
      while (buf.size() >= kSetupLineMax) {
        take(std::string_view(buf).substr(0, kSetupLineMax));
        buf.erase(0, kSetupLineMax);
      }
    }
    take(buf);
    ::close(c.fd);
    finish(setupExit(waitPiped(c.pid)));
    h_.containers->Reset();
    h_.runtimeChanged();
  });
  if (!reader.ok()) {
    // Nobody would read its output or see it end: it does not run.
    ::close(c->fd);
    ::kill(c->pid, SIGKILL);
    (void)waitPiped(c->pid);
    Error e("the set-up could not start: " + reader.error().msg);
    finish(e);
    return e;
  }
  return {};
}

void SystemSetup::finish(const Status& result) {
  std::lock_guard lk(mu);
  running = false;
  done = true;
  err = result.ok() ? "" : result.error().msg;
}

json SystemSetup::State() {
  std::lock_guard lk(mu);
  return {{"running", running}, {"done", done}, {"error", err}, {"step", setupStep(lines)}};
}

std::pair<bool, std::string> SystemSetup::needed() {
  if (h_.containers->Check().first) return {false, ""};
  return {true, h_.containers->Installed() ? kRuntimeNotWorking : kRuntimeMissing};
}

json SystemSetup::setupState() {
  Containers* tasks = h_.containers;
  // The state document never waits for a runtime probe: it shows the last verdict, and a
  // stale one is refreshed on a task of its own (one at a time). Whoever refreshed the
  // verdict (the heartbeat, the worker, this), the probe also noted whether a runtime is
  // installed.
  // Without a thread the verdict stays as it is until a later look.
  if (tasks->Due() && !probing_.exchange(true) && !h_.spawn([this, tasks] {
                                                     (void)tasks->Check();
                                                     probing_ = false;
                                                   }).ok())
    probing_ = false;
  json c = tasks->Status();
  bool installed = tasks->Installed();
  bool ok = c.value("ok", false);
  bool known = ok || !c.value("error", std::string()).empty();
  json j = State();
  j["needed"] = false;
  j["why"] = "";
  if (known && !ok) {
    j["needed"] = true;
    j["why"] = installed ? kRuntimeNotWorking : kRuntimeMissing;
  }
  j["containers"] = c;
  return j;
}

Status SystemSetup::start() {
  auto cmd = setupCommand();
  if (!cmd.ok()) {
    finish(cmd.error());
    return cmd.error();
  }
  if (Status st = run(*cmd); !st.ok()) return st;
  // The runtime's arrival is also noticed by the heartbeat's probe, only later.
  static DropLog drops;
  if (Status st = go([this] { waitForRuntime(); }); !st.ok())
    drops.note("setup: the wait for a working runtime dropped (the heartbeat's probe notices it later): " +
               st.error().msg);
  return {};
}

void SystemSetup::waitForRuntime() {
  for (int i = 0; i < kRuntimeProbes; i++) {
    std::this_thread::sleep_for(kRuntimeProbeEvery);
    h_.containers->Reset();
    if (h_.containers->Check().first) {
      h_.runtimeChanged();
      return;
    }
  }
}

void SystemSetup::autoSetup() {
  std::this_thread::sleep_for(kAutoSetupDelay);
  if (h_.readSettings) h_.readSettings();  // the runtime is set up only when the member asks for it
}

}  // namespace q
