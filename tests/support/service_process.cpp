#include "service_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "children.hpp"

namespace tamber::test_support {

namespace asio = boost::asio;

bool can_connect(const asio::ip::address& address, unsigned short port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(asio::ip::tcp::endpoint(address, port), ec);
  return !ec;
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& args,
                               std::filesystem::path stderr_file,
                               std::optional<rlim_t> open_file_limit,
                               std::optional<rlim_t> hard_open_file_limit)
    : stderr_file_(std::move(stderr_file)) {
  // Everything the child needs is made before the fork: after it, only exec may follow.
  std::string program = TAMBER_HELPER_PATH;
  std::vector<std::string> strings = args;
  std::vector<char*> argv{program.data()};
  for (std::string& a : strings)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err = stderr_file_.string();
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (open_file_limit) {
    limit.rlim_cur = *open_file_limit;
  }
  if (hard_open_file_limit) {
    limit.rlim_max = *hard_open_file_limit;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    // The service starts with standard input, output and error alone, as a service manager
    // starts it: whatever this test's own runner left open would otherwise count against the
    // descriptor limits some tests set.
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    if (open_file_limit || hard_open_file_limit) {
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0 && !exit_code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

void ServiceProcess::signal(int sig) const {
  // Once reaped, the pid may belong to another process, so it is not signalled.
  if (pid_ > 0 && !exit_code_)
    ::kill(pid_, sig);
}

bool ServiceProcess::running() {
  if (pid_ <= 0 || exit_code_)
    return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_)
    return true;
  // Death by a signal is reported as a shell does: SIGKILL, 9, gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

std::optional<int> ServiceProcess::wait_exit() {
  if (eventually([&] { return !running(); }, std::chrono::seconds(20)))
    return exit_code_;
  return std::nullopt;
}

bool ServiceProcess::wait_listening() {
  // A child that dies ends the wait early; the second running() then turns that into false.
  return eventually(
             [&] { return !running() || can_connect(asio::ip::make_address("127.0.0.1")); }) &&
         running();
}

std::string ServiceProcess::standard_error() const {
  std::ifstream in(stderr_file_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tamber::test_support
