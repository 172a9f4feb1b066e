#pragma once
// Small platform probes: process liveness (pidAlive, from the runtime), file locks held by
// another process, and whether the user is idle.
#include <cstdint>
#include <string>

#include "base/proc.h"

namespace q {

// True when another process holds a lock on the file (or it cannot be opened for reading
// and writing for another reason than not existing).
bool lockHeld(const std::string& path);

// libX11, loaded on first use (for the idle and full-screen probes) so that a node without X
// needs none; nullptr when it is not installed.
void* x11Lib();

inline constexpr uint32_t kIdleAfterMs = 120000;
// True when the user gave no keyboard or mouse input for more than 2 minutes, or when the
// idle time cannot be read.
bool userIdle();
// The comparison of two millisecond tick counts, as unsigned 32-bit values so that it holds
// across the counter's wrap-around.
inline bool idleSince(uint32_t nowTick, uint32_t lastInputTick) {
  return uint32_t(nowTick - lastInputTick) > kIdleAfterMs;
}

}  // namespace q
