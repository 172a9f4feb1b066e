/*
 * Runs the node's sub-commands in a terminal and prints its status line on a computer without a
 * window. runCommand picks the command; sign-in and sign-out go through a node that already
 * answers on the local UI address, and otherwise work on the settings store directly. The commands
 * return process exit codes: 0 for success, 1 for a failure and 2 for wrong usage. The status
 * command and headlessLoop build their line with the same statusLine, from the UI's state or from
 * the hooks.
 */
#include "headless.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

#include "account.h"
#include "base/flags.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/util.h"
#include "config.h"
#include "devicelogin.h"

extern char** environ;

namespace q {

namespace {

constexpr const char* kEmailPrompt = "Email (or press Enter to sign in with a link, e.g. Google): ";
constexpr const char* kPasswordPrompt = "Password: ";
constexpr const char* kLinkText =
    "\nOpen this link on any phone or computer, sign in (Google or email) and approve:\n\n    {}\n\n"
    "Code: {}   (check it matches on the page)\n\nWaiting for approval… (Ctrl+C to stop)\n";
constexpr const char* kSignedInAs = "Signed in as {}. This computer is node {}.\n";
constexpr const char* kStartIt = "Start it with:  {} --headless --share bandwidth,cpu,gpu,storage\n";
constexpr const char* kNotSignedIn = "not signed in: run `{} login` first";
constexpr const char* kNodeKeepsItsAccount =
    "Quorlin runs on {} and keeps its own settings, so a sign-in from here would not reach it:\n"
    "stop it, run `{} login` again, then start it";

// How long a call to the running node's UI may take unless the call says otherwise.
constexpr Duration kLocalWait{3000};

struct Command {
  const char* name;
  const char* summary;
};
// Feeds the help texts only; runCommand compares the names itself, so a new command has to be
// added in both places.
constexpr Command kCommands[] = {
    {"login", "sign in with a password, or with a link to approve on any phone or computer"},
    {"logout", "sign out (through the running node when one runs)"},
    {"status", "print the status line of the node running on this computer"},
    {"setup", "set up the container runtime for jobs (runs setup-system, with sudo unless root)"},
    {"setup-system", "the container-runtime set-up itself, run as root"},
    {"help", "print this help"},
};
constexpr const char* kStatusAbout =
    "The line reads: [quorlin] <hub status> | served <bytes> B, <requests> requests, <open tunnels> tunnels |\n"
    "jobs gpu <done> cpu <done> | storage <status> (<pieces> pieces). The hub status is connected,\n"
    "connecting, signed-out, disabled (sharing is off), blocked or elsewhere (this node runs elsewhere).\n";

const char* summaryOf(const std::string& name) {
  for (auto& c : kCommands)
    if (name == c.name) return c.summary;
  return "";
}

void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  // A prompt ends without a newline, so it is flushed to be visible before the input is read.
  std::fflush(stdout);
}

int fatal(const std::string& msg) {
  // Pending normal output goes out first, so the error appears after it.
  std::fflush(stdout);
  std::fprintf(stderr, "quorlin: %s\n", msg.c_str());
  return 1;
}

// Texts from the service reach the terminal without control characters.
std::string printable(std::string_view s) {
  std::string o(s);
  // Only bytes below 0x20 and 0x7f are replaced, so UTF-8 text passes while an escape sequence
  // such as "\x1b[2J" turns into the harmless text "?[2J".
  for (char& c : o)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return o;
}

// One line of the standard input, read unbuffered so that the email and the password are
// consecutive lines of the same input. Nullopt at the end of input with nothing read.
std::optional<std::string> readLine() {
  std::string line;
  char c;
  bool any = false;
  while (true) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Input that ends without a newline still counts as a line when something was read before the
    // end.
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    line += c;
  }
  // An empty line gives an empty string, not nullopt, so pressing Enter differs from the end of
  // input.
  if (!any) return std::nullopt;
  return line;
}

// Global because a signal handler takes no argument of its own; it must be filled before the
// handler is installed.
termios savedTerm;

