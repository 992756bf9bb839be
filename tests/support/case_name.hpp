// The name of each case of a parameterised test, from its `name` field: the last argument of
// INSTANTIATE_TEST_SUITE_P, so that a failure names the row of the table it came from.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace tamber::test_support {

struct CaseName {
  template <class Case>
  std::string operator()(const ::testing::TestParamInfo<Case>& param_info) const {
    return std::string(param_info.param.name);
  }
};

}  // namespace tamber::test_support
