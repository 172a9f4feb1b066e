// The heartbeat answer's memory: an answer at the size cap must not take many times its own
// size to decode. The first byte picks where the rest goes: repeated as the elements of a
// list (the plan, the task images, an unknown key) until the body reaches the cap, so a small
// input stands for the largest answer. Decoding may hold at most four times the body at its
// peak, and a little for the fields read; the peak is counted by the allocator's hooks.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "plan.h"

namespace {

thread_local bool counting = false;
thread_local int64_t live = 0, peak = 0;

void onMalloc(const volatile void*, size_t n) {
  if (!counting) return;
  live += int64_t(n);
  peak = std::max(peak, live);
}

void onFree(const volatile void* p) {
  if (counting && p) live -= int64_t(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

constexpr size_t kBody = q::kMaxAnswerBytes;
constexpr int64_t kAllowance = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const keys[] = {"plan", "taskImages", "other"};
  std::string_view elem(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string body = std::string("{\"") + keys[data[0] % 3] + "\":[";
  body.reserve(kBody + elem.size() + 4);
  while (body.size() + elem.size() + 3 <= kBody) {
    body += elem;
    body += ',';
  }
  if (body.back() == ',') body.pop_back();
  body += "]}";
  live = peak = 0;
  counting = true;
  auto a = q::decodeBeatAnswer(body);
  counting = false;
  (void)a.ok();
  if (peak > 4 * int64_t(body.size()) + kAllowance) {
    std::fprintf(stderr, "decoding a %zu-byte answer held %lld bytes at its peak\n", body.size(), (long long)peak);
    std::abort();
  }
  return 0;
}
