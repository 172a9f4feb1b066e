#pragma once
// The heap policy of the node process.

namespace q {

// Call first thing in main, before any thread starts (the benchmarks call it too, so they
// measure the node as it runs).
void setHeapPolicy();

}  // namespace q
