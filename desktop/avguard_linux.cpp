// What security software looks like to the guard on Linux: a file that is gone or changed is
// removed; one that the permission bits, the mount or a mandatory-access policy (SELinux,
// AppArmor) will not let us open or run is blocked.
#include <unistd.h>

#include <cerrno>

#include "avguard.h"
#include "base/util.h"

namespace q {

bool accessRefused(const Error& err) {
  if (err.code == EACCES || err.code == EPERM) return true;
  std::string m = lower(err.msg);
  return m.find("permission denied") != std::string::npos || m.find("operation not permitted") != std::string::npos ||
         m.find("access is denied") != std::string::npos;
}

std::optional<Error> execRefused(const std::string& path) {
  if (::access(path.c_str(), X_OK) == 0) return std::nullopt;
  int e = errno;
  if (e != EACCES && e != EPERM) return std::nullopt;
  return Error(std::string(e == EPERM ? "operation not permitted" : "permission denied"), e);
}

bool loaderFailed(std::string_view output) {
  return output.find("error while loading shared libraries") != std::string_view::npos;
}

int classifyHere(const std::optional<Error>& err) {
  int c = classifyStart(err);
  if (c == startOther && err && accessRefused(*err)) return startBlocked;
  return c;
}

std::string vlPythonRel() { return "python/bin/python3"; }

}  // namespace q
