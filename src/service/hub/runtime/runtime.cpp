#include "service/hub/runtime/runtime.hpp"

#include <algorithm>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <system_error>

#include "platform/cpu_count.hpp"
#include "platform/socket.hpp"
#include "service/hub/runtime/descriptor_room.hpp"

namespace tamber::runtime {
namespace {

// One loop for each CPU the process may use (its affinity and CPU quota): more loops than
// that only queue for the CPUs it has.
std::size_t worker_count() {
  return platform::usable_cpu_count();
}

// Makes what the sockets and timers of `context` need from the system (see prepare()).
Result<void> prepare_loop(boost::asio::io_context& context, const char* what) {
  try {
    // The socket service it brings about stays with the loop after it is gone, and with it
    // the reactor that timers share on Linux. No timer is made: on Windows that would start
    // the loop's timer thread for nothing, and under Wine a loop with that thread hangs when
    // it is destroyed.
    boost::asio::ip::tcp::socket socket(context);
  } catch (const boost::system::system_error& e) {
    return Error(what, Error::os(e.code().value(), e.code().message()));
  }
  return {};
}

}  // namespace

WorkerPool::WorkerPool(std::size_t count) {
  contexts_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // One thread runs each loop; other threads only post to it.
    auto context = std::make_unique<boost::asio::io_context>(1);
    auto guard = boost::asio::make_work_guard(*context);
    // Made in place: its counter can be neither copied nor moved.
    contexts_.push_back(
        std::unique_ptr<Slot>(new Slot{.context = std::move(context), .guard = std::move(guard)}));
  }
}

WorkerPool::~WorkerPool() {
  stop();
}

Result<void> WorkerPool::prepare() {
  for (auto& slot : contexts_) {
    if (Result<void> r = prepare_loop(*slot->context, "cannot prepare a worker's event loop"); !r) {
      return r;
    }
  }
  return {};
}

WorkerPool::Seat WorkerPool::seat() {
  Slot* fewest = contexts_.front().get();
  std::size_t fewest_count = fewest->seated.load(std::memory_order_relaxed);
  for (const auto& slot : contexts_) {
    const std::size_t count = slot->seated.load(std::memory_order_relaxed);
    if (count < CONNECTIONS_BEFORE_NEXT_LOOP) {
      fewest = slot.get();
      break;
    }
    if (count < fewest_count) {
      fewest = slot.get();
      fewest_count = count;
    }
  }
  fewest->seated.fetch_add(1, std::memory_order_relaxed);
  return Seat(*fewest->context, fewest->seated);
}

std::size_t WorkerPool::connections() const {
  std::size_t total = 0;
  for (const auto& slot : contexts_) {
    total += slot->seated.load(std::memory_order_relaxed);
  }
  return total;
}

void WorkerPool::run(std::size_t index) {
  boost::asio::io_context& context = *contexts_[index]->context;
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception&) {
      // A handler ran out of memory, say. What it held is gone with it (a connection's
      // coroutine, and with it the connection); the loop goes on serving the others.
    }
  }
}

void WorkerPool::stop() {
  for (auto& slot : contexts_) {
    slot->guard.reset();
    slot->context->stop();
  }
}

Runtime::Runtime()
    : workers_(worker_count()), driver_(std::make_unique<boost::asio::io_context>(1)) {}

Result<std::unique_ptr<Runtime>> Runtime::start() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  // Before any loop is made, so that a limit too low for the loops names the same number as
  // one too low for connections: the number that lets the service start.
  const std::size_t loops = runtime->workers_.size() + 1;
  if (Result<void> room =
          check_descriptor_room(loops * platform::event_loop_descriptors() + LISTENER_DESCRIPTORS);
      !room) {
    return std::move(room).error();
  }
  if (Result<void> prepared = runtime->workers_.prepare(); !prepared) {
    return std::move(prepared).error();
  }
  if (Result<void> prepared = prepare_loop(*runtime->driver_, "cannot prepare the accepting loop");
      !prepared) {
    return std::move(prepared).error();
  }
  try {
    runtime->blocking_ = std::make_unique<boost::asio::thread_pool>(BLOCKING_THREADS);
  } catch (const std::system_error& e) {
    return Error("cannot start the runtime's threads for blocking work", Error(e.what()));
  }
  try {
    for (std::size_t i = 0; i < runtime->workers_.size(); ++i) {
      runtime->threads_.emplace_back([pool = &runtime->workers_, i] { pool->run(i); });
    }
  } catch (const std::system_error& e) {
    return Error("cannot start the runtime's worker threads", Error(e.what()));
  }
  return runtime;
}

Runtime::~Runtime() {
  workers_.stop();
  for (std::thread& t : threads_) {
    t.join();
  }
  if (blocking_) {
    // Work not begun is dropped; work under way (a hash, a wait for a child) is finished,
    // and its result posted to a loop that no longer runs.
    blocking_->stop();
    blocking_->join();
  }
}

void Runtime::block_on(boost::asio::awaitable<void> routine) {
  driver_->restart();
  boost::asio::co_spawn(*driver_, std::move(routine), [](const std::exception_ptr&) {
    // The run routine handles its own failures; an escaped exception ends it like any
    // other ending of the server.
  });
  driver_->run();
}

}  // namespace tamber::runtime
