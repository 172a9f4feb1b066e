/*
 * Reads a bundle's manifest, checks it, and proves unpacked files against it. Extract drives the
 * rest: it unpacks into a temporary folder, where Read loads bundle.json through Parse and Verify
 * compares the files with the result. That order matters, because Verify joins manifest paths to a
 * folder as they stand and relies on Parse having refused any that climb out. Failures come back
 * as error values, and the first one found ends the work.
 */
#include "bundle/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "archive.h"
#include "base/files.h"
#include "base/json.h"
#include "base/util.h"

namespace q::bundle {

namespace {

// Position is preference, best first. Order sorts by this list and Parse refuses a gpu value
// outside it, so a new backend has to be added here.
const std::vector<std::string> kOrder = {"cuda", "rocm", "metal", "vulkan", "dml", "cpu"};

// Decoding follows the manifest's writer: keys match in any letter case, unknown keys are
// ignored, null leaves the default, and a value of the wrong type is an error.
constexpr JReadOptions kManifestReading{.strict = true, .words = JWords::expected};

// Accepts a relative path that names something: "bin/x" and "a//b" pass, while "/x", "a/../b" and
// "." fail. A NUL is refused because the system calls would end the path there.
bool safeRel(const std::string& p) {
  if (p.empty() || p[0] == '/' || p.find('\\') != std::string::npos || p.find('\0') != std::string::npos)
    return false;
  bool any = false;
  for (auto& el : split(p, '/')) {
    if (el == "..") return false;
    if (!el.empty() && el != ".") any = true;
  }
  return any;
}

}  // namespace

// Walking kOrder instead of the input drops unknown names and duplicates: {"CPU", "cuda", "cpu"}
// gives {"cuda", "cpu"}.
std::vector<std::string> Order(const std::vector<std::string>& backends) {
  std::set<std::string> have;
  for (auto& b : backends) have.insert(lower(b));
  std::vector<std::string> out;
  for (auto& b : kOrder)
    if (have.count(b)) out.push_back(b);
  return out;
}

Result<Manifest> Parse(std::string_view text) {
  auto j = parseJSON(text);
  if (!j.ok()) return Error("bundle.json: " + j.error().msg);
  if (!j->is_object()) return Error("bundle.json: object expected");
  Manifest m;
  JReader d(*j, "", kManifestReading);
  d.whole("format", m.Format);
  d.text("engine", m.Engine);
  d.text("version", m.Version);
  d.text("os", m.OS);
  d.text("arch", m.Arch);
  d.text("gpu", m.GPU);
  d.texts("backends", m.Backends);
  d.texts("path", m.Path);
  d.texts("selftest", m.SelfTest);
  d.text("selftestExpect", m.SelfTestExpect);
  if (const json* r = d.object("requires")) {
    Requires q;
    JReader rd = d.at(*r, "requires");
    // A limit the manifest leaves out stays an empty optional, so it can be told from a stated 0.
    for (auto [key, out] : {std::pair{"vramMB", &q.VRAMMB}, {"ramMB", &q.RAMMB}, {"diskGB", &q.DiskGB}}) {
      if (!rd.has(key)) continue;
      int64_t v = 0;
      rd.whole(key, v);
      *out = v;
    }
    m.Req = q;
  }
  d.objects("files", [&](JReader& fd) {
    File& x = m.Files.emplace_back();
    fd.text("path", x.Path);
    fd.whole("size", x.Size);
    fd.text("sha256", x.SHA256);
    fd.text("link", x.Link);
    if (fd.has("mode")) {
      int64_t mode = 0;
      // The range is checked while the value is still 64 bits wide, so the cast below cannot cut
      // it.
      fd.whole("mode", mode, 0, UINT32_MAX);
      x.Mode = uint32_t(mode);
    }
  });
  // The reads above do not return early on a bad value, so the fields may be trusted to hold what
  // the manifest says only after this check.
  if (!d.ok()) return Error("bundle.json: " + d.error()->msg);
  if (m.Format != kFormat)
    return Error(fmt::format("bundle.json: format {}, this app reads {}", m.Format, kFormat));
  if (m.Engine.empty() || m.Version.empty() || m.OS.empty() || m.Arch.empty() || m.GPU.empty())
    return Error("bundle.json: engine, version, os, arch and gpu are required");
  // The backend decides the self-test's limits and what the node reports it can compute on.
  if (std::find(kOrder.begin(), kOrder.end(), lower(m.GPU)) == kOrder.end())
    return Error("bundle.json: unknown gpu backend " + archive_detail::quote(m.GPU));
  // Manifest paths become file paths and the self-test command: none may leave files/.
  for (auto& f : m.Files)
    if (!safeRel(f.Path)) return Error("bundle.json: unsafe path " + archive_detail::quote(f.Path));
  // Only the first element is a path; the others are arguments and may hold any text. An empty
  // list means the bundle has no self-test.
  if (!m.SelfTest.empty() && !safeRel(m.SelfTest[0]))
    return Error("bundle.json: unsafe path " + archive_detail::quote(m.SelfTest[0]));
  return m;
}

Result<Manifest> Read(const std::string& path) {
  auto text = readFile(path, 64u << 20);
  if (!text.ok()) return text.error();
  return Parse(*text);
}

// Stops at the first entry that differs. The size is compared before the hash, so a truncated file
// is found without reading it through.
Status Verify(const std::string& filesDir, const Manifest& m) {
  for (auto& f : m.Files) {
    std::string p = joinPath(filesDir, f.Path);
    if (f.Link.empty()) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) return wrap(f.Path, sysError("stat", p));
      if (!S_ISREG(st.st_mode) || int64_t(st.st_size) != f.Size)
        return Error(fmt::format("{}: {} bytes, want {}", f.Path, int64_t(st.st_size), f.Size));
      auto sum = fileSHA256(p);
      if (!sum.ok()) return Error(f.Path + ": " + sum.error().msg);
      // An entry without a hash fails instead of passing unproved.
      if (f.SHA256.empty() || lower(*sum) != lower(f.SHA256))
        return Error(fmt::format("{}: sha256 {}, want {}", f.Path, *sum, f.SHA256));
    } else {
      char buf[PATH_MAX];
      ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
      if (n < 0) return wrap(f.Path, sysError("readlink", p));
      // readlink adds no terminating NUL, so the length has to come from n.
      std::string target(buf, size_t(n));
      if (target != f.Link) return Error(fmt::format("{}: links to {}, want {}", f.Path, target, f.Link));
    }
  }
  return {};
}

Result<Manifest> Extract(const std::string& archivePath, const std::string& destDir) {
  // Opening first gives the caller the plain file error for a missing archive.
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", archivePath);
  ::close(fd);
  Status mk = makeDirs(destDir, 0755);
  if (!mk.ok()) return mk.error();
  Manifest m;
  ExtractLimits lim;
  // 16 GiB for one entry and 128 GiB for the whole archive.
  lim.maxEntry = int64_t(16) << 30;
  lim.maxTotal = int64_t(128) << 30;
  Status st = archive_detail::extract(
      archive_detail::Source{{}, archivePath}, archive_detail::Format::TarGz,
      archive_detail::Layout::Bundle, destDir, lim, [&](const std::string& tmp) -> Status {
        // Runs on the temporary folder before anything moves to destDir; an error returned here
        // makes the extraction fail. m is filled only once both checks have passed.
        auto r = Read(joinPath(tmp, "bundle.json"));
        if (!r.ok()) return r.error();
        Status v = Verify(joinPath(tmp, "files"), *r);
        if (!v.ok()) return v;
        m = std::move(*r);
        return {};
      });
  if (!st.ok()) return st.error();
  return m;
}

}  // namespace q::bundle
