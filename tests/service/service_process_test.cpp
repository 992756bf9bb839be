// The real tamber-helper executable under the POSIX stand-in control manager: start-up with
// and without a token, the fixed loopback listener, signals as control requests, and a port
// that is already taken.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/cpu_count.hpp"
#include "service/hub/control_api/server.hpp"
#include "service/hub/runtime/descriptor_room.hpp"
#include "support/children.hpp"
#include "support/service_process.hpp"
#include "support/test_server.hpp"

namespace tamber::test_support {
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
  const rlim_t limit = 12 + 3 * workers + static_cast<unsigned>(runtime::DESCRIPTOR_RESERVE);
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
  const unsigned limit = 40 + 3 * workers + static_cast<unsigned>(runtime::DESCRIPTOR_RESERVE);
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

#ifdef TAMBER_DEMO_CHILD
// The service's routes as a client calls them.
class Client {
 public:
  explicit Client(std::string token) : token_("x-tamber-helper-token: " + std::move(token)) {}
  HttpReply start() const {
    return curl({"-H", token_, "-H", "content-type: application/json", "--data",
                 std::string("{\"path\":\"") + TAMBER_DEMO_CHILD + "\",\"arg\":\"x\"}",
                 "http://127.0.0.1:47890/start"});
  }
  HttpReply stop() const {
    return curl({"-H", token_, "-X", "POST", "http://127.0.0.1:47890/stop"});
  }
  std::string logs() const { return curl({"-H", token_, "http://127.0.0.1:47890/logs"}).body; }

 private:
  std::string token_;
};

// Running, not merely not yet reaped: a program taken back is no child of the service.
bool process_running(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
         line[close + 2] != 'X';
}

std::string read_proc(std::int64_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(all.begin(), all.end(), '\0', ' ');
  if (!all.empty() && all.back() == '\n')
    all.pop_back();
  return all;
}

// The running processes of this network namespace (the tests' own: others on the machine may
// run the service too) for which `matches(pid)` holds.
std::vector<std::int64_t> processes_where(const std::function<bool(std::int64_t)>& matches) {
  std::error_code ignored;
  const fs::path ours = fs::read_symlink("/proc/self/ns/net", ignored);
  std::vector<std::int64_t> found;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") == std::string::npos &&
        process_running(std::stoll(name)) &&
        fs::read_symlink(entry.path() / "ns" / "net", ignored) == ours && matches(std::stoll(name)))
      found.push_back(std::stoll(name));
  }
  return found;
}

// The drain among the holders of `pipe`: the one process named tamber-drain.
std::vector<std::int64_t> drains_holding(const std::string& pipe) {
  std::vector<std::int64_t> drains;
  for (std::int64_t pid : holders_of(pipe))
    if (read_proc(pid, "comm") == "tamber-drain")
      drains.push_back(pid);
  return drains;
}

