#include "history.h"

#include "app.h"

namespace q {

void sampleLoop(App& app) {
  app.histOwner_ = std::make_unique<History>();
  app.hist.store(app.histOwner_.get());
}

}  // namespace q
