// Telling HTTP/2 from HTTP/1.1 by a connection's first bytes: only the whole preface is HTTP/2,
// and a part of it is not yet anything, however the bytes arrive.
#include "service/hub/control_api/detect.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/case_name.hpp"

namespace tamber::control_api {
namespace {

using tamber::test_support::CaseName;

constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct DetectCase {
  const char* name;
  std::string bytes;
  Protocol expected;
};

class DetectTest : public ::testing::TestWithParam<DetectCase> {};

TEST_P(DetectTest, TellsTheProtocolFromTheFirstBytes) {
  const DetectCase& c = GetParam();
  EXPECT_EQ(detect_protocol(c.bytes), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, DetectTest,
    ::testing::Values(
        DetectCase{"nothing_yet", "", Protocol::undecided},
        DetectCase{"first_byte_of_the_preface", "P", Protocol::undecided},
        // "PRI" is a method an HTTP/1.1 request could name; only the rest tells them apart.
        DetectCase{"preface_method", "PRI * HTTP/2.0\r\n", Protocol::undecided},
        DetectCase{"all_but_the_last_byte", std::string(PREFACE.substr(0, PREFACE.size() - 1)),
                   Protocol::undecided},
        DetectCase{"whole_preface", std::string(PREFACE), Protocol::http2},
        DetectCase{"preface_and_a_frame",
                   std::string(PREFACE) + std::string("\0\0\0\4\0\0\0\0\0", 9), Protocol::http2},
        DetectCase{"http1_request", "GET /ping HTTP/1.1\r\n", Protocol::http1},
        DetectCase{"one_byte_off", "PRX", Protocol::http1},
        DetectCase{"preface_lower_case", "pri * http/2.0\r\n\r\nsm\r\n\r\n", Protocol::http1},
        DetectCase{"preface_with_a_wrong_last_byte",
                   std::string(PREFACE.substr(0, PREFACE.size() - 1)) + "x", Protocol::http1},
        DetectCase{"http2_upgrade_request_is_http1", "PRI / HTTP/1.1\r\n", Protocol::http1}),
    CaseName());

}  // namespace
}  // namespace tamber::control_api
