// Container-runtime set-up, asked for from the UI.
#include "app.h"

namespace q {

Status App::startSystemSetup() {
  return Error("Setting up the container runtime isn't available in this version yet.");
}

}  // namespace q
