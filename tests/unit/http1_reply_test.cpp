// The HTTP/1.1 session writes the replies of the route table itself; the bytes must be the ones
// Beast's serializer writes for the same message, which is the reference here.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "service/hub/control_api/http1_reply_head.hpp"
#include "service/hub/control_api/replies.hpp"

namespace tamber::control_api {
namespace {

namespace http = boost::beast::http;

// What the session sent before it wrote replies itself.
std::string beast_bytes(const Response& response, unsigned version, bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(response.status), version};
  for (const Header& h : response.headers) {
    out.insert(h.name, h.value);
  }
  out.body() = response.body;
  out.keep_alive(keep_alive);
  out.prepare_payload();
  std::ostringstream bytes;
  bytes << out;
  return bytes.str();
}

Response make(unsigned status, std::vector<Header> headers, std::string body) {
  Response r;
  r.status = status;
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

TEST(Http1ReplyHead, MatchesBeastForEveryReplyForm) {
  const std::vector<Response> replies{
      plain_text("ok"),
      plain_text(""),
      with_header(plain_text(std::string(8100, 'x')), "content-type", "text/plain"),
      with_status(plain_text("Unauthorized"), 401),
      make(400, {{"content-type", "text/plain; charset=utf-8"}}, "Failed to parse the request"),
      make(405, {}, "HTTP method not allowed"),
      make(415, {{"content-type", "text/plain"}, {"x-extra", "a, b"}}, "unsupported"),
      make(431, {}, ""),
      make(200, {{"Content-Type", "text/plain"}, {"content-type", "again"}}, "twice"),
  };
  std::string head;  // reused across cases, as the session reuses it
  for (const Response& reply : replies) {
    for (unsigned version : {10u, 11u}) {
      for (bool keep_alive : {true, false}) {
        SCOPED_TRACE(testing::Message() << reply.status << " HTTP/" << version / 10 << "."
                                        << version % 10 << " keep-alive " << keep_alive);
        ASSERT_TRUE(write_response_head(reply, version, keep_alive, head));
        EXPECT_EQ(head + reply.body, beast_bytes(reply, version, keep_alive));
      }
    }
  }
}

TEST(Http1ReplyHead, LeavesFramingAndBodilessStatusesToBeast) {
  const std::vector<Response> others{
      make(200, {{"Content-Length", "2"}}, "ok"),
      make(200, {{"connection", "close"}}, "ok"),
      make(200, {{"Transfer-Encoding", "chunked"}}, "ok"),
      make(204, {}, ""),
      make(304, {}, ""),
      make(100, {}, ""),
  };
  std::string head;
  for (const Response& reply : others) {
    EXPECT_FALSE(write_response_head(reply, 11, true, head)) << reply.status;
  }
}

}  // namespace
}  // namespace tamber::control_api
