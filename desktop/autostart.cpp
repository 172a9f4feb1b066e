/*
 * Turns login start on or off, using the running program's own path.
 */
#include "autostart.h"

#include "base/proc.h"

namespace q {

Status setAutostart(bool on) {
  if (!on) return removeStartEntry();
  auto exe = selfExe();
  if (!exe.ok()) return exe.error();
  return writeStartEntry(*exe);
}

}  // namespace q
