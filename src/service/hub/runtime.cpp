#include "service/hub/runtime.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <exception>
#include <system_error>

namespace tamber::hub {
namespace {

// The pool and loop the calling thread serves.
thread_local WorkerPool* current_pool = nullptr;
thread_local std::size_t current_index = 0;

// How often a stand-in looks whether the worker it stands in for is back.
constexpr auto STAND_IN_CHECK = std::chrono::milliseconds(5);

unsigned worker_count() {
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

WorkerPool* current_worker_pool() {
  return current_pool;
}

WorkerPool::WorkerPool(std::size_t count) {
  contexts_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The default concurrency hint: a stand-in may run a loop beside its worker for a moment.
    auto context = std::make_unique<boost::asio::io_context>();
    auto guard = boost::asio::make_work_guard(*context);
    contexts_.push_back(std::make_unique<Slot>(Slot{std::move(context), std::move(guard)}));
  }
}

WorkerPool::~WorkerPool() {
  stop();
  std::unique_lock lock(stand_ins_mutex_);
  stand_ins_done_.wait(lock, [this] { return stand_ins_ == 0; });
}

boost::asio::io_context& WorkerPool::next() {
  const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return *contexts_[index]->context;
}

void WorkerPool::run(std::size_t index) {
  current_pool = this;
  current_index = index;
  contexts_[index]->context->run();
  current_pool = nullptr;
}

void WorkerPool::stop() {
  for (auto& slot : contexts_) {
    slot->guard.reset();
    slot->context->stop();
  }
}

void WorkerPool::serve(Slot& slot, const std::shared_ptr<std::atomic<bool>>& done) {
  while (!done->load(std::memory_order_acquire) && !slot.context->stopped()) {
    slot.context->run_one_for(STAND_IN_CHECK);
  }
}

void WorkerPool::stand_in_for_current(const std::shared_ptr<std::atomic<bool>>& done) {
  if (current_pool != this) {
    return;
  }
  const std::size_t index = current_index;
  {
    std::lock_guard lock(stand_ins_mutex_);
    ++stand_ins_;
  }
  try {
    std::thread([this, index, done] {
      current_pool = this;
      current_index = index;
      serve(*contexts_[index], done);
      std::lock_guard lock(stand_ins_mutex_);
      if (--stand_ins_ == 0) {
        stand_ins_done_.notify_all();
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the worker's other connections wait for the handler, as they would
    // on a loop of its own.
    std::lock_guard lock(stand_ins_mutex_);
    if (--stand_ins_ == 0) {
      stand_ins_done_.notify_all();
    }
  }
}

Runtime::Runtime() : workers_(worker_count()) {}

Result<std::unique_ptr<Runtime>> Runtime::start() {
  std::unique_ptr<Runtime> runtime(new Runtime());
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
