#include "service/hub/control_api/http1_reply_head.hpp"

#include <boost/beast/http.hpp>
#include <charconv>

namespace tamber::control_api {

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

}  // namespace tamber::control_api
