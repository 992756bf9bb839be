#include "service/hub/control_api/connection_peer.hpp"

#include <string>
#include <utility>

namespace tamber::control_api {

RejectionRecords::RejectionRecords(Sink sink, Clock clock)
    : sink_(std::move(sink)), clock_(std::move(clock)) {}

void RejectionRecords::start_minute_if_due() {
  const auto now = clock_();
  if (!minute_started_ || now - minute_start_ >= std::chrono::minutes(1)) {
    minute_started_ = true;
    minute_start_ = now;
    admitted_ = 0;
  }
}

void RejectionRecords::write_unrecorded() {
  if (unrecorded_connections_ == 0) {
    return;
  }
  sink_(platform::AuditLevel::warning,
        "rejected tokens: " + std::to_string(unrecorded_tokens_) + " on " +
            std::to_string(unrecorded_connections_) +
            (unrecorded_connections_ == 1 ? " connection" : " connections") +
            " not recorded one by one (more than " + std::to_string(RECORDED_PER_MINUTE) +
            " connections a minute had tokens rejected); requesters not looked up");
  unrecorded_connections_ = 0;
  unrecorded_tokens_ = 0;
}

bool RejectionRecords::admit() {
  std::lock_guard lock(mutex_);
  start_minute_if_due();
  if (admitted_ >= RECORDED_PER_MINUTE) {
    return false;
  }
  ++admitted_;
  return true;
}

void RejectionRecords::connection_ended(std::size_t count,
                                        const std::optional<platform::Requester>& requester) {
  if (count == 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!requester) {
    unrecorded_tokens_ += count;
    ++unrecorded_connections_;
    return;
  }
  write_unrecorded();
  sink_(platform::AuditLevel::warning, "rejected tokens: " + std::to_string(count) +
                                           " on one connection, from " +
                                           platform::describe(*requester));
}

RejectionRecords& rejection_records() {
  // Leaked: connections may still end while the process exits.
  static RejectionRecords* const records = new RejectionRecords();
  return *records;
}

ConnectionPeer::End ConnectionPeer::end_of(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (!endpoint.address().is_v4()) {
    return {};
  }
  return End{endpoint.address().to_v4().to_uint(), endpoint.port()};
}

boost::asio::ip::tcp::endpoint ConnectionPeer::endpoint_of(End end) {
  return {boost::asio::ip::address_v4(end.address), end.port};
}

ConnectionPeer::ConnectionPeer(const boost::asio::ip::tcp::endpoint& local,
                               const boost::asio::ip::tcp::endpoint& remote, Lookup lookup,
                               RejectionRecords& records)
    : local_(end_of(local)),
      remote_(end_of(remote)),
      ipv4_(local.address().is_v4() && remote.address().is_v4()),
      lookup_(lookup),
      records_(records) {}

ConnectionPeer::~ConnectionPeer() {
  const std::uint32_t rejected = rejected_.load();
  if (rejected == 0) {
    return;
  }
  try {
    std::optional<platform::Requester> who;
    if (admitted_.load()) {
      who = requester_ ? *requester_ : platform::Requester{};
    }
    records_.connection_ended(rejected, who);
  } catch (const std::exception&) {
    // No memory for the record: it is lost, the service goes on.
  }
}

const platform::Requester& ConnectionPeer::requester() {
  std::call_once(looked_up_, [this] {
    requester_ = std::make_unique<const platform::Requester>(
        ipv4_ ? lookup_(endpoint_of(local_), endpoint_of(remote_)) : platform::Requester{});
  });
  return *requester_;
}

void ConnectionPeer::token_rejected() {
  if (rejected_.fetch_add(1) == 0 && records_.admit()) {
    admitted_.store(true);
    (void)requester();
  }
}

}  // namespace tamber::control_api
