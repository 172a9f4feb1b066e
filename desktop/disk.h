#pragma once
// Disk space of a folder's volume. Folders that do not exist yet are measured at their
// nearest existing ancestor, so a planned path can be checked before it is made.
#include <cstdint>
#include <string>

namespace q {

// The path with "." and ".." parts and doubled separators removed.
std::string cleanPath(const std::string& path);
// The nearest folder at or above the cleaned path that exists; the root when none does.
std::string existingDir(const std::string& path);

// Whole GiB the calling user may still use on the volume; 0 on any error.
int64_t diskFreeGB(const std::string& path);
// Whole GiB of the volume's size; 0 on any error.
int64_t diskTotalGB(const std::string& path);

}  // namespace q
