// The asynchronous runtime: one worker thread per logical processor, each with an event loop
// of its own for the connections handed to it, and the calling thread driving the run routine
// (the accept loop) to its end.
//
// Why one loop per worker rather than one shared by all: with a shared loop every readiness
// event is handed from the thread that polled it to another through the loop's lock and a
// futex wake-up, and a connection's memory wanders between threads (and their allocator
// arenas). With a loop per worker a connection stays on one thread from accept to close.
// A handler that blocks its worker (hashing a file, waiting for a child) would then hold up
// the other connections of that worker, so such handlers run through run_blocking, which has
// a stand-in thread serve the worker's loop until the handler returns.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/result.hpp"

namespace tamber::hub {

// The workers' event loops. Connections are spread over them in turn.
class WorkerPool {
 public:
  explicit WorkerPool(std::size_t count);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // The loop that serves the next connection.
  boost::asio::io_context& next();

  std::size_t size() const { return contexts_.size(); }
  boost::asio::io_context& at(std::size_t index) { return *contexts_[index]->context; }

  // Runs loop `index` on the calling thread until the pool stops.
  void run(std::size_t index);
  // Ends every loop; the threads in run() return.
  void stop();

  // Has another thread serve the calling worker's loop until `done` is set. Does nothing when
  // the caller is not running one of the pool's loops.
  void stand_in_for_current(const std::shared_ptr<std::atomic<bool>>& done);

 private:
  struct Slot {
    std::unique_ptr<boost::asio::io_context> context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
  };
  void serve(Slot& slot, const std::shared_ptr<std::atomic<bool>>& done);

  std::vector<std::unique_ptr<Slot>> contexts_;
  std::atomic<std::size_t> next_{0};
  // Stand-in threads still running; the pool waits for them before it goes.
  std::mutex stand_ins_mutex_;
  std::condition_variable stand_ins_done_;
  std::size_t stand_ins_ = 0;
};

// Runs `work`, which may block the calling thread for long. When the caller is a worker, the
// worker's other connections are served by a stand-in thread until `work` returns.
template <class Work>
std::invoke_result_t<Work&> run_blocking(Work&& work);

class Runtime {
 public:
  // Starts the worker threads. Fails only when no thread can be created.
  static Result<std::unique_ptr<Runtime>> start();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts the runtime down: remaining tasks are dropped and the worker threads end.
  ~Runtime();

  WorkerPool& workers() { return workers_; }

  // Runs `routine` on the calling thread until it completes.
  void block_on(boost::asio::awaitable<void> routine);

 private:
  Runtime();

  WorkerPool workers_;
  std::vector<std::thread> threads_;
};

// The pool whose loop the calling thread runs, if any.
WorkerPool* current_worker_pool();

template <class Work>
std::invoke_result_t<Work&> run_blocking(Work&& work) {
  WorkerPool* pool = current_worker_pool();
  if (pool == nullptr) {
    return work();
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  pool->stand_in_for_current(done);
  struct Release {
    std::atomic<bool>& done;
    ~Release() { done.store(true, std::memory_order_release); }
  } release{*done};
  return work();
}

}  // namespace tamber::hub
