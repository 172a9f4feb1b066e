// Start at login on Linux: an XDG autostart desktop entry in the member's config folder.
#include <unistd.h>

#include <cerrno>

#include "autostart.h"
#include "base/files.h"
#include "base/util.h"
#include "legacy.h"

namespace q {

namespace {

// One argument of an Exec line: quoted, with the four characters the quoting reserves
// escaped, then the string escapes of the file format, then "%" kept from field codes.
Result<std::string> execQuote(const std::string& arg) {
  std::string quoted = "\"";
  for (char c : arg) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Error("the path holds a control character");
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

}  // namespace

std::string autostartFile() {
  installPaths p = currentPaths();
  return p.configDir.empty() ? "" : joinPath(p.configDir, "autostart/quorlin.desktop");
}

Result<std::string> autostartEntry(const std::string& exe) {
  auto q = execQuote(exe);
  if (!q.ok()) return Error("start at login: " + q.error().msg);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quorlin\n"
         "Comment=Share this computer with the Quorlin network\n"
         "Exec=" + *q + " --background\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Status writeStartEntry(const std::string& exe) {
  std::string file = autostartFile();
  if (file.empty()) return Error("start at login: no home folder");
  auto text = autostartEntry(exe);
  if (!text.ok()) return text.error();
  if (Status st = makeDirs(dirName(file), 0755); !st.ok()) return Error("start at login: " + st.error().msg);
  if (Status st = writeFileAtomic(file, *text, 0644); !st.ok()) return Error("start at login: " + st.error().msg);
  return {};
}

Status removeStartEntry() {
  std::string file = autostartFile();
  if (!file.empty() && ::unlink(file.c_str()) != 0 && errno != ENOENT)
    return Error("start at login: " + file + ": " + sysText(errno));
  return {};
}

}  // namespace q
