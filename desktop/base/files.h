#pragma once
// File helpers: whole-file replacement through a temporary neighbour, folders with modes.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace q {

class Sha256;

// Writes data to path+tmpSuffix with mode, fsyncs, then renames over path. On any
// failure the temporary file is removed and path keeps its previous content.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       const std::string& tmpSuffix = ".tmp");
// Writes in place (truncate), with mode for a new file; an existing file gets the mode too.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);
// Reads a whole file; fails when it is larger than maxBytes.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);
// Feeds the whole file into h; the number of bytes it held.
Result<int64_t> hashFile(const std::string& path, Sha256& h);
// The file's SHA-256 as lower-case hexadecimal.
Result<std::string> fileSHA256(const std::string& path);
// Creates dir and its parents; the last folder gets mode (even when it existed and forceMode).
Status makeDirs(const std::string& dir, mode_t mode, bool forceMode = false);
bool fileExists(const std::string& path);
bool isDir(const std::string& path);
int64_t fileSize(const std::string& path);  // -1 when missing
// Removes a file or a whole tree; a missing path is fine.
Status removeAll(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
std::string tempDir();
std::string homeDir();

}  // namespace q
