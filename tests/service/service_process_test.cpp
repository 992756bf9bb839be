// The real tamber-helper executable under the POSIX stand-in control manager: start-up with
// and without a token, the fixed loopback listener, signals as control requests, and a port
// that is already taken.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cpu_count.hpp"
#include "service/hub/control_api/server.hpp"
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

// The threads of process `pid`, from /proc.
std::size_t threads_of(pid_t pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task"))
    ++n;
  return n;
}

// The service runs one event loop for each CPU it may use, not for each CPU of the machine:
// started on one CPU and on two (the affinity it inherits from the thread that starts it), it
// has one thread more on two.
TEST_F(ServiceProcessTest, RunsOneWorkerLoopForEachCpuItMayUse) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &mine))
      cpus.push_back(cpu);
  if (cpus.size() < 2)
    GTEST_SKIP() << "this process may use one CPU only";
  std::vector<std::size_t> threads;
  for (std::size_t count = 1; count <= 2; ++count) {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t k = 0; k < count; ++k)
      CPU_SET(cpus[k], &some);
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
    ASSERT_EQ(::sched_setaffinity(0, sizeof mine, &mine), 0);
    ASSERT_TRUE(service.wait_listening()) << service.standard_error();
    threads.push_back(threads_of(service.pid()));
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0);
  }
  EXPECT_EQ(threads[1], threads[0] + 1) << "on one CPU " << threads[0] << ", on two " << threads[1];
}

// Too few descriptors for every worker's event loop: the service ends at start-up, as when
// any other part of its start fails, instead of aborting on its first connections.
TEST_F(ServiceProcessTest, TooFewDescriptorsForTheWorkersIsAStartUpFailure) {
  // The standard three, the stand-in's three (one of them the output drain's socket), and two
  // for each worker, whose loop takes three.
  const auto workers = static_cast<unsigned>(platform::usable_cpu_count());
  const rlim_t limit = 5 + 2 * workers;
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_, limit, limit);
  EXPECT_EQ(service.wait_exit(), 1);
  const std::string err = service.standard_error();
  EXPECT_NE(err.find("ended without starting"), std::string::npos) << err;
  EXPECT_EQ(err.find("terminate"), std::string::npos) << err;
}

// Enough descriptors for the loops, but not for the reserve and a few connections besides:
// the service does not come up to close every connection, it fails to start and says why.
TEST_F(ServiceProcessTest, TooFewDescriptorsForConnectionsIsAStartUpFailure) {
  const auto workers = static_cast<unsigned>(platform::usable_cpu_count());
  const rlim_t limit = 12 + 3 * workers + static_cast<unsigned>(hub::DESCRIPTOR_RESERVE);
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_, limit, limit);
  EXPECT_EQ(service.wait_exit(), 1);
  const std::string err = service.standard_error();
  // Told before the loops are made, from what they will take.
  EXPECT_NE(err.find("ended without starting"), std::string::npos) << err;
  EXPECT_NE(err.find("limit on open descriptors is " + std::to_string(limit)), std::string::npos)
      << err;
  EXPECT_NE(err.find("are needed"), std::string::npos) << err;
  EXPECT_FALSE(can_connect(asio::ip::make_address("127.0.0.1")));
}

// The number of descriptors a refusal names, from "at least N are needed"; 0 when none.
rlim_t needed_in(const std::string& err) {
  const std::string before = "at least ";
  const std::size_t at = err.find(before);
  if (at == std::string::npos)
    return 0;
  return static_cast<rlim_t>(std::stoul(err.substr(at + before.size())));
}

// Whatever the limit below what the service needs, it refuses to start and names the same
// number, and that number is enough: an administrator who raises the limit to it is not
// refused again. (With fewer than a dozen the program cannot even read its command line and
// token file.)
TEST_F(ServiceProcessTest, DescriptorLimitsTooLowAllNameTheNumberThatStarts) {
  rlim_t needed = 0;
  {
    ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_, 12, 12);
    EXPECT_EQ(service.wait_exit(), 1);
    needed = needed_in(service.standard_error());
    ASSERT_GT(needed, 12u) << service.standard_error();
  }
  for (const rlim_t limit : {rlim_t{12}, rlim_t{16}, rlim_t{20}, rlim_t{52}, needed / 2,
                             needed - 16, needed - 2, needed - 1}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_, limit, limit);
    EXPECT_EQ(service.wait_exit(), 1);
    const std::string err = service.standard_error();
    EXPECT_EQ(needed_in(err), needed) << err;
    EXPECT_NE(err.find("limit on open descriptors is " + std::to_string(limit) + ","),
              std::string::npos)
        << err;
  }
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_, needed, needed);
  ASSERT_TRUE(service.wait_listening()) << service.standard_error();
  EXPECT_EQ(
      curl({"-H", std::string("x-tamber-helper-token: ") + TOKEN, "http://127.0.0.1:47890/ping"})
          .status,
      200);
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
}

