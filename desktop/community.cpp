/*
 * Serves the community view's local routes by calling the community site with the member's
 * session, and writes the microphone grant into the browser profile. The ticket and name routes
 * both begin by asking the site for a ticket; a name change then uses that ticket, not the
 * session, as the bearer of a second call. The microphone route opens the system's settings, or
 * answers at once and leaves closing the windows, editing Preferences and opening the window again
 * to a task that ends with the view.
 */
#include "community.h"

#include "base/files.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/router.h"
#include "base/util.h"
#include "config.h"

namespace q {

namespace {

constexpr const char* kSignIn = "Sign in to Quorlin first.";
constexpr const char* kCommunityUnreachable = "Can't reach Community. Check your internet connection.";
constexpr const char* kCommunityUnavailable = "Community isn't available right now.";
// A browser's Preferences is well under this; a larger file is not something to rewrite.
constexpr size_t kPrefsCap = 16u << 20;

// Built at the first call and shared by the later ones; a call gives up after 20000 ms.
HttpClient& communityClient() {
  static HttpClient c(ClientOptions{.timeout = Duration(20000)});
  return c;
}

// The error of a refusing answer, with a status of at least 400.
void refused(ResponseWriter& w, const communityAnswer& a) {
  const json* e = jfind(a.body, "error");
  std::string text = e && e->is_string() && !e->get<std::string>().empty() ? e->get<std::string>() : kCommunityUnavailable;
  // A 200 answer without a usable ticket ends here too and goes out as 400, so the page gets no
  // success without a ticket; a 403 stays 403.
  writeJSON(w, a.status >= 400 ? a.status : 400, {{"error", text}});
}

// Empty stands for "refused": callers test for that and hand the same answer to refused.
std::string ticketOf(const communityAnswer& a) {
  const json* t = jfind(a.body, "ticket");
  return a.status == 200 && t && t->is_string() ? t->get<std::string>() : "";
}

}  // namespace

Result<communityAnswer> communityCall(const std::string& path, const std::string& bearer, const json* body) {
  ClientRequest req;
  req.method = "POST";
  req.url = communityURL() + path;
  req.headers.set("Authorization", "Bearer " + bearer);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("User-Agent", std::string("QuorlinDesktop/") + kVersion);
  req.body = body ? dumpJSON(*body) : "{}";
  req.hasBody = true;
  req.maxBody = 65536;
  auto res = communityClient().Do(req);
  if (!res.ok()) return res.error();
  communityAnswer a;
  a.status = res->status;
  a.tooLarge = res->truncated;
  if (!res->truncated)
    if (auto j = parseJSON(res->body); j.ok() && j->is_object()) a.body = *j;
  return a;
}

// Other keys of an existing file are kept. A file that is too large or can't be read ends in an
// error before anything is written; one that holds no JSON object counts as empty preferences.
Status allowMicInProfile(const std::string& profile, const std::vector<std::string>& origins, int64_t nowMicros) {
  std::string dir = joinPath(profile, "Default");
  if (Status st = makeDirs(dir, 0700); !st.ok()) return st;
  std::string path = joinPath(dir, "Preferences");
  json prefs = json::object();
  if (fileExists(path)) {
    if (fileSize(path) > int64_t(kPrefsCap)) return Error(path + " is larger than 16 MiB; left as it is");
    auto raw = readFile(path, kPrefsCap);
    if (!raw.ok()) return raw.error();
    if (auto j = parseJSON(*raw); j.ok() && j->is_object()) prefs = std::move(*j);
  }
  json* node = &prefs;
  for (const char* k : {"profile", "content_settings", "exceptions", "media_stream_mic"}) {
    // A missing key comes back as null, so this test creates absent levels and replaces values of
    // another type; indexing into a string or number at the next level would throw.
    json& next = (*node)[k];
    if (!next.is_object()) next = json::object();
    node = &next;
  }
  // Chromium counts time in microseconds from 1601-01-01.
  std::string stamp = std::to_string(nowMicros + int64_t(11644473600) * 1000000);
  bool changed = false;
  for (const std::string& o : origins) {
    json& entry = (*node)[o + ",*"];
    if (entry.is_object()) {
      const json* s = jfind(entry, "setting");
      if (s && s->is_number() && s->get<double>() == 1) continue;
    }
    entry = {{"last_modified", stamp}, {"setting", 1}};
    changed = true;
  }
  if (!changed) return {};
  return writeFileAtomic(path, dumpJSON(prefs), 0600, ".quorlin-tmp");
}

CommunityView::~CommunityView() {
  // Cancelling first wakes a task that sleeps in sleepCtx, which then returns early. The wait must
  // follow, because the task uses h_ and life_.
  life_.cancel();
  tasks_.wait();
}

void CommunityView::routes(Router& m) {
  m.handle("POST /api/community/ticket", 0, [this](ServerRequest&, ResponseWriter& w) {
    std::string session = h_.session();
    if (session.empty()) return writeJSON(w, 401, {{"error", kSignIn}});
    auto a = communityCall("/api/ticket", session, nullptr);
    if (!a.ok()) return writeJSON(w, 502, {{"error", kCommunityUnreachable}});
    std::string ticket = ticketOf(*a);
    if (ticket.empty()) return refused(w, *a);
    const json* me = jfind(a->body, "me");
    writeJSON(w, 200, {{"url", communityURL()}, {"origin", communityOrigin()}, {"ticket", ticket},
                       {"me", me ? *me : json(nullptr)}});
  });
  auto name = [this](ServerRequest& r, ResponseWriter& w) {
    std::string session = h_.session();
    if (session.empty()) return writeJSON(w, 401, {{"error", kSignIn}});
    auto a = communityCall("/api/ticket", session, nullptr);
    if (!a.ok()) return writeJSON(w, 502, {{"error", kCommunityUnreachable}});
    std::string ticket = ticketOf(*a);
    if (ticket.empty()) return refused(w, *a);
    // Both methods share this handler. A GET ends here with the nick from the ticket's answer,
    // null when there is none.
    if (r.method != "POST") {
      json nick = nullptr;
      if (const json* me = jfind(a->body, "me"); me && me->is_object())
        if (const json* n = jfind(*me, "nick")) nick = *n;
      return writeJSON(w, 200, {{"nick", nick}});
    }
    std::string nick;
    // A body that can't be read or parsed leaves nick empty, and the empty name is still sent on.
    if (auto b = r.readBody(4096); b.ok())
      if (auto j = parseJSON(*b); j.ok() && j->is_object()) nick = jstr(*j, "nick");
    json body = {{"nick", trim(nick)}};
    auto n = communityCall("/api/nick", ticket, &body);
    if (!n.ok()) return writeJSON(w, 502, {{"error", kCommunityUnreachable}});
    // Passed on as it came, but never a cut answer dressed up as the whole one.
    if (n->tooLarge) return writeJSON(w, 502, {{"error", "Community's answer was too large."}});
    writeJSON(w, n->status, n->body);
  };
  m.handle("GET /api/community/name", 0, name);
  m.handle("POST /api/community/name", 4096, name);
  m.handle("POST /api/community/mic", 1024, [this](ServerRequest& r, ResponseWriter& w) {
    bool system = false;
    if (auto b = r.readBody(1024); b.ok())
      if (auto j = parseJSON(*b); j.ok() && j->is_object()) system = jbool(*j, "system");
    if (system) {
      if (Status st = openMicSettings(); !st.ok()) return writeJSON(w, 500, {{"error", st.error().msg}});
      return writeJSON(w, 200, {{"ok", true}});
    }
    // Closing the windows also closes the page that asked, so the work runs after the answer; the
    // 300 ms pause gives that answer time to arrive.
    auto st = tasks_.spawn([this] {
      const Ctx& life = life_;
      if (!sleepCtx(life, 300ms)) return;
      std::string profile = joinPath(h_.dataDir, "window");
      // A running browser writes its own preferences back over the grant.
      h_.closeWindows(profile);
      if (!sleepCtx(life, 1500ms)) return;
      int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      // The answer has gone by now, so a failure can only be logged, and the window opens again
      // either way.
      if (Status st = allowMicInProfile(profile, {"http://" + h_.addr, communityOrigin()}, now); !st.ok())
        logf("community: allowing the microphone: {}", st.error().msg);
      if (!h_.headless) h_.openWindowAt("#community");
    });
    if (!st.ok()) return writeJSON(w, 503, {{"error", st.error().msg}});
    writeJSON(w, 200, {{"ok", true}, {"reopening", true}});
  });
}

}  // namespace q
