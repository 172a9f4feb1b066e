#include <gtest/gtest.h>

#include "plan.h"
#include "splitblocks.h"

namespace q {
namespace {

TEST(HeldBlocks, ParseTable) {
  struct Case {
    const char* s;
    bool all;
    std::vector<blockRange> ranges;
  };
  std::vector<Case> cases = {
      {"", true, {}},
      {"all", true, {}},
      {"  all  ", true, {}},
      {"@q8", true, {}},
      {"all@q8", true, {}},
      {"none=", false, {}},
      {"dit", false, {}},
      {"dit=0-3,5-2,x-7,8-9", false, {{0, 4}, {8, 10}}},
      {"dit=0-1, 3-4", false, {{0, 2}, {3, 5}}},
      {"dit=2-4;dit=7-9", false, {{2, 5}}},
      {"dit=-1-3,+2-3", false, {{2, 4}}},
      {"dit=1 -3", false, {}},
  };
  for (const auto& c : cases) {
    auto h = parseHeld(c.s);
    EXPECT_EQ(h.all, c.all) << c.s;
    EXPECT_EQ(h.ranges, c.ranges) << c.s;
  }
  EXPECT_EQ(parseHeld("dit=2-4").stack, "dit");
}

TEST(HeldBlocks, CountsCoversAndRuns) {
  EXPECT_FALSE(heldCovers("none=", 0, 1));
  EXPECT_FALSE(heldCovers("none=", 3, 3));  // no range: even an empty interval is not covered
  EXPECT_TRUE(heldCovers("dit=9-9", 3, 3));
  EXPECT_TRUE(heldCovers("dit=0-3,4-6", 0, 7));
  EXPECT_FALSE(heldCovers("dit=0-3,5-6", 0, 7));
  EXPECT_EQ(heldCount("none=", 0, 10), 0);
  EXPECT_EQ(heldCount("all", 3, 10), 7);
  EXPECT_EQ(heldCount("dit=0-3,2-5", 0, 10), 6);  // overlaps count once
  long long s = -1, e = -1;
  EXPECT_TRUE(servedRange("dit=0-1,3-4", 0, 5, &s, &e));
  EXPECT_EQ(s, 0);
  EXPECT_EQ(e, 2);
  EXPECT_TRUE(servedRange("dit=0-0,3-6", 0, 5, &s, &e));
  EXPECT_EQ(s, 3);
  EXPECT_EQ(e, 5);
  EXPECT_FALSE(servedRange("none=", 0, 5, &s, &e));
  EXPECT_EQ(missingChunks("dit=2-2", 0, 11, 4), (std::vector<blockRange>{{0, 2}, {3, 7}, {7, 11}}));
  EXPECT_EQ(missingChunks("none=", 0, 2, 4), (std::vector<blockRange>{{0, 2}}));
  EXPECT_TRUE(missingChunks("all", 0, 9, 4).empty());
}

TEST(HeldBlocks, FormatsAndHave) {
  EXPECT_EQ(heldFormat("dit=0-3@ q8 "), "q8");
  EXPECT_EQ(heldFormat("dit=0-3"), "");
  EXPECT_EQ(withFormat("dit=0-3@q4", "q8"), "dit=0-3@q8");
  EXPECT_EQ(withFormat("dit=0-3@q4", ""), "dit=0-3");
  EXPECT_EQ(withFormat("all", "q8"), "all");
  EXPECT_EQ(haveBlocks("m", "none="), "m:blocks");
  EXPECT_EQ(haveBlocks("m", "all"), "m:blocks");
  EXPECT_EQ(haveBlocks("m", "dit=0-3,8-9@q8"), "m:blocks=0-3,8-9@q8");
}

TEST(HeldBlocks, NodeRangeEnv) {
  PlanItem it;
  it.model = "m";
  it.blockStart = 10;
  it.blockEnd = 20;
  it.parts = true;
  // A lead with parts and the whole model on disk serves its planned range.
  auto r = nodeRangeEnv(true, true, "", it);
  EXPECT_EQ(r.shards, "auto");
  EXPECT_EQ(r.blocks, "10:20");
  // A part serves the longest held run inside its range.
  r = nodeRangeEnv(false, false, "dit=12-14,16-19", it);
  EXPECT_EQ(r.blocks, "16:20");
  EXPECT_EQ(shardsEnv(false, "dit=12-14,16-19", it), "m/dit:16-19");
  // Nothing held, or a lead without parts: the node chooses.
  EXPECT_EQ(nodeRangeEnv(false, false, "none=", it).blocks, "");
  it.parts = false;
  EXPECT_EQ(nodeRangeEnv(true, false, "dit=10-19", it).blocks, "");
  it.model = "ltx-video-13b-098";  // a model that needs a newer node leads like a part
  EXPECT_EQ(nodeRangeEnv(true, false, "all", it).blocks, "10:20");
}

}  // namespace
}  // namespace q