#ifdef TAMBER_DEMO_CHILD
enum class RoundTrip { answered, closed, silent };

// Sends `request` on `s` and reads one response whose body is `body`. Silent when nothing
// comes within a bound that only keeps a broken build from hanging.
RoundTrip round_trip(tcp::socket& s, const std::string& request, std::string* body = nullptr) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(request), ec);
  std::string got;
  for (;;) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= head_end + 4 + length) {
        if (body != nullptr)
          *body = got.substr(head_end + 4, length);
        return RoundTrip::answered;
      }
    }
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0)
      return RoundTrip::silent;
    char buffer[4096];
    const std::size_t n = s.read_some(asio::buffer(buffer), ec);
    if (ec)
      return RoundTrip::closed;
    got.append(buffer, n);
  }
}

// Connections cannot take the descriptors the supervisor needs: with the table full of them,
// the ones beyond are closed, a start on a connection already open still launches its
// program, and once the connections have gone new ones are served again.
TEST_F(ServiceProcessTest, ConnectionsLeaveDescriptorsForTheSupervisor) {
  const auto workers = static_cast<unsigned>(platform::usable_cpu_count());
  const unsigned limit = 40 + 3 * workers + static_cast<unsigned>(hub::DESCRIPTOR_RESERVE);
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_, limit, limit);
  ASSERT_TRUE(service.wait_listening()) << service.standard_error();
  const std::string token = std::string("x-tamber-helper-token: ") + TOKEN + "\r\n";
  const std::string ping = "GET /ping HTTP/1.1\r\nhost: x\r\n" + token + "\r\n";
  const tcp::endpoint address(asio::ip::make_address("127.0.0.1"), SERVICE_PORT);
  asio::io_context io;
  tcp::socket control(io);
  control.connect(address);
  ASSERT_EQ(round_trip(control, ping), RoundTrip::answered);

  std::vector<tcp::socket> flood;
  RoundTrip last = RoundTrip::answered;
  while (last == RoundTrip::answered && flood.size() < limit) {
    tcp::socket& s = flood.emplace_back(io);
    s.connect(address);
    last = round_trip(s, ping);
  }
  EXPECT_EQ(last, RoundTrip::closed) << "after " << flood.size() << " connections";
  EXPECT_GT(flood.size(), 1u);

  const std::string body = std::string("{\"path\":\"") + TAMBER_DEMO_CHILD + "\",\"arg\":\"x\"}";
  std::string reply = "(none)";
  EXPECT_EQ(round_trip(control,
                       "POST /start HTTP/1.1\r\nhost: x\r\n" + token +
                           "content-type: application/json\r\ncontent-length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body,
                       &reply),
            RoundTrip::answered);
  EXPECT_EQ(reply, "") << "the program was not started";
  EXPECT_EQ(children_of(service.pid()).size(), 1u);
  EXPECT_EQ(round_trip(control, "POST /stop HTTP/1.1\r\nhost: x\r\n" + token + "\r\n"),
            RoundTrip::answered);

  flood.clear();
  EXPECT_TRUE(eventually([&] {
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(address, ec);
    return !ec && round_trip(s, ping) == RoundTrip::answered;
  }));
  EXPECT_TRUE(service.running());
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
}
#endif

// systemd's notification socket, as a service under it sees it: NOTIFY_SOCKET names it for the
// processes started while this lives.
class NotifySocket {
 public:
  explicit NotifySocket(const fs::path& path) : path_(path) {
    fs::remove(path_);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    fs::remove(path_);
  }
  bool bound() const { return bound_; }
  // The next message, or nothing within `bound`.
  std::optional<std::string> next(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0)
      return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n < 0 ? std::nullopt : std::optional<std::string>(std::string(buffer, n));
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Readiness means listening: READY=1 comes once the port accepts connections, with a status
// line a person reads; a stop says STOPPING=1 before the process ends.
TEST_F(ServiceProcessTest, SystemdHearsReadyOnceThePortAcceptsAndStoppingAtAStop) {
  NotifySocket notify(fs::path(::testing::TempDir()) /
                      ("tamber-notify-" + std::to_string(::getpid())));
  ASSERT_TRUE(notify.bound());
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
  EXPECT_EQ(notify.next(), "READY=1\nSTATUS=Listening on 127.0.0.1:47890");
  EXPECT_TRUE(can_connect(asio::ip::make_address("127.0.0.1")));
  service.signal(SIGTERM);
  EXPECT_EQ(notify.next(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(service.wait_exit(), 0);
}

// A start that fails is never "ready": systemd hears why in the status line, and the exit
// code says which failure it was.
TEST_F(ServiceProcessTest, StartUpFailuresAreNeverReadyAndSayWhy) {
  struct Case {
    const char* name;
    bool take_port;
    bool with_token;
    int exit_code;
    std::string status_start;
    std::string status_holds;
  };
  const Case cases[] = {
      {"port taken", true, true, 69,
       "STATUS=Stopped: cannot listen on 127.0.0.1:47890: ", "Address already in use"},
      {"no token", false, false, 78, "STATUS=Not started: no token (--auth-token-file FILE",
       "failed to read helper auth token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NotifySocket notify(fs::path(::testing::TempDir()) /
                        ("tamber-notify-" + std::to_string(::getpid())));
    ASSERT_TRUE(notify.bound());
    asio::io_context io;
    std::optional<tcp::acceptor> squatter;
    if (c.take_port)
      squatter.emplace(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), SERVICE_PORT));
    ServiceProcess service(
        {"--auth-token-file", c.with_token ? token_file_.string() : "/nonexistent/token"},
        stderr_file_);
    EXPECT_EQ(service.wait_exit(), c.exit_code) << service.standard_error();
    std::vector<std::string> messages;
    while (std::optional<std::string> m = notify.next(std::chrono::milliseconds(200)))
      messages.push_back(*m);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind(c.status_start, 0), 0u) << messages[0];
    EXPECT_NE(messages[0].find(c.status_holds), std::string::npos) << messages[0];
  }
}

