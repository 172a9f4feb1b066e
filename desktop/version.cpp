// Build settings of one program, linked in per executable: a test builds the next version of
// the node and a copy that trusts its own release key from the same sources.
#ifndef QUORLIN_TEST_BUILD
#define QUORLIN_TEST_BUILD false
#endif
namespace q {
extern const bool kTestBuild = QUORLIN_TEST_BUILD;
extern const char* const kVersion = QUORLIN_VERSION;
extern const char* const kReleaseKey = QUORLIN_RELEASE_KEY;
extern const char* const kReleaseBase = QUORLIN_RELEASE_BASE;
}  // namespace q
