// The route table every fuzzer serves: the service's own, with handlers that only count their
// calls. A start answers with its argument, so that what the sessions send back varies with the
// input.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "service/hub/control_api/auth_token.hpp"
#include "service/hub/control_api/route_table.hpp"

namespace tamber::fuzz {

inline constexpr std::string_view TOKEN = "fuzz-token-42";
inline constexpr std::string_view LOG_TEXT = "a\n\nb\n";

struct Calls {
  int start = 0;
  int stop = 0;
  int logs = 0;
};
inline Calls calls;

inline std::shared_ptr<const control_api::RouteTable> routes() {
  static const auto table = std::make_shared<const control_api::RouteTable>(
      std::make_shared<const control_api::AuthToken>(std::string(TOKEN)),
      control_api::Handlers{
          .start =
              [](supervisor::StartParams params) {
                ++calls.start;
                return params.arg;
              },
          .stop =
              [] {
                ++calls.stop;
                return std::string();
              },
          .logs =
              [] {
                ++calls.logs;
                return std::string(LOG_TEXT);
              },
      });
  return table;
}

}  // namespace tamber::fuzz
