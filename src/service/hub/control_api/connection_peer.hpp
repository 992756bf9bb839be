// Who is at the other end of one connection, for the administrators' record, and the tokens
// the connection had rejected, summed up in one record when it ends: a client trying tokens
// leaves a line per connection, not one per try.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/audit.hpp"
#include "platform/loopback_peer.hpp"

namespace tamber::control_api {

// The process-wide account of connections that had tokens rejected. Each such connection
// costs a lookup of who holds its other end and a record; a client opening connection after
// connection without the token must not make either grow without bound, so each minute
// RECORDED_PER_MINUTE of them are looked up and recorded one by one, and the rest are summed
// up in one record, written before the next one-by-one record.
class RejectionRecords {
 public:
  static constexpr std::size_t RECORDED_PER_MINUTE = 20;
  using Sink = std::function<void(platform::AuditLevel, std::string_view)>;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RejectionRecords(Sink sink = platform::write_audit,
                            Clock clock = std::chrono::steady_clock::now);

  // Whether a connection whose first token was just rejected is to be looked up and
  // recorded on its own; it takes its place in the minute's count.
  bool admit();
  // A connection that had `count` tokens rejected has ended. `requester` is who held its
  // other end for one that was admitted, nothing for one that was not.
  void connection_ended(std::size_t count, const std::optional<platform::Requester>& requester);

 private:
  void start_minute_if_due();  // called with the lock held
  void write_unrecorded();     // likewise

  Sink sink_;
  Clock clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point minute_start_{};
  bool minute_started_ = false;
  std::size_t admitted_ = 0;
  std::size_t unrecorded_connections_ = 0;
  std::size_t unrecorded_tokens_ = 0;
};

// The process's own account.
RejectionRecords& rejection_records();

// Made for every connection, so it is kept small: the two addresses, the count, and who
// asked only once it has been looked up.
class ConnectionPeer {
 public:
  using Lookup = platform::Requester (*)(const boost::asio::ip::tcp::endpoint& local,
                                         const boost::asio::ip::tcp::endpoint& remote);

  ConnectionPeer(const boost::asio::ip::tcp::endpoint& local,
                 const boost::asio::ip::tcp::endpoint& remote,
                 Lookup lookup = platform::loopback_peer,
                 RejectionRecords& records = rejection_records());
  // Writes the record of the connection's rejected tokens, if it had any.
  ~ConnectionPeer();
  ConnectionPeer(const ConnectionPeer&) = delete;
  ConnectionPeer& operator=(const ConnectionPeer&) = delete;

  // Who holds the client's end, looked up at the first call (it may block: call it from
  // work that runs away from the connection's loop) and the same answer after: the client's
  // end exists only while the connection is open.
  const platform::Requester& requester();

  // The request just answered was a rejected token; called on the connection's loop. At the
  // connection's first, who asked is looked up while the client is still there, if the
  // minute's count allows.
  void token_rejected();

 private:
  // An IPv4 address and port; the lookup knows no other kind, so nothing else is kept.
  struct End {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
  };
  static End end_of(const boost::asio::ip::tcp::endpoint& endpoint);
  static boost::asio::ip::tcp::endpoint endpoint_of(End end);

  End local_;
  End remote_;
  bool ipv4_;
  std::atomic<bool> admitted_ = false;
  std::atomic<std::uint32_t> rejected_ = 0;
  Lookup lookup_;
  RejectionRecords& records_;
  std::once_flag looked_up_;
  std::unique_ptr<const platform::Requester> requester_;
};

}  // namespace tamber::control_api
