/*
 * Unpacks zip and gzip-compressed tar archives, held in memory or on disk, into a folder. The
 * public functions choose a format and a layout and end in extract, which unpacks into a new
 * folder beside the target and moves the result over once the whole archive has been read and the
 * caller's check has passed. An Extractor holds the counts and names of one run and refuses
 * entries that break its path, link or size rules. Calls into libarchive go through a table filled
 * at first use, so run loads it before anything else.
 */
#include "archive.h"

// desktop/archive.h shadows the library's header on the include path.
#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/util.h"

namespace q {
namespace fs = std::filesystem;
using namespace archive_detail;

namespace {

// libarchive and what it pulls in (libxml2, ICU, four compressors) cost over a megabyte of
// resident memory; only an install unpacks anything, so the library is loaded on first use.
#define QUORLIN_LIBARCHIVE_FUNCS(X) \
  X(archive_entry_filetype) \
  X(archive_entry_hardlink) \
  X(archive_entry_pathname) \
  X(archive_entry_perm) \
  X(archive_entry_size) \
  X(archive_entry_size_is_set) \
  X(archive_entry_symlink) \
  X(archive_error_string) \
  X(archive_filter_code) \
  X(archive_read_data) \
  X(archive_read_free) \
  X(archive_read_new) \
  X(archive_read_next_header) \
  X(archive_read_open_filename) \
  X(archive_read_open_memory) \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar) \
  X(archive_read_support_format_zip)

// One pointer per listed function, typed from the library's own declaration, so calls through the
// table are type-checked like direct ones. decltype does not evaluate its operand, so this needs
// the headers but no link against the library.
struct LibArchive {
#define X(f) decltype(&::f) f = nullptr;
  QUORLIN_LIBARCHIVE_FUNCS(X)
#undef X
};

// The loaded library, or null with the reason in err.
const LibArchive* loadLibArchive(std::string& err) {
  // A static initialiser runs once, even with several threads, and its result is kept: after a
  // failed load every later call fails too, until the process restarts. The handle is not closed
  // on success because the pointers lead into the library.
  static const LibArchive* lib = [] () -> const LibArchive* {
    void* h = nullptr;
    for (const char* name : {"libarchive.so.13", "libarchive.so"})
      if ((h = ::dlopen(name, RTLD_NOW | RTLD_LOCAL))) break;
    if (!h) return nullptr;
    static LibArchive l;
    bool ok = true;
// The && ends the lookups at the first function not found, and null is returned then, so a table
// that callers receive has no null pointer in it.
#define X(f) ok = ok && (l.f = reinterpret_cast<decltype(&::f)>(::dlsym(h, #f)));
    QUORLIN_LIBARCHIVE_FUNCS(X)
#undef X
    return ok ? &l : nullptr;
  }();
  if (!lib) err = "archive: libarchive (libarchive.so.13) is not installed";
  return lib;
}

// Only called once an extraction has loaded the library.
const LibArchive& la() {
  std::string unused;
  return *loadLibArchive(unused);
}

}  // namespace

namespace {

// The non-empty, non-"." elements of a "/"-separated name.
std::vector<std::string> elements(std::string_view name) {
  // "a//./b" gives a and b. ".." is kept, so callers must deal with it themselves.
  std::vector<std::string> out;
  for (auto& el : split(name, '/'))
    if (!el.empty() && el != ".") out.push_back(el);
  return out;
}

bool hasDotDot(const std::vector<std::string>& els) {
  for (auto& e : els)
    if (e == "..") return true;
  return false;
}

// A link target, taken from the link's own folder, stays inside the extraction root.
// ".." may only lead the target: after a descent a ".." could climb back out through a
// link, which a lexical check cannot see.
bool linkStaysInside(const std::vector<std::string>& linkFolder, std::string_view target) {
  if (target.empty() || target[0] == '/') return false;
  // For a link at lib/x/l the depth starts at 2: "../../a" uses it up and passes, "../../../a"
  // fails at the third step, and "a/../b" fails because the ".." follows a descent.
  size_t depth = linkFolder.size();
  bool descended = false;
  for (auto& el : elements(target)) {
    if (el == "..") {
      if (descended || depth == 0) return false;
      --depth;
    } else {
      descended = true;
    }
  }
  return true;
}

// A deleter type rather than archive_read_free itself, whose address is known only after loading.
// unique_ptr does not call it for null.
struct ArchiveFree {
  void operator()(archive* a) const { la().archive_read_free(a); }
};

// Lowers the first letter only when a small one follows: "Truncated input" becomes "truncated
// input", while a leading "ZIP" stays. A null or empty message gets a general text.
std::string archiveErr(archive* a) {
  const char* s = la().archive_error_string(a);
  std::string t = s && *s ? std::string(s) : std::string("archive read failed");
  if (t.size() > 1 && std::isupper(static_cast<unsigned char>(t[0])) && std::islower(static_cast<unsigned char>(t[1])))
    t[0] = char(std::tolower(static_cast<unsigned char>(t[0])));
  return t;
}

// write may take fewer bytes than it was given, so the loop goes on with the rest; a call
// interrupted by a signal is tried again.
Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", path);
    }
    p += w;
    n -= size_t(w);
  }
  return {};
}

