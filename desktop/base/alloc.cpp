#include "base/alloc.h"

#include <malloc.h>

namespace q {

void setHeapPolicy() {
  // Buffers of tens of KiB to several MiB pass between threads all the time (hub messages,
  // tunnel pieces, answer bodies). glibc raises its thresholds only after it has handed a
  // big block back; until then nearly every free at the top of a heap returns its pages and
  // the next message faults them in again, each time with a TLB flush on every core: that
  // halved the hub tunnel's rate. Start at the ceilings glibc would adapt to instead.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  // glibc gives each new thread a heap of its own, up to eight per core, and with the
  // thresholds above none of them gives pages back. A direct link brings about eight library
  // threads, so every link added most of a MiB of its own heap; four heaps hold the same
  // traffic at no measured cost in speed.
  mallopt(M_ARENA_MAX, 4);
}

char* growUnfilled(std::string& s, size_t n) {
  const size_t old = s.size();
  s.resize_and_overwrite(old + n, [](char*, size_t k) { return k; });
  return s.data() + old;
}

}  // namespace q
