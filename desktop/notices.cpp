/*
 * Polls the service for notices and merges them with the node's own for the UI. The loop calls
 * fetch, which replaces the service's list and tells the companion about news, while Role and the
 * AddLocal calls feed the local list. Both lists and the role times share one mutex; the ids
 * already dismissed or announced live in the settings store, so they are read and changed through
 * it. Visible takes the mutex itself, so it must not be called with the mutex held.
 */
#include "notices.h"

#include <algorithm>
#include <set>

#include "base/http_client.h"
#include "base/router.h"
#include "base/util.h"
#include "config.h"
#include "nethealth.h"

namespace q {

json toJSON(const notice& n) {
  json j = {{"id", n.id}, {"text", n.text}, {"level", n.level}};
  // A notice without a link has no "link" key at all, so a reader must accept its absence.
  if (!n.link.empty()) j["link"] = n.link;
  return j;
}

Result<std::vector<notice>> parseNotices(std::string_view body) {
  auto j = parseJSON(body);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error("notices: want an object");
  std::vector<notice> out;
  const json* list = jfind(*j, "notices");
  // A missing or null list counts as a valid empty answer, and fetch then clears what was shown. A
  // malformed entry, by contrast, refuses the whole answer.
  if (!list || list->is_null()) return out;
  if (!list->is_array()) return Error("notices: want a list");
  for (auto& v : *list) {
    if (!v.is_object()) return Error("notices: want objects");
    notice n;
    for (auto [key, field] : {std::pair{"id", &n.id}, {"text", &n.text}, {"link", &n.link}, {"level", &n.level}}) {
      const json* f = jfind(v, key);
      // An absent or null field stays an empty string; only a value of another type is an error.
      if (!f || f->is_null()) continue;
      if (!f->is_string()) return Error(std::string("notices: ") + key + ": want text");
      *field = f->get<std::string>();
    }
    out.push_back(std::move(n));
  }
  return out;
}

void keepNewest(std::vector<std::string>& ids) {
  // New ids are appended, so the oldest stand in front: with 103 ids the first 3 go and 100 stay.
  // At 100 or fewer nothing is erased.
  if (ids.size() > kNoticeIdsKept) ids.erase(ids.begin(), ids.end() - kNoticeIdsKept);
}

Notices::Notices(NoticesHooks h) : h_(std::move(h)) {}

void Notices::loop(const Ctx& ctx) {
  // This wait watches ctx alone, so a kick does not shorten it.
  if (!sleepCtx(ctx, o.firstWait)) return;
  for (;;) {
    bool ok = fetch();
    // A kick during the fetch ends the wait that follows at once.
    if (kick.wait(ctx, ok ? o.afterSuccess : o.afterFailure)) continue;
    // The wait ended without a kick: either the time ran out, and the next round fetches, or ctx
    // ended.
    if (ctx.done()) return;
  }
}

bool Notices::fetch() {
  Settings s = h_.store->Get();
  // Without a token or consent no request is made; false makes the loop try again after the
  // shorter failure wait.
  if (s.nodeToken.empty() || !s.consented()) return false;
  std::string url = apiBase() + "/v1/node/notices";
  if (!(startsWith(url, "http://") || startsWith(url, "https://"))) return false;
  ClientRequest req;
  req.url = url;
  req.headers.set("Authorization", "Bearer " + s.nodeToken);
  req.headers.set("User-Agent", kUserAgent);
  req.timeout = kNoticesTimeout;
  req.maxBody = kNoticesCap;
  auto res = serviceHTTP().Do(req);
  // A body cut off at the cap is refused like a failed request. Every failure returns before list_
  // is touched, so the previous notices stay visible.
  if (!res.ok() || res->status != 200 || res->truncated) return false;
  auto got = parseNotices(res->body);
  if (!got.ok()) return false;
  {
    std::lock_guard lk(mu_);
    list_ = *got;
  }
  auto known = [](const Settings& st) {
    std::set<std::string> k(st.dismissedNotices.begin(), st.dismissedNotices.end());
    k.insert(st.saidNotices.begin(), st.saidNotices.end());
    return k;
  };
  std::set<std::string> seen = known(s);
  // Nothing new, which includes an empty list: the settings update is skipped.
  if (std::all_of(got->begin(), got->end(), [&](const notice& n) { return seen.count(n.id) > 0; })) return true;
  std::string say;
  bool have = false;
  h_.store->Update([&](Settings& st) {
    // Computed again from the settings being updated, because s was read before the request and a
    // notice may have been dismissed meanwhile.
    std::set<std::string> k = known(st);
    for (auto& n : *got) {
      if (k.count(n.id)) continue;
      // Each new id is recorded, but only the first new text is told. With new notices a (no
      // text), b and c, all three ids are stored and only b's text is announced.
      st.saidNotices.push_back(n.id);
      k.insert(n.id);
      if (!have && !n.text.empty()) {
        say = n.text;
        have = true;
      }
    }
    keepNewest(st.saidNotices);
  });
  // Told after the update has returned, so the hook does not run inside the settings callback.
  if (have && h_.tell) h_.tell("notice", say);
  return true;
}

std::vector<notice> Notices::Visible(const Settings& s) const {
  std::set<std::string> gone(s.dismissedNotices.begin(), s.dismissedNotices.end());
  std::vector<notice> out;
  std::lock_guard lk(mu_);
  // One lock covers both lists, so the result never mixes the states before and after a fetch.
  for (auto* l : {&local_, &list_})
    for (auto& n : *l)
      if (!gone.count(n.id)) out.push_back(n);
  return out;
}

json Notices::VisibleJSON(const Settings& s) const {
  json a = json::array();
  for (auto& n : Visible(s)) a.push_back(toJSON(n));
  return a;
}

bool Notices::HasLink(const std::string& link) const {
  if (link.empty()) return false;
  // Going through Visible means a link stops counting once its notice is dismissed or leaves the
  // lists.
  for (auto& n : Visible(h_.store->Get()))
    if (n.link == link) return true;
  return false;
}

void Notices::AddLocal(notice n) {
  std::lock_guard lk(mu_);
  local_.push_back(std::move(n));
}

void Notices::AddLocalOnce(notice n) {
  // The search and the insertion share one lock, so two callers with the same id cannot both add
  // it.
  std::lock_guard lk(mu_);
  for (const auto& l : local_)
    if (l.id == n.id) return;
  local_.push_back(std::move(n));
}

void Notices::apiDismiss(ServerRequest& req, ResponseWriter& w) {
  auto j = parseJSON(req.readBody(4096).valueOr(""));
  const json* v = j.ok() && j->is_object() ? jfind(*j, "id") : nullptr;
  std::string id = v && v->is_string() ? v->get<std::string>() : "";
  // An unreadable body, bad JSON or an id that is not text all arrive here as an empty id and get
  // the same 400.
  if (id.empty() || id.size() > 64) return writeJSON(w, 400, {{"error", "bad id"}});
  Status saved = h_.store->Update(
      [&](Settings& s) {
        if (std::find(s.dismissedNotices.begin(), s.dismissedNotices.end(), id) != s.dismissedNotices.end())
          return;
        // A repeated dismissal returns before this, keeping the id's place in the list, and is
        // still answered with ok.
        s.dismissedNotices.push_back(id);
        keepNewest(s.dismissedNotices);
      },
      nullptr);
  if (!saved.ok()) return writeJSON(w, 500, {{"error", saved.error().msg}});
  writeJSON(w, 200, {{"ok", true}});
}

void Notices::Role(const std::string& role) {
  if (role != "head" && role != "part") return;
  int64_t now = unixNow();
  {
    std::lock_guard lk(mu_);
    auto it = roles_.find(role);
    // The quiet time is kept per role: after "head" at second 1000, another "head" is ignored up
    // to 22599 and acts again at 22600, while "part" is unaffected.
    if (it != roles_.end() && now - it->second < kRoleQuiet) return;
    roles_[role] = now;
    // The time in the id makes each banner a new one, so dismissing an earlier banner does not
    // hide it.
    if (role == "head") local_ = {notice{"local-lead-" + std::to_string(now), kLeadText, "", "lead"}};
  }
  // The mutex is released by now, so the hook may call back into this class.
  if (h_.tell) h_.tell(role == "head" ? "leader" : "partner", "");
}

}  // namespace q