// Moves the finished extraction into folder: whole when folder is new, else entry by
// entry, later content replacing what lay there.
Status mergeInto(const std::string& src, const std::string& dst) {
  std::error_code ec;
  for (auto& de : fs::directory_iterator(src, ec)) {
    std::string from = de.path().string();
    std::string to = joinPath(dst, de.path().filename().string());
    // lstat looks at links themselves: a link in dst that leads to a folder is replaced like a
    // file, not entered.
    struct stat sf, sd;
    if (::lstat(from.c_str(), &sf) != 0) return sysError("stat", from);
    bool haveDst = ::lstat(to.c_str(), &sd) == 0;
    if (haveDst && S_ISDIR(sf.st_mode) && S_ISDIR(sd.st_mode)) {
      // What is mounted there is not the install's to replace files in.
      if (isMountPoint(to)) return Error(to + ": something is mounted there; left in place");
      Status st = mergeInto(from, to);
      if (!st.ok()) return st;
      continue;
    }
    // rename cannot put a file over a folder or a folder over a file, so what is in the way goes
    // first. A file over a file needs no such step, as rename replaces it in one go.
    if (haveDst && S_ISDIR(sd.st_mode)) {
      Status st = removeAll(to);
      if (!st.ok()) return st;
    } else if (haveDst && S_ISDIR(sf.st_mode)) {
      ::unlink(to.c_str());
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return sysError("rename", from);
  }
  if (ec) return Error("read folder " + src + ": " + ec.message());
  return {};
}

// Serves one run: the counts and the seen names are not reset. root must exist already, and after
// an error it still holds what was written so far, for the caller to remove.
class Extractor {
 public:
  Extractor(Format fmt, Layout layout, std::string root, const ExtractLimits& lim)
      : fmt_(fmt), layout_(layout), root_(std::move(root)), lim_(lim) {}

  Status run(const Source& src) {
    std::string err;
    if (!loadLibArchive(err)) return Error(err);
    std::unique_ptr<archive, ArchiveFree> a(la().archive_read_new());
    if (!a) return Error("archive: out of memory");
    if (fmt_ == Format::Zip) {
      la().archive_read_support_format_zip(a.get());
    } else {
      la().archive_read_support_filter_gzip(a.get());
      la().archive_read_support_format_tar(a.get());
    }
    // An empty path selects the memory source. libarchive reads that memory in place, so data must
    // stay valid until the run ends.
    int r = src.path.empty()
                ? la().archive_read_open_memory(a.get(), src.data.data(), src.data.size())
                : la().archive_read_open_filename(a.get(), src.path.c_str(), 1 << 20);
    if (r != ARCHIVE_OK) return Error(archiveErr(a.get()));
    buf_.resize(1 << 20);
    bool first = true;
    for (;;) {
      archive_entry* e = nullptr;
      r = la().archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      // Warnings rank above this limit, so an entry that comes with one is still unpacked; worse
      // results end the run.
      if (r < ARCHIVE_WARN) return Error(archiveErr(a.get()));
      // libarchive also reads a tar that is not compressed, even with just gzip enabled, so a
      // plain tar is turned away here, before its first entry is handled.
      if (first && fmt_ == Format::TarGz && la().archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
        return Error("gzip: invalid header");
      first = false;
      // Counts each header, including folders and entries that are then skipped: with a limit of 3
      // the fourth one fails.
      if (++entries_ > lim_.maxEntries)
        return Error(fmt::format("archive has more than {} entries", lim_.maxEntries));
      Status st = entry(a.get(), e);
      if (!st.ok()) return st;
    }
    // An archive without entries never reached the same check in the loop.
    if (first && fmt_ == Format::TarGz && la().archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
      return Error("gzip: invalid header");
    return {};
  }

 private:
  Error badPath(const std::string& name) const {
    if (layout_ == Layout::Bundle) return Error("bundle: unsafe path " + quote(name));
    return Error("bad archive path " + name);
  }
  Error outside(const std::string& name) const {
    if (layout_ == Layout::Bundle) return Error("bundle: unsafe path " + quote(name));
    return Error("archive link points outside: " + name);
  }
  Error belowLink(const std::string& name) const {
    if (layout_ == Layout::Bundle) return Error("bundle: unsafe path " + quote(name));
    return Error("archive entry below a link: " + name);
  }

  // Creates the folders leading to rel (all but its last element), refusing to pass
  // through a link made by an earlier entry.
  Status parents(const std::vector<std::string>& els, size_t count, const std::string& name) {
    // Goes down one element at a time, since a single lstat of the full path would follow links in
    // its middle. For a/b/c with a count of 2 it makes a and a/b, and keeps folders that are
    // already there.
    std::string p = root_;
    for (size_t i = 0; i < count; ++i) {
      p += "/" + els[i];
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return belowLink(name);
        if (!S_ISDIR(st.st_mode)) return Error("archive entry " + name + ": " + els[i] + " is not a folder");
        continue;
      }
      if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return sysError("mkdir", p);
    }
    return {};
  }

  Status entry(archive* a, archive_entry* e) {
    const char* np = la().archive_entry_pathname(e);
    std::string name = np ? np : "";
    mode_t type = la().archive_entry_filetype(e);
    const char* hard = la().archive_entry_hardlink(e);
    const char* sym = la().archive_entry_symlink(e);

    if (!name.empty() && name[0] == '/') return badPath(name);
    if (layout_ == Layout::Tree && name.find('\\') != std::string::npos) return badPath(name);
    auto els = elements(name);
    if (hasDotDot(els)) return badPath(name);
    // The key is the cleaned name, so "a//b" and "./a/b" count as the same zip entry. A tar may
    // repeat a name, and the later file then replaces the earlier one.
    std::string key = join(els, "/");
    if (fmt_ == Format::Zip && !key.empty() && !seen_.insert(key).second)
      return Error("archive entry " + name + ": appears twice in the archive");

    // Tested before the type, which may read as a regular file for a hard link. A target that
    // leads outside is an error in every layout, even where the link would be skipped.
    if (hard) {
      auto t = elements(hard);
      if (*hard == '/' || hasDotDot(t)) return outside(name);
      if (layout_ == Layout::Tree) return Error("archive entry " + name + ": unsupported type");
      return {};  // skipped, like every other special entry
    }

    if (type == AE_IFDIR) {
      // The flat layout has no subfolders, and an entry such as "./" is the root itself, which
      // exists.
      if (layout_ == Layout::Flat || els.empty()) return {};
      return parents(els, els.size(), name);
    }
    if (type != AE_IFREG && type != AE_IFLNK) {
      if (layout_ == Layout::Tree) return Error("archive entry " + name + ": unsupported type");
      return {};
    }

    std::string path;
    // The flat layout keeps just the last element, so bin/tool lands at root/tool; entries from
    // different folders may share that name, and the later one wins.
    if (layout_ == Layout::Flat) {
      auto j = safeJoin(root_, name);
      if (!j.ok()) return j.error();
      path = *j;
    } else {
      if (els.empty()) return badPath(name);
      Status st = parents(els, els.size() - 1, name);
      if (!st.ok()) return st;
      path = root_ + "/" + key;
    }

    if (type == AE_IFLNK) return link(name, els, sym ? sym : "", path);
    return file(a, e, name, path);
  }

  Status link(const std::string& name, const std::vector<std::string>& els, const std::string& target,
              const std::string& path) {
    std::vector<std::string> folder(els.begin(), els.empty() ? els.end() : els.end() - 1);
    // Judged by the link's place in the archive, before the flat layout shortens the target. A
    // missing target arrives as an empty string and is refused here.
    if (!linkStaysInside(folder, target)) return outside(name);
    std::string stored = target;
    // All files share one folder here, so "../lib/x.so.1" is stored as "x.so.1". A target of "."
    // names no file and is skipped; a bare ".." can pass the test above but has no file name to
    // keep.
    if (layout_ == Layout::Flat) {
      auto t = elements(target);
      if (t.empty()) return {};
      if (t.back() == "..") return outside(name);
      stored = t.back();
    }
    struct stat st;
    // symlink fails on an existing name, so whatever an earlier entry left there is removed first.
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        if (layout_ == Layout::Tree) return Error("archive entry " + name + ": a folder of that name exists");
        (void)removeAll(path);
      } else {
        ::unlink(path.c_str());
      }
    }
    if (::symlink(stored.c_str(), path.c_str()) != 0) {
      // Where the system refuses links the flat layout simply goes without.
      if (layout_ == Layout::Flat) return {};
      return sysError("symlink", path);
    }
    return {};
  }

  Status file(archive* a, archive_entry* e, const std::string& name, const std::string& path) {
    // Some entries declare no size. The -1 then passes both early tests, and the limits are
    // applied as the data arrives.
    bool sized = la().archive_entry_size_is_set(e);
    int64_t size = sized ? la().archive_entry_size(e) : -1;
    if (size > lim_.maxEntry)
      return Error(fmt::format("archive entry {}: {} bytes is more than the limit of {}", name, size,
                               lim_.maxEntry));
    if (size > 0 && total_ + size > lim_.maxTotal)
      return Error(fmt::format("archive holds more than the limit of {} bytes", lim_.maxTotal));

    // Flat makes every file executable. Tree keeps only whether an execute bit is set: 0640
    // becomes 0644 and 0710 becomes 0755. Bundle keeps the nine permission bits and drops
    // set-user-ID and the like. The process's umask still applies when the file is opened.
    mode_t mode = 0755;
    if (layout_ == Layout::Tree) mode = (la().archive_entry_perm(e) & 0111) ? 0755 : 0644;
    if (layout_ == Layout::Bundle) mode = la().archive_entry_perm(e) & 0777;

    // Never write through whatever lies at path: an earlier link must not redirect us.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Error("archive entry " + name + ": a folder of that name exists");
      ::unlink(path.c_str());
    }
    // O_EXCL makes the open fail if something has appeared at path since the unlink, instead of
    // writing into it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return sysError("open", path);
    int64_t copied = 0;
    Status res;
    for (;;) {
      la_ssize_t n = la().archive_read_data(a, buf_.data(), buf_.size());
      if (n < 0) {
        res = Error(archiveErr(a));
        break;
      }
      if (n == 0) break;
      // Counts the bytes really unpacked, whatever size was declared, and tests before writing:
      // with a limit of 100, 90 copied and 20 more read, the file stops at 90.
      if (copied + n > lim_.maxEntry) {
        res = Error(fmt::format("{}: extracted {} of {} bytes", name, copied, size));
        break;
      }
      if (total_ + n > lim_.maxTotal) {
        res = Error(fmt::format("archive holds more than the limit of {} bytes", lim_.maxTotal));
        break;
      }
      res = writeAll(fd, buf_.data(), size_t(n), path);
      if (!res.ok()) break;
      copied += n;
      total_ += n;
    }
    // close can report a write that failed late, but an earlier error is kept as the more telling
    // one.
    if (::close(fd) != 0 && res.ok()) res = sysError("close", path);
    // Data that ends early is an error: 7 bytes of a declared 10 fail.
    if (res.ok() && sized && copied != size)
      res = Error(fmt::format("{}: extracted {} of {} bytes", name, copied, size));
    return res;
  }

  Format fmt_;
  Layout layout_;
  std::string root_;
  ExtractLimits lim_;
  std::vector<char> buf_;
  // Filled for zip archives only.
  std::set<std::string> seen_;
  int64_t entries_ = 0;
  // Bytes written over all entries, for the limit on the whole archive.
  int64_t total_ = 0;
};

