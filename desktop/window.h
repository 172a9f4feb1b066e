#pragma once
// The browser app window, the tray, desktop notifications and start-at-login.
#include <string>

#include "base/error.h"

namespace q {

Status setAutostart(bool on);
Status openExternal(const std::string& link);

}  // namespace q
