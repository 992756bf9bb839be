#include "service/hub/control_api/replies.hpp"

#include <algorithm>
#include <cassert>

#include "text/ascii.hpp"

namespace tamber::control_api {
namespace {

using text::iequals;

Response unauthorized_reply() {
  return with_header(with_status(plain_text("Unauthorized"), 401), "www-authenticate",
                     std::string(TOKEN_CHALLENGE));
}

}  // namespace

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) {
      return h.value;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(headers, name);
}

Response plain_text(std::string text) {
  Response r;
  r.status = 200;
  r.headers.push_back({"content-type", std::string(TEXT_PLAIN_UTF8)});
  r.body = std::move(text);
  return r;
}

Response with_status(Response reply, unsigned status) {
  reply.status = status;
  return reply;
}

Response with_header(Response reply, std::string name, std::string value) {
  std::erase_if(reply.headers, [&](const Header& h) { return iequals(h.name, name); });
  reply.headers.push_back({std::move(name), std::move(value)});
  return reply;
}

unsigned Rejection::status() const {
  switch (kind) {
    case RejectionKind::not_found:
      return 404;
    case RejectionKind::method_not_allowed:
      return 405;
    case RejectionKind::invalid_header:
    case RejectionKind::body_read:
    case RejectionKind::body_deserialize:
      return 400;
    case RejectionKind::unsupported_media_type:
      return 415;
    case RejectionKind::unauthorized:
      return 401;
  }
  return 500;
}

std::string Rejection::body() const {
  switch (kind) {
    case RejectionKind::not_found:
      return {};
    case RejectionKind::method_not_allowed:
      return "HTTP method not allowed";
    case RejectionKind::invalid_header:
      return "Invalid request header \"" + detail + "\"";
    case RejectionKind::unsupported_media_type:
      return "The request's content-type is not supported";
    case RejectionKind::body_read:
      return "Request body read error: " + detail;
    case RejectionKind::body_deserialize:
      return "Request body deserialize error: " + detail;
    case RejectionKind::unauthorized:
      return "Unauthorized";
  }
  return {};
}

struct Rejections::Pair {
  Rejections first;   // the later route's
  Rejections second;  // collected before it
};

void Rejections::join(Rejection newer) {
  if (empty() || is_not_found_alone()) {
    // Nothing collected yet, or only a not-found, which is dropped by any other rejection
    // (and a second not-found leaves not-found).
    node_ = std::move(newer);
    return;
  }
  if (newer.kind == RejectionKind::not_found) {
    return;
  }
  Rejections first;
  first.node_ = std::move(newer);
  Rejections before;
  before.node_ = std::move(node_);
  node_ = std::make_shared<const Pair>(Pair{std::move(first), std::move(before)});
}

bool Rejections::contains(RejectionKind kind) const {
  if (const auto* single = std::get_if<Rejection>(&node_)) {
    return single->kind == kind;
  }
  if (const auto* pair = std::get_if<std::shared_ptr<const Pair>>(&node_)) {
    return (*pair)->first.contains(kind) || (*pair)->second.contains(kind);
  }
  return false;
}

bool Rejections::is_not_found_alone() const {
  const auto* single = std::get_if<Rejection>(&node_);
  return single != nullptr && single->kind == RejectionKind::not_found;
}

const Rejection& Rejections::pick() const {
  if (const auto* single = std::get_if<Rejection>(&node_)) {
    return *single;
  }
  const auto& pair = std::get<std::shared_ptr<const Pair>>(node_);
  const Rejection& a = pair->first.pick();
  const Rejection& b = pair->second.pick();
  if (b.status() == 405) {
    return a;
  }
  if (a.status() == 405) {
    return b;
  }
  if (a.status() < b.status()) {
    return b;
  }
  return a;
}

Response standard_rejection_reply(const Rejections& rejections) {
  assert(!rejections.empty());
  if (rejections.is_not_found_alone()) {
    Response r;
    r.status = 404;
    return r;
  }
  const Rejection& picked = rejections.pick();
  if (picked.kind == RejectionKind::unauthorized) {
    return unauthorized_reply();
  }
  return with_status(plain_text(picked.body()), picked.status());
}

Response recover(const Rejections& rejections) {
  if (!rejections.is_not_found_alone() && rejections.contains(RejectionKind::unauthorized)) {
    return unauthorized_reply();
  }
  return standard_rejection_reply(rejections);
}

}  // namespace tamber::control_api
