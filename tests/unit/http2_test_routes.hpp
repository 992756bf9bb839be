// What the HTTP/2 connection tests and its socket driver's tests share: a route table whose
// handlers record their calls, and the requests' fields with the token.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/hub/control_api/route_table.hpp"
#include "support/http2_client.hpp"
#include "support/http2_frames.hpp"

namespace tamber::control_api::http2_test {

inline constexpr std::string_view TOKEN = "s3cret-Token";

// What the handlers behind the route table were asked to do.
struct Calls {
  std::mutex mutex;
  std::vector<StartParams> starts;
  int stops = 0;
  int logs_read = 0;
  std::string logs_text = "line\n";
  // When set, a stop tells stop_began and then waits for it, as a stop waits for a child.
  std::optional<std::shared_future<void>> hold_stops;
  std::promise<void> stop_began;
};

inline std::shared_ptr<const RouteTable> make_routes(const std::shared_ptr<Calls>& calls) {
  Handlers handlers{
      .start =
          [calls](StartParams params) {
            std::lock_guard lock(calls->mutex);
            std::string reply = "started " + params.path + " with " + params.arg;
            calls->starts.push_back(std::move(params));
            return reply;
          },
      .stop =
          [calls] {
            std::optional<std::shared_future<void>> hold;
            {
              std::lock_guard lock(calls->mutex);
              ++calls->stops;
              hold = calls->hold_stops;
            }
            if (hold) {
              calls->stop_began.set_value();
              hold->wait();
            }
            return std::string();
          },
      .logs =
          [calls] {
            std::lock_guard lock(calls->mutex);
            ++calls->logs_read;
            return calls->logs_text;
          },
  };
  return std::make_shared<const RouteTable>(std::make_shared<const AuthToken>(std::string(TOKEN)),
                                            std::move(handlers));
}

inline std::vector<Header> with_token(std::vector<Header> headers = {}) {
  headers.insert(headers.begin(), {std::string(TOKEN_HEADER), std::string(TOKEN)});
  return headers;
}

inline const std::vector<Header> JSON = with_token({{"content-type", "application/json"}});

// The frames the server sent, which must all be whole.
inline std::vector<tamber::test_support::H2Frame> parse_frames(
    const tamber::test_support::Bytes& bytes) {
  const auto parsed = tamber::test_support::parse_frames(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  EXPECT_EQ(parsed.rest, 0u) << "a frame cut short";
  return parsed.frames;
}

}  // namespace tamber::control_api::http2_test
