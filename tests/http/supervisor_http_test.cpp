// The supervisor behind the real server: start a child over HTTP, read its lines from the
// logs route, stop it; over HTTP/1.1 and HTTP/2.
#include <signal.h>

#include <gtest/gtest.h>

#include "service/hub/supervisor/log_ring.hpp"
#include "service/hub/supervisor/supervisor.hpp"
#include "support/children.hpp"
#include "support/probes.hpp"
#include "support/test_server.hpp"

namespace tamber::test_support {
namespace {

const std::string TOKEN_HEADER = std::string("x-tamber-helper-token: ") + TEST_TOKEN;

class SupervisorOverHttp : public ::testing::TestWithParam<const char*> {
 protected:
  supervisor::LogRing log;
  supervisor::ChildSlot slot;
  supervisor::Supervisor supervisor{fixture_digest(), log, slot};
  TestServer server{control_api::Handlers{
      .start =
          [this](supervisor::StartParams p, std::stop_token abandoned) {
            return supervisor.start_process(p, std::move(abandoned));
          },
      .stop = [this] { return supervisor.stop_process(); },
      .logs = [this] { return log.text(); },
  }};

  // Runs before any member is destroyed, so a child left by a failed ASSERT is still stopped. The
  // result is dropped because the test may have stopped it already.
  ~SupervisorOverHttp() override { (void)supervisor.stop_process(); }

  HttpReply post(const std::string& path, const std::string& body = "") {
    return curl({GetParam(), "-H", TOKEN_HEADER, "-H", "Content-Type: application/json",
                 "--data-binary", body, server.url(path)});
  }
  HttpReply logs() { return curl({GetParam(), "-H", TOKEN_HEADER, server.url("/logs")}); }

  // Polls the logs route until `wanted` appears.
  bool logs_contain(const std::string& wanted) {
    return eventually([&] { return logs().body.find(wanted) != std::string::npos; });
  }
};

TEST_P(SupervisorOverHttp, StartLogsAndStop) {
  // Escapes pass through two layers: `\\\\r` here is `\\r` in the JSON and reaches the child as a
  // backslash and an r.
  const HttpReply started =
      post("/start", "{\"path\":" + json_string(FIXTURE) +
                         ",\"arg\":\"!err=one\\\\r\\\\ntwo\\\\n;pid;sleep\"}");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(started.body, "");
  // The CR is gone, each entry ends in LF, and a blank line separates entries.
  ASSERT_TRUE(logs_contain("one\n\ntwo\n\npid ")) << logs().body;
  // Read while the child runs, since stopping empties the slot and the id is needed afterwards.
  const std::optional<std::int64_t> child = Probe::child_id(slot);
  ASSERT_TRUE(child.has_value());

  const HttpReply stopped = post("/stop");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(stopped.body, "");
  EXPECT_FALSE(Probe::child_id(slot).has_value());
  // Signal 0 delivers nothing and only looks the process up. An unreaped zombie would still be
  // found, so this also requires the child to have been reaped.
  EXPECT_NE(::kill(static_cast<pid_t>(*child), 0), 0) << "the child still runs";

  const HttpReply logs_after = logs();
  EXPECT_EQ(logs_after.header_values("content-type"), std::vector<std::string>{"text/plain"});
  EXPECT_EQ(logs_after.body.rfind("one\n\ntwo\n\npid ", 0), 0u) << logs_after.body;
}

TEST_P(SupervisorOverHttp, RefusedAndFailedStartsAreTextReplies) {
  const HttpReply missing = post("/start", R"({"path":"/nonexistent","arg":""})");
  EXPECT_EQ(missing.status, 200);
  EXPECT_EQ(missing.body, supervisor::mismatch_message("", fixture_digest()));

  const HttpReply nul = post("/start", "[" + json_string(FIXTURE) + ",\"a\\u0000b\"]");
  EXPECT_EQ(nul.status, 200);
  EXPECT_EQ(nul.body, "nul byte found in provided data");
  EXPECT_EQ(logs().body, "nul byte found in provided data\n");
  EXPECT_FALSE(Probe::child_id(slot).has_value());
}

INSTANTIATE_TEST_SUITE_P(Protocols, SupervisorOverHttp,
                         ::testing::Values("--http1.1", "--http2-prior-knowledge"),
                         [](const ::testing::TestParamInfo<const char*>& param_info) {
                           // Names go by index, so they must follow the order of the values above.
                           return std::string(param_info.index == 0 ? "http1" : "http2");
                         });

}  // namespace
}  // namespace tamber::test_support
