#include <gtest/gtest.h>

#include "base/ws_client.h"
#include "fakes/fake_hub.h"

using namespace q;
using namespace q::test;

namespace {

WsOptions wsOpts(const FakeHub& hub) {
  WsOptions o;
  o.caFile = hub.caFile();
  o.headers.set("User-Agent", "QuorlinDesktop/0.6.43");
  return o;
}

}  // namespace

class WsClient : public ::testing::TestWithParam<bool> {};

TEST_P(WsClient, MessagesBothWaysAndCloseCodes) {
  FakeHub hub(GetParam());
  auto c = WsConn::dial(Ctx::background(), hub.url() + "?token=abc", wsOpts(hub));
  ASSERT_TRUE(c) << c.error().msg;
  ASSERT_TRUE(hub.waitSessions(1, 5s));
  EXPECT_EQ(hub.tokens().back(), "abc");
  EXPECT_EQ(hub.lastHeaders().get("user-agent"), "QuorlinDesktop/0.6.43");

  ASSERT_TRUE((*c)->write(false, R"({"t":"hello"})", 5s));
  std::string big(1 << 20, 'x');
  ASSERT_TRUE((*c)->write(true, big, 5s));
  auto f = hub.next(5s);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->binary);
  EXPECT_EQ(f->data, R"({"t":"hello"})");
  f = hub.next(5s);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->binary);
  EXPECT_EQ(f->data, big);

  hub.sendText("hi");
  hub.sendBinary(std::string("\x00\x01\x02", 3));
  auto m = (*c)->read();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->binary);
  EXPECT_EQ(m->data, "hi");
  m = (*c)->read();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->binary);
  EXPECT_EQ(m->data, std::string("\x00\x01\x02", 3));

  hub.closeWith(4003, "blocked");
  m = (*c)->read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, 4003);
  EXPECT_FALSE((*c)->write(false, "late", 1s));
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, WsClient, ::testing::Values(false, true),
                         [](const auto& i) { return i.param ? "tls" : "plain"; });

TEST(WsClientEdges, RefusedHandshakeOversizeAndMaskedErrors) {
  FakeHub hub;
  hub.refuse(401);
  auto c = WsConn::dial(Ctx::background(), hub.url() + "?token=secret-token", wsOpts(hub));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, 401);
  EXPECT_EQ(c.error().msg.find("secret-token"), std::string::npos) << c.error().msg;

  // Nobody listens on a closed port: the error still hides the token.
  auto d = WsConn::dial(Ctx::background(), "ws://127.0.0.1:1/agent?token=secret-token", {});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().code, 0);
  EXPECT_EQ(d.error().msg.find("secret-token"), std::string::npos) << d.error().msg;

  WsOptions o;
  o.readLimit = 1024;
  auto e = WsConn::dial(Ctx::background(), hub.url(), o);
  ASSERT_TRUE(e) << e.error().msg;
  ASSERT_TRUE(hub.waitSessions(1, 5s));
  hub.sendText(std::string(1025, 'a'));
  auto m = (*e)->read();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, 0);
}

TEST(WsClientEdges, WriteDeadlineClosesWhenPeerStopsReading) {
  FakeHub hub;
  auto c = WsConn::dial(Ctx::background(), hub.url(), {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(hub.waitSessions(1, 5s));
  hub.pauseReading(true);
  std::string piece(1 << 20, 'p');
  Status st;
  auto start = Clock::now();
  for (int i = 0; i < 200 && st.ok(); i++) st = (*c)->write(true, piece, 300ms);
  ASSERT_FALSE(st.ok());
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_TRUE((*c)->isClosed());
  auto m = (*c)->read();
  EXPECT_FALSE(m);
}
