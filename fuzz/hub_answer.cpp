// The answer to the hub session's upgrade request, as a hub, a proxy or a fake may send it: each
// input is what the server sends on one connection before it ends its side, read by the node's
// WebSocket client, which then reads messages until the connection ends. "@SPLIT@" in an input
// is where the server waits until the client has read what came before, so that what follows
// arrives in a read of its own; "{accept}" stands for the accept value of the client's key, so
// that an input can be an upgrade.
#include <string>
#include <vector>

#include "base/ws_client.h"
#include "fakes/raw_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Kept to the end of the process: its thread outlives every input.
  static auto* srv = new q::ScriptedServer({});
  std::string_view in(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view split = "@SPLIT@";
  std::vector<std::string> pieces;
  for (size_t at; (at = in.find(split)) != std::string_view::npos;) {
    pieces.emplace_back(in.substr(0, at));
    in.remove_prefix(at + split.size());
  }
  pieces.emplace_back(in);
  srv->script(std::move(pieces));
  q::WsOptions o;
  o.readLimit = 64 << 10;
  auto c = q::WsConn::dial(q::Ctx::background(), "ws://127.0.0.1:" + std::to_string(srv->port()) + "/agent", o);
  if (c)
    while ((*c)->read()) {
    }
  return 0;
}
