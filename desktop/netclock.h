#pragma once
// The network clock: the local clock corrected by the offset learnt from the service's
// Date header, so that gossip stamps agree between nodes whose clocks drift.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/ctx.h"
#include "base/http.h"

namespace q {

using SysTime = std::chrono::system_clock::time_point;

SysTime netNow();
Duration netSince(SysTime t);
// Learns the offset from the answer's Date header and the request's send and arrival times.
void noteServerDate(const Headers& h, SysTime sent, SysTime arrived);

// The current offset in milliseconds (0 at start).
int64_t clockOffsetMs();
void setClockOffsetMs(int64_t ms);

// The three date forms HTTP allows: "Mon, 02 Jan 2006 15:04:05 GMT",
// "Monday, 02-Jan-06 15:04:05 GMT" and "Mon Jan  2 15:04:05 2006".
std::optional<SysTime> parseHTTPDate(std::string_view s);

}  // namespace q
