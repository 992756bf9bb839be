// The asynchronous runtime: one worker thread per logical processor running every HTTP
// connection, and the calling thread driving the run routine (the accept loop) to its end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "platform/result.hpp"

namespace tamber::hub {

class Runtime {
 public:
  // Starts the worker threads. Fails only when no thread can be created.
  static Result<std::unique_ptr<Runtime>> start();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts the runtime down: remaining tasks are dropped and the worker threads end.
  ~Runtime();

  boost::asio::io_context& workers() { return workers_; }

  // Runs `routine` on the calling thread until it completes.
  void block_on(boost::asio::awaitable<void> routine);

 private:
  Runtime();

  boost::asio::io_context workers_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace tamber::hub
