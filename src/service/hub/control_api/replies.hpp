// Reply forms and rejections. A route either replies or rejects; rejections of all routes
// are combined into a tree and turned into one response at the end of dispatch.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tamber::control_api {

inline constexpr std::string_view TEXT_PLAIN_UTF8 = "text/plain; charset=utf-8";

// The challenge of every 401. HTTP requires one, and clients that handle a 401 through an
// authenticator (Java's HttpClient with one set) fail on a 401 without it. The scheme is our
// own, so no client answers it with credentials of another kind; its parameter names the
// header the token goes in.
inline constexpr std::string_view TOKEN_CHALLENGE = "Tamber-Token header=\"x-tamber-helper-token\"";

struct Header {
  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

// The first value of the header `name` in a request's or a response's list, compared
// without regard to letter case.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name);

struct Response {
  unsigned status = 200;
  std::vector<Header> headers;  // only those the reply form sets; the HTTP layer adds framing
  std::string body;

  // First value of a header, compared without regard to letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// Status 200, Content-Type "text/plain; charset=utf-8", the text as body.
Response plain_text(std::string text);
// The same with another status.
Response with_status(Response reply, unsigned status);
// The same with a header set, replacing every value of that name.
Response with_header(Response reply, std::string name, std::string value);

enum class RejectionKind {
  not_found,
  method_not_allowed,
  invalid_header,
  unsupported_media_type,
  body_read,
  body_deserialize,
  unauthorized,
};

struct Rejection {
  RejectionKind kind;
  std::string detail;  // header name, read failure or decoding message; empty otherwise

  unsigned status() const;
  std::string body() const;
};

// What the routes tried so far objected to: nothing yet, one rejection, or a pair whose
// first member is the later route's rejection and whose second is what came before.
class Rejections {
 public:
  Rejections() = default;

  bool empty() const { return std::holds_alternative<std::monostate>(node_); }
  // Joins a newer rejection to the collection. A not-found rejection never stands in a
  // pair: joined with anything else it is dropped.
  void join(Rejection newer);

  bool contains(RejectionKind kind) const;
  bool is_not_found_alone() const;
  // The rejection the standard reply reports: 405 loses to every other, a higher status
  // beats a lower one, and among equal statuses the later route wins.
  const Rejection& pick() const;

 private:
  struct Pair;
  std::variant<std::monostate, Rejection, std::shared_ptr<const Pair>> node_;
};

// The end of dispatch: 401 "Unauthorized" when any route saw a bad or missing token,
// else the standard rejection reply. Every 401 carries `WWW-Authenticate: TOKEN_CHALLENGE`;
// a 405 gets its `Allow` from the route table, which alone knows what the path takes.
Response recover(const Rejections& rejections);
Response standard_rejection_reply(const Rejections& rejections);

}  // namespace tamber::control_api
