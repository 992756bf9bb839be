// The run of rejected requests that ends a connection, as both protocols count it.
#include <gtest/gtest.h>

#include <vector>

#include "service/hub/control_api/connection_limits.hpp"
#include "support/case_name.hpp"

namespace tamber::control_api {
namespace {

constexpr unsigned N = static_cast<unsigned>(MAX_REJECTED_REQUESTS);

struct Case {
  const char* name;
  std::vector<unsigned> statuses;
  bool ended;
};

std::vector<unsigned> times(std::size_t n, unsigned status) {
  return std::vector<unsigned>(n, status);
}

std::vector<unsigned> operator+(std::vector<unsigned> a, const std::vector<unsigned>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Case CASES[] = {
    {"NoReplies", {}, false},
    {"OneShortOfTheLimit", times(N - 1, 401), false},
    {"TheLimitOfAnyClientErrors", times(N - 2, 401) + std::vector<unsigned>{431, 404}, true},
    {"ATakenRequestStartsTheRunAfresh", times(N - 1, 401) + times(1, 200) + times(N - 1, 400),
     false},
    {"OtherStatusesNeitherLengthenNorEnd",
     times(N - 1, 401) + std::vector<unsigned>{500, 304, 100} + times(1, 415), true},
    {"ServerErrorsAloneNeverEnd", times(3 * N, 500), false},
};

class RejectionStreakCases : public ::testing::TestWithParam<Case> {};

TEST_P(RejectionStreakCases, EndsOnceTheRunIsLongEnough) {
  const Case& c = GetParam();
  RejectionStreak streak;
  bool last = false;
  for (const unsigned status : c.statuses) {
    last = streak.count(status);
    EXPECT_EQ(last, streak.ended());
  }
  EXPECT_EQ(streak.ended(), c.ended);
  EXPECT_EQ(last, c.ended);
}

INSTANTIATE_TEST_SUITE_P(Replies, RejectionStreakCases, ::testing::ValuesIn(CASES),
                         tamber::test_support::CaseName{});

}  // namespace
}  // namespace tamber::control_api
