#include "service/hub/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/probes.hpp"

namespace tamber::runtime {
namespace {

namespace asio = boost::asio;

// Long enough that only a task that can never run reaches it; no speed is measured.
constexpr auto NEVER = std::chrono::seconds(30);

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Runtime::start();
    ASSERT_TRUE(started) << started.error().describe();
    runtime_ = std::move(started).value();
  }

  asio::io_context& loop() { return test_support::Probe::loop(runtime_->workers(), 0); }

  std::unique_ptr<Runtime> runtime_;
};

TEST(WorkerPoolTest, ConnectionsFillTheFirstLoopsThenGoWhereFewestAre) {
  constexpr std::size_t FILL = CONNECTIONS_BEFORE_NEXT_LOOP;
  WorkerPool pool(3);
  std::vector<WorkerPool::Seat> seats;
  auto seated = [&pool] {
    return std::vector<std::size_t>{test_support::Probe::seated(pool, 0),
                                    test_support::Probe::seated(pool, 1),
                                    test_support::Probe::seated(pool, 2)};
  };
  // The first loop takes its fill before the second is given any, and so on.
  for (std::size_t i = 0; i < FILL + 1; ++i) {
    seats.push_back(pool.seat());
  }
  EXPECT_EQ(seated(), (std::vector<std::size_t>{FILL, 1, 0}));
  EXPECT_EQ(&seats.front().context(), &test_support::Probe::loop(pool, 0));
  EXPECT_EQ(&seats.back().context(), &test_support::Probe::loop(pool, 1));
  for (std::size_t i = 0; i < 2 * FILL - 1; ++i) {
    seats.push_back(pool.seat());
  }
  EXPECT_EQ(seated(), (std::vector<std::size_t>{FILL, FILL, FILL}));
  // Every loop full: the one holding the fewest, the earliest of equals.
  seats.push_back(pool.seat());
  seats.push_back(pool.seat());
  EXPECT_EQ(seated(), (std::vector<std::size_t>{FILL + 1, FILL + 1, FILL}));
  // A seat given back makes room where it was, and that loop is filled again first.
  seats.erase(seats.begin() + 1);  // one of the first loop's
  seats.erase(seats.begin() + 1);
  EXPECT_EQ(seated(), (std::vector<std::size_t>{FILL - 1, FILL + 1, FILL}));
  seats.push_back(pool.seat());
  EXPECT_EQ(&seats.back().context(), &test_support::Probe::loop(pool, 0));
  // A moved seat is counted once, and given back once.
  WorkerPool::Seat moved = std::move(seats.back());
  seats.pop_back();
  EXPECT_EQ(test_support::Probe::seated(pool, 0), FILL);
  moved = WorkerPool::Seat();
  EXPECT_EQ(test_support::Probe::seated(pool, 0), FILL - 1);
  seats.clear();
  EXPECT_EQ(seated(), (std::vector<std::size_t>{0, 0, 0}));
}

// A handler that runs out of memory takes only its own work with it: the loop goes on.
TEST_F(RuntimeTest, LoopGoesOnAfterAHandlerThrows) {
  asio::post(loop(), [] { throw std::bad_alloc(); });
  std::promise<void> ran;
  asio::post(loop(), [&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(NEVER), std::future_status::ready);
}

template <class Work>
asio::awaitable<void> await_into(asio::any_io_executor blocking, Work work,
                                 std::shared_ptr<std::promise<int>> result) {
  try {
    result->set_value(co_await run_blocking(blocking, std::move(work)));
  } catch (...) {
    result->set_exception(std::current_exception());
  }
}

// Awaits `work` on the runtime's blocking pool from a coroutine on loop 0, and reports the
// value (or the failure) through the returned future.
template <class Work>
std::future<int> await_on_loop(Runtime& runtime, Work work) {
  auto result = std::make_shared<std::promise<int>>();
  std::future<int> future = result->get_future();
  asio::co_spawn(test_support::Probe::loop(runtime.workers(), 0),
                 await_into(runtime.blocking(), std::move(work), result), asio::detached);
  return future;
}

TEST_F(RuntimeTest, BlockingWorkLeavesTheWorkersOtherTasksRunning) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> other_ran;

  std::future<int> result = await_on_loop(*runtime_, [released] {
    released.wait();
    return 7;
  });
  asio::post(loop(), [&] { other_ran.set_value(); });

  EXPECT_EQ(other_ran.get_future().wait_for(NEVER), std::future_status::ready);
  release.set_value();
  ASSERT_EQ(result.wait_for(NEVER), std::future_status::ready);
  EXPECT_EQ(result.get(), 7);
}

TEST_F(RuntimeTest, BlockingWorkRunsAwayFromTheWorkerAndResumesOnIt) {
  std::promise<std::thread::id> worker_thread;
  asio::post(loop(), [&] { worker_thread.set_value(std::this_thread::get_id()); });
  const std::thread::id worker = worker_thread.get_future().get();

  std::thread::id ran_on;
  std::promise<std::thread::id> resumed_on;
  asio::co_spawn(
      loop(),
      [&]() -> asio::awaitable<void> {
        co_await run_blocking(runtime_->blocking(), [&] { ran_on = std::this_thread::get_id(); });
        resumed_on.set_value(std::this_thread::get_id());
      },
      asio::detached);

  std::future<std::thread::id> resumed = resumed_on.get_future();
  ASSERT_EQ(resumed.wait_for(NEVER), std::future_status::ready);
  EXPECT_EQ(resumed.get(), worker);
  EXPECT_NE(ran_on, worker);
}

TEST_F(RuntimeTest, BlockingWorksRunBesideEachOther) {
  // Each waits for the other to have begun: both can finish only if they run at once, as a
  // stop must while a long hash is under way.
  std::promise<void> first_began;
  std::promise<void> second_began;
  std::shared_future<void> first = first_began.get_future().share();
  std::shared_future<void> second = second_began.get_future().share();
  std::future<int> a = await_on_loop(*runtime_, [&] {
    first_began.set_value();
    return second.wait_for(NEVER) == std::future_status::ready ? 1 : 0;
  });
  std::future<int> b = await_on_loop(*runtime_, [&] {
    second_began.set_value();
    return first.wait_for(NEVER) == std::future_status::ready ? 2 : 0;
  });
  ASSERT_EQ(a.wait_for(NEVER), std::future_status::ready);
  ASSERT_EQ(b.wait_for(NEVER), std::future_status::ready);
  EXPECT_EQ(a.get(), 1);
  EXPECT_EQ(b.get(), 2);
}

TEST_F(RuntimeTest, AFailureOfBlockingWorkReachesTheAwaitingCoroutine) {
  std::future<int> result =
      await_on_loop(*runtime_, []() -> int { throw std::runtime_error("no memory"); });
  ASSERT_EQ(result.wait_for(NEVER), std::future_status::ready);
  EXPECT_THROW(result.get(), std::runtime_error);
}

}  // namespace
}  // namespace tamber::runtime
