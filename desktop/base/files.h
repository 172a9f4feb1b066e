#pragma once
// File helpers: whole-file replacement through a temporary neighbour, folders with modes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
// Moves a file the node could not use to `to`, or when something stands there already to the
// first free one of to.1, to.2, …; the name used. A regular file gets mode 0600. Nothing that
// stands at those names is replaced.
Result<std::string> keepAside(const std::string& path, const std::string& to);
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
// Removes a file, a link or a whole tree; a missing path is fine. A link is never followed (also
// when the path ends in "/") and a mount never entered: what is mounted, or may be because the
// mount table cannot be read, stays with the folders that hold it, and is reported.
Status removeAll(const std::string& path);
// Empties the folder open at fd (named where in errors) in the same way; the first error.
Status emptyFolder(int fd, const std::string& where);
// Clears what a hard kill may have left at a temporary's name: a file, a link or an empty
// folder. A folder with files in it or a mount is not the node's to remove: it stays, and the
// error says what stands there.
Status removeLeftover(const std::string& path);
// Something is mounted at path (not followed), a bind mount of the same file system included;
// also true when that cannot be known.
bool isMountPoint(const std::string& path);

// One entry met by walkTree, as it stands (not followed).
struct WalkEntry {
  std::string path, name;  // path: the walk's root joined with the entry's place below it
  int depth = 0;           // 0: directly in the root
  bool dir = false, file = false;  // a folder, a regular file; a link is neither
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime;
  int parent = -1;  // the open folder that holds it: remove by name with unlinkat(parent, name)
};
struct Walk {
  std::function<bool(const WalkEntry&)> visit;  // for a folder: whether to enter it
  std::function<void(const WalkEntry&)> leave;  // after the entries of a folder it entered
  int maxDepth = 256;  // the deepest entries given; a folder that holds deeper ones is passed over
};
// What a walk passed over: entries mounted or that may be, unreadable, or nested too deeply.
struct WalkLeft {
  size_t count = 0;
  std::vector<std::string> first;  // "path: why" of the first few
};
// Walks the tree below root, each folder's entries in name order before what they hold. The
// root is followed (it is the caller's folder); below it a link is never followed and nothing
// mounted is given or entered, a bind mount of the same file system included. Where the kernel
// gives no mount-root mark the mount table is read once per walk, and when it cannot be read
// every entry that it would decide is passed over.
Result<WalkLeft> walkTree(const std::string& root, const Walk& w);
// The bytes of the regular file at path, or of those below the folder there, walked as above.
int64_t treeBytes(const std::string& path);
// "n entries (first, …)" of a walk's left entries; empty when none.
std::string leftText(const WalkLeft& left);
// For tests: behave as a kernel without the mount-root mark, and read the mount table through
// readTable (null: the process's own).
using MountTableReader = Result<std::string> (*)();
void setMountProbe(bool noMountRoot, MountTableReader readTable);
std::string joinPath(const std::string& a, const std::string& b);
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);
std::string tempDir();
std::string homeDir();

}  // namespace q