// However an instance ends, the next one takes back the program it left running: a stop ends
// that program, a start stops it first and leaves one program, and the program's later lines
// reach the log; one drain serves both instances, and a search for the service by its name or
// its path finds the service alone.
TEST_F(ServiceProcessTest, TheNextInstanceTakesBackTheProgramTheLastOneLeft) {
  struct Case {
    int sig;
    int exit_code;
  };
  // A sanitizer's handler of SIGSEGV reports the crash and ends the process its own way.
  const auto ended_as = [](std::optional<int> code, const Case& c) {
    return code == c.exit_code || (c.sig == SIGSEGV && code && *code != 0);
  };
  const Client client(TOKEN);
  for (const Case c :
       {Case{SIGTERM, 0}, Case{SIGKILL, 128 + SIGKILL}, Case{SIGSEGV, 128 + SIGSEGV}}) {
    SCOPED_TRACE(::strsignal(c.sig));
    std::int64_t child = -1;
    std::string pipe;
    std::vector<std::int64_t> drains;
    {
      ServiceProcess first({"--auth-token-file", token_file_.string()}, stderr_file_);
      ASSERT_TRUE(first.wait_listening()) << first.standard_error();
      ASSERT_EQ(client.start().body, "");
      const std::vector<std::int64_t> children = children_of(first.pid());
      ASSERT_EQ(children.size(), 1u);
      child = children[0];
      pipe = descriptor_target(child, 2);
      drains = drains_holding(pipe);
      ASSERT_EQ(drains.size(), 1u);
      first.signal(c.sig);
      EXPECT_TRUE(ended_as(first.wait_exit(), c));
    }
    ServiceProcess second({"--auth-token-file", token_file_.string()}, stderr_file_);
    ASSERT_TRUE(second.wait_listening()) << second.standard_error();
    EXPECT_EQ(second.standard_error(), "");
    // The program goes on writing, and its next lines reach this instance's log.
    EXPECT_TRUE(eventually([&] { return client.logs().find("tick ") != std::string::npos; }))
        << client.logs();
    EXPECT_EQ(drains_holding(pipe), drains) << "the same drain, and only one";
    const std::string self = std::to_string(second.pid());
    EXPECT_EQ(
        processes_where([](std::int64_t pid) { return read_proc(pid, "comm") == "tamber-helper"; }),
        std::vector<std::int64_t>{second.pid()});
    EXPECT_EQ(processes_where([](std::int64_t pid) {
                return read_proc(pid, "cmdline").find(TAMBER_HELPER_PATH) != std::string::npos;
              }),
              std::vector<std::int64_t>{second.pid()});

    // A start stops the program taken back first and leaves one.
    ASSERT_TRUE(process_running(child));
    ASSERT_EQ(client.start().body, "");
    EXPECT_FALSE(process_running(child)) << "the start stopped the program left running";
    std::vector<std::int64_t> running = children_of(second.pid());
    ASSERT_EQ(running.size(), 1u);
    // And once more after yet another end of the service: a stop ends the program left.
    second.signal(c.sig);
    EXPECT_TRUE(ended_as(second.wait_exit(), c));
    ServiceProcess third({"--auth-token-file", token_file_.string()}, stderr_file_);
    ASSERT_TRUE(third.wait_listening()) << third.standard_error();
    ASSERT_TRUE(process_running(running[0]));
    EXPECT_EQ(client.stop().status, 200);
    EXPECT_FALSE(process_running(running[0])) << "the stop ended the program left running";
    EXPECT_EQ(client.start().body, "");
    EXPECT_EQ(children_of(third.pid()).size(), 1u);
    EXPECT_EQ(client.stop().status, 200);
    EXPECT_EQ(processes_where([&](std::int64_t pid) { return pid == running[0] || pid == child; }),
              std::vector<std::int64_t>{});
    third.signal(SIGTERM);
    EXPECT_EQ(third.wait_exit(), 0);
  }
}

// The drain cannot be lost: the signals sent by name leave it running, and stopped through
// 300 starts, it is continued once it takes nothing more, with a line that says so, and holds
// the pipe of the program started last, which still outlives the service.
TEST_F(ServiceProcessTest, TheDrainSurvivesSignalsAndAStoppedOneIsContinued) {
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
  ASSERT_TRUE(service.wait_listening()) << service.standard_error();
  const Client client(TOKEN);
  ASSERT_EQ(client.start().body, "");
  std::vector<std::int64_t> children = children_of(service.pid());
  ASSERT_EQ(children.size(), 1u);
  const std::vector<std::int64_t> drains = drains_holding(descriptor_target(children[0], 2));
  ASSERT_EQ(drains.size(), 1u);
  const pid_t drain = static_cast<pid_t>(drains[0]);
  for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE}) {
    SCOPED_TRACE(::strsignal(sig));
    ASSERT_EQ(::kill(drain, sig), 0);
    ASSERT_EQ(client.start().body, "");
    EXPECT_TRUE(process_running(drain));
  }

  ASSERT_EQ(::kill(drain, SIGSTOP), 0);
  const std::string token = std::string("x-tamber-helper-token: ") + TOKEN + "\r\n";
  const std::string body = std::string("{\"path\":\"") + TAMBER_DEMO_CHILD + "\",\"arg\":\"x\"}";
  const std::string start =
      "POST /start HTTP/1.1\r\nhost: x\r\n" + token +
      "content-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), SERVICE_PORT));
  for (int i = 0; i < 300; ++i) {
    std::string reply = "(none)";
    ASSERT_EQ(round_trip(s, start, &reply), RoundTrip::answered) << "start " << i;
    ASSERT_EQ(reply, "") << "start " << i;
  }
  EXPECT_NE(service.standard_error().find("<4>TamberHelperService: the output drain (pid " +
                                          std::to_string(drain) + ") took nothing for"),
            std::string::npos)
      << service.standard_error();
  children = children_of(service.pid());
  ASSERT_EQ(children.size(), 1u);
  const std::int64_t last = children[0];
  const std::string pipe = descriptor_target(last, 2);
  EXPECT_EQ(drains_holding(pipe), std::vector<std::int64_t>{drain});
  EXPECT_EQ(read_proc(drain, "stat").find(") T "), std::string::npos) << "still stopped";

  service.signal(SIGKILL);
  EXPECT_EQ(service.wait_exit(), 128 + SIGKILL);
  const std::int64_t writes = write_calls(last);
  // A line a second: three chances to die of a pipe nobody reads.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(process_running(last));
  EXPECT_GE(write_calls(last), writes + 2);
  ::kill(-static_cast<pid_t>(last), SIGKILL);
  ::kill(drain, SIGKILL);
  EXPECT_TRUE(eventually([&] { return holders_of(pipe).empty(); }));
}
// The ticks in a log body, in order.
std::vector<int> ticks_in(const std::string& logs) {
  std::vector<int> ticks;
  std::istringstream lines(logs);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("tick ", 0) == 0)
      ticks.push_back(std::stoi(line.substr(5)));
  return ticks;
}

