// What tests look at or step in with that the service itself never calls: the hashing turns
// taken, the loops and their seats, the log's length, the tracked child and whether an HTTP/2
// connection is done. Each goes through a seam named ..._ForTesting, which
// scripts/check-test-seams.sh keeps out of the service's own code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "service/hub/control_api/http2_server_session.hpp"
#include "service/hub/runtime/runtime.hpp"
#include "service/hub/supervisor/log_ring.hpp"
#include "service/hub/supervisor/supervisor.hpp"

namespace tamber::test_support {

struct Probe {
  // Takes a turn if one is free now, without waiting.
  static bool try_acquire(supervisor::HashTurns& turns) { return turns.try_acquire_ForTesting(); }
  static std::size_t in_use(const supervisor::HashTurns& turns) {
    return turns.in_use_ForTesting();
  }

  // How many seats loop `index` has out.
  static std::size_t seated(const runtime::WorkerPool& pool, std::size_t index) {
    return pool.seated_ForTesting(index);
  }
  static boost::asio::io_context& loop(runtime::WorkerPool& pool, std::size_t index) {
    return pool.loop_ForTesting(index);
  }

  static std::size_t size(const supervisor::LogRing& ring) { return ring.size_ForTesting(); }

  static std::optional<std::int64_t> child_id(const supervisor::ChildSlot& slot) {
    return slot.child_id_ForTesting();
  }

  // Whether the connection has anything more to receive or send.
  static bool wants_io(const control_api::Http2ServerSession& connection) {
    return connection.wants_read() || connection.wants_write_ForTesting();
  }
};

}  // namespace tamber::test_support
