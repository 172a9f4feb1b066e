#include "engines.h"

#include "base/files.h"

namespace q {

Engines::Engines(std::string dataDir) : dataDir_(std::move(dataDir)), dir_(joinPath(dataDir_, "engines")) {}
json Engines::State() const { return json::object(); }
bool Engines::supported(const std::string&) const { return false; }
std::string Engines::Status(const std::string&) const { return "not installed"; }

}  // namespace q
