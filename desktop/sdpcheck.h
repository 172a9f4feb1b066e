#pragma once
// The shape of the link descriptions and candidates the node takes from a member: only what
// it makes itself, one data-channel section whose addresses are all IP literals. Read line by
// line here, before any of it reaches the WebRTC library.
#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace q {

inline constexpr size_t kMaxLinkSDP = 65536;

// Ok for a description of one `m=application <port> UDP/DTLS/SCTP webrtc-datachannel`
// section with its mid, ICE credentials, one sha-256 fingerprint, setup role and SCTP port,
// alone or bundled by itself; otherwise an error that says what is wrong, in words of its own
// (nothing of the description is quoted).
Status checkLinkSDP(std::string_view sdp);

// Ok for one ICE candidate line ("candidate:..." with or without "a=") whose address, and
// related address where it has one, is an IPv4 or IPv6 literal.
Status checkCandidate(std::string_view line);

}  // namespace q
