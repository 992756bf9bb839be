// The real tamber-helper executable as a child of the test, with its standard error in a
// file, and the check whether something accepts connections on the service's port.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tamber::test_support {

inline constexpr unsigned short SERVICE_PORT = 47890;

bool can_connect(const boost::asio::ip::address& address, unsigned short port = SERVICE_PORT);

class ServiceProcess {
 public:
  // Starts the executable with `args`; its standard error goes to `stderr_file`, which the
  // caller owns. `open_file_limit`: the soft limit on descriptors it starts with, if not ours;
  // `hard_open_file_limit` the hard one too, below which it cannot raise its own.
  ServiceProcess(const std::vector<std::string>& args, std::filesystem::path stderr_file,
                 std::optional<rlim_t> open_file_limit = std::nullopt,
                 std::optional<rlim_t> hard_open_file_limit = std::nullopt);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  bool running();
  // The exit code (128 + the signal for a killed process) once it has ended, or nothing
  // within a generous bound.
  std::optional<int> wait_exit();
  // Until 127.0.0.1 accepts connections on the port, or the process has ended.
  bool wait_listening();
  std::string standard_error() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path stderr_file_;
};

}  // namespace tamber::test_support
