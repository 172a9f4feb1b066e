// The shape check of link descriptions and candidates from members: a table of shapes.
#include <gtest/gtest.h>

#include "link_sdp.h"
#include "sdpcheck.h"

using namespace q;
using namespace q::test;

namespace {

// The node's own shape with one line replaced ("" removes it), or with lines added after it.
std::string with(const std::string& line, const std::string& instead, std::string s = linkSDP()) {
  // The line end is part of the search, so a match runs to the end of its line: "a=mid:0" does not
  // match "a=mid:01". The start is not anchored and only the first match counts, so callers pass
  // whole lines.
  auto at = s.find(line + "\r\n");
  // ASSERT_NE cannot be used in a function that returns a value. A miss is reported while the
  // table is still being built, before any case name is traced, so the printed line is what points
  // to the case.
  EXPECT_NE(at, std::string::npos) << line;
  // Without this return, replace() would get npos as its position and throw std::out_of_range,
  // ending the test instead of letting the other cases run.
  if (at == std::string::npos) return s;
  // The two extra characters are the old line's CRLF. Turning "a=mid:0" into "a=mid:data" swaps 9
  // characters for 12; with an empty replacement all 9 go, so no blank line stays behind.
  return s.replace(at, line.size() + 2, instead.empty() ? "" : instead + "\r\n");
}

// Lines in `more` are joined by CRLF but carry none at the end, since with() adds the last one. An
// empty `more` therefore gives "t=0 0", CRLF, CRLF: the blank line that one case needs.
std::string after(const std::string& line, const std::string& more, std::string s = linkSDP()) {
  return with(line, line + "\r\n" + more, std::move(s));
}

}  // namespace