Status flatOrTree(const Source& src, Format fmt, Layout layout, const std::string& folder,
                  const ExtractLimits& lim) {
  return extract(src, fmt, layout, folder, lim);
}

}  // namespace

namespace archive_detail {

// Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable, while a byte of 1 becomes \x01.
// The loop variable is unsigned because a signed char would make those high bytes negative, and so
// less than 0x20.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += char(c);
    }
  }
  return out + "\"";
}

// before sees the unpacked files while they are still in the temporary folder; an error from it,
// or from unpacking, leaves an existing target as it was.
Status extract(const Source& src, Format fmt, Layout layout, const std::string& folderIn,
               const ExtractLimits& lim, const std::function<Status(const std::string&)>& before) {
  std::error_code ec;
  // The temporary name is made by adding to this text, so a closing slash has to go: "/a/b/" would
  // put that folder inside the target instead of beside it.
  std::string folder = fs::absolute(folderIn, ec).lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (ec || folder.empty() || folder == "/") return Error("bad extraction folder " + folderIn);
  struct stat st;
  // A target that is itself a link is refused, even if it leads to a folder.
  bool exists = ::lstat(folder.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode)) return Error("extract into " + folder + ": not a folder");
  if (!exists) {
    Status mk = makeDirs(dirName(folder), 0755);
    if (!mk.ok()) return mk;
  }
  // A sibling normally lies on the same file system, which rename needs. The random part keeps
  // extractions running at the same time apart, and mkdir fails if the name is taken.
  std::string tmp = folder + ".x-" + randToken().substr(0, 10);
  if (::mkdir(tmp.c_str(), 0755) != 0) return sysError("mkdir", tmp);
  Extractor x(fmt, layout, tmp, lim);
  Status res = x.run(src);
  if (res.ok() && before) res = before(tmp);
  if (res.ok()) {
    // A new target appears whole through one rename, and nothing is left to clean up. If that
    // rename fails, for example because the folder has been made and filled meanwhile, the merge
    // below takes over.
    if (!exists && ::rename(tmp.c_str(), folder.c_str()) == 0) return {};
    if (!exists) (void)makeDirs(folder, 0755);
    res = mergeInto(tmp, folder);
  }
  (void)removeAll(tmp);
  return res;
}

}  // namespace archive_detail

