/*
 * Signs the node in through a link the member approves elsewhere, and keeps the state the local UI
 * shows. A start asks the service for a code, records it, opens the link and leaves a background
 * waiter polling for the token, which goes to the useSession hook. Request handlers and waiters
 * share one DeviceLogin: its text fields and attempt number are used under mu, while network calls
 * and hooks run without it. Each waiter carries the attempt number it began with and writes state
 * only while that number is still current.
 */
#include "devicelogin.h"

#include <algorithm>

#include "account.h"
#include "base/router.h"
#include "base/task.h"
#include "base/util.h"

namespace q {

namespace {

// Bounds the service's figures so that a wild value cannot overflow the deadline.
constexpr int64_t kMaxSeconds = 7 * 24 * 3600;

// A link the browser may be given: http or https, no blanks or control characters.
bool openableLink(const std::string& u) {
  if (!startsWith(lower(u), "https://") && !startsWith(lower(u), "http://")) return false;
  // The bytes are taken as unsigned, so those of 0x80 and above pass instead of comparing as
  // negative blanks.
  return std::none_of(u.begin(), u.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

void openLink(DeviceLogin& d, const std::string& url) {
  // The hook is copied so that the task opening the link holds no reference to d.
  auto open = d.hooks.openLink;
  // A browser that cannot be opened, or no thread to open it, leaves the link in the state
  // for the UI.
  static DropLog drops;
  Status st = go([open, url] {
    if (open) (void)open(url);
  });
  if (!st.ok())
    drops.note("device sign-in: the link not opened in the browser (the page shows it): " + st.error().msg);
}

// One attempt's waiter: signs in with the token unless the attempt was cancelled or
// replaced meanwhile.
void waiter(DeviceLogin& d, uint64_t attempt, Ctx ctx, deviceStart ds) {
  auto r = waitDeviceSignIn(ctx, ds, d.second);
  bool current = true;
  Status st;
  if (r.ok()) {
    {
      std::lock_guard lk(d.mu);
      // Checked under mu, the lock start and cancel hold while they change the attempt number.
      current = !ctx.done() && d.attempt == attempt;
    }
    // A cancelled attempt's late token is dropped: it can no longer sign the member in.
    if (current) st = d.hooks.useSession(r->token, r->email);
  } else if (r.error().kind == "canceled") {
    current = false;
  } else {
    st = r.error();
  }
  bool signedIn = current && st.ok();
  {
    std::lock_guard lk(d.mu);
    // Checked again because a cancel or a new start may have come while useSession ran without the
    // lock; the state then belongs to them.
    if (current && d.attempt == attempt) {
      if (st.ok()) {
        d.status = "done";
      } else {
        d.status = st.error().kind == "expired" ? "expired" : "error";
        d.errMsg = st.error().msg;
      }
    }
  }
  // Runs once the session was taken, even if the attempt was replaced after that, and after "done"
  // is already visible.
  if (signedIn && d.hooks.afterSignIn) d.hooks.afterSignIn();
}

}  // namespace

Result<deviceStart> startDeviceSignIn() {
  json body = {{"info", nodeDescription()}};
  json ans;
  Status st = callAPI("POST", "/v1/auth/device", "", &body, &ans);
  if (!st.ok()) return st.error();
  return readDeviceStart(ans);
}

Result<deviceStart> readDeviceStart(const json& ans) {
  if (!ans.is_object()) return Error("unexpected answer from Quorlin");
  deviceStart d;
  d.deviceCode = jstr(ans, "deviceCode");
  d.userCode = jstr(ans, "userCode");
  d.verifyUrl = jstr(ans, "verifyUrl");
  d.interval = std::min(jint(ans, "interval"), kMaxSeconds);
  // A negative lifetime becomes 0, which still leaves the 30 seconds of grace that
  // waitDeviceSignIn adds.
  d.expiresIn = std::clamp<int64_t>(jint(ans, "expiresIn"), 0, kMaxSeconds);
  if (d.interval < 2) d.interval = 3;
  if (d.deviceCode.empty()) return Error("Quorlin sent no sign-in code");
  if (!openableLink(d.verifyUrl)) return Error("Quorlin sent an unusable sign-in link");
  return d;
}

Result<DeviceToken> waitDeviceSignIn(const Ctx& ctx, const deviceStart& ds, Duration second) {
  // The extra 30 seconds leave room for an approval given at the last moment: an expiresIn of 600
  // is polled for about 630 seconds.
  auto deadline = Clock::now() + second * (ds.expiresIn + 30);
  json body = {{"deviceCode", ds.deviceCode}};
  while (Clock::now() < deadline) {
    // Sleeps before the first poll as well, since nobody can have approved yet.
    if (!sleepCtx(ctx, second * ds.interval)) return Error(ctx.err(), 0, "canceled");
    json ans;
    Status st = callAPI("POST", "/v1/auth/device/poll", "", &body, &ans);
    if (st.ok()) {
      if (auto t = readDeviceToken(ans)) return *t;
      // A successful answer without a token counts as not approved yet.
      continue;
    }
    auto ae = apiError::from(st.error());
    if (!ae) continue;
    // The service's own expiry leaves the loop and ends in the same error as the local deadline.
    if (ae->Status == 410) break;
    if (ae->Status == 403) return st.error();
    // 428 (not approved yet) and every other failure: ask again until the deadline.
  }
  return Error(kDeviceExpired, 410, "expired");
}

std::optional<DeviceToken> readDeviceToken(const json& ans) {
  std::string tok = jstr(ans, "token");
  if (tok.empty()) return std::nullopt;
  return DeviceToken{tok, jstr(ans, "email")};
}

// Reads several fields of d, so the caller must hold d.mu.
json deviceStateDoc(DeviceLogin& d) {
  return {{"status", d.status}, {"code", d.code}, {"url", d.url}, {"error", d.errMsg}};
}

void apiDeviceStart(DeviceLogin& d, ServerRequest& req, ResponseWriter& w) {
  {
    std::unique_lock lk(d.mu);
    // A second start during a wait keeps the current code and only opens its link again.
    if (d.status == "waiting") {
      json doc = deviceStateDoc(d);
      std::string url = d.url;
      lk.unlock();
      openLink(d, url);
      return writeJSON(w, 200, doc);
    }
  }
  // Asked without the lock, so state requests are answered meanwhile. Two starts may both get
  // here; the later one to take the lock replaces the earlier.
  auto ds = startDeviceSignIn();
  if (!ds.ok()) return writeJSON(w, 502, {{"error", ds.error().msg}});
  Ctx ctx = Ctx::withCancel(Ctx::background());
  json doc;
  uint64_t attempt;
  {
    std::lock_guard lk(d.mu);
    if (d.cancel) d.cancel();
    d.status = "waiting";
    d.code = ds->userCode;
    d.url = ds->verifyUrl;
    d.errMsg.clear();
    d.cancel = [ctx] { ctx.cancel(); };
    // Raised under the same lock that sets the new state, so an older waiter can no longer write
    // over it.
    attempt = ++d.attempt;
    doc = deviceStateDoc(d);
  }
  openLink(d, ds->verifyUrl);
  // Counted before the task exists, so the number is never short of a waiter about to run. The
  // task holds d by reference, and d must outlive it.
  d.waiters++;
  auto started = go([&d, attempt, ctx, start = *ds] {
    waiter(d, attempt, ctx, start);
    d.waiters--;
  });
  if (!started.ok()) {
    d.waiters--;
    ctx.cancel();
    {
      std::lock_guard lk(d.mu);
      // Another start or a cancel may have taken over since the lock was released; its state is
      // left alone.
      if (d.attempt == attempt) {
        d.status = "error";
        d.errMsg = "the sign-in could not wait for its code: " + started.error().msg;
      }
    }
    return writeJSON(w, 503, {{"error", started.error().msg}});
  }
  writeJSON(w, 200, doc);
}

void apiDeviceState(DeviceLogin& d, ServerRequest&, ResponseWriter& w) {
  json doc;
  {
    std::lock_guard lk(d.mu);
    doc = deviceStateDoc(d);
  }
  writeJSON(w, 200, doc);
}

void apiDeviceCancel(DeviceLogin& d, ServerRequest&, ResponseWriter& w) {
  {
    std::lock_guard lk(d.mu);
    if (d.cancel) d.cancel();
    d.status.clear();
    d.code.clear();
    d.url.clear();
    d.errMsg.clear();
    d.cancel = nullptr;
    // A waiter that already has its token can miss the cancelled context; the new number keeps it
    // from writing state.
    d.attempt++;
  }
  writeJSON(w, 200, {{"ok", true}});
}

}  // namespace q