// An instance that cannot serve (the port is taken) takes nothing from the one that serves:
// that one still gets every line of its program, none of them read away by the drain once
// the other has ended, and its stop still ends the program.
TEST_F(ServiceProcessTest, AnInstanceThatCannotServeTakesNothing) {
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
  ASSERT_TRUE(service.wait_listening()) << service.standard_error();
  const Client client(TOKEN);
  ASSERT_EQ(client.start().body, "");
  const std::vector<std::int64_t> children = children_of(service.pid());
  ASSERT_EQ(children.size(), 1u);
  const fs::path other_stderr = stderr_file_.string() + "-other";
  {
    ServiceProcess other({"--auth-token-file", token_file_.string()}, other_stderr);
    EXPECT_EQ(other.wait_exit(), 69) << other.standard_error();
  }
  fs::remove(other_stderr);
  std::size_t seen = ticks_in(client.logs()).size();
  EXPECT_TRUE(eventually([&] { return ticks_in(client.logs()).size() >= seen + 4; }));
  const std::vector<int> ticks = ticks_in(client.logs());
  for (std::size_t i = 1; i < ticks.size(); ++i)
    EXPECT_EQ(ticks[i], ticks[i - 1] + 1) << client.logs();
  EXPECT_EQ(client.stop().status, 200);
  EXPECT_FALSE(process_running(children[0]));
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
}

// A drain that is killed while the service runs is noticed at once and replaced, with a line
// that says so, and the new one holds the running program's pipe: the program still outlives
// the service.
TEST_F(ServiceProcessTest, AKilledDrainIsReplacedAtOnce) {
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
  ASSERT_TRUE(service.wait_listening()) << service.standard_error();
  const Client client(TOKEN);
  ASSERT_EQ(client.start().body, "");
  const std::vector<std::int64_t> children = children_of(service.pid());
  ASSERT_EQ(children.size(), 1u);
  const std::string pipe = descriptor_target(children[0], 2);
  const std::vector<std::int64_t> drains = drains_holding(pipe);
  ASSERT_EQ(drains.size(), 1u);
  ASSERT_EQ(::kill(static_cast<pid_t>(drains[0]), SIGKILL), 0);
  EXPECT_TRUE(eventually([&] {
    const std::vector<std::int64_t> now = drains_holding(pipe);
    return now.size() == 1 && now[0] != drains[0];
  }));
  EXPECT_NE(service.standard_error().find("<4>TamberHelperService: the output drain (pid " +
                                          std::to_string(drains[0]) + ") has ended"),
            std::string::npos)
      << service.standard_error();
  service.signal(SIGKILL);
  EXPECT_EQ(service.wait_exit(), 128 + SIGKILL);
  const std::int64_t writes = write_calls(children[0]);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_TRUE(process_running(children[0]));
  EXPECT_GE(write_calls(children[0]), writes + 2);
  ::kill(-static_cast<pid_t>(children[0]), SIGKILL);
  EXPECT_TRUE(eventually([&] { return holders_of(pipe).empty(); }));
}