// Each case edits a fresh copy of linkSDP(), as the default argument is evaluated anew on every
// call. Nested calls stack edits, the inner one first: the session-level credentials case removes
// both lines from where they stood, then puts them back below "t=0 0".
TEST(MeshShape, Descriptions) {
  const std::string dc = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
  // Must equal the line in linkSDP() to the letter, or with() finds nothing. It holds 32 byte
  // pairs; the short-fingerprint case cuts the last three characters, ":8C", and leaves 31.
  const std::string fp = "a=fingerprint:sha-256 "
                         "4A:1F:9C:22:7B:E0:55:13:8D:6A:F2:0C:B9:44:71:3E:A8:2D:96:5F:C1:07:EB:38:64:D9:1A:B0:7E:52:F3:8C";
  // The same description with bare line feeds, which must be taken just like the CRLF form.
  std::string lf;
  for (char c : linkSDP())
    if (c != '\r') lf += c;
  // Some cases break more than one rule, so the expected text also fixes which complaint wins. Two
  // sections usually give "more than one media section", but with the unknown kind first its kind
  // is named instead. The oversized case exceeds the bound whatever its value, by the length of
  // linkSDP(). The same fingerprint given twice is still refused, also when the two stand at
  // different levels. The control-character literal is split because "\x01b" would be read as one
  // longer hex escape.
  struct Case {
    std::string name, sdp, why;  // why: empty when taken
  } cases[] = {
      {"the node's own shape", linkSDP(), ""},
      {"alone, without a bundle", with("a=group:BUNDLE 0", ""), ""},
      {"with bare line feeds", lf, ""},
      {"credentials at the session level",
       after("t=0 0", "a=ice-ufrag:Fq4kYz7dWnLh0cVb\r\na=ice-pwd:u3bT9xQmR2sKfL8pZ0yWvN5cHaJe1gDo",
             with("a=ice-pwd:u3bT9xQmR2sKfL8pZ0yWvN5cHaJe1gDo", "", with("a=ice-ufrag:Fq4kYz7dWnLh0cVb", ""))),
       ""},
      {"another mid, bundled by itself", with("a=group:BUNDLE 0", "a=group:BUNDLE data", with("a=mid:0", "a=mid:data")),
       ""},
      {"session-level extras of other stacks",
       after("t=0 0", "a=extmap-allow-mixed\r\na=msid-semantic: WMS") + "a=max-message-size:262144\r\n", ""},
      {"a second section of a kind the library does not know",
       with("a=group:BUNDLE 0", "") + "m=text 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\n",
       "it has more than one media section"},
      {"the unknown kind first",
       with("a=group:BUNDLE 0", "a=group:BUNDLE 1 0\r\nm=text 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1"),
       "its media section is not a data channel"},
      {"a second data-channel section", linkSDP() + dc + "\r\na=mid:1\r\n", "it has more than one media section"},
      {"audio", with(dc, "m=audio 9 UDP/TLS/RTP/SAVPF 111"), "its media section is not a data channel"},
      {"the old SCTP transport", with(dc, "m=application 9 DTLS/SCTP 5000"),
       "its media section's transport is not UDP/DTLS/SCTP"},
      {"an unknown transport", with(dc, "m=application 9 UDP/QUIC webrtc-datachannel"),
       "its media section's transport is not UDP/DTLS/SCTP"},
      {"port 0: a rejected section", with(dc, "m=application 0 UDP/DTLS/SCTP webrtc-datachannel"),
       "its media section has no port"},
      {"no media section", "v=0\r\ns=-\r\nt=0 0\r\n", "it has no media section"},
      {"no fingerprint", with(fp, ""), "it has no fingerprint"},
      {"two fingerprints", after(fp, fp), "it has more than one fingerprint"},
      {"one at each level", after("t=0 0", fp), "it has more than one fingerprint"},
      {"a sha-1 fingerprint", with(fp, "a=fingerprint:sha-1 4A:1F:9C:22:7B:E0:55:13:8D:6A:F2:0C:B9:44:71:3E:A8:2D:96:5F"),
       "its fingerprint is not a sha-256 one"},
      {"a short fingerprint", with(fp, fp.substr(0, fp.size() - 3)), "its fingerprint is not a sha-256 one"},
      {"no mid", with("a=mid:0", ""), "its media section has no mid"},
      {"a mid of odd characters", with("a=mid:0", "a=mid:0/../x"), "its mid is malformed"},
      {"no ICE user name", with("a=ice-ufrag:Fq4kYz7dWnLh0cVb", ""), "it has no ICE credentials"},
      {"no ICE password", with("a=ice-pwd:u3bT9xQmR2sKfL8pZ0yWvN5cHaJe1gDo", ""), "it has no ICE credentials"},
      {"a short ICE password", with("a=ice-pwd:u3bT9xQmR2sKfL8pZ0yWvN5cHaJe1gDo", "a=ice-pwd:short"),
       "its ICE password is malformed"},
      {"no DTLS role", with("a=setup:actpass", ""), "it has no DTLS role"},
      {"holding the connection", with("a=setup:actpass", "a=setup:holdconn"), "its DTLS role is malformed"},
      {"no SCTP port", with("a=sctp-port:5000", ""), "its media section has no SCTP port"},
      {"an SCTP port out of range", with("a=sctp-port:5000", "a=sctp-port:70000"), "its SCTP port is malformed"},
      {"a bundle of other sections", with("a=group:BUNDLE 0", "a=group:BUNDLE 0 1"),
       "its bundle names sections it does not have"},
      {"a group of another kind", with("a=group:BUNDLE 0", "a=group:LS 0"),
       "it groups its sections other than by bundling them"},
      {"a candidate with a name", after("a=candidate:1 1 UDP 2015363327 198.51.100.1 40000 typ host",
                                        "a=candidate:3 1 UDP 2015363327 4b1e7c0e-9d2a-4c11-8f3e-2f6a1d9b7c55.local 40001 typ host"),
       "one of its candidates: its address is not an IP address"},
      {"a related address with a name",
       with("a=candidate:2 1 UDP 1679819007 203.0.113.7 40000 typ srflx raddr 198.51.100.1 rport 40000",
            "a=candidate:2 1 UDP 1679819007 203.0.113.7 40000 typ srflx raddr host.example rport 40000"),
       "one of its candidates: its related address is not an IP address"},
      {"a connection address with a name", with("c=IN IP4 0.0.0.0", "c=IN IP4 peer.example"),
       "its connection address is not an IP address"},
      {"an IPv6 address said to be IPv4", with("c=IN IP4 0.0.0.0", "c=IN IP4 ::"),
       "its connection address is not an IP address"},
      {"a control character", with("s=-", std::string("s=a\x01") + "b"), "a line holds a control character"},
      {"an empty line", after("t=0 0", ""), "a line is malformed"},
      {"a line of no known type", after("t=0 0", "x=1"), "a line is of an unknown type"},
      {"not a description", "garbage", "it is not a session description"},
      {"empty", "", "it is not a session description"},
      {"past the size bound", linkSDP() + std::string(kMaxLinkSDP, 'a'), "the description is too long"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = checkLinkSDP(c.sdp);
    // Compares the whole message, so rewording one in checkLinkSDP() fails here. error() is read
    // only when the check refused.
    EXPECT_EQ(st.ok() ? "" : st.error().msg, c.why);
  }
}

// checkCandidate() takes a line with or without "a=", and the transport in either letter case. Its
// address messages are bare here; for a candidate inside a description they come after "one of its
// candidates: ".
TEST(MeshShape, Candidates) {
  // Extensions after the type come as name and value, so "generation 0" is taken and a lone
  // "generation" is malformed. A double space is malformed too, as is port 70000, above 65535.
  // IPv6 is taken plain, but not in brackets or with a zone such as "%eth0". The overlong line
  // ends in a proper pair, the x's and "y", so its length is its only fault.
  struct Case {
    std::string line, why;
  } cases[] = {
      {"candidate:1 1 UDP 2015363327 198.51.100.1 40000 typ host", ""},
      {"a=candidate:1 1 udp 2015363327 198.51.100.1 40000 typ host", ""},
      {"candidate:1 1 UDP 2015363327 2001:db8::1 40000 typ host", ""},
      {"candidate:2 1 UDP 1679819007 203.0.113.7 40000 typ srflx raddr 198.51.100.1 rport 40000", ""},
      {"candidate:3 1 TCP 1518280447 198.51.100.1 9 typ host tcptype active", ""},
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 40000 typ srflx raddr 0.0.0.0 rport 0 generation 0 "
       "ufrag Fq4k network-cost 999",
       ""},
      {"candidate:1 1 UDP 2015363327 4b1e7c0e-9d2a-4c11-8f3e-2f6a1d9b7c55.local 40000 typ host",
       "its address is not an IP address"},
      {"candidate:1 1 UDP 2015363327 peer.example 40000 typ host", "its address is not an IP address"},
      {"candidate:1 1 UDP 2015363327 [2001:db8::1] 40000 typ host", "its address is not an IP address"},
      {"candidate:1 1 UDP 2015363327 fe80::1%eth0 40000 typ host", "its address is not an IP address"},
      {"candidate:1 1 UDP 2015363327 198.51.100 40000 typ host", "its address is not an IP address"},
      {"candidate:2 1 UDP 1679819007 203.0.113.7 40000 typ srflx raddr router.local rport 40000",
       "its related address is not an IP address"},
      {"candidate:1 1 SCTP 2015363327 198.51.100.1 40000 typ host", "the candidate's transport is neither UDP nor TCP"},
      {"candidate:1 1 UDP 2015363327 198.51.100.1 40000 typ weird", "the candidate's type is unknown"},
      {"candidate:1 1 UDP 2015363327 198.51.100.1 70000 typ host", "the candidate is malformed"},
      {"candidate:1 1 UDP 2015363327 198.51.100.1 40000 host", "the candidate is malformed"},
      {"candidate:1 1 UDP 2015363327 198.51.100.1  40000 typ host", "the candidate is malformed"},
      {"candidate:1 1 UDP 2015363327 198.51.100.1 40000 typ host generation", "the candidate is malformed"},
      {"", "it is not a candidate line"},
      {"198.51.100.1 40000", "it is not a candidate line"},
      {"candidate:1 1 UDP 2015363327 198.51.100.1 40000 typ host " + std::string(5000, 'x') + " y",
       "the candidate is too long"},
  };
  for (auto& c : cases) {
    // These cases have no name, so the line itself labels a failure.
    SCOPED_TRACE(c.line);
    auto st = checkCandidate(c.line);
    EXPECT_EQ(st.ok() ? "" : st.error().msg, c.why);
  }
}
