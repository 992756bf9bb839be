#include "platform/scoped.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tamber::platform {
namespace {

// What the owners below gave back, in order.
std::vector<int> freed;

struct RecordedTraits {
  using Value = int;
  static int invalid() { return 0; }
  static void free(int value) { freed.push_back(value); }
};
using Recorded = Scoped<RecordedTraits>;

class ScopedTest : public ::testing::Test {
 protected:
  void SetUp() override { freed.clear(); }
};

TEST_F(ScopedTest, ResetGivesBackWhatItHeldButNeverWhatItKeeps) {
  {
    Recorded held(1);
    held.reset(held.get());
    EXPECT_TRUE(freed.empty()) << "reset to the value held closed it";
    EXPECT_EQ(held.get(), 1);
    held.reset(2);
    EXPECT_EQ(freed, std::vector<int>{1});
    held.reset();
    EXPECT_EQ(freed, (std::vector<int>{1, 2}));
    EXPECT_FALSE(held);
    held.reset(3);
  }
  EXPECT_EQ(freed, (std::vector<int>{1, 2, 3})) << "destruction";
}

TEST_F(ScopedTest, OwnershipMovesWithoutAnythingGivenBackTwice) {
  {
    Recorded a(1);
    Recorded b(2);
    b = std::move(a);
    EXPECT_EQ(freed, std::vector<int>{2});
    EXPECT_EQ(b.get(), 1);
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): moved-from owns nothing
    Recorded c(std::move(b));
    const int released = c.release();
    EXPECT_EQ(released, 1);
    EXPECT_FALSE(c);
  }
  EXPECT_EQ(freed, std::vector<int>{2}) << "the released value was given back";
}

}  // namespace
}  // namespace tamber::platform
