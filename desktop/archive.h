#pragma once
// Extraction of downloaded zip and tar.gz archives. Nothing is ever written outside the
// target folder: absolute names, ".." elements, entries below a link and links that leave
// the folder are refused, sizes are bounded, and every archive is unpacked into a private
// neighbour of the target that is moved into it only once the whole archive was read.
// Paths are absolute throughout (no chdir: the process is threaded).
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace q {

struct ExtractLimits {
  int64_t maxEntry = int64_t(1) << 31;  // bytes of one file
  int64_t maxTotal = int64_t(64) << 30;  // bytes of all files together
  int64_t maxEntries = 1'000'000;
};

// The flattening join: the last element of name onto folder; "bad archive path" for a
// name that cleans down to nothing (the empty name, ".", "..", "/").
Result<std::string> safeJoin(const std::string& folder, std::string_view name);

// Flat extraction: every file lands directly in folder under the last element of its name;
// a later entry with the same last element wins. Links point at the last element of
// their target. The folder is created when missing; what it held before stays unless an
// entry replaces it.
Status unzip(std::string_view data, const std::string& folder, const ExtractLimits& lim = {});
Status untgzLinks(std::string_view data, const std::string& folder, const ExtractLimits& lim = {});
// The same, reading the archive from a file instead of memory.
Status unzipFile(const std::string& archive, const std::string& folder, const ExtractLimits& lim = {});
Status untgzLinksFile(const std::string& archive, const std::string& folder,
                      const ExtractLimits& lim = {});

// Tree extraction of a tar.gz: folders are kept, files get 0755 when their entry has any
// execute bit and 0644 otherwise; links must stay inside folder; hard links and other
// special entries are refused.
Status untgzTree(std::string_view data, const std::string& folder, const ExtractLimits& lim = {});
Status untgzTreeFile(const std::string& archive, const std::string& folder,
                     const ExtractLimits& lim = {});

namespace archive_detail {
// How one extraction treats names, links and modes; shared with the bundle reader.
enum class Layout { Flat, Tree, Bundle };
enum class Format { Zip, TarGz };
struct Source {
  std::string_view data;  // used when path is empty
  std::string path;
};
// Extracts into a fresh neighbour of folder and moves the result into folder when whole.
// before(tmpFolder) runs on the whole extraction before the move; its error aborts it.
Status extract(const Source& src, Format fmt, Layout layout, const std::string& folder,
               const ExtractLimits& lim,
               const std::function<Status(const std::string& tmp)>& before = nullptr);
// Go's %q of a text: quoted, with quotes, backslashes and control bytes escaped.
std::string quote(std::string_view s);
}  // namespace archive_detail

}  // namespace q
