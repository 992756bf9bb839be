#include "service/hub/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <vector>

namespace tamber::hub {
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

  asio::io_context& loop() { return runtime_->workers().at(0); }

  std::unique_ptr<Runtime> runtime_;
};

TEST_F(RuntimeTest, ConnectionsAreSpreadOverEveryLoopInTurn) {
  WorkerPool& pool = runtime_->workers();
  ASSERT_GE(pool.size(), 1u);
  std::vector<asio::io_context*> first_round;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    first_round.push_back(&pool.next());
  }
  EXPECT_EQ(std::set<asio::io_context*>(first_round.begin(), first_round.end()).size(),
            pool.size());
  for (std::size_t i = 0; i < pool.size(); ++i) {
    EXPECT_EQ(&pool.next(), first_round[i]) << i;
  }
}

TEST_F(RuntimeTest, BlockingWorkLeavesTheWorkersOtherTasksRunning) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<int> blocked_result;
  std::promise<void> other_ran;

  asio::post(loop(), [&] {
    blocked_result.set_value(run_blocking([&] {
      released.wait();
      return 7;
    }));
  });
  asio::post(loop(), [&] { other_ran.set_value(); });

  EXPECT_EQ(other_ran.get_future().wait_for(NEVER), std::future_status::ready);
  release.set_value();
  std::future<int> result = blocked_result.get_future();
  ASSERT_EQ(result.wait_for(NEVER), std::future_status::ready);
  EXPECT_EQ(result.get(), 7);
}

TEST_F(RuntimeTest, BlockingWorkOnAStandInIsStoodInForToo) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> first_done;
  std::promise<void> second_done;
  std::promise<void> third_ran;

  auto block = [&](std::promise<void>& done) {
    run_blocking([&] { released.wait(); });
    done.set_value();
  };
  asio::post(loop(), [&] { block(first_done); });
  asio::post(loop(), [&] { block(second_done); });
  asio::post(loop(), [&] { third_ran.set_value(); });

  EXPECT_EQ(third_ran.get_future().wait_for(NEVER), std::future_status::ready);
  release.set_value();
  EXPECT_EQ(first_done.get_future().wait_for(NEVER), std::future_status::ready);
  EXPECT_EQ(second_done.get_future().wait_for(NEVER), std::future_status::ready);
}

TEST(RunBlocking, OutsideAWorkerJustRunsTheWork) {
  EXPECT_EQ(current_worker_pool(), nullptr);
  EXPECT_EQ(run_blocking([] { return std::string("done"); }), "done");
  int calls = 0;
  run_blocking([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tamber::hub
