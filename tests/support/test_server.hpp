// The real server on a loopback port of the system's choosing, with handlers a test gives,
// and small clients to talk to it: curl for HTTP/1.1 and HTTP/2, and a raw socket.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/control_api/connection_deadline.hpp"
#include "service/hub/control_api/route_table.hpp"
#include "service/hub/runtime/runtime.hpp"

namespace tamber::test_support {

inline constexpr const char* TEST_TOKEN = "test-token-0123456789";

class TestServer {
 public:
  // `limits` are the connections' time limits, shortened by tests that reach them.
  explicit TestServer(control_api::Handlers handlers, std::string token = TEST_TOKEN,
                      control_api::ConnectionLimits limits = {});
  ~TestServer();

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  std::unique_ptr<runtime::Runtime> runtime_;
  boost::asio::io_context accept_context_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::thread accept_thread_;
  unsigned short port_ = 0;
};

struct HttpReply {
  int status = 0;
  std::vector<control_api::Header> headers;  // names in lower case, in order received
  std::string body;
  std::string protocol;  // "HTTP/1.1" or "HTTP/2"

  std::vector<std::string> header_values(const std::string& name) const;
};

// Runs curl with `args` (the URL among them) and returns what it received.
HttpReply curl(const std::vector<std::string>& args);

// Sends raw bytes on one connection, half-closes it and returns everything received.
std::string raw_exchange(unsigned short port, const std::string& bytes);

// `s` as a JSON string, quotes and all (test texts need no escapes but for quotes and backslashes).
std::string json_string(const std::string& s);

// Handlers that do nothing and answer "", for tests that only look at routing.
control_api::Handlers quiet_handlers();

}  // namespace tamber::test_support
