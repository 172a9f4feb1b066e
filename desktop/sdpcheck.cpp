/*
 * Walks a session description once from top to bottom, as views over the caller's text, and
 * returns at the first rule that is broken. checkLinkSDP cuts out the lines, judges the media,
 * connection and attribute lines, and hands candidate attributes to checkCandidate, which also
 * works alone. What one line can prove is tested as it is read; counts, the mid and the bundle's
 * names are collected and judged after the last line, because they depend on lines that may come
 * later. The small helpers keep no state between calls.
 */
#include "sdpcheck.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace q {

namespace {

// Bytes in one line, counted by checkLinkSDP after the line ending is off. checkCandidate applies
// it again because it can be called on its own.
constexpr size_t kMaxLine = 4096;
constexpr size_t kMaxMid = 64;

// Splits on single blanks; an empty field (two blanks in a row, a blank at an end) is kept
// as such, so that the callers refuse it.
std::vector<std::string_view> fields(std::string_view s) {
  // There is at least one field even for an empty string, so a caller may read the first one
  // unchecked: "a  b" gives "a", "" and "b". The views point into s and last only as long as its
  // text.
  std::vector<std::string_view> out;
  size_t at = 0;
  for (;;) {
    size_t sp = s.find(' ', at);
    out.push_back(s.substr(at, sp == std::string_view::npos ? sp : sp - at));
    if (sp == std::string_view::npos) return out;
    at = sp + 1;
  }
}

// The limit is on the number of digits, not on the value, so a bounded field can be converted
// afterwards without overflow.
bool digits(std::string_view s, size_t most) {
  if (s.empty() || s.size() > most) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Five digits at most keep stoul from throwing: "99999" converts and is then refused by the range,
// "100000" never gets that far. Leading zeros are accepted, so "00080" counts as 80.
bool port(std::string_view s, bool zeroToo) {
  if (!digits(s, 5)) return false;
  unsigned long v = std::stoul(std::string(s));
  return v <= 65535 && (zeroToo || v > 0);
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ICE's character set for credentials and foundations: letters, digits, "+" and "/".
bool iceChars(std::string_view s, size_t least, size_t most) {
  if (s.size() < least || s.size() > most) return false;
  for (char c : s)
    if (!alnum(c) && c != '+' && c != '/') return false;
  return true;
}

bool token(std::string_view s, size_t most) {
  if (s.empty() || s.size() > most) return false;
  for (char c : s)
    if (!alnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

// inet_pton parses literals only and looks nothing up, so a host name fails here. It needs a
// terminated string, hence the copy, which the length test keeps short. v6 is written only when
// the result is true.
bool ipLiteral(std::string_view s, bool* v6 = nullptr) {
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return false;
  std::string t(s);
  unsigned char b[16];
  if (::inet_pton(AF_INET, t.c_str(), b) == 1) {
    if (v6) *v6 = false;
    return true;
  }
  if (::inet_pton(AF_INET6, t.c_str(), b) == 1) {
    if (v6) *v6 = true;
    return true;
  }
  return false;
}

// Only a is folded to lower case, so b has to be given in lower case already. Folding is ASCII
// only and does not depend on the locale.
bool lowerEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// "sha-256 AB:CD:..." with 32 bytes in hexadecimal.
bool sha256Fingerprint(std::string_view v) {
  auto f = fields(v);
  // 32 bytes take 64 hex digits and 31 colons, 95 characters in all. With that length fixed, the
  // colons must stand at indexes 2, 5, 8 and so on up to 92, which is what i % 3 == 2 picks out.
  if (f.size() != 2 || !lowerEq(f[0], "sha-256") || f[1].size() != 32 * 3 - 1) return false;
  for (size_t i = 0; i < f[1].size(); i++) {
    char c = f[1][i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (i % 3 == 2 ? c != ':' : !hex) return false;
  }
  return true;
}

// The credentials, fingerprint and role of one level (the session, or the section).
struct Level {
  int ufrag = 0, pwd = 0, setup = 0;
};

}  // namespace

Status checkCandidate(std::string_view line) {
  if (line.size() > kMaxLine) return Error("the candidate is too long");
  if (line.substr(0, 2) == "a=") line.remove_prefix(2);
  if (line.substr(0, 10) != "candidate:") return Error("it is not a candidate line");
  auto f = fields(line.substr(10));
  // foundation component transport priority address port "typ" type [name value]...
  if (f.size() < 8 || f.size() % 2 != 0) return Error("the candidate is malformed");
  // Eight fixed fields come first and then name and value pairs, so a valid count is even: 8
  // without extras, 12 with raddr and rport. The count was tested just before, which makes these
  // indexes valid. Port 0 is allowed here, unlike in the media line.
  if (!iceChars(f[0], 1, 32) || !digits(f[1], 3) || !digits(f[3], 10) || !port(f[5], true) || f[6] != "typ")
    return Error("the candidate is malformed");
  if (!lowerEq(f[2], "udp") && !lowerEq(f[2], "tcp")) return Error("the candidate's transport is neither UDP nor TCP");
  if (f[7] != "host" && f[7] != "srflx" && f[7] != "prflx" && f[7] != "relay")
    return Error("the candidate's type is unknown");
  if (!ipLiteral(f[4])) return Error("its address is not an IP address");
  // The even count guarantees that i + 1 exists. Empty names or values come from doubled or
  // trailing blanks. Pairs other than raddr and rport need only be non-empty.
  for (size_t i = 8; i < f.size(); i += 2) {
    if (f[i].empty() || f[i + 1].empty()) return Error("the candidate is malformed");
    if (f[i] == "raddr" && !ipLiteral(f[i + 1])) return Error("its related address is not an IP address");
    if (f[i] == "rport" && !port(f[i + 1], true)) return Error("the candidate is malformed");
  }
  return {};
}

Status checkLinkSDP(std::string_view sdp) {
  if (sdp.size() > kMaxLinkSDP) return Error("the description is too long");
  if (sdp.substr(0, 4) != "v=0\n" && sdp.substr(0, 5) != "v=0\r\n") return Error("it is not a session description");
  int sections = 0, fingerprints = 0, sctpPorts = 0, groups = 0;
  std::string mid;
  std::vector<std::string_view> bundled;
  Level session, media;
  bool midSeen = false;
  // A last line without a newline is still read: nl becomes the size, and at then passes the end.
  // A final newline leaves at equal to the size, so no empty line is seen after it, whereas an
  // empty line in the middle is refused as malformed.
  for (size_t at = 0; at < sdp.size();) {
    size_t nl = sdp.find('\n', at);
    if (nl == std::string_view::npos) nl = sdp.size();
    std::string_view line = sdp.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) return Error("a line is too long");
    if (line.size() < 2 || line[1] != '=') return Error("a line is malformed");
    // Only one carriage return was taken off the end, so another one, or a tab, is caught here.
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from looking negative and being
    // refused.
    for (char c : line)
      if ((unsigned char)c < 0x20 || c == 0x7f) return Error("a line holds a control character");
    char type = line[0];
    std::string_view value = line.substr(2);
    if (std::string_view("vosiuepcbtrzkam").find(type) == std::string_view::npos)
      return Error("a line is of an unknown type");
    if (type == 'm') {
      // From here on sections is 1, and that is also how the attribute code below tells the
      // section's lines from the session's.
      if (++sections > 1) return Error("it has more than one media section");
      auto f = fields(value);
      if (f.size() != 4) return Error("its media section is malformed");
      if (f[0] != "application") return Error("its media section is not a data channel");
      // Port 0 in a media line means that the section is rejected, so it does not pass.
      if (!port(f[1], false)) return Error("its media section has no port");
      if (f[2] != "UDP/DTLS/SCTP") return Error("its media section's transport is not UDP/DTLS/SCTP");
      if (f[3] != "webrtc-datachannel") return Error("its media section is not a data channel");
      continue;
    }
    if (type == 'c') {
      auto f = fields(value);
      bool v6 = false;
      // ipLiteral has to run before the comparison because it sets v6. An IPv6 literal declared as
      // IP4 is refused, and so is an address with a "/ttl" suffix, which inet_pton does not parse.
      if (f.size() != 3 || f[0] != "IN" || (f[1] != "IP4" && f[1] != "IP6") || !ipLiteral(f[2], &v6) ||
          v6 != (f[1] == "IP6"))
        return Error("its connection address is not an IP address");
      continue;
    }
    if (type != 'a') continue;
    size_t colon = value.find(':');
    // Without a colon the whole value is the name and arg is empty, which the checks of the
    // attributes that use arg refuse.
    std::string_view name = value.substr(0, colon), arg = colon == std::string_view::npos ? "" : value.substr(colon + 1);
    Level& level = sections ? media : session;
    if (name == "candidate") {
      if (!sections) return Error("it has a candidate outside its media section");
      // The whole value is passed, not arg, since checkCandidate expects the "candidate:" prefix.
      if (auto st = checkCandidate(value); !st.ok()) return Error("one of its candidates: " + st.error().msg);
    } else if (name == "fingerprint") {
      // Counted over both levels together, so one in the session and another in the section are
      // already too many. The ICE credentials and the role may appear once in each.
      if (++fingerprints > 1) return Error("it has more than one fingerprint");
      if (!sha256Fingerprint(arg)) return Error("its fingerprint is not a sha-256 one");
    } else if (name == "ice-ufrag") {
      if (++level.ufrag > 1 || !iceChars(arg, 4, 256)) return Error("its ICE user name is malformed");
    } else if (name == "ice-pwd") {
      if (++level.pwd > 1 || !iceChars(arg, 22, 256)) return Error("its ICE password is malformed");
    } else if (name == "setup") {
      if (++level.setup > 1 || (arg != "actpass" && arg != "active" && arg != "passive"))
        return Error("its DTLS role is malformed");
    } else if (name == "mid") {
      if (!sections) return Error("it has a mid outside its media section");
      if (midSeen || !token(arg, kMaxMid)) return Error("its mid is malformed");
      midSeen = true;
      mid = std::string(arg);
    } else if (name == "sctp-port") {
      if (!sections) return Error("it has an SCTP port outside its media section");
      if (++sctpPorts > 1 || !port(arg, false)) return Error("its SCTP port is malformed");
    } else if (name == "group") {
      if (sections) return Error("it has a group inside its media section");
      auto f = fields(arg);
      if (++groups > 1 || f[0] != "BUNDLE") return Error("it groups its sections other than by bundling them");
      // The group line precedes the section and so its mid; the names are kept as views into sdp
      // and compared at the end.
      bundled.assign(f.begin() + 1, f.end());
    }
  }
  if (sections == 0) return Error("it has no media section");
  if (!midSeen) return Error("its media section has no mid");
  // Either level may supply a credential, and the two need not come from the same one.
  if (session.ufrag + media.ufrag == 0 || session.pwd + media.pwd == 0) return Error("it has no ICE credentials");
  if (fingerprints == 0) return Error("it has no fingerprint");
  if (session.setup + media.setup == 0) return Error("it has no DTLS role");
  if (sctpPorts == 0) return Error("its media section has no SCTP port");
  // With mid "0", "BUNDLE 0" passes, while "BUNDLE 0 1" has a name too many and "BUNDLE" alone has
  // none.
  if (groups && (bundled.size() != 1 || bundled[0] != mid)) return Error("its bundle names sections it does not have");
  return {};
}

}  // namespace q
