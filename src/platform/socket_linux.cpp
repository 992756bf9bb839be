#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdlib>

#include "platform/socket.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {

Result<void> set_not_inherited(boost::asio::ip::tcp::socket::native_handle_type socket) {
  const int flags = ::fcntl(socket, F_GETFD);
  if (flags < 0 || ::fcntl(socket, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return last_os_error();
  }
  return {};
}

Result<void> set_listener_address_policy(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (ec) {
    return Error::os(ec.value(), ec.message());
  }
  return {};
}

bool leaves_descriptor_reserve(boost::asio::ip::tcp::socket::native_handle_type socket,
                               std::size_t reserve) {
  // Read each time: the limit can be changed from outside (prlimit) while the service runs.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return true;
  }
  return static_cast<rlim_t>(socket) + reserve < limit.rlim_cur;
}

Result<void> set_keep_alive(boost::asio::ip::tcp::socket::native_handle_type socket,
                            std::chrono::seconds idle, std::chrono::seconds interval, int probes) {
  const int fd = socket;
  const int on = 1;
  const int idle_s = static_cast<int>(idle.count());
  const int interval_s = static_cast<int>(interval.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0) {
    return last_os_error();
  }
  return {};
}

std::optional<DescriptorTable> descriptor_table() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  DescriptorTable table;
  table.limit = static_cast<std::size_t>(limit.rlim_cur);
  // The kernel's list of them, which costs one descriptor for the moment it is read, and
  // nothing for the numbers that are free (the limit may be a million).
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
        ++table.in_use;
      }
    }
    ::closedir(dir);
    return table;
  }
  // No descriptor left to read it with, or no /proc: every number below the limit is asked.
  for (std::size_t fd = 0; fd < table.limit; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
      ++table.in_use;
    }
  }
  return table;
}

std::size_t event_loop_descriptors() {
  return 3;
}

}  // namespace tamber::platform
