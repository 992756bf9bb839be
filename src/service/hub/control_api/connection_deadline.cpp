#include "service/hub/control_api/connection_deadline.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <iterator>

namespace tamber::control_api {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Deadline::Deadline(asio::ip::tcp::socket& socket, const ConnectionLimits& limits)
    : socket_(socket), limits_(limits) {}

void Deadline::arm(Kind kind) {
  lingered_ = false;
  if (armed_ == kind) {
    return;
  }
  renew(kind);
}

void Deadline::renew(Kind kind) {
  lingered_ = false;
  clear();
  if (clock_ == nullptr) {
    asio::execution_context& context =
        asio::query(socket_.get_executor(), asio::execution::context);
    clock_ = &asio::use_service<DeadlineClock>(context);
  }
  armed_ = kind;
  due_ = Clock::now() + limit_of(kind);
  clock_->insert(*this, socket_.get_executor());
}

Clock::duration Deadline::limit_of(Kind kind) const {
  switch (kind) {
    case Kind::head:
      return limits_.head;
    case Kind::idle:
      return limits_.idle;
    case Kind::linger:
      return limits_.linger;
    case Kind::body:
      return limits_.body;
    case Kind::send:
      return limits_.send;
  }
  return limits_.head;  // not reached: the switch names every kind, and -Wswitch a new one
}

void Deadline::clear() {
  if (armed_) {
    clock_->remove(*this);
    armed_.reset();
  }
}

void DeadlineClock::insert(Deadline& d, const asio::any_io_executor& executor) {
  List& list = lists_[static_cast<int>(*d.armed_)];
  Deadline* before = list.last;
  while (before != nullptr && before->due_ > d.due_) {
    before = before->prev_;
  }
  d.prev_ = before;
  d.next_ = before == nullptr ? list.first : before->next_;
  (d.prev_ == nullptr ? list.first : d.prev_->next_) = &d;
  (d.next_ == nullptr ? list.last : d.next_->prev_) = &d;
  if (stopped_) {
    return;
  }
  if (!timer_) {
    timer_.emplace(executor);
  }
  if (!scheduled_ || d.due_ < *scheduled_) {
    schedule(d.due_);
  }
}

void DeadlineClock::remove(Deadline& d) {
  List& list = lists_[static_cast<int>(*d.armed_)];
  (d.prev_ == nullptr ? list.first : d.prev_->next_) = d.next_;
  (d.next_ == nullptr ? list.last : d.next_->prev_) = d.prev_;
  d.prev_ = d.next_ = nullptr;
  // The timer stays as it is: when it fires early it finds nothing due and waits for the
  // next, which under load saves resetting it for every request. Only a far one is stopped
  // once no deadline is left, so that a loop without connections soon has nothing to wait for.
  const bool none_left = std::all_of(std::begin(lists_), std::end(lists_),
                                     [](const List& l) { return l.first == nullptr; });
  if (scheduled_ && none_left && *scheduled_ - Clock::now() > std::chrono::seconds(1)) {
    scheduled_.reset();
    timer_->cancel();
  }
}

void DeadlineClock::schedule(Clock::time_point due) {
  scheduled_ = due;
  timer_->expires_at(due);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec != asio::error::operation_aborted) {
      expire();
    }
  });
}

void DeadlineClock::expire() {
  scheduled_.reset();
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> next;
  for (List& list : lists_) {
    while (list.first != nullptr && list.first->due_ <= now) {
      Deadline& d = *list.first;
      const bool linger = d.armed_ == Deadline::Kind::linger;
      d.clear();
      // Pending operations complete with operation_aborted; after a close later ones fail, and
      // the connection's own code ends it from there.
      boost::system::error_code ignored;
      if (linger) {
        d.lingered_ = true;
        d.socket_.cancel(ignored);
      } else {
        if (d.hook_ != nullptr) {
          d.hook_(d.hook_context_);
        }
        d.socket_.close(ignored);
      }
    }
    if (list.first != nullptr && (!next || list.first->due_ < *next)) {
      next = list.first->due_;
    }
  }
  if (next && !stopped_) {
    schedule(*next);
  }
}

void DeadlineClock::shutdown() {
  // The loop is going away: its connections are dropped without their deadlines.
  stopped_ = true;
  timer_.reset();
}

}  // namespace tamber::control_api
