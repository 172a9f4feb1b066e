#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "fakes/test_images.h"

// The node ignores SIGPIPE in its main; the tests' servers and clients write to peers that
// leave early just the same, so a write to a closed socket must be an error here too.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A test that starts the hub session or calls the service without pointing it at a fake
  // reaches a closed loopback port, never the network.
  ::setenv("QUORLIN_RELAY", "ws://127.0.0.1:9/agent", 0);
  ::setenv("QUORLIN_API", "http://127.0.0.1:9", 0);
  // Direct links gather candidates from a STUN server, the public one by default, whose name
  // would be asked of the system's resolver: no node a test starts makes links unless its
  // test asks for them (and gives a STUN server on loopback or in a namespace of its own).
  ::setenv("QUORLIN_MESH", "off", 0);
  // The tests' containers, networks, volumes and images carry a prefix of their own, which
  // the pass's clean-up removes: a member's node on this machine keeps its own. Always set, so
  // no shell's value can point the tests and that clean-up at the member's objects.
  ::setenv("QUORLIN_RUNTIME_PREFIX", q::test::kTestRuntimePrefix, 1);
  // Every node clears leftovers under that prefix when it starts, including containers the
  // runtime is still making: a node of a test that does not hold the runtime's lock must find
  // no runtime, or it takes what a runtime test is making. Those tests name the runtime
  // themselves (unset, for the real one; or a fake of their own).
  ::setenv("QUORLIN_CONTAINER_CLI", "/nonexistent/quorlin-tests-without-a-runtime/podman", 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
