#pragma once
// Hand-over to a running copy, replacement of older copies, orphaned engine clean-up.
#include <string>

namespace q {

bool replaceOlderInstance(const std::string& addr);
void stopOwnedOrphans(const std::string& dataDir);

}  // namespace q
