/*
 * Signs a member in, registers this computer with the service, and answers the local API's
 * account, settings, quality and link routes. Service calls return a Status whose "api" errors
 * carry the HTTP status, and handlers choose their own reply from it. The settings store is the
 * shared state: it is read as a copy, the network call runs outside any edit, and the result is
 * stored in a short Update. Reload hooks run after a store edit, so that components pick up the
 * settings then held.
 */
#include "account.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <ctime>

#include "base/http_client.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/util.h"
#include "config.h"
#include "nethealth.h"

namespace q {

std::string nodeDescription() {
  return std::string("Quorlin Desktop ") + kVersion + " (" + platformKey() + ")";
}

namespace {

// One service call; the answer's body goes to *raw as sent, or decoded into *answer.
Status callService(const std::string& method, const std::string& path, const std::string& bearer, const json* body,
                   json* answer, std::string* raw) {
  std::string url = apiBase() + path;
  // Tested before a request is built. This Error is not made through apiError, so callers that
  // look for a 401 or 403 do not act on it.
  if (!(startsWith(url, "http://") || startsWith(url, "https://")))
    return Error("parse \"" + url + "\": unsupported protocol scheme");
  ClientRequest req;
  req.method = method;
  req.url = url;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("User-Agent", kUserAgent);
  if (!bearer.empty()) req.headers.set("Authorization", "Bearer " + bearer);
  if (body) {
    req.body = dumpJSON(*body);
    req.hasBody = true;
  }
  req.maxBody = 1u << 20;  // the rest of an oversized answer is not read
  req.timeout = 20s;
  auto res = serviceHTTP().Do(req);
  // Status 0 stands for no answer at all. It matches neither 401 nor the 400 to 499 range, so
  // being offline does not sign the member out.
  if (!res.ok()) return apiError{0, kUnreachable}.toError();
  // A 3xx that arrives here counts as a failure, like a 4xx or 5xx.
  if (res->status < 300) {
    if (raw) {
      if (res->truncated) return Error(kUnexpectedAnswer);
      *raw = std::move(res->body);
    }
    // Ends both the raw call and a call whose caller wants only success or failure; neither has
    // its body parsed here.
    if (!answer) return {};
    auto j = parseJSON(res->body);
    if (!j.ok()) return j.error();
    *answer = std::move(*j);
    return {};
  }
  std::string msg;
  // The service's own text is preferred. When the body is not JSON or has no "error" text, a 500
  // reads "Something went wrong (500)".
  if (auto j = parseJSON(res->body); j.ok()) msg = jstr(*j, "error");
  if (msg.empty()) msg = "Something went wrong (" + std::to_string(res->status) + ")";
  return apiError{res->status, msg}.toError();
}

}  // namespace

Status callAPI(const std::string& method, const std::string& path, const std::string& bearer, const json* body,
               json* answer) {
  return callService(method, path, bearer, body, answer, nullptr);
}

// The hooks are called without a test for being set, except noticeLink, so the caller must supply
// the store and the others before a method needs them.
Account::Account(AccountHooks h) : h_(std::move(h)) {}

Status Account::signIn(const std::string& mode, const std::string& email, const std::string& password,
                   const std::string& ref) {
  // Comparing tokens shows whether a failed attempt still stored a session. After a 403 at
  // registration the new token stays, so the reload runs; after a 401 there, signOut has already
  // cleared it and reloaded.
  std::string before = h_.store->Get().session;
  Status st = signInOnly(mode, email, password, ref);
  // A session that was stored stands even when what followed failed: the components run with
  // what the settings hold.
  if (st.ok() || h_.store->Get().session != before) h_.reloadAll();
  return st;
}

Status Account::signInOnly(const std::string& mode, const std::string& email, const std::string& password,
                       const std::string& ref) {
  json body = {{"email", email}, {"password", password}};
  std::string path = "/v1/auth/login";
  // Any mode other than "signup" is a login, and an invite code given with it is not sent.
  if (mode == "signup") {
    path = "/v1/auth/signup";
    if (!ref.empty()) body["ref"] = ref;
  }
  json ans;
  Status st = callAPI("POST", path, "", &body, &ans);
  if (!st.ok()) return st;
  if (!ans.is_object()) return Error(kUnexpectedAnswer);
  return useSession(jstr(ans, "token"), jstr(ans, "email"));
}

// The session is stored before registration because registerNode reads it from the store. If the
// service then refuses with a 403 or cannot be reached, the session stays and registration can be
// repeated without a new sign-in.
Status Account::useSession(const std::string& token, const std::string& email) {
  Settings before;
  Status saved = h_.store->Update(
      [&](Settings& s) {
        // Copied inside the edit, so the values to put back are those this sign-in replaced.
        before = s;
        // Another account's node identity is not reused.
        if (!s.email.empty() && s.email != email) {
          s.nodeId.clear();
          s.nodeToken.clear();
        }
        s.email = email;
        s.session = token;
        // A sign-in switches the node on when consent is already recorded, and off when it is not.
        s.enabled = s.consented();
      },
      nullptr);
  if (!saved.ok()) return saved;
  Status st = registerNode();
  if (st.ok() || st.error().kind != kSettingsError) return st;
  // The identity could not be saved after the session was: the sign-in is taken back whole, so
  // that a sign-in answered as failed leaves nothing behind. Should that save fail as well, the
  // session stands, as after a refused registration.
  (void)h_.store->Update(
      [&](Settings& s) {
        // Only the fields this sign-in may have changed are put back. Restoring the whole copy
        // would also undo an unrelated change, such as a new storageGB, stored during the
        // registration call.
        s.email = before.email;
        s.session = before.session;
        s.nodeId = before.nodeId;
        s.nodeToken = before.nodeToken;
        s.enabled = before.enabled;
      },
      nullptr);
  return st;
}

Status Account::registerNode() {
  // A copy is enough here, as the call below can take up to 20 seconds and no edit should stay
  // open that long. The stored id may have changed by the time the answer is in.
  Settings s = h_.store->Get();
  if (s.session.empty()) return Error("not signed in");
  json body = {{"kind", "desktop"}, {"nodeId", s.nodeId}, {"info", nodeDescription()}};
  json ans;
  Status st = callAPI("POST", "/v1/nodes/register", s.session, &body, &ans);
  if (!st.ok()) {
    if (auto ae = apiError::from(st.error())) {
      // A 401 means the session itself is no longer accepted, so it is removed. A 403 refuses this
      // computer, so the member stays signed in and the hook is told.
      if (ae->Status == 401) {
        (void)signOut();
      } else if (ae->Status == 403) {
        h_.blocked();
      }
    }
    return st;
  }
  // Without a token nothing is stored. An answer without an id (absent, null or empty) keeps the
  // id the node has; with none to keep, the node would register as a new computer, its crash
  // reports refused. An id of another type is not "no id": the token was given for some id.
  std::string tok = jstr(ans, "nodeToken");
  if (tok.empty()) return Error("registration gave no node token");
  const json* idv = ans.is_object() ? jfind(ans, "nodeId") : nullptr;
  // A number also leaves id empty, so the next test looks at idv again: 7 is an error, while null
  // means the stored id is kept.
  std::string id = idv && idv->is_string() ? idv->get<std::string>() : "";
  // The id becomes a path segment of the chain node's public address.
  if ((idv && !idv->is_null() && !idv->is_string()) || (!id.empty() && !safeName(id)))
    return Error("registration gave an unusable node id");
  // Decided inside the edit: a sign-in meanwhile may have cleared the id this one would keep.
  bool noID = false;
  Status saved = h_.store->Update(
      [&](Settings& s) {
        // Leaving before any assignment keeps the old token too, so a new token is not stored
        // without an id beside it.
        if (id.empty() && s.nodeId.empty()) {
          noID = true;
          return;
        }
        if (!id.empty()) s.nodeId = id;
        s.nodeToken = tok;
      },
      nullptr);
  // Tested before the save result, because an edit that changed nothing can still report success.
  if (noID) return Error("registration gave no node id");
  return saved;
}

// Clears the email, the session and the node token together. The node id and the consent stay, so
// a later registration sends the same id.
Result<bool> Account::signOut() {
  bool had = false;
  Status st = h_.store->Update(
      [&](Settings& s) {
        had = !s.session.empty();
        s.email.clear();
        s.session.clear();
        s.nodeToken.clear();
      },
      nullptr);
  // Not saved: the session is still in the file, so the node goes on with it and says so.
  if (!st.ok()) return st.error();
  // Reached only once the cleared settings are stored; reloading earlier would start the
  // components with the old session.
  h_.reloadAll();
  return had;
}

// ---- the local API's account, settings and link handlers ----

namespace {

// Passes the service's JSON on byte for byte. Nothing is checked here, so callers must have parsed
// the text once before.
void writeRawJSON(ResponseWriter& w, const std::string& body) {
  w.headers().set("Content-Type", "application/json");
  w.writeHeader(200);
  w.write(body);
}

// The request body as one JSON object, or nothing.
std::optional<json> bodyObject(ServerRequest& req, size_t limit) {
  // A body that cannot be read, is not JSON, or is another JSON type such as [1] gives the same
  // empty result, which the handlers answer with 400.
  auto b = req.readBody(limit);
  if (!b.ok()) return std::nullopt;
  auto j = parseJSON(*b);
  if (!j.ok() || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// A member by key in any letter case: absent or null is nothing; another type is an error.
template <class T>
bool field(const json& obj, std::string_view key, std::optional<T>& out) {
  const json* v = jfind(obj, key);
  // Success with out left empty, so a caller can tell a field that was not sent from one sent as
  // false or 0.
  if (!v || v->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return false;
    out = v->get<std::string>();
  } else {
    // A whole number only; one beyond the 64-bit range is clamped later like any large one.
    if (v->is_number_unsigned()) {
      // Without this cap, 9223372036854775808 would turn negative in the cast and a storage size
      // would be clamped to 5 GB; capped, it is clamped to 2000 GB.
      uint64_t u = v->get<uint64_t>();
      out = u > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(u);
    } else if (v->is_number_integer()) {
      out = v->get<int64_t>();
    } else {
      return false;
    }
  }
  return true;
}

// Clears ok on a wrong type but does not set it, so one flag can collect the result of several
// calls and be tested once at the end.
std::string textField(const json& obj, std::string_view key, bool& ok) {
  std::optional<std::string> v;
  if (!field(obj, key, v)) ok = false;
  return v.value_or("");
}

// The first value of a query parameter, decoded; "" when absent.
std::string queryValue(const std::string& query, std::string_view name) {
  for (auto& part : split(query, '&')) {
    auto eq = part.find('=');
    std::string k, v;
    // A part without "=" is a key with an empty value: substr with npos takes the whole part.
    std::string rawKey = part.substr(0, eq), rawVal = eq == std::string::npos ? "" : part.substr(eq + 1);
    // Plus signs become spaces before percent-decoding, not after, so that "a%2Bb" still gives
    // "a+b" while "a+b" gives "a b".
    std::replace(rawKey.begin(), rawKey.end(), '+', ' ');
    std::replace(rawVal.begin(), rawVal.end(), '+', ' ');
    if (!percentDecode(rawKey, k) || k != name) continue;
    // The first matching key decides: a value that cannot be decoded gives "" and a later
    // duplicate is not tried.
    if (!percentDecode(rawVal, v)) return "";
    return v;
  }
  return "";
}

std::string utcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm. Plain gmtime uses a shared one, which requests running at once
  // could overwrite.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Parses the body only to check it and drops the result. On that error raw already holds the bad
// text, so callers must test the status before using it.
Status callAPIRaw(const std::string& method, const std::string& path, const std::string& bearer, std::string& raw) {
  Status st = callService(method, path, bearer, nullptr, nullptr, &raw);
  if (!st.ok()) return st;
  if (!parseJSON(raw).ok()) return Error(kUnexpectedAnswer);
  return {};
}

// Answers 502 unless keepClientStatus lets a service status from 400 to 499 through: with it a 404
// stays 404, while a 503 becomes 502.
void Account::failure(ResponseWriter& w, const Error& e, bool keepClientStatus) {
  int status = 502;
  if (auto ae = apiError::from(e)) {
    if (ae->Status == 401) (void)signOut();
    if (keepClientStatus && ae->Status >= 400 && ae->Status <= 499) status = ae->Status;
  }
  writeJSON(w, status, {{"error", e.msg}});
}

void Account::apiMe(ServerRequest&, ResponseWriter& w) {
  Settings s = h_.store->Get();
  if (s.session.empty()) return writeJSON(w, 401, {{"error", "signed out"}});
  // The session token is the cache key, so one account's reply is not served after another signs
  // in.
  if (auto body = meCache.get(s.session)) return writeRawJSON(w, *body);
  std::string raw;
  Status st = callAPIRaw("GET", "/v1/me", s.session, raw);
  if (!st.ok()) return failure(w, st.error(), false);
  // Only a good reply is kept; after a failure the next request asks the service again.
  meCache.put(s.session, raw);
  writeRawJSON(w, raw);
}

void Account::apiReferrals(ServerRequest& req, ResponseWriter& w) {
  Settings s = h_.store->Get();
  if (s.session.empty()) return writeJSON(w, 401, {{"error", "signed out"}});
  std::string p = queryValue(req.query, "page");
  int64_t page = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), page);
  // The whole text must be a number. An empty value, "2x", "-1" and a number too large for 64 bits
  // all give page 0, and only digits reach the service's path.
  if (ec != std::errc() || end != p.data() + p.size() || page < 0) page = 0;
  std::string raw;
  Status st = callAPIRaw("GET", "/v1/me/referrals?per=4&page=" + std::to_string(page), s.session, raw);
  if (!st.ok()) return failure(w, st.error(), false);
  writeRawJSON(w, raw);
}

void Account::apiReferrer(ServerRequest& req, ResponseWriter& w) {
  Settings s = h_.store->Get();
  if (s.session.empty()) return writeJSON(w, 401, {{"error", "signed out"}});
  auto body = bodyObject(req, 4096);
  bool ok = body.has_value();
  std::string code = ok ? trim(textField(*body, "code", ok)) : "";
  // A bad body, a code of the wrong type and a code of spaces alone all get this one message.
  if (!ok || code.empty()) return writeJSON(w, 400, {{"error", "Enter an invite code."}});
  json claim = {{"code", code}};
  Status st = callAPI("POST", "/v1/me/referrer", s.session, &claim, nullptr);
  if (!st.ok()) return failure(w, st.error(), true);
  writeJSON(w, 200, {{"ok", true}});
}

void Account::apiAuth(ServerRequest& req, ResponseWriter& w) {
  auto body = bodyObject(req, 65536);
  bool ok = body.has_value();
  std::string mode, email, password, ref;
  if (ok) {
    mode = textField(*body, "mode", ok);
    email = textField(*body, "email", ok);
    password = textField(*body, "password", ok);
    ref = textField(*body, "ref", ok);
  }
  if (!ok) return writeJSON(w, 400, {{"error", "bad request"}});
  // The password goes on untrimmed, since spaces can be part of it.
  Status st = signIn(mode, trim(email), password, trim(ref));
  // failure() is not used here: a 401 for a wrong password must not sign out the account already
  // in use. Every service error is answered 400, and 500 is kept for settings that could not be
  // saved.
  if (!st.ok())
    return writeJSON(w, st.error().kind == kSettingsError ? 500 : 400, {{"error", st.error().msg}});
  writeJSON(w, 200, {{"ok", true}});
}

void Account::apiLogout(ServerRequest&, ResponseWriter& w) {
  // Having no session to remove is also a success, so a repeated logout is answered ok.
  auto r = signOut();
  if (!r.ok()) return writeJSON(w, 500, {{"error", r.error().msg}});
  writeJSON(w, 200, {{"ok", true}});
}

void Account::apiConsent(ServerRequest& req, ResponseWriter& w) {
  auto body = bodyObject(req, 4096);
  std::optional<bool> cpu, gpu, storage;
  if (!body || !field(*body, "cpu", cpu) || !field(*body, "gpu", gpu) || !field(*body, "storage", storage))
    return writeJSON(w, 400, {{"error", "bad request"}});
  if (h_.store->Get().session.empty()) return writeJSON(w, 400, {{"error", "sign in first"}});
  std::string at = utcNow();
  Status st = h_.store->Update(
      [&](Settings& s) {
        s.consent = 1;
        s.consentAt = at;
        s.enabled = true;
        // A switch left out of a consent is stored as off, unlike in apiSettings, where a missing
        // field keeps its stored value.
        s.cpu = cpu.value_or(false);
        s.gpu = gpu.value_or(false);
        s.storage = storage.value_or(false);
      },
      nullptr);
  if (!st.ok()) return writeJSON(w, 500, {{"error", st.error().msg}});
  h_.reloadAll();
  writeJSON(w, 200, {{"ok", true}});
}

Result<settingsChange> parseSettingsChange(std::string_view text) {
  auto j = parseJSON(text);
  if (!j.ok() || !j->is_object()) return Error("bad request");
  settingsChange c;
  const json& o = *j;
  // One field of the wrong type refuses the whole request, so no part of it is applied.
  bool ok = field(o, "enabled", c.enabled) && field(o, "autostart", c.autostart) && field(o, "gpu", c.gpu) &&
            field(o, "cpu", c.cpu) && field(o, "storage", c.storage) && field(o, "idleOnly", c.idleOnly) &&
            field(o, "split", c.split) && field(o, "keepAwake", c.keepAwake) &&
            field(o, "autoUpdate", c.autoUpdate) && field(o, "earlyUpdates", c.earlyUpdates) &&
            field(o, "pauseForGames", c.pauseForGames) && field(o, "storageGB", c.storageGB);
  if (!ok) return Error("bad request");
  return c;
}

void applySettingsChange(const settingsChange& c, Settings& s) {
  // These tests ask whether a field was sent, not whether it is true. Switching off always works;
  // switching on has an effect only with consent.
  if (c.enabled) s.enabled = *c.enabled && s.consented();
  if (c.autostart) s.autostart = *c.autostart;
  if (c.gpu) s.gpu = *c.gpu;
  if (c.cpu) s.cpu = *c.cpu;
  if (c.storage) s.storage = *c.storage;
  if (c.idleOnly) s.idleOnly = *c.idleOnly;
  if (c.split) s.split = *c.split;
  if (c.keepAwake) s.keepAwake = *c.keepAwake;
  if (c.earlyUpdates) s.earlyUpdates = *c.earlyUpdates;
  // The page sends the positive switch and the settings hold its opposite, so pauseForGames true
  // is stored as noGamePause false. The same goes for autoUpdate.
  if (c.pauseForGames) s.noGamePause = !*c.pauseForGames;
  if (c.autoUpdate) s.noAutoUpdate = !*c.autoUpdate;
  if (c.storageGB) s.storageGB = std::clamp<int64_t>(*c.storageGB, 5, 2000);
}

// Turning on gpu alone gives planner, worker, split; changing storageGB from 10 to 20 gives only
// storage. A change to idleOnly gives an empty list.
std::vector<std::string> settingsReloads(const Settings& a, const Settings& b) {
  bool enabled = a.enabled != b.enabled, gpu = a.gpu != b.gpu, cpu = a.cpu != b.cpu, split = a.split != b.split;
  bool storage = a.storage != b.storage || a.storageGB != b.storageGB;
  std::vector<std::string> out;
  if (enabled) out.push_back("node");
  if (enabled || gpu || cpu || split) out.push_back("planner");
  if (enabled || gpu || cpu) out.push_back("worker");
  if (enabled || storage) out.push_back("storage");
  if (enabled || gpu || split) out.push_back("split");
  return out;
}

void Account::apiSettings(ServerRequest& req, ResponseWriter& w) {
  // A body that cannot be read becomes empty text, which fails to parse and so gets the same 400.
  auto c = parseSettingsChange(req.readBody(65536).valueOr(""));
  if (!c.ok()) return writeJSON(w, 400, {{"error", "bad request"}});
  Settings before, after;
  // Both copies come from this one edit, so the comparison below shows what this request changed
  // and not what another stored in between.
  Status saved = h_.store->Update(
      [&](Settings& s) {
        before = s;
        applySettingsChange(*c, s);
      },
      &after);
  // Nothing changed, in the file or in memory; the entry is left as it is.
  if (!saved.ok()) return writeJSON(w, 500, {{"error", saved.error().msg}});
  // The entry is written whenever the member sends the switch, so a lost one comes back.
  // When it cannot be, only the switch goes back: the request's other fields stay stored and
  // take effect at the next reload.
  if (c->autostart) {
    Status st = h_.startAtLogin(*c->autostart);
    if (!st.ok()) {
      bool was = before.autostart;
      std::string msg = "couldn't change start-at-login: " + st.error().msg;
      Status back = h_.store->Update([was](Settings& s) { s.autostart = was; }, nullptr);
      if (!back.ok()) msg += "; " + back.error().msg;
      return writeJSON(w, 500, {{"error", msg}});
    }
  }
  for (auto& part : settingsReloads(before, after)) h_.reload(part);
  // Called after each successful request, not only on a change, so the hook must accept the same
  // value again.
  h_.keepAwake(after.enabled && after.keepAwake && !after.session.empty());
  // Only the step from off to on asks for an early check; sending true again does not.
  if (!before.earlyUpdates && after.earlyUpdates) h_.checkUpdateSoon();
  writeJSON(w, 200, {{"ok", true}});
}

void Account::apiQuality(ServerRequest& req, ResponseWriter& w) {
  QualityCache& c = quality;
  // Any non-empty value asks for a fresh check, even "fresh=0".
  bool fresh = !queryValue(req.query, "fresh").empty();
  std::unique_lock lk(c.mu);
  auto answer = [&](int status, const std::string& text) {
    lk.unlock();
    if (status == 200) return writeRawJSON(w, text);
    writeJSON(w, status, {{"error", text}});
  };
  if (!fresh && c.has && Clock::now() - c.at <= kQualityLife) return answer(200, c.body);
  // A fresh request skips the kept reply but still joins a call in flight instead of starting a
  // second one.
  if (c.busy) {
    // One call at a time: the others take its outcome, or give up waiting without holding
    // anything.
    uint64_t r = c.round;
    // Waits on round and not on busy: another call may have begun before this thread wakes, and
    // busy would be true again. The 15 second wait is shorter than the call's 40 seconds, so a 503
    // can be sent while the call goes on.
    if (!c.cv.wait_for(lk, c.wait, [&] { return c.round != r; }))
      return answer(503, "the network-quality check is still running");
    return answer(c.lastStatus, c.lastText);
  }
  // Set before the lock is released, so one request makes the call. Each path from here must reach
  // the block that clears busy; an early return would leave later callers waiting, then answered
  // 503.
  c.busy = true;
  lk.unlock();

  int status = 200;
  std::string text;
  std::string token = h_.store->Get().nodeToken;
  if (token.empty()) {
    status = 503;
    text = "not connected to the network yet";
  } else {
    ClientRequest q;
    q.url = apiBase() + "/v1/node/quality" + (fresh ? "?fresh=1" : "");
    q.headers.set("Authorization", "Bearer " + token);
    q.headers.set("User-Agent", kUserAgent);
    q.timeout = kQualityTimeout;
    q.maxBody = 1u << 20;
    auto res = startsWith(q.url, "http://") || startsWith(q.url, "https://")
                   ? serviceHTTP().Do(q)
                   : Result<ClientResponse>(Error("unsupported protocol scheme"));
    if (!res.ok()) {
      status = 502, text = res.error().msg;
    } else if (res->status != 200) {
      // A 401 here is about the node token and not the session, so the member is not signed out.
      status = 502, text = res->statusLine;
    } else if (res->truncated || !parseJSON(res->body).ok()) {
      status = 502, text = kUnexpectedAnswer;
    } else {
      text = std::move(res->body);
    }
  }

  // Taken again to publish the outcome, and because answer() unlocks lk, which throws if it is not
  // held.
  lk.lock();
  // A failure leaves the last good reply and its time alone, so it can still answer ordinary
  // requests until its 60 seconds are over.
  if (status == 200) {
    c.body = text;
    c.at = Clock::now();
    c.has = true;
  }
  c.lastStatus = status;
  c.lastText = text;
  c.busy = false;
  // The outcome is stored before round moves on, so a waiter that sees the new number also finds
  // the matching answer.
  c.round++;
  c.cv.notify_all();
  answer(status, text);
}

bool shareURLAllowed(std::string_view url) {
  if (url.size() > 4096) return false;
  // Refuses spaces and control characters anywhere in the link, for mailto as well. The unsigned
  // type matters: as a signed char, a byte from 0x80 up would be negative and refused too.
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch == 0x7f) return false;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha((unsigned char)url[0])) return false;
  for (char ch : url.substr(0, colon))
    if (!(std::isalnum((unsigned char)ch) || ch == '+' || ch == '-' || ch == '.')) return false;
  std::string scheme = lower(url.substr(0, colon));
  if (scheme == "mailto") return true;
  // substr at the very end of the text is allowed and gives an empty piece, so "https:" alone is
  // refused here and does not throw.
  if (scheme != "https" || url.substr(colon + 1, 2) != "//") return false;
  std::string_view rest = url.substr(colon + 3);
  // The host ends at the first slash, question mark or hash; with none, npos makes it the whole
  // rest.
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  // With user information, as in "x.com@other", the real host is the part after the @, so such
  // links are refused outright.
  if (host.find('@') != std::string_view::npos || host.find(':') != std::string_view::npos) return false;
  static constexpr std::string_view kHosts[] = {"quorlin.net", "quorlin.app", "app.quorlin.net",
                                                "app.quorlin.app", "t.me", "wa.me",
                                                "api.whatsapp.com", "x.com", "twitter.com"};
  // The host must match exactly. Only the scheme was lowered, so capitals in the host, or a
  // subdomain not in the list, are refused.
  return std::find(std::begin(kHosts), std::end(kHosts), host) != std::end(kHosts);
}

void Account::apiOpen(ServerRequest& req, ResponseWriter& w) {
  auto body = bodyObject(req, 8192);
  bool ok = body.has_value();
  std::string url = ok ? textField(*body, "url", ok) : "";
  if (!ok) return writeJSON(w, 400, {{"error", "link not allowed"}});
  bool allowed = shareURLAllowed(url) || (startsWith(url, "https://") && h_.noticeLink && h_.noticeLink(url));
  if (!allowed) return writeJSON(w, 400, {{"error", "link not allowed"}});
  Status st = h_.openLink(url);
  if (!st.ok()) return writeJSON(w, 500, {{"error", st.error().msg}});
  writeJSON(w, 200, {{"ok", true}});
}

}  // namespace q