// Uses just the last element of name: "/opt/q/" with "bin/tool" gives "/opt/q/tool". Earlier
// elements are dropped, even "..", but a name that ends in ".." or has no elements is an error.
Result<std::string> safeJoin(const std::string& folder, std::string_view name) {
  auto els = elements(name);
  std::string clean = fs::path(folder).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (els.empty() || els.back() == "..") return Error("bad archive path");
  std::string p = clean + "/" + els.back();
  if (!startsWith(p, clean + "/") || p.size() <= clean.size() + 1) return Error("bad archive path");
  return p;
}

// The empty path in Source marks the archive as held in memory; data is not copied, so it must
// last for the call.
Status unzip(std::string_view data, const std::string& folder, const ExtractLimits& lim) {
  return flatOrTree(Source{data, {}}, Format::Zip, Layout::Flat, folder, lim);
}
Status untgzLinks(std::string_view data, const std::string& folder, const ExtractLimits& lim) {
  return flatOrTree(Source{data, {}}, Format::TarGz, Layout::Flat, folder, lim);
}
// Unlike the flat variants this keeps the archive's folders, and it fails on hard links and
// special files instead of skipping them.
Status untgzTree(std::string_view data, const std::string& folder, const ExtractLimits& lim) {
  return flatOrTree(Source{data, {}}, Format::TarGz, Layout::Tree, folder, lim);
}
// The variants that take a path let libarchive read the file in blocks of 1 MiB, so the archive
// need not fit in memory.
Status unzipFile(const std::string& archive, const std::string& folder, const ExtractLimits& lim) {
  return flatOrTree(Source{{}, archive}, Format::Zip, Layout::Flat, folder, lim);
}
Status untgzLinksFile(const std::string& archive, const std::string& folder, const ExtractLimits& lim) {
  return flatOrTree(Source{{}, archive}, Format::TarGz, Layout::Flat, folder, lim);
}
Status untgzTreeFile(const std::string& archive, const std::string& folder, const ExtractLimits& lim) {
  return flatOrTree(Source{{}, archive}, Format::TarGz, Layout::Tree, folder, lim);
}

}  // namespace q