// The administrators' record on the service's standard error, in journald's priority form:
// a start, a refused start and a stop each leave one line naming who asked (the user and
// process holding the client's end, here curl run by this test), and tokens rejected on one
// connection are summed up in one line once it ends. Neither the token nor a guess at it is
// ever written.
TEST_F(ServiceProcessTest, StartsRefusalsStopsAndRejectedTokensAreRecordedWithWhoAsked) {
  ServiceProcess service({"--auth-token-file", token_file_.string()}, stderr_file_);
  ASSERT_TRUE(service.wait_listening()) << service.standard_error();
  const std::string token = std::string("x-tamber-helper-token: ") + TOKEN;
  auto start = [&](const std::string& path, const std::string& arg_json) {
    return curl({"-H", token, "-H", "content-type: application/json", "--data",
                 "{\"path\":" + json_string(path) + ",\"arg\":" + arg_json + "}",
                 "http://127.0.0.1:47890/start"});
  };
  const std::string by =
      "; requested by uid " + std::to_string(::geteuid()) + R"( pid [0-9]+ \("/[^"]*curl"\))";
  const std::string demo = TAMBER_DEMO_CHILD;

  ASSERT_EQ(start(demo, R"("line one\nline two")").body, "");
  const std::vector<std::int64_t> children = children_of(service.pid());
  ASSERT_EQ(children.size(), 1u);
  const std::string child = std::to_string(children[0]);
  EXPECT_NE(start("/bin/sh", R"("x")").body, "");
  EXPECT_EQ(curl({"-H", token, "-X", "POST", "http://127.0.0.1:47890/stop"}).body, "");
  EXPECT_EQ(curl({"-H", token, "-X", "POST", "http://127.0.0.1:47890/stop"}).body, "");
  // Three requests on one connection, each with a wrong token.
  const std::string ping = "http://127.0.0.1:47890/ping";
  (void)curl({"-H", "x-tamber-helper-token: a-wrong-guess", ping, "-o", "/dev/null", ping, "-o",
              "/dev/null", ping});
  ASSERT_TRUE(eventually([&] {
    return service.standard_error().find("rejected tokens") != std::string::npos;
  })) << service.standard_error();

  std::vector<std::string> lines;
  std::istringstream in(service.standard_error());
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  const std::vector<std::string> expected = {
      "<6>start of \"" + demo + R"(" with argument "line one\\nline two" allowed: started pid )" +
          child + by,
      R"(<4>start of "/bin/sh" with argument "x" refused: its SHA-256 digest is [0-9a-f]{64}, )"
      "not the allowed one" +
          by,
      "<6>stop: ended pid " + child + by,
      "<6>stop: no program was running" + by,
      "<4>rejected tokens: 3 on one connection, from uid " + std::to_string(::geteuid()) +
          R"( pid [0-9]+ \("/[^"]*curl"\))",
  };
  ASSERT_EQ(lines.size(), expected.size()) << service.standard_error();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The path is a test's build folder: no character in it that a pattern would take.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(expected[i])))
        << lines[i] << "\n  does not match\n"
        << expected[i];
  }
  EXPECT_EQ(service.standard_error().find(TOKEN), std::string::npos);
  EXPECT_EQ(service.standard_error().find("a-wrong-guess"), std::string::npos);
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

