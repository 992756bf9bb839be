// The output drain on its own: a child writing to a pipe whose owner (standing in for the
// service) reads every byte while it lives, then goes away; the drain keeps the child writing
// and ends with the child's pipe.
#include "platform/output_drain_linux.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.hpp"
#include "support/children.hpp"

namespace tamber::testing {
namespace {

// Running, not merely not yet reaped: the drain is no child of ours, so whoever adopted it
// waits for it.
bool process_running(std::int64_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return false;
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The fixture child with `script`, its standard error the pipe's write end, in a process group
// of its own as the service's children are.
pid_t spawn_fixture(const std::string& script, const platform::PipeWriter& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, static_cast<int>(err.native()), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::string program = FIXTURE;
  std::string arg = script;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

// Reads lines from `pipe` until `count` have come.
std::vector<std::string> read_lines(platform::PipeReader& pipe, std::size_t count) {
  std::vector<std::string> lines;
  std::string partial;
  char buffer[256];
  while (lines.size() < count) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0)
      break;
    partial.append(buffer, *n);
    for (std::size_t lf; (lf = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, lf));
      partial.erase(0, lf + 1);
    }
  }
  return lines;
}

class OutputDrainTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (child_ > 0) {
      ::kill(-child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  pid_t child_ = -1;
};

TEST_F(OutputDrainTest, KeepsAChildWritingAfterItsOwnerIsGoneAndEndsWithIt) {
  Result<platform::OutputDrain> started = platform::OutputDrain::start();
  ASSERT_TRUE(started) << started.error().describe();
  std::optional<platform::OutputDrain> drain(std::move(started).value());
  const pid_t drain_pid = drain->pid();
  EXPECT_TRUE(process_running(drain_pid));
  EXPECT_EQ(children_of(::getpid()), std::vector<std::int64_t>{}) << "the drain is no child";

  auto pipe = platform::create_pipe();
  ASSERT_TRUE(pipe);
  child_ = spawn_fixture("!tick=100", pipe->write_end);
  ASSERT_GT(child_, 0);
  pipe->write_end = platform::PipeWriter();
  ASSERT_TRUE(drain->keep(pipe->read_end));
  const std::string target = descriptor_target(child_, 2);
  ASSERT_NE(target, "");

  // While the owner lives the drain reads nothing: every line reaches the owner, in order.
  const std::vector<std::string> lines = read_lines(pipe->read_end, 20);
  ASSERT_EQ(lines.size(), 20u);
  for (std::size_t i = 0; i < lines.size(); ++i)
    EXPECT_EQ(lines[i], "tick " + std::to_string(i + 1));
  const std::vector<std::int64_t> holders = holders_of(target);
  EXPECT_NE(std::find(holders.begin(), holders.end(), drain_pid), holders.end());

  // The owner's end, as the end of its process would bring it: its read end and its side of
  // the drain's socket close.
  pipe->read_end = platform::PipeReader();
  drain.reset();
  const std::int64_t writes_at_end = write_calls(child_);
  ASSERT_GE(writes_at_end, 0);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  int status = 0;
  EXPECT_EQ(::waitpid(child_, &status, WNOHANG), 0)
      << "the child ended: " << (WIFSIGNALED(status) ? ::strsignal(WTERMSIG(status)) : "exit");
  // A tick every 100 ms is 50 in that time; any write into a pipe without a reader would
  // have ended it.
  EXPECT_GE(write_calls(child_), writes_at_end + 5);
  EXPECT_TRUE(process_running(drain_pid));

  // The child's end closes the pipe, and the drain, which held nothing else, ends.
  ::kill(-child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
  child_ = -1;
  EXPECT_TRUE(eventually([&] { return !process_running(drain_pid); }));
  EXPECT_EQ(holders_of(target), std::vector<std::int64_t>{});
}

TEST_F(OutputDrainTest, LetsGoOfAPipeWhoseWritersAreGoneAndEndsAtOnceWhenItHoldsNothing) {
  Result<platform::OutputDrain> started = platform::OutputDrain::start();
  ASSERT_TRUE(started) << started.error().describe();
  std::optional<platform::OutputDrain> drain(std::move(started).value());
  const pid_t drain_pid = drain->pid();

  auto pipe = platform::create_pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(drain->keep(pipe->read_end));
  const std::string target =
      descriptor_target(::getpid(), static_cast<int>(pipe->read_end.native()));
  const auto drain_holds = [&] {
    const std::vector<std::int64_t> holders = holders_of(target);
    return std::find(holders.begin(), holders.end(), drain_pid) != holders.end();
  };
  EXPECT_TRUE(eventually(drain_holds));
  // Its writer gone while the owner lives: the drain closes its copy, and the owner still
  // reads what was written.
  ASSERT_TRUE(pipe->write_end.write_all("last\n"));
  pipe->write_end = platform::PipeWriter();
  EXPECT_TRUE(eventually([&] { return !drain_holds(); }));
  EXPECT_EQ(read_lines(pipe->read_end, 1), std::vector<std::string>{"last"});

  drain.reset();
  EXPECT_TRUE(eventually([&] { return !process_running(drain_pid); }));
}

}  // namespace
}  // namespace tamber::testing
