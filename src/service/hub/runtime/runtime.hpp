// The asynchronous runtime: one worker thread per CPU the process may use (its affinity and
// CPU quota, platform/cpu_count.hpp; not every CPU of the machine), each with an event loop
// of its own for the connections handed to it; a small pool of threads for the handlers that
// block (hashing a file, waiting for a child, creating a process); and the calling thread
// driving the run routine (the accept loop) to its end.
//
// Why one loop per worker rather than one shared by all: with a shared loop every readiness
// event is handed from the thread that polled it to another through the loop's lock and a
// futex wake-up, and a connection's memory wanders between threads (and their allocator
// arenas). With a loop per worker a connection stays on one thread from accept to close, and
// a connection's coroutines never run at the same time as each other.
//
// Why the blocking handlers have threads of their own: a worker that ran one would hold up
// every other connection on its loop for as long as the handler takes. The session awaits the
// handler's result instead and its worker goes on serving the others.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace tamber::runtime {

// How many connections a loop takes before the next loop is given any. Each loop's thread
// sleeps in the kernel whenever none of its connections has bytes, so spreading a few busy
// connections over every loop makes every thread wake, and be scheduled, for almost every
// request; on a machine whose CPUs are busy with other work each wake-up also waits its turn
// in the run queue. Filled a few at a time, a loop finds several requests ready at each
// wake-up, and only as many threads compete for the CPUs as the load needs. Past this many on
// every loop, connections go to the loop that holds the fewest.
inline constexpr std::size_t CONNECTIONS_BEFORE_NEXT_LOOP = 8;

// The workers' event loops. Connections fill the first loops before the later ones.
class WorkerPool {
 public:
  // A connection's place on a loop: counted there from the moment its loop is chosen until
  // the seat is destroyed, which the connection's owner does when the connection ends.
  class Seat {
   public:
    Seat() = default;
    Seat(Seat&& other) noexcept
        : context_(std::exchange(other.context_, nullptr)),
          count_(std::exchange(other.count_, nullptr)) {}
    Seat& operator=(Seat&& other) noexcept {
      if (this != &other) {
        leave();
        context_ = std::exchange(other.context_, nullptr);
        count_ = std::exchange(other.count_, nullptr);
      }
      return *this;
    }
    Seat(const Seat&) = delete;
    Seat& operator=(const Seat&) = delete;
    ~Seat() { leave(); }

    boost::asio::io_context& context() const { return *context_; }

   private:
    friend class WorkerPool;
    Seat(boost::asio::io_context& context, std::atomic<std::size_t>& count)
        : context_(&context), count_(&count) {}
    void leave() {
      if (count_ != nullptr) {
        count_->fetch_sub(1, std::memory_order_relaxed);
        count_ = nullptr;
      }
    }

    boost::asio::io_context* context_ = nullptr;
    std::atomic<std::size_t>* count_ = nullptr;
  };

  explicit WorkerPool(std::size_t count);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Makes, on every loop, what its sockets and timers need from the system: on Linux the
  // epoll instance with its wake-up and timer descriptors. Asio would make them on a loop's
  // first use, where running out of descriptors escapes as an exception that nothing can
  // handle and ends the process; made here, it is a start-up failure like any other. (A
  // Windows loop has its completion port from the start.)
  Result<void> prepare();

  // A seat for the next connection: on the first loop holding fewer than
  // CONNECTIONS_BEFORE_NEXT_LOOP connections, or else on the loop holding the fewest. Called
  // from one thread (the accept loop); seats are given back from any.
  Seat seat();

  std::size_t size() const { return contexts_.size(); }
  // The connections seated on every loop, as of a moment ago.
  std::size_t connections() const;

  // Runs loop `index` on the calling thread until the pool stops. Each loop is run by one
  // thread only. A handler that throws (out of memory, say) ends its own work alone; the
  // loop goes on.
  void run(std::size_t index);
  // Ends every loop; the threads in run() return.
  void stop();

  // How many seats loop `index` has out, and the loop itself.
  std::size_t seated_ForTesting(std::size_t index) const {
    return contexts_[index]->seated.load(std::memory_order_relaxed);
  }
  boost::asio::io_context& loop_ForTesting(std::size_t index) { return *contexts_[index]->context; }

 private:
  struct Slot {
    // First, so that it outlives the loop: connections dropped with the loop give their
    // seats back as they go.
    std::atomic<std::size_t> seated{0};
    std::unique_ptr<boost::asio::io_context> context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  };

  std::vector<std::unique_ptr<Slot>> contexts_;
};

// Threads for the blocking handlers. Starts and stops are few; a handful lets a slow hash
// run beside a stop, and more would only be idle.
inline constexpr std::size_t BLOCKING_THREADS = 4;

namespace runtime_detail {

template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> call(Work work) {
  co_return work();
}

}  // namespace runtime_detail

// Runs `work` on `blocking` and resumes the awaiting coroutine on its own executor with the
// result (or the exception `work` threw). Meanwhile the awaiting coroutine's loop serves its
// other tasks.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> run_blocking(
    const boost::asio::any_io_executor& blocking, Work work) {
  // No coroutine lambda: GCC 12 destroyed a `work` captured by one twice. As a parameter of
  // call() it lives in that coroutine's frame alone.
  return boost::asio::co_spawn(blocking, runtime_detail::call(std::move(work)),
                               boost::asio::use_awaitable);
}

class Runtime {
 public:
  // Prepares the workers' loops and the driver's, and starts the worker threads and the
  // blocking pool. Fails when the limit on open descriptors is too low for the loops, the
  // listener and connections (check_descriptor_room, descriptor_room.hpp, naming the number
  // needed), when a loop cannot be prepared or a thread cannot be created.
  static Result<std::unique_ptr<Runtime>> start();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts the runtime down: remaining tasks are dropped, blocking work that has begun is
  // finished, and every thread ends.
  ~Runtime();

  WorkerPool& workers() { return workers_; }
  boost::asio::any_io_executor blocking() { return blocking_->get_executor(); }

  // Runs `routine` on the calling thread until it completes.
  void block_on(boost::asio::awaitable<void> routine);

 private:
  Runtime();

  WorkerPool workers_;
  // The loop block_on runs the routine on (the accept loop), prepared with the workers'.
  std::unique_ptr<boost::asio::io_context> driver_;
  std::vector<std::thread> threads_;
  // Declared after the workers: blocking work still queued holds on to a worker's loop, so
  // the pool goes first.
  std::unique_ptr<boost::asio::thread_pool> blocking_;
};

}  // namespace tamber::runtime
