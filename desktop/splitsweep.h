#pragma once
// The daily sweep of what split work leaves behind: video models the plan no longer names,
// stale partial downloads, markers of older chain-node builds and old archives.
#include <chrono>
#include <string>

namespace q {

// Whether an entry of the split folder goes: the name, whether it is a plain file, and the
// time since it was last written.
bool sweepsEntry(const std::string& name, bool isFile, std::chrono::system_clock::duration age);

}  // namespace q
