#include "handover.h"

#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/util.h"
#include "config.h"

namespace q {

namespace {
// Compares dotted versions numerically; true when a is older than b.
bool olderVersion(const std::string& a, const std::string& b) {
  auto pa = split(a, '.'), pb = split(b, '.');
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); i++) {
    long x = i < pa.size() ? std::atol(pa[i].c_str()) : 0, y = i < pb.size() ? std::atol(pb[i].c_str()) : 0;
    if (x != y) return x < y;
  }
  return false;
}
}  // namespace

bool replaceOlderInstance(const std::string& addr) {
  HttpClient c(ClientOptions{.timeout = 3s, .shared = false});
  ClientRequest req;
  req.url = "http://" + addr + "/api/state";
  req.headers.set("X-Quorlin", "1");
  req.maxBody = 1 << 20;
  auto res = c.Do(req);
  if (!res.ok() || res->status != 200) return false;
  auto j = parseJSON(res->body);
  std::string v = j.ok() ? jstr(*j, "version") : "";
  if (v.empty() || !olderVersion(v, kVersion)) {
    logf("a Quorlin {} already runs on {}", v.empty() ? "copy" : v, addr);
    return false;
  }
  // Stopping another program by its port needs proof that it is ours; without it we leave it.
  logf("an older Quorlin {} runs on {}, but its process could not be confirmed", v, addr);
  return false;
}

void stopOwnedOrphans(const std::string&) {}

}  // namespace q
