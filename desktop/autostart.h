#pragma once
// Start at login: the per-user entry that starts the node in the background at log-in.
#include <string>

#include "base/error.h"

namespace q {

// On: writes the entry for this program (its failure is returned). Off: removes it; a
// missing entry is no failure.
Status setAutostart(bool on);
// Where the entry lives: <config folder>/autostart/quorlin.desktop ("" without a home).
std::string autostartFile();
// The entry's text for a program path; an error for a path no entry can name.
Result<std::string> autostartEntry(const std::string& exe);
// The platform's entry itself.
Status writeStartEntry(const std::string& exe);
Status removeStartEntry();

}  // namespace q
