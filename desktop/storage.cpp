#include "storage.h"

#include "app.h"

namespace q {

Storage::Storage(App& app, Engines& eng) : app_(app), eng_(eng) {}
Storage::~Storage() { Stop(); }
void Storage::Reload() { status.set("off"); }
void Storage::Stop() {}

}  // namespace q