// Puts the terminal back, then raises the signal again with its default action, so the process
// dies of it and its parent sees that.
void restoreTermAndDie(int sig) {
  ::tcsetattr(0, TCSANOW, &savedTerm);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The password typed at a terminal with echo off; nullopt when the input is no terminal.
std::optional<std::string> readPasswordNoEcho() {
  termios t;
  if (::tcgetattr(0, &t) != 0) return std::nullopt;
  savedTerm = t;
  t.c_lflag &= ~tcflag_t(ECHO);
  // Line input, signal keys and Enter as a newline are switched on too, in case the terminal was
  // left without them: readLine waits for a newline, and Ctrl+C must arrive as a signal.
  t.c_lflag |= ICANON | ISIG;
  t.c_iflag |= ICRNL;
  // Ctrl+C while echo is off must leave the terminal as it was.
  struct sigaction sa {}, oldInt{}, oldTerm{};
  sa.sa_handler = restoreTermAndDie;
  ::sigaction(SIGINT, &sa, &oldInt);
  ::sigaction(SIGTERM, &sa, &oldTerm);
  // The handlers are in place before echo goes off, so no moment is left in which Ctrl+C would
  // leave the terminal silent.
  if (::tcsetattr(0, TCSANOW, &t) != 0) {
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    return std::nullopt;
  }
  std::string pw = readLine().value_or("");
  ::tcsetattr(0, TCSANOW, &savedTerm);
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  // Only a trailing carriage return is dropped; spaces stay, as they may belong to the password.
  if (!pw.empty() && pw.back() == '\r') pw.pop_back();
  return pw;
}

int signedIn(const Settings& s, const std::string& self) {
  out(fmt::format(kSignedInAs, s.email, s.nodeId) + fmt::format(kStartIt, self));
  return 0;
}

// Opens the store first, so a settings problem shows before the user goes through the approval.
// The store is then handed over to useSession, which saves the new session.
int loginWithLink(const CommandHooks& h, const std::string& self) {
  auto store = openStore();
  if (!store.ok()) return fatal(store.error().msg);
  auto ds = startDeviceSignIn();
  if (!ds.ok()) return fatal(ds.error().msg);
  out(fmt::format(kLinkText, printable(ds->verifyUrl), printable(ds->userCode)));
  auto tok = waitDeviceSignIn(Ctx::background(), *ds);
  if (!tok.ok()) return fatal(tok.error().msg);
  auto s = h.useSession(std::move(store.value()), tok->token, tok->email);
  if (!s.ok()) return fatal(s.error().msg);
  return signedIn(*s, self);
}

// The flags of a sub-command; nullopt when they were fine, else the exit code.
std::optional<int> parseFlags(FlagSet& fs, const std::string& name, const std::vector<std::string>& args,
                              const char* about = "") {
  // Help gives exit code 0, wrong flags give 2, and both print to the standard error.
  switch (fs.parse(args)) {
    case FlagSet::Outcome::help:
      std::fprintf(stderr, "%s: %s\n%s%s", name.c_str(), summaryOf(name), about, fs.usage().c_str());
      return 0;
    case FlagSet::Outcome::error:
      std::fprintf(stderr, "%s\n%s", fs.error().c_str(), fs.usage().c_str());
      return 2;
    case FlagSet::Outcome::ok:
      break;
  }
  // No sub-command takes plain arguments, so a leftover word is an error here for all of them.
  if (!fs.args().empty()) {
    std::fprintf(stderr, "unexpected argument: %s\n%s", fs.args()[0].c_str(), fs.usage().c_str());
    return 2;
  }
  return std::nullopt;
}

// The state of the node that answers on the local UI address; nullopt when no node does.
std::optional<json> runningNode(const CommandHooks& h) {
  auto res = h.localUI("GET", "/api/state", {}, kLocalWait);
  if (!res.ok() || res->status != 200) return std::nullopt;
  json doc = parseJSON(res->body).valueOr(json());
  // The version field is asked for because another program on the port might also answer with 200.
  if (!doc.is_object() || jstr(doc, "version").empty()) return std::nullopt;
  return doc;
}

int login(const CommandHooks& h, const std::vector<std::string>& args, const std::string& self) {
  FlagSet fs("login");
  std::string* email = fs.String("email", getenvStr("QUORLIN_EMAIL"), "account email");
  bool* signup = fs.Bool("signup", false, "create the account");
  bool* browser = fs.Bool("browser", false, "sign in with a link (Google or email) opened on any phone or computer");
  if (auto code = parseFlags(fs, "login", args)) return *code;
  // A running node would go on with the account it holds and write it back over a new one,
  // so a password sign-in goes through it; the link sign-in runs in its window.
  const std::string& addr = h.addr;
  bool running = runningNode(h).has_value();
  if (running && *browser) return fatal(fmt::format(kNodeKeepsItsAccount, addr, self));

  if (email->empty() && !*browser) {
    out(kEmailPrompt);
    *email = trim(readLine().value_or(""));
    // Just pressing Enter chooses the link sign-in, as the prompt says.
    if (email->empty()) *browser = true;
  }
  if (*browser) {
    // Asked again: the choice may only just have fallen on the link, and a node may have started
    // while the prompt was waiting.
    if (runningNode(h)) return fatal(fmt::format(kNodeKeepsItsAccount, addr, self));
    return loginWithLink(h, self);
  }

  std::string password = getenvStr("QUORLIN_PASSWORD");
  if (password.empty()) {
    out(kPasswordPrompt);
    auto pw = readPasswordNoEcho();
    out("\n");
    // Input that isn't a terminal, such as a pipe, gives the password as its next line, here with
    // the spaces around it trimmed.
    password = pw ? *pw : trim(readLine().value_or(""));
  }
  if (running) {
    json body = {{"mode", *signup ? "signup" : "login"}, {"email", *email}, {"password", password}};
    auto res = h.localUI("POST", "/api/auth", dumpJSON(body), 60s);
    if (!res.ok()) return fatal(fmt::format("signing in through the node on {}: {}", addr, res.error().msg));
    json ans = parseJSON(res->body).valueOr(json());
    if (res->status != 200) {
      std::string msg = jstr(ans, "error");
      return fatal(msg.empty() ? fmt::format("the node on {} refused the sign-in ({})", addr, res->statusLine) : msg);
    }
    // The node already runs with the new account: there is nothing to start.
    auto doc = runningNode(h).value_or(json::object());
    out(fmt::format(kSignedInAs, jstr(doc, "email"), jstr(doc, "nodeId")));
    return 0;
  }
  auto store = openStore();
  if (!store.ok()) return fatal(store.error().msg);
  auto s = h.signIn(std::move(store.value()), *signup ? "signup" : "login", *email, password);
  if (!s.ok()) return fatal(s.error().msg);
  return signedIn(*s, self);
}

// Through the running node when one answers, so that it stops using the session at once;
// else in the settings.
int logout(const CommandHooks& h, const std::vector<std::string>& args) {
  FlagSet fs("logout");
  if (auto code = parseFlags(fs, "logout", args)) return *code;
  const std::string& addr = h.addr;
  bool removed = false;
  if (auto doc = runningNode(h)) {
    // When the node holds no account, no logout call is made and the answer is "Not signed in."
    removed = jbool(*doc, "signedIn");
    if (removed) {
      auto res = h.localUI("POST", "/api/logout", "{}", kLocalWait);
      if (!res.ok()) return fatal(fmt::format("signing out through the node on {}: {}", addr, res.error().msg));
      if (res->status / 100 != 2) {
        std::string why = jstr(parseJSON(res->body).valueOr(json()), "error");
        return fatal(fmt::format("the node on {} refused to sign out ({})", addr,
                                 why.empty() ? res->statusLine : why));
      }
    }
  } else {
    auto store = openStore();
    if (!store.ok()) return fatal(store.error().msg);
    auto r = h.signOut(std::move(store.value()));
    if (!r.ok()) return fatal(r.error().msg);
    // The result says whether there was a session to remove, which picks the message below.
    removed = *r;
  }
  out(removed ? "Signed out.\n" : "Not signed in.\n");
  return 0;
}

int status(const CommandHooks& h, const std::vector<std::string>& args) {
  FlagSet fs("status");
  if (auto code = parseFlags(fs, "status", args, kStatusAbout)) return *code;
  // Calls the UI directly instead of through runningNode, so that the transport error can be
  // shown.
  auto res = h.localUI("GET", "/api/state", {}, 5s);
  if (!res.ok()) return fatal(fmt::format("isn't running ({})", res.error().msg));
  json doc = parseJSON(res->body).valueOr(json::object());
  // An answer that isn't a JSON object still prints a line, with "<nil>" for each value.
  if (!doc.is_object()) doc = json::object();
  printStatus(doc);
  return 0;
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // readlink adds no terminating zero, so the length has to come from its result; a failure gives
  // an empty path.
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Without root it starts this same program again under sudo as setup-system, and waits for it on
// the same terminal.
int setup(const CommandHooks& h, const std::vector<std::string>& args) {
  FlagSet fs("setup");
  if (auto code = parseFlags(fs, "setup", args)) return *code;
  // Root needs no sudo, which a fresh server may not even have.
  if (::geteuid() == 0) return h.setupSystem(getenvStr("USER"));
  // The user name is passed on as a flag because sudo normally sets USER to root for the command
  // it runs.
  std::vector<std::string> argv = {"sudo", selfPath(), "setup-system", "--user", getenvStr("USER")};
  std::vector<char*> cargv;
  // These pointers borrow the strings in argv, which must stay unchanged until the spawn has
  // returned.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawnp(&pid, "sudo", nullptr, nullptr, cargv.data(), environ);
  // posix_spawnp returns the error number itself and does not report through errno.
  if (rc != 0) return fatal("setup: sudo: " + sysText(rc));
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit status, so it counts as a failure as well.
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 0 ? 0 : 1;
}

int setupSystem(const CommandHooks& h, const std::vector<std::string>& args) {
  FlagSet fs("setup-system");
  std::string* user = fs.String("user", "", "the member whose container runtime is checked");
  if (auto code = parseFlags(fs, "setup-system", args)) return *code;
  return h.setupSystem(*user);
}

// Go's %v of a float64: the shortest form, in exponent form outside [1e-4, 1e6).
std::string goFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The scientific form is made first because its exponent picks the layout: 1500 is "1.5e+03",
  // exponent 3, and prints as "1500", while 1234567 has exponent 6 and stays "1.234567e+06".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  int exp = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Go's %v of a decoded JSON value; a missing one is "<nil>".
std::string goValue(const json* v) {
  if (!v || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return goFloat(v->get<double>());
  // Nested values recurse: {"a":1,"b":[2,3]} prints as "map[a:1 b:[2 3]]".
  std::string o = v->is_object() ? "map[" : "[";
  bool first = true;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!first) o += ' ';
    first = false;
    if (v->is_object()) o += it.key() + ":";
    o += goValue(&*it);
  }
  return o + "]";
}

// The pointer leads into doc and is good only as long as doc lives unchanged; null means missing,
// which goValue prints as "<nil>".
const json* member(const json& doc, const char* obj, const char* key) {
  auto it = doc.find(obj);
  if (it == doc.end() || !it->is_object()) return nullptr;
  auto m = it->find(key);
  return m == it->end() ? nullptr : &*m;
}

const json* member(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

}  // namespace

std::string commandsHelp(const std::string& self) {
  std::string o = fmt::format("Usage: {0} [flags]              run the node (with --headless on a server)\n"
                              "       {0} <command> [flags]\n\nCommands:\n",
                              self);
  // The longest name, setup-system, has 12 characters, so a width of 13 keeps the summaries in one
  // column.
  for (auto& c : kCommands) o += fmt::format("  {:<13} {}\n", c.name, c.summary);
  return o;
}

// Nullopt leaves the arguments to the caller as those of the node itself: none at all, a leading
// flag, or help.
std::optional<int> runCommand(const std::vector<std::string>& args, const std::string& self, const CommandHooks& h) {
  if (args.empty()) return std::nullopt;
  const std::string& cmd = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (cmd == "login") return login(h, rest, self);
  if (cmd == "logout") return logout(h, rest);
  if (cmd == "status") return status(h, rest);
  if (cmd == "setup") return setup(h, rest);
  if (cmd == "setup-system") return setupSystem(h, rest);
  if (startsWith(cmd, "-") || cmd == "help") return std::nullopt;  // the full node's flags and help
  std::fprintf(stderr, "quorlin: unknown command \"%s\"\n%s", printable(cmd).c_str(), commandsHelp(self).c_str());
  return 2;
}

// Case, spaces and empty parts don't matter: "GPU, cpu," passes. The first unknown word is
// reported, whereas applyShare would ignore it silently, so this check belongs before it.
Status checkShare(const std::string& share) {
  for (auto& part : split(lower(share), ',')) {
    std::string w = trim(part);
    if (w.empty()) continue;
    if (std::find(std::begin(kShareWords), std::end(kShareWords), w) == std::end(kShareWords))
      return Error(fmt::format("unknown share \"{}\" (valid: {})", printable(w),
                               join(std::vector<std::string>(std::begin(kShareWords), std::end(kShareWords)), ", ")));
  }
  return {};
}

void applyShare(Store& store, const std::string& share, int64_t storageGB) {
  // With neither option given, the saved choices stay untouched.
  if (share.empty() && storageGB <= 0) return;
  std::set<std::string> want;
  for (auto& part : split(lower(share), ',')) want.insert(trim(part));
  auto has = [&](const char* w) { return want.count(w) > 0 || want.count("all") > 0; };
  store.Update([&](Settings& s) {
    // A share list replaces the earlier choice as a whole: "cpu" switches gpu, storage and split
    // off if they were on.
    if (!share.empty()) {
      s.consent = 1;
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      // UTC, to agree with the "Z" at the end of the format.
      gmtime_r(&t, &tm);
      char buf[32];
      std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
      s.consentAt = buf;
      s.enabled = has("bandwidth") || has("cpu") || has("gpu") || has("storage");
      s.cpu = has("cpu");
      s.gpu = has("gpu");
      s.storage = has("storage");
      s.split = has("split");
      // Split needs the GPU switched on, even when the list doesn't name it.
      if (s.split) s.gpu = true;
    }
    // Independent of the list, so the size can be changed alone; zero or less keeps the saved one.
    if (storageGB > 0) s.storageGB = storageGB;
  });
}

json storageJSON(const StatusHooks::Storage& s) {
  // Decimal gigabytes: 2,500,000,000 bytes give 2.5.
  return {{"status", s.status}, {"usedGB", double(s.usedBytes) / 1e9}, {"pins", s.pins}};
}

// The key names must stay those that statusLine looks up, because a name that doesn't match prints
// as "<nil>" without an error.
json headlessStatus(const StatusHooks& h) {
  json j;
  j["status"] = h.hubStatus();
  j["stats"] = h.stats();
  auto [gpu, cpu] = h.jobsDone();
  j["jobs"] = {{"gpu", gpu}, {"cpu", cpu}};
  j["store"] = storageJSON(h.storage());
  return j;
}

std::string statusLine(const json& doc) {
  // Static, so that the reference below stays valid when doc is not an object.
  static const json empty = json::object();
  const json& d = doc.is_object() ? doc : empty;
  return fmt::format("[quorlin] {} | served {} B, {} requests, {} tunnels | jobs gpu {} cpu {} | storage {} ({} pieces)\n",
                     goValue(member(d, "status")), goValue(member(d, "stats", "bytes")),
                     goValue(member(d, "stats", "requests")), goValue(member(d, "stats", "openNow")),
                     goValue(member(d, "jobs", "gpu")), goValue(member(d, "jobs", "cpu")),
                     goValue(member(d, "store", "status")), goValue(member(d, "store", "pins")));
}

void printStatus(const json& doc) { out(statusLine(doc)); }

void headlessLoop(const HeadlessHooks& h, const Ctx& ctx, Duration every) {
  setLogToStdout(true);
  std::string hint = fmt::format(kNotSignedIn, h.program);
  if (h.store->Get().session.empty()) logf("{}", hint);
  // Sleeps before printing, so the first line comes after one full interval; the loop ends when
  // sleepCtx returns false.
  while (sleepCtx(ctx, every)) {
    // Through JSON and back, so the numbers print as the local UI's state would give them.
    json doc = parseJSON(dumpJSON(headlessStatus(h.status))).valueOr(json::object());
    printStatus(doc);
    // The session is read anew each round, so the hint stops once someone has signed in.
    if (h.store->Get().session.empty()) out(hint + "\n");
  }
}

}  // namespace q
