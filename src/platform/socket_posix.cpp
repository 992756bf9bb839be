#include <fcntl.h>
#include <sys/resource.h>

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

}  // namespace tamber::platform
