#include "community.h"

namespace q {

// Linux desktops have no one privacy page for the microphone that a program can open.
Status openMicSettings() { return Error("not available on this system"); }

}  // namespace q