// The command line says what is wrong with it at once: --help is no failure, and an unknown
// option or a stray argument is a usage error (EX_USAGE) in one line, before anything starts.
TEST_F(ServiceProcessTest, CommandLineMistakesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string error;  // the whole standard error
  };
  const std::string usage = "; usage: tamber-helper --auth-token-file FILE\n";
  const std::string token = token_file_.string();
  const Case cases[] = {
      {{"--help"}, 0, ""},
      {{"--auth-token-file", token, "--help"}, 0, ""},
      {{"--auth-token-file", token, "--bogus", "extra"},
       64,
       "tamber-helper: unknown option '--bogus'" + usage},
      {{"--auth-token-file", token, "extra"},
       64,
       "tamber-helper: unexpected argument 'extra'" + usage},
      {{"--auth-token-file=" + token},
       64,
       "tamber-helper: unknown option '--auth-token-file=" + token + "'" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ServiceProcess service(c.args, stderr_file_);
    EXPECT_EQ(service.wait_exit(), c.exit_code);
    EXPECT_EQ(service.standard_error(), c.error);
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

// The service started as systemd starts it from a socket unit: `listener` at descriptor 3,
// inheritable, and LISTEN_PID naming the new process, LISTEN_FDS 1.
class SocketActivated {
 public:
  SocketActivated(int listener, const std::string& token_file, const fs::path& stderr_file) {
    // Everything the child needs is made before the fork: after it, only exec may follow.
    std::string program = TAMBER_HELPER_PATH;
    std::string flag = "--auth-token-file";
    std::string file = token_file;
    char* argv[] = {program.data(), flag.data(), file.data(), nullptr};
    char listen_pid[32] = "LISTEN_PID=";
    char listen_fds[] = "LISTEN_FDS=1";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      envp.push_back(*e);
    }
    envp.push_back(listen_pid);
    envp.push_back(listen_fds);
    envp.push_back(nullptr);
    const std::string err = stderr_file.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's own pid, in decimal, without anything that might allocate.
      char digits[16];
      int n = 0;
      for (pid_t pid = ::getpid(); pid > 0; pid /= 10) {
        digits[n++] = static_cast<char>('0' + pid % 10);
      }
      char* at = listen_pid + std::strlen("LISTEN_PID=");
      while (n > 0) {
        *at++ = digits[--n];
      }
      *at = '\0';
      const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ::dup2(fd, 2);
      ::dup2(listener, 3);     // dup2 leaves the copy inheritable; a listener already at 3 is
      ::fcntl(3, F_SETFD, 0);  // made so
      ::execve(program.c_str(), argv, envp.data());
      ::_exit(127);
    }
  }
  ~SocketActivated() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SocketActivated(const SocketActivated&) = delete;
  SocketActivated& operator=(const SocketActivated&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  bool running() {
    int status = 0;
    if (exit_code_ || ::waitpid(pid_, &status, WNOHANG) != pid_) {
      return !exit_code_;
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  std::optional<int> wait_exit() {
    if (eventually([&] { return !running(); }, std::chrono::seconds(20))) {
      return exit_code_;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Under a socket unit the service serves on the socket it is passed and binds nothing itself:
// the test keeps its own copy of the listening socket open throughout, so a bind of the
// service's own would fail (exit code 69). The program it starts inherits neither the socket
// nor the variables that passed it.
TEST_F(ServiceProcessTest, ServesOnTheSocketSystemdPasses) {
  asio::io_context io;
  tcp::acceptor listener(io);
  listener.open(tcp::v4());
  listener.set_option(asio::socket_base::reuse_address(true));
  listener.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), SERVICE_PORT));
  listener.listen();
  SocketActivated service(listener.native_handle(), token_file_.string(), stderr_file_);

  const HttpReply ping =
      curl({"-H", std::string("x-tamber-helper-token: ") + TOKEN, "http://127.0.0.1:47890/ping"});
  EXPECT_EQ(ping.status, 200) << read_file(stderr_file_);
  EXPECT_EQ(ping.body, "ok");
  ASSERT_TRUE(service.running()) << read_file(stderr_file_);
#ifdef TAMBER_DEMO_CHILD
  const HttpReply start = curl(
      {"-H", std::string("x-tamber-helper-token: ") + TOKEN, "-H", "content-type: application/json",
       "--data", std::string("{\"path\":\"") + TAMBER_DEMO_CHILD + "\",\"arg\":\"passed\"}",
       "http://127.0.0.1:47890/start"});
  ASSERT_EQ(start.status, 200);
  ASSERT_EQ(start.body, "");
  const std::vector<std::int64_t> children = children_of(service.pid());
  ASSERT_EQ(children.size(), 1u);
  const std::string environment = read_file("/proc/" + std::to_string(children[0]) + "/environ");
  EXPECT_EQ(environment.find("LISTEN_"), std::string::npos) << "the variables reached the child";
  struct stat socket_status {};
  ASSERT_EQ(::fstat(listener.native_handle(), &socket_status), 0);
  const std::string socket = "socket:[" + std::to_string(socket_status.st_ino) + "]";
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(children[0]) + "/fd")) {
    EXPECT_NE(fs::read_symlink(fd.path()).string(), socket) << "the child holds the listener";
  }
  curl({"-X", "POST", "-H", std::string("x-tamber-helper-token: ") + TOKEN,
        "http://127.0.0.1:47890/stop"});
#endif
  service.signal(SIGTERM);
  EXPECT_EQ(service.wait_exit(), 0);
}

// A socket that is not one listening on 127.0.0.1:47890 is refused, not served on, and the
// service does not bind its own beside it.
TEST_F(ServiceProcessTest, RefusesAPassedSocketOnAnotherAddress) {
  asio::io_context io;
  tcp::acceptor elsewhere(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  SocketActivated service(elsewhere.native_handle(), token_file_.string(), stderr_file_);
  EXPECT_EQ(service.wait_exit(), 69);
  const std::string err = read_file(stderr_file_);
  EXPECT_NE(err.find("ended without starting: cannot listen on 127.0.0.1:47890: the socket "
                     "systemd passed is not the service's listener: descriptor 3 is bound to "
                     "127.0.0.1:" +
                     std::to_string(elsewhere.local_endpoint().port())),
            std::string::npos)
      << err;
  EXPECT_FALSE(can_connect(asio::ip::make_address("127.0.0.1")));
}

}  // namespace
}  // namespace tamber::test_support
