// The companion's local routes: sprite files, state with events, member actions, chat.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <random>

#include <fmt/format.h>

#include "base/files.h"
#include "base/http.h"
#include "base/http_client.h"
#include "base/proc.h"
#include "base/router.h"
#include "base/util.h"
#include "buddy.h"
#include "config.h"
#include "node.h"

namespace q {

namespace {

void plain(ResponseWriter& w, int status, std::string_view text) {
  // Set ahead of writeHeader, which sends the headers off; it also replaces a type the caller had
  // already chosen.
  w.headers().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  w.write(std::string(text) + "\n");
}

std::string httpDate(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<time_t> parseHTTPDate(const std::string& s) {
  struct tm tm {};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Only this one date form counts, and text left over after it makes the date invalid; the caller
  // then sends the file as if no date had come.
  if (!end || *end) return std::nullopt;
  return timegm(&tm);
}

// One "bytes=" range over size bytes: [first, last]; nullopt when the header is not one
// range we serve (the whole file goes out then); first > last marks an unsatisfiable range.
std::optional<std::pair<int64_t, int64_t>> oneRange(const std::string& h, int64_t size) {
  // For 1000 bytes, "bytes=0-99" gives [0, 99], "bytes=-200" the last 200 as [800, 999], and
  // "bytes=990-2000" is cut to [990, 999]. "bytes=1000-" starts past the end and gives the pair
  // (1, 0), which the caller answers with 416.
  if (!startsWith(h, "bytes=")) return std::nullopt;
  std::string spec = trim(h.substr(6));
  if (spec.find(',') != std::string::npos) return std::nullopt;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string a = trim(spec.substr(0, dash)), b = trim(spec.substr(dash + 1));
  auto num = [](const std::string& s, int64_t& v) {
    // Eighteen digits always fit in 64 bits, so stoll cannot throw here.
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), ::isdigit)) return false;
    v = std::stoll(s);
    return true;
  };
  int64_t first = 0, last = 0;
  if (a.empty()) {
    if (!num(b, last) || last == 0) return std::make_pair<int64_t, int64_t>(1, 0);
    return std::make_pair(std::max<int64_t>(0, size - last), size - 1);
  }
  if (!num(a, first)) return std::nullopt;
  if (b.empty()) last = size - 1;
  else if (!num(b, last) || last < first) return std::nullopt;
  if (first >= size) return std::make_pair<int64_t, int64_t>(1, 0);
  return std::make_pair(first, std::min(last, size - 1));
}

std::map<std::string, std::string> queryValues(std::string_view q) {
  std::map<std::string, std::string> out;
  for (auto& part : split(q, '&')) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    std::string k, v;
    // A part without "=" is a key with an empty value; a part that does not decode is left out and
    // the others still count.
    if (!percentDecode(part.substr(0, eq), k, true)) continue;
    if (eq != std::string::npos && !percentDecode(part.substr(eq + 1), v, true)) continue;
    out.emplace(k, v);  // the first value counts
  }
  return out;
}

std::string cutReport(const std::string& s, size_t n) {
  std::string t = trim(s);
  return t.size() > n ? cutTail(t, n) : t;
}

HttpClient& brainClient() {
  // Built on first use and shared by all chat requests from then on.
  static HttpClient c(ClientOptions{});
  return c;
}

}  // namespace

