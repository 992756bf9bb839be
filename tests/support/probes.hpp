// What tests look at or step in with that the service itself never calls: the hashing turns
// taken, the loops and their seats, the log's length and the tracked child. The classes name
// Probe their friend; nothing outside the tests uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "service/hub/runtime/runtime.hpp"
#include "service/hub/supervisor/log_ring.hpp"
#include "service/hub/supervisor/supervisor.hpp"

namespace tamber::testing {

struct Probe {
  // Takes a turn if one is free now, without waiting.
  static bool try_acquire(supervisor::HashTurns& turns) {
    std::lock_guard lock(turns.mutex_);
    if (turns.in_use_ >= turns.limit_) {
      return false;
    }
    ++turns.in_use_;
    return true;
  }
  static std::size_t in_use(const supervisor::HashTurns& turns) {
    std::lock_guard lock(turns.mutex_);
    return turns.in_use_;
  }

  // How many seats loop `index` has out.
  static std::size_t seated(const runtime::WorkerPool& pool, std::size_t index) {
    return pool.contexts_[index]->seated.load(std::memory_order_relaxed);
  }
  static boost::asio::io_context& loop(runtime::WorkerPool& pool, std::size_t index) {
    return *pool.contexts_[index]->context;
  }

  static std::size_t size(const supervisor::LogRing& ring) {
    std::lock_guard lock(ring.mutex_);
    return ring.count_;
  }

  static std::optional<std::int64_t> child_id(const supervisor::ChildSlot& slot) {
    std::lock_guard lock(slot.mutex_);
    if (!slot.record_) {
      return std::nullopt;
    }
    return slot.record_->process.id();
  }
};

}  // namespace tamber::testing
