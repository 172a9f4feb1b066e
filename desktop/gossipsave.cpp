// The gossip table on disk, so a restarted node knows the network at once.
#include <cerrno>

#include "base/files.h"
#include "base/log.h"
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
  std::string path = tablePath();
  // What a hard kill left mid-save; anything else there fails every save, and is said.
  if (Status r = removeLeftover(path + ".tmp"); !r.ok())
    logf("gossip: {}.tmp could not be removed ({}); the table is not saved until it is", path, r.error().msg);
  auto data = readOwnFile(path, kMaxTableFile);
  if (!data.ok() && data.error().code == ENOENT) return 0;
  std::string why;
  std::vector<std::pair<gossipEnvelope, std::string>> saved;
  if (!data.ok()) {
    why = unusableWhy(data.error());
  } else if (auto j = parseJSON(*data); !j.ok()) {
    why = unusableWhy(Error(j.error().msg));
  } else if (!j->is_array()) {
    why = "not a JSON array";
  } else {
    for (const json& el : *j) {
      const json* env = el.is_object() ? jfind(el, "env") : nullptr;
      auto e = env ? envelopeFrom(*env) : Result<gossipEnvelope>(Error("an entry without an envelope"));
      if (!e.ok()) {
        why = e.error().msg;
        saved.clear();
        break;
      }
      saved.emplace_back(std::move(*e), jstr(el, "via"));
    }
  }
  // Kept beside for a look, the table starts empty; the next save writes a new file.
  if (!why.empty()) {
    auto kept = keepAside(path, path + ".bad");
    if (kept.ok())
      logf("gossip: {} could not be used ({}); kept as {}; starting from an empty table", path, why,
           baseName(*kept));
    else
      logf("gossip: {} could not be used ({}); it could not be kept aside ({}); starting from an empty table",
           path, why, kept.error().msg);
    return 0;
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
