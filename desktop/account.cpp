#include "account.h"

#include "app.h"
#include "base/http_client.h"
#include "base/log.h"
#include "base/util.h"
#include "config.h"
#include "nethealth.h"
#include "node.h"

namespace q {

std::string goOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "windows";
#endif
}

std::string goArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string nodeDescription() {
  return std::string("Quorlin Desktop ") + kVersion + " (" + goOS() + "/" + goArch() + ")";
}

Status callAPI(const std::string& method, const std::string& path, const std::string& bearer,
               const json* body, json* answer) {
  std::string url = apiBase() + path;
  if (!(startsWith(url, "http://") || startsWith(url, "https://")))
    return Error("parse \"" + url + "\": unsupported protocol scheme");
  ClientRequest req;
  req.method = method;
  req.url = url;
  req.headers.set("Content-Type", "application/json");
  req.headers.set("User-Agent", kUserAgent);
  if (!bearer.empty()) req.headers.set("Authorization", "Bearer " + bearer);
  if (body) {
    req.body = body->dump();
    req.hasBody = true;
  }
  req.maxBody = 1u << 20;  // the rest of an oversized answer is not read
  req.timeout = 20s;
  auto res = serviceHTTP().Do(req);
  if (!res.ok()) return apiError{0, kUnreachable}.toError();
  if (res->status < 300) {
    if (!answer) return {};
    auto j = parseJSON(res->body);
    if (!j.ok()) return j.error();
    *answer = std::move(*j);
    return {};
  }
  std::string msg;
  if (auto j = parseJSON(res->body); j.ok()) msg = jstr(*j, "error");
  if (msg.empty()) msg = "Something went wrong (" + std::to_string(res->status) + ")";
  return apiError{res->status, msg}.toError();
}

Status App::signIn(const std::string& mode, const std::string& email, const std::string& password,
                   const std::string& ref) {
  json body = {{"email", email}, {"password", password}};
  std::string path = "/v1/auth/login";
  if (mode == "signup") {
    path = "/v1/auth/signup";
    if (!ref.empty()) body["ref"] = ref;
  }
  json ans;
  Status st = callAPI("POST", path, "", &body, &ans);
  if (!st.ok()) return st;
  st = useSession(jstr(ans, "token"), jstr(ans, "email"));
  if (!st.ok()) return st;
  reloadAll();
  return {};
}

Status App::useSession(const std::string& token, const std::string& email) {
  store->Update([&](Settings& s) {
    // Another account's node identity is not reused.
    if (!s.email.empty() && s.email != email) {
      s.nodeId.clear();
      s.nodeToken.clear();
    }
    s.email = email;
    s.session = token;
    s.enabled = s.consented();
  });
  return registerNode();
}

Status App::registerNode() {
  Settings s = store->Get();
  if (s.session.empty()) return Error("not signed in");
  json body = {{"kind", "desktop"}, {"nodeId", s.nodeId}, {"info", nodeDescription()}};
  json ans;
  Status st = callAPI("POST", "/v1/nodes/register", s.session, &body, &ans);
  if (!st.ok()) {
    if (auto ae = apiError::from(st.error())) {
      if (ae->Status == 401) signOut();
      else if (ae->Status == 403 && node) node->setStatus("blocked");
    }
    return st;
  }
  std::string id = jstr(ans, "nodeId"), tok = jstr(ans, "nodeToken");
  store->Update([&](Settings& s) {
    s.nodeId = id;
    s.nodeToken = tok;
  });
  return {};
}

void App::signOut() {
  store->Update([](Settings& s) {
    s.email.clear();
    s.session.clear();
    s.nodeToken.clear();
  });
  reloadAll();
}

}  // namespace q
