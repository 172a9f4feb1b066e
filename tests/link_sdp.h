#pragma once
// A link description of the shape the node makes (one bundled data-channel section), for
// tests that need one the shape check takes; tag goes in its session name.
#include <string>

namespace q::test {

inline std::string linkSDP(const std::string& tag = "-") {
  return "v=0\r\n"
         "o=- 4611686018427387904 0 IN IP4 0.0.0.0\r\n"
         "s=" + tag + "\r\n"
         "t=0 0\r\n"
         "a=ice-options:trickle\r\n"
         "a=group:BUNDLE 0\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=setup:actpass\r\n"
         "a=ice-ufrag:Fq4kYz7dWnLh0cVb\r\n"
         "a=ice-pwd:u3bT9xQmR2sKfL8pZ0yWvN5cHaJe1gDo\r\n"
         "a=mid:0\r\n"
         "a=sctp-port:5000\r\n"
         "a=fingerprint:sha-256 "
         "4A:1F:9C:22:7B:E0:55:13:8D:6A:F2:0C:B9:44:71:3E:A8:2D:96:5F:C1:07:EB:38:64:D9:1A:B0:7E:52:F3:8C\r\n"
         "a=candidate:1 1 UDP 2015363327 198.51.100.1 40000 typ host\r\n"
         "a=candidate:2 1 UDP 1679819007 203.0.113.7 40000 typ srflx raddr 198.51.100.1 rport 40000\r\n"
         "a=end-of-candidates\r\n";
}

// An offer as an attacker shapes it: no bundle, a first section of a kind the library does
// not know with credentials of its own, then the data channel's; both carry the fingerprint
// line given (the node's own, where a test has read it).
inline std::string craftedSDP(const std::string& fingerprint, const std::string& tag = "-") {
  return "v=0\r\n"
         "o=- 4611686018427387905 2 IN IP4 127.0.0.1\r\n"
         "s=" + tag + "\r\n"
         "t=0 0\r\n"
         "m=text 9 UDP/TLS/RTP/SAVPF 96\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Tx7bQ2mW\r\n"
         "a=ice-pwd:Hk3sV9rL1pZ6cN0yB4dF8gJq\r\n"
         + fingerprint + "\r\n"
         "a=setup:actpass\r\n"
         "a=mid:text\r\n"
         "a=sendrecv\r\n"
         "a=rtpmap:96 t140/1000\r\n"
         "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
         "c=IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:Dc5nR8wK\r\n"
         "a=ice-pwd:Mz2tY7qP4hX9vB1kS6fL3jWe\r\n"
         + fingerprint + "\r\n"
         "a=setup:actpass\r\n"
         "a=mid:data\r\n"
         "a=sctp-port:5000\r\n";
}

inline const std::string kSomeFingerprint =
    "a=fingerprint:sha-256 "
    "4A:1F:9C:22:7B:E0:55:13:8D:6A:F2:0C:B9:44:71:3E:A8:2D:96:5F:C1:07:EB:38:64:D9:1A:B0:7E:52:F3:8C";

// A signal of kind t ("offer", "answer") carrying sdp.
inline std::string sdpSignal(const std::string& t, const std::string& sdp) {
  std::string out = R"({"t":")" + t + R"(","sdp":")";
  for (char c : sdp) out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
  return out + R"("})";
}

// The offer signal of a description of the node's own shape.
inline std::string linkOffer(const std::string& tag = "-") { return sdpSignal("offer", linkSDP(tag)); }

// A candidate for the data channel's section whose address is a name, as a browser hides its
// host address.
inline std::string namedCandidate(const std::string& mid = "data") {
  return R"({"t":"cand","cand":{"candidate":"candidate:1 1 UDP 2122260223 )"
         R"(4b1e7c0e-9d2a-4c11-8f3e-2f6a1d9b7c55.local 50000 typ host","sdpMid":")" + mid +
         R"(","sdpMLineIndex":1,"usernameFragment":"Dc5nR8wK"}})";
}

}  // namespace q::test
