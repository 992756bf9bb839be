#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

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

std::optional<DescriptorRoom> descriptor_room(std::size_t reserve, std::size_t enough) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  DescriptorRoom room;
  room.limit = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t usable = room.limit > reserve ? room.limit - reserve : 0;
  // Only as far as needed: the limit may be a million, and the numbers in use come first.
  for (std::size_t fd = 0; fd < usable && room.free < enough; ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
      ++room.in_use;
    } else {
      ++room.free;
    }
  }
  return room;
}

}  // namespace tamber::platform
