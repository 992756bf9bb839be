#include "service/hub/runtime.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <system_error>

namespace tamber::hub {

Runtime::Runtime()
    : workers_(static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))),
      guard_(std::make_unique<decltype(guard_)::element_type>(workers_.get_executor())) {}

Result<std::unique_ptr<Runtime>> Runtime::start() {
  std::unique_ptr<Runtime> runtime(new Runtime());
  const unsigned count = std::max(1u, std::thread::hardware_concurrency());
  try {
    for (unsigned i = 0; i < count; ++i) {
      runtime->threads_.emplace_back([ctx = &runtime->workers_] { ctx->run(); });
    }
  } catch (const std::system_error& e) {
    return Error("cannot start the runtime's worker threads", Error(e.what()));
  }
  return runtime;
}

Runtime::~Runtime() {
  guard_.reset();
  workers_.stop();
  for (std::thread& t : threads_) {
    t.join();
  }
}

void Runtime::block_on(boost::asio::awaitable<void> routine) {
  boost::asio::io_context driver(1);
  boost::asio::co_spawn(driver, std::move(routine), [](const std::exception_ptr&) {
    // The run routine handles its own failures; an escaped exception ends it like any
    // other ending of the server.
  });
  driver.run();
}

}  // namespace tamber::hub
