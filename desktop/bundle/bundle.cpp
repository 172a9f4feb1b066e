#include "bundle/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

const std::vector<std::string> kOrder = {"cuda", "rocm", "metal", "vulkan", "dml", "cpu"};

// Decoding follows the manifest's writer: keys match in any letter case, unknown keys are
// ignored, null leaves the default, and a value of the wrong type is an error.
struct Decoder {
  const json& obj;
  std::string err;

  const json* get(std::string_view key) {
    const json* v = jfind(obj, key);
    return v && !v->is_null() ? v : nullptr;
  }
  void fail(std::string_view key, std::string_view want) {
    if (err.empty()) err = fmt::format("{}: {} expected", key, want);
  }
  void text(std::string_view key, std::string& out) {
    if (auto v = get(key)) {
      if (v->is_string()) out = v->get<std::string>();
      else fail(key, "text");
    }
  }
  void integer(std::string_view key, int64_t& out) {
    if (auto v = get(key)) {
      if (v->is_number_integer()) out = v->get<int64_t>();
      else fail(key, "integer");
    }
  }
  void texts(std::string_view key, std::vector<std::string>& out) {
    if (auto v = get(key)) {
      if (!v->is_array()) return fail(key, "list of text");
      for (auto& x : *v) {
        if (!x.is_string()) return fail(key, "list of text");
        out.push_back(x.get<std::string>());
      }
    }
  }
};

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

std::string sysText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace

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
  Decoder d{*j, {}};
  d.integer("format", m.Format);
  d.text("engine", m.Engine);
  d.text("version", m.Version);
  d.text("os", m.OS);
  d.text("arch", m.Arch);
  d.text("gpu", m.GPU);
  d.texts("backends", m.Backends);
  d.texts("path", m.Path);
  d.texts("selftest", m.SelfTest);
  d.text("selftestExpect", m.SelfTestExpect);
  if (auto r = d.get("requires")) {
    if (!r->is_object()) {
      d.fail("requires", "object");
    } else {
      Requires q;
      Decoder rd{*r, {}};
      int64_t v;
      if (rd.get("vramMB")) { v = 0; rd.integer("vramMB", v); q.VRAMMB = v; }
      if (rd.get("ramMB")) { v = 0; rd.integer("ramMB", v); q.RAMMB = v; }
      if (rd.get("diskGB")) { v = 0; rd.integer("diskGB", v); q.DiskGB = v; }
      if (!rd.err.empty()) d.fail("requires." + rd.err, "valid");
      m.Req = q;
    }
  }
  if (auto fl = d.get("files")) {
    if (!fl->is_array()) {
      d.fail("files", "list");
    } else {
      for (auto& f : *fl) {
        if (!f.is_object()) {
          d.fail("files", "list of objects");
          break;
        }
        File x;
        Decoder fd{f, {}};
        fd.text("path", x.Path);
        fd.integer("size", x.Size);
        fd.text("sha256", x.SHA256);
        fd.text("link", x.Link);
        if (fd.get("mode")) {
          int64_t mode = 0;
          fd.integer("mode", mode);
          if (mode < 0 || mode > int64_t(UINT32_MAX)) fd.fail("mode", "unsigned 32-bit integer");
          x.Mode = uint32_t(mode);
        }
        if (!fd.err.empty()) {
          d.err = "files: " + fd.err;
          break;
        }
        m.Files.push_back(std::move(x));
      }
    }
  }
  if (!d.err.empty()) return Error("bundle.json: " + d.err);
  if (m.Format != kFormat)
    return Error(fmt::format("bundle.json: format {}, this app reads {}", m.Format, kFormat));
  if (m.Engine.empty() || m.Version.empty() || m.OS.empty() || m.Arch.empty() || m.GPU.empty())
    return Error("bundle.json: engine, version, os, arch and gpu are required");
  // Manifest paths become file paths and the self-test command: none may leave files/.
  for (auto& f : m.Files)
    if (!safeRel(f.Path)) return Error("bundle.json: unsafe path " + archive_detail::quote(f.Path));
  if (!m.SelfTest.empty() && !safeRel(m.SelfTest[0]))
    return Error("bundle.json: unsafe path " + archive_detail::quote(m.SelfTest[0]));
  return m;
}

Result<Manifest> Read(const std::string& path) {
  auto text = readFile(path, 64u << 20);
  if (!text.ok()) return text.error();
  return Parse(*text);
}

Result<std::string> fileSHA(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + sysText(errno), errno);
  Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Error("read " + path + ": " + sysText(e), e);
    }
    if (n == 0) break;
    h.update(buf.data(), size_t(n));
  }
  ::close(fd);
  return h.hex();
}

Status Verify(const std::string& filesDir, const Manifest& m) {
  for (auto& f : m.Files) {
    std::string p = joinPath(filesDir, f.Path);
    if (f.Link.empty()) {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) return Error(fmt::format("{}: stat {}: {}", f.Path, p, sysText(errno)));
      if (!S_ISREG(st.st_mode) || int64_t(st.st_size) != f.Size)
        return Error(fmt::format("{}: {} bytes, want {}", f.Path, int64_t(st.st_size), f.Size));
      auto sum = fileSHA(p);
      if (!sum.ok()) return Error(f.Path + ": " + sum.error().msg);
      if (f.SHA256.empty() || lower(*sum) != lower(f.SHA256))
        return Error(fmt::format("{}: sha256 {}, want {}", f.Path, *sum, f.SHA256));
    } else {
      char buf[PATH_MAX];
      ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
      if (n < 0) return Error(fmt::format("{}: readlink {}: {}", f.Path, p, sysText(errno)));
      std::string target(buf, size_t(n));
      if (target != f.Link) return Error(fmt::format("{}: links to {}, want {}", f.Path, target, f.Link));
    }
  }
  return {};
}

Result<Manifest> Extract(const std::string& archivePath, const std::string& destDir) {
  // Opening first gives the caller the plain file error for a missing archive.
  int fd = ::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + archivePath + ": " + sysText(errno), errno);
  ::close(fd);
  Status mk = makeDirs(destDir, 0755);
  if (!mk.ok()) return mk.error();
  Manifest m;
  ExtractLimits lim;
  lim.maxEntry = int64_t(16) << 30;
  lim.maxTotal = int64_t(128) << 30;
  Status st = archive_detail::extract(
      archive_detail::Source{{}, archivePath}, archive_detail::Format::TarGz,
      archive_detail::Layout::Bundle, destDir, lim, [&](const std::string& tmp) -> Status {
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
