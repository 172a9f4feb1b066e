#include <gtest/gtest.h>

#include "base/ctx.h"

TEST(Ctx, CancelPropagatesToChildren) {
  q::Ctx parent;
  auto child = q::Ctx::withCancel(parent);
  parent.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err(), "context canceled");
}
