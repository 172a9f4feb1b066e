// The gossip table as the node reads it back from its file, and records as other members send
// them. The first byte chooses: even, the rest is the table file; odd, the rest is a JSON list
// of record bodies, each signed here by a member the target's authority certified, so that the
// records get past the signatures to the checks behind them and into the table.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/ed25519.h"
#include "base/files.h"
#include "base/log.h"
#include "base/util.h"
#include "config.h"
#include "gossip.h"

namespace {

struct Rig {
  std::string dir;
  std::unique_ptr<q::Store> store;
  std::unique_ptr<q::Gossip> g;
  q::Ed25519Key authority = *q::ed25519FromSeed(std::string(32, 'A'));
  q::Ed25519Key member = *q::ed25519FromSeed(std::string(32, 'M'));
  Rig() {
    char tmpl[] = "/tmp/quorlin-fuzz-gossip-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    q::openLogFile("/dev/null");  // most inputs are tables the node says it cannot use
    auto s = q::Store::open(dir);
    if (!s.ok()) std::abort();
    store = std::move(*s);
    store->Update([](q::Settings& st) { st.nodeId = "self"; });
    g = std::make_unique<q::Gossip>(q::GossipHooks{store.get(), {}});
  }
  ~Rig() {
    g.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  q::gossipEnvelope sign(std::string body) const {
    std::string node = "n-x";
    if (auto j = q::parseJSON(body); j.ok() && j->is_object()) node = q::jstr(*j, "node");
    q::gossipEnvelope e;
    e.cert = {node, q::base64Encode(member.pub), 4102444800, ""};
    e.cert.sig = q::base64Encode(q::ed25519Sign(authority, q::certMessage(e.cert)));
    e.sig = q::base64Encode(q::ed25519Sign(member, body));
    e.body = std::move(body);
    return e;
  }
};

Rig& rig() {
  // Kept to the end of the process, and its folder removed then.
  static Rig* r = [] {
    auto* r = new Rig();
    std::atexit([] { delete &rig(); });
    return r;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Rig& r = rig();
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string file = text;
  if (data[0] & 1) {
    auto j = q::parseJSON(text);
    if (!j.ok() || !j->is_array()) return 0;
    q::json table = q::json::array();
    for (const q::json& b : *j) {
      std::string body = b.is_string() ? b.get<std::string>() : b.dump(-1, ' ', false, q::json::error_handler_t::replace);
      q::gossipEnvelope e = r.sign(body);
      auto st = r.g->verify(r.authority.pub, e);
      if (st.ok()) (void)q::encodeStatus(*st);
      table.push_back({{"env", q::envelopeJSON(e)}, {"via", "n-v"}});
    }
    file = table.dump(-1, ' ', false, q::json::error_handler_t::replace);
  }
  if (!q::writeFile(r.g->tablePath(), file, 0600).ok()) std::abort();
  (void)r.g->loadTable("self");
  (void)r.g->State().dump(-1, ' ', false, q::json::error_handler_t::replace);
  (void)r.g->Known();
  r.g->saveTable();
  // The next input starts from an empty table.
  r.g = std::make_unique<q::Gossip>(q::GossipHooks{r.store.get(), {}});
  return 0;
}
