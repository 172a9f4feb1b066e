// The gateway's hooks, wired to the App and to the container runtime.
#include <arpa/inet.h>
#include <netinet/in.h>

#include "app.h"
#include "base/util.h"
#include "config.h"
#include "containers.h"
#include "gateway.h"
#include "groups.h"
#include "isolation.h"
#include "relay.h"
#include "split.h"
#include "wiring.h"

namespace q {

// The hooks keep a reference to c, so the driver must outlive the gateway that holds them.
void useRuntime(GatewayHooks& h, Containers& c) {
  h.runtime = [&c] {
    bool ok = c.Check().first;
    // The kind is filled in only when the check passed; a failed check gives {false, ""}.
    return std::pair<bool, std::string>{ok, ok ? c.kind() : ""};
  };
  h.listenHost = [&c](const std::string& kind) -> Result<std::string> {
    // Each runtime lays out its network description differently, so each needs its own template
    // for the first subnet's gateway.
    std::vector<std::string> args = kind == "podman"
                                        ? std::vector<std::string>{"network", "inspect", "podman", "--format",
                                                                   "{{(index .Subnets 0).Gateway}}"}
                                        : std::vector<std::string>{"network", "inspect", "bridge", "--format",
                                                                   "{{(index .IPAM.Config 0).Gateway}}"};
    CmdResult r = c.run(Ctx(), Duration(30000), args);
    std::string ip = trim(r.out);
    in_addr a{};
    // inet_pton returns 1 only for a dotted IPv4 address, so empty output, an IPv6 gateway or
    // stray text becomes an error even when the command succeeded.
    if (!r.ok() || inet_pton(AF_INET, ip.c_str(), &a) != 1)
      return Error("gateway: no bridge address: " + (r.err ? r.err->msg : std::string("<nil>")) + " " +
                   cutTail(ip, 200));
    return ip;
  };
  h.proxyAddrs = [&c] {
    std::set<std::string> out;
    CmdResult r =
        c.run(Ctx(), Duration(20000),
              {"inspect", "-f", "{{range .NetworkSettings.Networks}}{{.IPAddress}} {{end}}", egressName()});
    // A failed inspect gives an empty set, not an error, so the caller sees no proxy addresses.
    if (!r.ok()) return out;
    for (auto& s : split(trim(r.out), ' '))
      if (!trim(s).empty()) out.insert(trim(s));
    return out;
  };
}

GatewayHooks Wiring::gateway(App& app) {
  GatewayHooks h;
  useRuntime(h, *app.tasks);
  h.relay = [&app](ServerRequest& rq, ResponseWriter& w) { app.relay->ServeHTTP(rq, w); };
  h.peers = [&app](const std::string& model) { return app.groups->peers(model); };
  // The id and the token are read from the store at each call, so a later sign-in is seen without
  // wiring the hooks again.
  h.selfID = [&app] { return app.store->Get().nodeId; };
  h.api = [] { return apiBase(); };
  h.nodeToken = [&app] { return app.store->Get().nodeToken; };
  return h;
}

}  // namespace q
