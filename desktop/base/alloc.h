#pragma once
// The heap policy of the node process, and buffers that a read fills.
#include <cstddef>
#include <string>

namespace q {

// Call first thing in main, before any thread starts (the benchmarks call it too, so they
// measure the node as it runs).
void setHeapPolicy();

// Grows `s` by `n` bytes left unwritten and returns where they begin, for a buffer that a read
// fills next: resize's zero fill is one more pass over each tunnel piece and hub message.
char* growUnfilled(std::string& s, size_t n);

}  // namespace q