#ifdef TAMBER_DEMO_CHILD
// A started program outlives the service however the service ends, and goes on writing to
// its standard error, whose pipe the service's drain now reads; once the program has ended,
// nothing is left holding that pipe, the drain included.
TEST_F(ServiceProcessTest, AStartedProgramOutlivesTheServiceAndGoesOnWriting) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(::strsignal(sig));
    ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
    ASSERT_TRUE(service.wait_listening()) << service.standard_error();
    const std::string token = std::string("x-tamber-helper-token: ") + TOKEN;
    const HttpReply started =
        curl({"-H", token, "-H", "content-type: application/json", "--data",
              std::string("{\"path\":\"") + TAMBER_DEMO_CHILD + "\",\"arg\":\"x\"}",
              "http://127.0.0.1:47890/start"});
    ASSERT_EQ(started.body, "");
    const std::vector<std::int64_t> children = children_of(service.pid());
    ASSERT_EQ(children.size(), 1u);
    const std::int64_t child = children[0];
    const std::string pipe = descriptor_target(child, 2);
    ASSERT_EQ(pipe.rfind("pipe:", 0), 0u) << pipe;

    service.signal(sig);
    EXPECT_EQ(service.wait_exit(), sig == SIGTERM ? 0 : 128 + SIGKILL);
    const std::int64_t writes = write_calls(child);
    // The demo child writes a line a second: five chances to die of a pipe nobody reads.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_TRUE(process_exists(child));
    EXPECT_GE(write_calls(child), writes + 3);
    std::vector<std::int64_t> readers = holders_of(pipe);
    std::erase(readers, child);
    ASSERT_EQ(readers.size(), 1u) << "the drain alone reads the pipe now";
    std::ifstream comm("/proc/" + std::to_string(readers[0]) + "/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "tamber-drain");

    ::kill(-static_cast<pid_t>(child), SIGKILL);
    EXPECT_TRUE(eventually([&] { return holders_of(pipe).empty(); }));
    EXPECT_TRUE(eventually([&] { return !process_exists(readers[0]); }));
  }
}
#endif

TEST_F(ServiceProcessTest, InterruptIsAStopRequestToo) {
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
  ASSERT_TRUE(service.wait_listening());
  service.signal(SIGINT);
  EXPECT_EQ(service.wait_exit(), 0);
}

TEST_F(ServiceProcessTest, WithoutATokenItNeverListens) {
  // Each with its own exit code (EX_CONFIG), which the unit does not restart from.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--auth-token-file"}, {"--auth-token-file", "/nonexistent"}}) {
    ServiceProcess service(args, stderr_file_);
    EXPECT_EQ(service.wait_exit(), 78);
    EXPECT_NE(service.standard_error().find("ended without starting"), std::string::npos)
        << service.standard_error();
    EXPECT_FALSE(can_connect(asio::ip::make_address("127.0.0.1")));
  }
}

// The port taken ends the service with an exit code of its own (EX_UNAVAILABLE), apart from a
// missing token's and from 1.
TEST_F(ServiceProcessTest, TakenPortEndsTheServiceWithItsOwnExitCode) {
  asio::io_context io;
  tcp::acceptor squatter(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), SERVICE_PORT));
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
  EXPECT_EQ(service.wait_exit(), 69);
  const std::string err = service.standard_error();
  EXPECT_NE(err.find("stopped"), std::string::npos) << err;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
}

}  // namespace
}  // namespace tamber::testing
