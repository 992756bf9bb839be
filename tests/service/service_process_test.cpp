// The real tamber-helper executable under the POSIX stand-in control manager: start-up with
// and without a token, the fixed loopback listener, signals as control requests, and a port
// that is already taken.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/children.hpp"
#include "support/service_process.hpp"
#include "support/test_server.hpp"

namespace tamber::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;

class ServiceProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    token_file_ = fs::path(::testing::TempDir()) / ("tamber-token-" + std::to_string(::getpid()));
    std::ofstream(token_file_) << "  " << TOKEN << "\r\n";
    stderr_file_ =
        fs::path(::testing::TempDir()) / ("tamber-service-stderr-" + std::to_string(::getpid()));
  }
  void TearDown() override {
    fs::remove(token_file_);
    fs::remove(stderr_file_);
  }

  static constexpr const char* TOKEN = "service-process-token";
  fs::path token_file_;
  fs::path stderr_file_;
};

TEST_F(ServiceProcessTest, ServesOnLoopbackAndStopsWithExitCodeZero) {
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
  ASSERT_TRUE(service.wait_listening()) << service.standard_error();

  const HttpReply ping =
      curl({"-H", std::string("x-tamber-helper-token: ") + TOKEN, "http://127.0.0.1:47890/ping"});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "ok");
  const HttpReply h2 =
      curl({"--http2-prior-knowledge", "-H", std::string("x-tamber-helper-token: ") + TOKEN,
            "http://127.0.0.1:47890/ping"});
  EXPECT_EQ(h2.protocol, "HTTP/2");
  EXPECT_EQ(h2.body, "ok");

  // Only 127.0.0.1 is bound.
  EXPECT_FALSE(can_connect(asio::ip::make_address("::1")));

  // A parameter change is refused and changes nothing; stop ends the process at once.
  service.signal(SIGHUP);
  EXPECT_EQ(
      curl({"-H", std::string("x-tamber-helper-token: ") + TOKEN, "http://127.0.0.1:47890/ping"})
          .status,
      200);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_EQ(service.standard_error().find(TOKEN), std::string::npos);
}

// Signals that are no control request change nothing: the service goes on serving, a stop
// still ends it with exit code 0, and nothing is said about them.
TEST_F(ServiceProcessTest, OtherSignalsHaveNoEffect) {
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
  ASSERT_TRUE(service.wait_listening()) << service.standard_error();
  const std::vector<std::string> ping = {"-H", std::string("x-tamber-helper-token: ") + TOKEN,
                                         "http://127.0.0.1:47890/ping"};
  for (int sig : {SIGUSR1, SIGUSR2, SIGPIPE}) {
    SCOPED_TRACE(::strsignal(sig));
    service.signal(sig);
    const HttpReply reply = curl(ping);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "ok");
  }
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
  EXPECT_EQ(service.standard_error(), "");
}

#ifdef TAMBER_DEMO_CHILD
std::string status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) {
      return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    }
  }
  return "";
}

// "Max open files" soft and hard limits of a process, from /proc.
std::pair<std::string, std::string> open_file_limits(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(std::strlen("Max open files")));
      std::string soft;
      std::string hard;
      fields >> soft >> hard;
      return {soft, hard};
    }
  }
  return {};
}

// The service ignores some signals, blocks its control signals and raises its descriptor
// limit as far as it may; a program it starts gets default signals and the limit the service
// was started with.
TEST_F(ServiceProcessTest, StartedProgramGetsDefaultSignalsAndTheServicesFirstLimit) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  const rlim_t low = std::min<rlim_t>(ours.rlim_max / 2, 1024);
  ASSERT_GT(low, 64u) << "hard limit too low to tell a raised limit from another";
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_, low);
  ASSERT_TRUE(service.wait_listening()) << service.standard_error();
  const std::string hard = std::to_string(ours.rlim_max);
  EXPECT_EQ(open_file_limits(service.pid()), std::make_pair(hard, hard));

  const std::string token = std::string("x-tamber-helper-token: ") + TOKEN;
  const HttpReply started =
      curl({"-H", token, "-H", "content-type: application/json", "--data",
            std::string("{\"path\":\"") + TAMBER_DEMO_CHILD + "\",\"arg\":\"x\"}",
            "http://127.0.0.1:47890/start"});
  ASSERT_EQ(started.status, 200);
  ASSERT_EQ(started.body, "");
  const std::vector<std::int64_t> children = children_of(service.pid());
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(status_field(children[0], "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(children[0], "SigIgn"), "0000000000000000");
  EXPECT_EQ(open_file_limits(children[0]), std::make_pair(std::to_string(low), hard));
  EXPECT_EQ(curl({"-H", token, "-X", "POST", "http://127.0.0.1:47890/stop"}).status, 200);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
}
#endif

TEST_F(ServiceProcessTest, InterruptIsAStopRequestToo) {
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
  ASSERT_TRUE(service.wait_listening());
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(), 0);
}

TEST_F(ServiceProcessTest, WithoutATokenItNeverListens) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--auth-token-file"}, {"--auth-token-file", "/nonexistent"}}) {
    ServiceProcess service(args, stderr_file_);
    EXPECT_EQ(service.wait_exit(), 1);
    EXPECT_NE(service.standard_error().find("ended without starting"), std::string::npos)
        << service.standard_error();
    EXPECT_FALSE(can_connect(asio::ip::make_address("127.0.0.1")));
  }
}

TEST_F(ServiceProcessTest, TakenPortEndsTheServiceWithExitCodeOne) {
  asio::io_context io;
  tcp::acceptor squatter(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), SERVICE_PORT));
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
  EXPECT_EQ(service.wait_exit(), 1);
  const std::string err = service.standard_error();
  EXPECT_NE(err.find("stopped"), std::string::npos) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
}

}  // namespace
}  // namespace tamber::testing
