// Held-blocks strings as peers and share markers carry them, asked about a block range
// taken from the input's first bytes, within what a plan item may name.
#include <cstring>

#include "plan.h"
#include "splitblocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t ab[2] = {0, 0};
  size_t head = std::min(size, sizeof ab);
  std::memcpy(ab, data, head);
  std::string_view s(reinterpret_cast<const char*>(data) + head, size - head);
  long long a = ab[0] % (q::kMaxBlocks + 1), b = ab[1] % (q::kMaxBlocks + 1), start = 0, end = 0;
  (void)q::parseHeld(s);
  (void)q::heldCovers(s, a, b);
  (void)q::heldCount(s, a, b);
  (void)q::servedRange(s, a, b, &start, &end);
  (void)q::missingChunks(s, a, b, 8);
  (void)q::withFormat(s, q::heldFormat(s));
  (void)q::haveBlocks("m", s);
  return 0;
}
