#include "service/hub/control_api/http1_scratch.hpp"

#include <boost/beast/http.hpp>
#include <charconv>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

#include "service/hub/control_api/http1_session_impl.hpp"

namespace tamber::hub {

namespace http = boost::beast::http;

bool write_response_head(const Response& response, unsigned version, bool keep_alive,
                         std::string& out) {
  const unsigned status = response.status;
  if (status < 200 || status > 999 || status == 204 || status == 304 || version > 99) {
    return false;
  }
  if (response.header("connection") || response.header("content-length") ||
      response.header("transfer-encoding")) {
    return false;
  }
  out.clear();
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += static_cast<char>('0' + status / 100);
  out += static_cast<char>('0' + status / 10 % 10);
  out += static_cast<char>('0' + status % 10);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
  for (const Header& h : response.headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  // Beast's keep_alive(): HTTP/1.0 says keep-alive, HTTP/1.1 says close, each only when it
  // differs from the version's default.
  if (version < 11 && keep_alive) {
    out += "Connection: keep-alive\r\n";
  } else if (version >= 11 && !keep_alive) {
    out += "Connection: close\r\n";
  }
  out += "Content-Length: ";
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, response.body.size());
  out.append(digits, end);
  out += "\r\n\r\n";
  return true;
}

namespace {

// A worker serves few connections at the same instant, so few spares cover its load; more
// would only hold memory that waiting connections were meant to give up.
constexpr std::size_t SPARE_SCRATCHES = 8;
// A buffer or head list that a large request grew is not kept for the next one.
constexpr std::size_t SPARE_BUFFER_BYTES = 4096;
constexpr std::size_t SPARE_HEADERS = 32;

struct ScratchSpares {
  std::vector<std::unique_ptr<Http1Scratch>> free;
};

ScratchSpares& spares() {
  thread_local ScratchSpares local;
  return local;
}

}  // namespace

void Http1ScratchReturn::operator()(Http1Scratch* scratch) const noexcept {
  std::unique_ptr<Http1Scratch> owned(scratch);
  ScratchSpares& mine = spares();
  if (mine.free.size() >= SPARE_SCRATCHES || owned->buffer.capacity() > SPARE_BUFFER_BYTES ||
      owned->head.headers.capacity() > SPARE_HEADERS) {
    return;
  }
  owned->buffer.clear();
  try {
    mine.free.push_back(std::move(owned));
  } catch (const std::bad_alloc&) {
    // No room to keep it: it is freed like any other.
  }
}

Http1ScratchPtr take_http1_scratch() {
  ScratchSpares& mine = spares();
  if (mine.free.empty()) {
    return Http1ScratchPtr(new Http1Scratch());
  }
  Http1ScratchPtr scratch(mine.free.back().release());
  mine.free.pop_back();
  return scratch;
}

boost::asio::awaitable<bool> serve_http1_requests(boost::asio::ip::tcp::socket& socket,
                                                  Http1Scratch& scratch, const RouteTable& routes,
                                                  const boost::asio::any_io_executor& blocking,
                                                  Deadline* deadline, RejectionStreak* rejected) {
  return serve_http1_requests_on(socket, scratch, routes, blocking, deadline, rejected);
}

}  // namespace tamber::hub
