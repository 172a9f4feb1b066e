/*
 * Checks how dials and requests to the project's own hosts find addresses when the system resolver
 * has none for them. Each fallback test builds a HostFallback through opts(), which joins a
 * SystemStub, answering as the system resolver, with the addresses of FakeDNS servers playing the
 * public resolvers. The tests then compare the addresses returned with the questions the stub and
 * the fakes recorded, since which resolver was asked, and in what order, matters as much as the
 * answer. The last test runs the whole path through a real loopback server.
 */
#include "hosts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/http_client.h"
#include "base/http_server.h"
#include "fakes/fake_dns.h"

using namespace q;
using fake::FakeDNS;

namespace {

ClientRequest getReq(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// The system resolver knows only the names in `known`; everything else is a name failure.
struct SystemStub {
  std::map<std::string, std::vector<std::string>> known;
  // Every look-up is recorded, failed ones too, so a test can tell a remembered answer from a
  // repeated question.
  std::vector<std::string> asked;
  std::mutex mu;
  auto fn() {
    // The lambda holds a pointer to the stub, so the stub must outlive every HostFallback built
    // from it; the tests declare it first for that reason.
    return [this](const Ctx&, const std::string& host) -> Result<std::vector<std::string>> {
      std::lock_guard lk(mu);
      asked.push_back(host);
      auto it = known.find(host);
      if (it == known.end()) return Error("lookup " + host + ": no such host", 0, "dns");
      return it->second;
    };
  }
};

HostFallbackOptions opts(SystemStub& sys, std::vector<std::string> resolvers) {
  HostFallbackOptions o;
  o.resolvers = std::move(resolvers);
  // Short enough that a resolver which never answers ends well inside the 2 s bound the error test
  // allows.
  o.lookupTimeout = 300ms;
  o.systemLookup = sys.fn();
  return o;
}

}  // namespace

TEST(Hosts, OurHostsAndAlternates) {
  EXPECT_TRUE(ourHost("quorlin.net"));
  EXPECT_TRUE(ourHost("api.quorlin.net"));
  EXPECT_TRUE(ourHost("a.b.quorlin.app"));
  // The suffix must begin at a dot: this name ends with the domain's text but is a different
  // domain.
  EXPECT_FALSE(ourHost("evilquorlin.net"));
  EXPECT_FALSE(ourHost("quorlin.net.evil.com"));
  EXPECT_FALSE(ourHost("API.QUORLIN.NET"));  // exact text comparison
  EXPECT_EQ(alternateHost("api.quorlin.net"), "api.quorlin.app");
  EXPECT_EQ(alternateHost("api.quorlin.app"), "api.quorlin.net");
  // The app and dl labels become api on the other domain, so the alternate is not just a swap of
  // the ending.
  EXPECT_EQ(alternateHost("app.quorlin.app"), "api.quorlin.net");
  EXPECT_EQ(alternateHost("dl.quorlin.net"), "api.quorlin.app");
  // An empty string means the host has no alternate.
  EXPECT_EQ(alternateHost("example.com"), "");
}

TEST(Hosts, BadAnswersGiveClearErrors) {
  FakeDNS dns;
  dns.set("good.quorlin.net", {"192.0.2.7", "2001:db8::7"});
  // A reply with the wrong ID is expected to end like silence, in a timeout, not as a malformed
  // answer: it does not count as a reply to the question.
  struct Case {
    const char* name;
    FakeDNS::Mode mode;
    const char* want;
  } cases[] = {
      {"nx.quorlin.net", FakeDNS::Mode::NXDomain, "no such host"},
      {"tc.quorlin.net", FakeDNS::Mode::Truncated, "no usable answer"},
      {"bad.quorlin.net", FakeDNS::Mode::Malformed, "malformed answer"},
      {"id.quorlin.net", FakeDNS::Mode::WrongID, "i/o timeout"},
      {"quiet.quorlin.net", FakeDNS::Mode::Silent, "i/o timeout"},
      {"fail.quorlin.net", FakeDNS::Mode::ServFail, "no usable answer"},
  };
  SystemStub sys;
  HostFallback fb(opts(sys, {dns.addr()}));
  auto ok = fb.lookupAt(Ctx::background(), dns.addr(), "good.quorlin.net");
  ASSERT_TRUE(ok.ok()) << ok.error().msg;
  // Only the set of addresses is checked, not the order in which the IPv4 and IPv6 answers arrive.
  std::sort(ok->begin(), ok->end());
  EXPECT_EQ(*ok, (std::vector<std::string>{"192.0.2.7", "2001:db8::7"}));
  for (auto& c : cases) {
    dns.set(c.name, {"192.0.2.1"}, c.mode);
    auto t0 = Clock::now();
    auto r = fb.lookupAt(Ctx::background(), dns.addr(), c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_LT(Clock::now() - t0, 2s) << c.name;
    EXPECT_NE(r.error().msg.find(std::string("lookup ") + c.name + " on " + dns.addr() + ": "),
              std::string::npos)
        << r.error().msg;
    EXPECT_NE(r.error().msg.find(c.want), std::string::npos) << r.error().msg;
    // Shows that the question reached the resolver, so the error describes its answer and not a
    // failure before sending.
    EXPECT_GE(dns.count(c.name), 1u) << c.name;
  }
}

TEST(Hosts, AlternateFromTheSystemComesFirst) {
  FakeDNS dns;
  SystemStub sys;
  // IPv6 is listed first on purpose: fallbackAddrs must keep this order, and ipv4First must
  // visibly change it.
  sys.known["api.quorlin.app"] = {"2001:db8::1", "192.0.2.10"};
  HostFallback fb(opts(sys, {dns.addr()}));
  auto ips = fb.fallbackAddrs(Ctx::background(), "api.quorlin.net");
  EXPECT_EQ(ips, (std::vector<std::string>{"2001:db8::1", "192.0.2.10"}));
  EXPECT_EQ(ipv4First(ips), (std::vector<std::string>{"192.0.2.10", "2001:db8::1"}));
  EXPECT_TRUE(dns.queries().empty()) << "the public resolvers are not asked";
}

TEST(Hosts, PublicResolversInOrderAndCached) {
  FakeDNS silent, good;
  silent.setDefault(FakeDNS::Mode::Silent);
  good.set("hub.quorlin.net", {"192.0.2.20"});
  good.set("hub.quorlin.app", {"192.0.2.21"});
  SystemStub sys;
  auto o = opts(sys, {silent.addr(), good.addr()});
  o.cacheFor = 400ms;
  o.lookupTimeout = 150ms;
  HostFallback fb(o);

  // The address ending in 21 belongs to the alternate; the dialled name's own address at the same
  // resolver ends in 20, so the result shows which name won.
  EXPECT_EQ(fb.fallbackAddrs(Ctx::background(), "hub.quorlin.net"), std::vector<std::string>{"192.0.2.21"});
  ASSERT_FALSE(silent.queries().empty());
  EXPECT_EQ(silent.queries().front().name, "hub.quorlin.app") << "the alternate is asked first";
  EXPECT_EQ(silent.count("hub.quorlin.net") > 0, true) << "then the host at the same resolver";
  EXPECT_EQ(good.count("hub.quorlin.net"), 0u) << "the alternate's answer ended the search";

  size_t before = good.queries().size();
  EXPECT_EQ(fb.fallbackAddrs(Ctx::background(), "hub.quorlin.net"), std::vector<std::string>{"192.0.2.21"});
  EXPECT_EQ(good.queries().size(), before) << "a fresh entry is reused";

  // Outlasts the 400 ms cache lifetime, so the next call has to search again.
  std::this_thread::sleep_for(450ms);
  good.set("hub.quorlin.app", {}, FakeDNS::Mode::NXDomain);
  // With the alternate now unknown, the search goes on to the host's own name and returns the
  // address ending in 20.
  EXPECT_EQ(fb.fallbackAddrs(Ctx::background(), "hub.quorlin.net"), std::vector<std::string>{"192.0.2.20"});

  // A failed search stores nothing: the next dial searches again.
  good.set("ipfs.quorlin.net", {}, FakeDNS::Mode::NXDomain);
  EXPECT_TRUE(fb.fallbackAddrs(Ctx::background(), "ipfs.quorlin.net").empty());
  size_t n = good.count("ipfs.quorlin.net");
  EXPECT_TRUE(fb.fallbackAddrs(Ctx::background(), "ipfs.quorlin.net").empty());
  EXPECT_GT(good.count("ipfs.quorlin.net"), n);
}

TEST(Hosts, ResolverLeavesOtherHostsAlone) {
  FakeDNS dns;
  SystemStub sys;
  sys.known["api.quorlin.net"] = {"192.0.2.1"};
  HostFallback fb(opts(sys, {dns.addr()}));
  auto r = fb.resolver();
  EXPECT_TRUE(r("example.com", 443).empty());
  EXPECT_TRUE(r("api.quorlin.net", 443).empty()) << "the system resolver works";
  EXPECT_TRUE(r("api.quorlin.net", 443).empty());
  // Three calls leave one recorded question: the foreign host was never looked up, and the second
  // call for our host reused the first result.
  EXPECT_EQ(sys.asked, std::vector<std::string>{"api.quorlin.net"})
      << "a working system answer is trusted a while";
  EXPECT_TRUE(dns.queries().empty());

  auto d = fb.dial(Ctx::background(), "no-such-host.invalid", 80);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, "dns");
  EXPECT_TRUE(dns.queries().empty()) << "a look-up failure outside our domains does not fall back";
}

TEST(Hosts, ResolverEntryListsIPv4First) {
  FakeDNS dns;
  dns.set("api.quorlin.app", {"192.0.2.30", "2001:db8::30"});
  SystemStub sys;
  HostFallback fb(opts(sys, {dns.addr()}));
  auto e = fb.resolver()("api.quorlin.net", 443);
  ASSERT_EQ(e.size(), 1u);
  // This is libcurl's resolve format: the requested name and port, then the addresses found under
  // the alternate name. IPv6 needs brackets because of its colons, and the leading plus lets the
  // entry expire like an ordinary cached one.
  EXPECT_EQ(e[0], "+api.quorlin.net:443:192.0.2.30,[2001:db8::30]");
}

TEST(Hosts, RequestsReachOurHostThroughTheFallback) {
  std::string sawHost;
  std::mutex mu;
  HttpServer srv(ServerOptions{[&](ServerRequest& r, ResponseWriter& w) {
    {
      std::lock_guard lk(mu);
      sawHost = r.host;
    }
    w.headers().set("Content-Length", "2");
    w.writeHeader(200);
    w.write("ok");
  }});
  auto l = listenTCP("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  int port = l->port();
  srv.start(std::move(*l));

  FakeDNS dns;
  // Only the alternate name has an address, so the request can succeed only through the fallback.
  dns.set("api.quorlin.app", {"127.0.0.1"});
  SystemStub sys;
  HostFallback fb(opts(sys, {dns.addr()}));
  ClientOptions co;
  co.resolver = fb.resolver();
  HttpClient c(co);
  auto r = c.Do(getReq("http://api.quorlin.net:" + std::to_string(port) + "/v1/ping"));
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->status, 200);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(sawHost, "api.quorlin.net:" + std::to_string(port)) << "the requested name is kept";
  }

  // The hub's raw dial takes the same way.
  auto fd = fb.dial(Ctx::background(), "hub.quorlin.net", port);
  EXPECT_FALSE(fd.ok()) << "no answer for the hub's names yet";
  dns.set("hub.quorlin.app", {"127.0.0.1"});
  // The failed dial just before must not be remembered, or this one would miss the newly added
  // address.
  fd = fb.dial(Ctx::background(), "hub.quorlin.net", port);
  ASSERT_TRUE(fd.ok()) << fd.error().msg;
  ::close(*fd);
  srv.shutdown();
}
