#include "service/hub/http1_session.hpp"

#include "service/hub/http1_session_impl.hpp"

namespace tamber::hub {

boost::asio::awaitable<void> serve_http1(boost::asio::ip::tcp::socket socket,
                                         boost::beast::flat_buffer buffer,
                                         std::shared_ptr<const RouteTable> routes) {
  return serve_http1_stream(std::move(socket), std::move(buffer), std::move(routes));
}

}  // namespace tamber::hub
