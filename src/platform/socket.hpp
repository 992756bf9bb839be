// Socket details the runtime leaves to the operating system.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/result.hpp"

namespace tamber::platform {

// Keeps child processes from inheriting the socket.
Result<void> set_not_inherited(boost::asio::ip::tcp::socket::native_handle_type socket);

}  // namespace tamber::platform
