#include "node.h"

#include "app.h"
#include "base/util.h"

namespace q {

json statsJSON(const Stats& s) {
  return {{"requests", s.requests}, {"bytes", s.bytes},       {"tunnels", s.tunnels}, {"openNow", s.openNow},
          {"renders", s.renders},   {"failures", s.failures}, {"since", s.since}};
}

Node::Node(App& app) : app_(app) { stats_.since = unixNow(); }
Node::~Node() { Stop(); }

void Node::Reload() {
  Settings s = app_.store->Get();
  if (s.session.empty()) setStatus("signed-out");
  else if (!s.enabled) setStatus("disabled");
  else setStatus("connecting");
}

void Node::Stop() {}
std::string Node::Status() const { return status_.get(); }
void Node::setStatus(const std::string& s) { status_.set(s); }
Stats Node::GetStats() const {
  std::lock_guard lk(mu_);
  return stats_;
}
bool Node::sendText(const std::string&) { return false; }
bool Node::sendBinary(const std::string&) { return false; }

}  // namespace q