void Buddy::serveSprite(ServerRequest& r, ResponseWriter& w) {
  std::string name = r.pathValue("file");
  // Has to come before the name is joined to a folder: it keeps the request inside that folder.
  if (!spriteName(name)) return plain(w, 404, "404 page not found");
  std::string folder = getenvStr("QUORLIN_TUMO_ASSETS");
  if (folder.empty()) folder = joinPath(dir(), "sprites");
  std::string path = joinPath(folder, name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return plain(w, 404, "404 page not found");
  w.headers().set("Cache-Control", "max-age=86400");
  w.headers().set("Last-Modified", httpDate(st.st_mtime));
  w.headers().set("Accept-Ranges", "bytes");
  // Both sides are whole seconds, so a page that sends back the Last-Modified it was given gets
  // 304 until the file changes. The file is not read in that case.
  if (auto since = parseHTTPDate(r.headers.get("If-Modified-Since")); since && st.st_mtime <= *since) {
    w.writeHeader(304);
    return;
  }
  auto body = readFile(path);
  if (!body.ok()) return plain(w, 404, "404 page not found");
  // Taken from the bytes read, not from stat, so lengths and ranges agree with the body even if
  // the file was replaced in between.
  int64_t size = int64_t(body->size());
  w.headers().set("Content-Type", webContentType(name));
  std::string range = r.headers.get("Range");
  if (!range.empty()) {
    // A header that oneRange does not serve falls through to the whole file with status 200.
    if (auto rg = oneRange(range, size)) {
      if (rg->first > rg->second) {
        w.headers().set("Content-Range", fmt::format("bytes */{}", size));
        return plain(w, 416, "invalid range: failed to overlap");
      }
      w.headers().set("Content-Range", fmt::format("bytes {}-{}/{}", rg->first, rg->second, size));
      w.headers().set("Content-Length", std::to_string(rg->second - rg->first + 1));
      w.writeHeader(206);
      w.write(std::string_view(*body).substr(rg->first, rg->second - rg->first + 1));
      return;
    }
  }
  w.headers().set("Content-Length", std::to_string(size));
  w.writeHeader(200);
  w.write(*body);
}

void Buddy::apiState(ServerRequest& r, ResponseWriter& w) {
  auto qv = queryValues(r.query);
  auto val = [&](const char* k) {
    auto it = qv.find(k);
    return it == qv.end() ? std::string() : it->second;
  };
  // A number that is missing, malformed, followed by other text ("12x") or too large counts as 0,
  // which asks for all events still held.
  int64_t since = 0;
  try {
    std::string s = val("since");
    size_t used = 0;
    if (!s.empty()) since = std::stoll(s, &used);
    if (used != s.size()) since = 0;
  } catch (...) {
    since = 0;
  }
  // A poll that carries x also reports the page's own state. It replaces the previous report as a
  // whole and comes back under "where" in this same answer.
  if (!val("x").empty()) {
    json where = {{"x", val("x")}, {"y", val("y")}, {"chat", val("chat")}, {"act", cutReport(val("act"), 40)}};
    for (const char* k : {"fn", "f50", "f95", "fmax", "fdrop", "focus"}) where[k] = cutReport(val(k), 8);
    std::lock_guard lk(mu_);
    where_ = std::move(where);
  }
  int64_t now = clock();
  std::string today = localDate(now);
  // These hooks are asked before mu_ is taken, so a slow one does not hold up the rest of the
  // companion.
  int64_t gpu = h_.gpuBusy ? h_.gpuBusy() : 0, cpu = h_.cpuBusy ? h_.cpuBusy() : 0;
  Stats st = h_.hubStats ? h_.hubStats() : Stats{};
  std::string split = h_.splitStatus ? h_.splitStatus() : "";
  json work = {{"bytes", st.bytes},
               {"requests", st.requests},
               {"tunnels", st.openNow},
               {"gpuBusy", gpu > 0},
               {"cpuBusy", cpu > 0},
               {"pieces", h_.pins ? h_.pins() : 0},
               {"storage", h_.storageStatus && h_.storageStatus() == "running"}};
  json j;
  {
    // One lock over the whole answer, so events, seq and points belong to the same moment. The
    // idle hook is called inside it and must not call a Buddy method that locks mu_.
    std::lock_guard lk(mu_);
    int64_t level = buddyLevel(mem_.xp);
    json evs = json::array();
    // With 51 to 100 held, since=97 gives 98, 99 and 100. Numbers begin again with each run, so
    // they compare only under the same "run" value.
    for (auto& e : events_)
      if (e["seq"].get<int64_t>() > since) evs.push_back(e);
    j = {{"level", level},
         {"xp", mem_.xp},
         {"nextXP", nextLevelXP(level)},
         {"streak", mem_.streak},
         {"checkedIn", mem_.lastCheckin == today},
         {"jobs", mem_.jobs},
         {"pets", mem_.pets},
         {"coins", mem_.coins},
         {"locked", lockedActions(level)},
         {"events", evs.empty() ? json(nullptr) : evs},
         {"seq", seq_},
         {"online", online_},
         {"earning", gpu + cpu > 0},
         {"clicked", mem_.clicked},
         {"menued", mem_.menued},
         {"qln", split == "running"},
         {"idle", h_.idle && h_.idle()},
         {"visible", !mem_.off && now >= mem_.hideUntil},
         {"where", where_.is_null() ? json(nullptr) : where_},
         {"run", runID_},
         {"today", today_.is_null() ? json(nullptr) : today_},
         {"work", work}};
  }
  writeJSON(w, 200, j);
}

void Buddy::apiDo(ServerRequest& r, ResponseWriter& w) {
  std::string action, text;
  // A body that is too long or not a JSON object leaves the action empty, which ends below as
  // unknown with status 400.
  if (auto b = r.readBody(1024); b.ok())
    if (auto j = parseJSON(*b); j.ok() && j->is_object()) {
      action = jstr(*j, "do");
      text = jstr(*j, "text");
    }
  // Only an event for the page: the memory is neither changed nor saved, and the window is not
  // checked.
  if (action == "community") {
    emit("community", firstChars(trim(text), 80));
    return writeJSON(w, 200, {{"ok", true}});
  }
  buddyOutcome o;
  {
    // Change and save form one step under the lock, so two actions at once cannot overwrite each
    // other. The points follow through gain after the lock is released, because gain locks again.
    std::lock_guard lk(mu_);
    o = applyAction(mem_, action, clock());
    if (!o.known) {
      writeJSON(w, 400, {{"error", "unknown"}});
      return;
    }
    if (action == "on") noRunTo_ = 0;
    saveLocked();
  }
  if (o.xp > 0) gain(o.xp);
  // Makes on, off and the hiding actions take effect now instead of at the next tick of the watch
  // loop.
  kickWindow();
  json ans = {{"ok", true}};
  for (auto& [k, v] : o.extra.items()) ans[k] = v;
  writeJSON(w, 200, ans);
}

// Builds a bounded prompt from the page's request, asks the chat service with the node's token and
// reduces the reply to one known action and a short line. Failures on the way answer 503 with a
// short reason, a malformed request 400.
void Buddy::apiBrain(ServerRequest& r, ResponseWriter& w) {
  auto bad = [&] { writeJSON(w, 400, {{"error", "bad request"}}); };
  auto b = r.readBody(32768);
  if (!b.ok()) return bad();
  auto pj = parseJSON(*b);
  if (!pj.ok() || !pj->is_object()) return bad();
  json body = *pj;
  const json* ch = jfind(body, "choices");
  if (!ch || !ch->is_array()) return bad();
  std::vector<std::string> choices;
  for (auto& c : *ch)
    if (c.is_string()) choices.push_back(c.get<std::string>());
  // Counted after entries that are not strings were skipped, so a list holding only such entries
  // is refused as well.
  if (choices.empty() || choices.size() > 200) return bad();
  std::string token = h_.store->Get().nodeToken;
  if (token.empty()) return writeJSON(w, 503, {{"error", "brain resting"}});

  std::vector<std::string> offered = choices;
  // At most 40 names, drawn at random for each request, go into the prompt. The reply is still
  // checked against the full list, so a known action outside the 40 is accepted too.
  if (offered.size() > 40) {
    std::mt19937_64 rng(std::random_device{}());
    std::shuffle(offered.begin(), offered.end(), rng);
    offered.resize(40);
  }
  std::string sys = trim(jstr(body, "system"));
  // Cut before the format rule is appended, so a long text from the page cannot push that rule
  // out.
  if (sys.size() > 1500) sys = cutTail(sys, 1500);
  json example = {{"action", "<one of: " + join(offered, ", ") + ">"}, {"say", "<one short line, under 80 characters>"}};
  sys += "\n\nReply with JSON only, exactly like " + dumpJSON(example);
  json messages = json::array({{{"role", "system"}, {"content", sys}}});
  json hist = jarr(body, "history");
  // Only the last six entries go along: of ten, those at index 4 to 9. Entries that are not
  // objects are dropped after the counting, so fewer may remain.
  size_t from = hist.size() > 6 ? hist.size() - 6 : 0;
  for (size_t i = from; i < hist.size(); i++)
    if (hist[i].is_object()) messages.push_back(hist[i]);
  std::string user = trim(jstr(body, "user"));
  if (user.size() > 800) user = cutTail(user, 800);
  messages.push_back({{"role", "user"}, {"content", user}});

  ClientRequest req;
  req.method = "POST";
  req.url = apiBase() + "/v1/node/tumo/chat";
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("Content-Type", "application/json");
  req.body = dumpJSON(json{{"messages", messages}, {"max_tokens", 70}, {"temperature", 1.1}, {"user", jbool(body, "talk")}});
  req.hasBody = true;
  req.maxBody = 65536;
  // Derived from the request's own context, so it ends with that one or after 30 seconds,
  // whichever comes first.
  Ctx ctx = Ctx::withTimeout(r.ctx, 30s);
  auto res = brainClient().Do(ctx, req);
  if (!res.ok()) return writeJSON(w, 503, {{"error", "brain busy"}});
  std::string content;
  bool fine = false;
  // An answer cut off at maxBody is not parsed; it fails like one with another status or without
  // text content.
  if (res->status == 200 && !res->truncated)
    if (auto a = parseJSON(res->body); a.ok() && a->is_object()) {
      json cs = jarr(*a, "choices");
      if (!cs.empty() && cs[0].is_object()) {
        json msg = jobj(cs[0], "message");
        const json* c = jfind(msg, "content");
        if (c && c->is_string()) {
          content = c->get<std::string>();
          fine = true;
        }
      }
    }
  if (!fine) return writeJSON(w, 503, {{"error", "brain resting"}});
  brainReply br = readBrainReply(content, choices);
  // Either part alone is a usable reply; only when both are empty is there nothing for the page to
  // show.
  if (br.action.empty() && br.say.empty()) return writeJSON(w, 503, {{"error", "brain mumbled"}});
  writeJSON(w, 200, {{"action", br.action}, {"say", br.say}});
}

}  // namespace q
