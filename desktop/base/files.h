#pragma once
// File helpers: whole-file replacement through a temporary neighbour, folders with modes.
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace q {

class Sha256;

// Writes data to path+tmpSuffix, created anew with mode (never through a link or an old
// file there), fsyncs, renames over path and syncs the folder. On any failure the temporary
// file is removed and path keeps its previous content.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                       const std::string& tmpSuffix = ".tmp");
void syncDir(const std::string& dir);
// Reads a file the node keeps for itself: a symbolic link there is refused (code ELOOP), as is
// anything but a regular file or a file larger than maxBytes (code EFBIG); a missing one has
// code ENOENT. A file that is read gets mode narrow when that is not 0.
Result<std::string> readOwnFile(const std::string& path, size_t maxBytes, mode_t narrow = 0);
// Why a file could not be used, for the log: the reason of an error of readOwnFile or of a
// JSON parse, never the file's bytes (a parse error quotes the token it last read).
std::string unusableWhy(const Error& e);
// Moves a file the node could not use to `to` (mode 0600 when it is a regular file), in place
// of an older one there.
Status keepAside(const std::string& path, const std::string& to);
// Writes in place (truncate), with mode for a new file; an existing file gets the mode too.
Status writeFile(const std::string& path, std::string_view data, mode_t mode);
// Reads a whole file; fails when it is larger than maxBytes.
Result<std::string> readFile(const std::string& path, size_t maxBytes = 64u << 20);
// Feeds the whole file into h; the number of bytes it held.
Result<int64_t> hashFile(const std::string& path, Sha256& h);
// The file's SHA-256 as lower-case hexadecimal.
Result<std::string> fileSHA256(const std::string& path);
// Creates dir and its parents; the last folder gets mode (even when it existed and forceMode;
// then a folder another user owns is refused).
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
