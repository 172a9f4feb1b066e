// The gossip table on disk, so a restarted node knows the network at once.
#include "base/files.h"
#include "config.h"
#include "gossip.h"

namespace q {

namespace {
constexpr size_t kMaxTableFile = 64u << 20;
}

std::string Gossip::tablePath() const { return joinPath(store_.dir(), "gossip-table.json"); }

void Gossip::saveTable() {
  json list = json::array();
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : table_) {
      if (!freshLocked(e)) continue;
      json s = {{"env", envelopeJSON(e.env)}};
      if (!e.via.empty()) s["via"] = e.via;
      list.push_back(std::move(s));
    }
  }
  std::string text;
  try {
    text = dumpJSON(list);
  } catch (const json::exception&) {
    return;  // a body that is not UTF-8 cannot be written as JSON text
  }
  (void)writeFileAtomic(tablePath(), text, 0600);
}

int Gossip::loadTable(const std::string& self) {
  auto data = readFile(tablePath(), kMaxTableFile);
  if (!data.ok()) return 0;
  auto j = parseJSON(*data);
  if (!j.ok() || !j->is_array()) return 0;
  std::vector<std::pair<gossipEnvelope, std::string>> saved;
  for (const json& el : *j) {
    if (!el.is_object()) return 0;
    const json* env = jfind(el, "env");
    auto e = env ? envelopeFrom(*env) : Result<gossipEnvelope>(Error("no envelope"));
    if (!e.ok()) return 0;
    saved.emplace_back(std::move(*e), jstr(el, "via"));
  }
  int added = 0;
  std::lock_guard lk(mu_);
  for (auto& [env, via] : saved) {
    auto st = decodeStatus(env.body);
    if (!st.ok() || st->node.empty() || st->node == self) continue;
    gossipEntry e;
    e.st = std::move(*st);
    if (!freshLocked(e)) continue;
    if (table_.count(e.st.node) || table_.size() >= kGossipMaxTable) continue;
    e.env = std::move(env);
    e.got = now();
    e.via = via;
    std::string id = e.st.node;
    storeLocked(id, std::move(e));
    added++;
  }
  return added;
}

}  // namespace q
