#include "service/hub/control_api/http1_session.hpp"

namespace tamber::control_api {

template boost::asio::awaitable<bool> serve_http1_requests_on(
    boost::asio::ip::tcp::socket& stream, Http1Scratch& scratch, const RouteTable& routes,
    const boost::asio::any_io_executor& blocking, Deadline* deadline, RejectionStreak* rejected);

}  // namespace tamber::control_api
