#include "platform/handle.hpp"
#include "platform/socket.hpp"
#include "platform/system_error.hpp"

#include <mstcpip.h>

namespace tamber::platform {

Result<void> set_not_inherited(boost::asio::ip::tcp::socket::native_handle_type socket) {
  // A SOCKET is a kernel handle; a child started with inheritance on would otherwise get
  // a copy and keep the port open after the service has gone.
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket)),
                              HANDLE_FLAG_INHERIT, 0)) {
    return last_os_error();
  }
  return {};
}

Result<void> set_listener_address_policy(boost::asio::ip::tcp::acceptor& acceptor) {
  // Without exclusive use another local process could bind the same address with
  // SO_REUSEADDR and take connections meant for the service.
  BOOL exclusive = TRUE;
  if (::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0) {
    return os_error(::WSAGetLastError());
  }
  return {};
}

bool leaves_descriptor_reserve(boost::asio::ip::tcp::socket::native_handle_type /*socket*/,
                               std::size_t /*reserve*/) {
  return true;
}

Result<void> set_keep_alive(boost::asio::ip::tcp::socket::native_handle_type socket,
                            std::chrono::seconds idle, std::chrono::seconds interval,
                            int /*probes*/) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<u_long>(idle.count() * 1000);
  values.keepaliveinterval = static_cast<u_long>(interval.count() * 1000);
  DWORD returned = 0;
  if (::WSAIoctl(socket, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    return os_error(::WSAGetLastError());
  }
  return {};
}

std::optional<DescriptorTable> descriptor_table() {
  return std::nullopt;
}

ListenerSocketTraits::Value ListenerSocketTraits::invalid() {
  return INVALID_SOCKET;
}

void ListenerSocketTraits::free(Value socket) {
  ::closesocket(socket);
}

Result<std::optional<ListenerSocket>> take_listener_from_system(
    const boost::asio::ip::tcp::endpoint& /*expected*/) {
  // The control manager passes no sockets: the service binds its address itself, with
  // exclusive use (set_listener_address_policy).
  return std::optional<ListenerSocket>();
}

std::size_t event_loop_descriptors() {
  return 0;
}

}  // namespace tamber::platform
