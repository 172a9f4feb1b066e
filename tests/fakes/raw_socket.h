#pragma once
// A raw loopback client for tests that must send what no HTTP library would (forged Host
// headers, slow or broken requests).
#include <string>
#include <string_view>

#include "base/ctx.h"

namespace q {

// A connected socket to 127.0.0.1:port, or -1.
int dialLoopback(int port);
bool sendAll(int fd, std::string_view s);
// Reads until the peer closes, `until` arrived, or the time is up.
std::string readFor(int fd, Duration limit, std::string_view until = {}, bool* closed = nullptr);

}  // namespace q
