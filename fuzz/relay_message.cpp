// Member relay messages as a node serves them: each input is a run of hub frames (a two-byte
// length before each), delivered to a fresh relay. The pieces are reassembled, admitted,
// decoded and served; link signals are decoded as the mesh would take them.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "config.h"
#include "mesh.h"
#include "node.h"
#include "relay.h"

namespace {

struct Rig {
  std::string dir;
  std::unique_ptr<q::Store> store;
  std::unique_ptr<q::Node> node;
  std::string base;
  Rig() {
    char tmpl[] = "/tmp/quorlin-fuzz-relay-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    auto s = q::Store::open(dir);
    if (!s.ok()) std::abort();
    store = std::move(*s);
    // Never connected: every answer fails to go out at once, as over a hub that is gone.
    q::NodeOptions no;
    no.hubURL = "ws://127.0.0.1:1/";
    q::NodeHooks h;
    h.store = store.get();
    node = std::make_unique<q::Node>(std::move(h), no);
    // The local service is a port nobody listens on: a served request goes through every
    // check and the HTTP client, and its connection is refused at once. (A server here would
    // end a connection thread with every relay, which the leak check cannot tell from a leak.)
    base = "http://127.0.0.1:1";
  }
  ~Rig() {
    node.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Rig& rig() {
  static Rig* r = [] {
    auto* r = new Rig();
    std::atexit([] { delete &rig(); });
    return r;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  q::RelayOptions o;
  o.maxMessage = 4u << 20;
  o.maxPerSender = 8u << 20;
  o.maxTotal = 16u << 20;
  o.answerWait = q::Duration(5000);
  o.reconnectWait = q::Duration(0);
  {
    q::Relay relay(*r.node, [&r] { return r.base; }, o);
    relay.allow = [](const std::string& id) { return id != "n-stranger"; };
    relay.teServer = [&r] { return std::pair<std::string, std::string>{r.base, "wtok"}; };
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (in.size() >= 2) {
      size_t n = std::min(in.size() - 2, size_t(uint8_t(in[0])) << 8 | uint8_t(in[1]));
      std::string_view frame = in.substr(2, n);
      in.remove_prefix(2 + n);
      relay.deliver(frame);
      // A link signal's payload, as the mesh decodes it.
      if (frame.size() > 6 + q::kChunkHead) (void)q::decodeSignal(frame.substr(6 + q::kChunkHead));
    }
  }  // the relay ends here, with every request it served
  return 0;
}
