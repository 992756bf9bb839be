// The output drain on its own: a child writing to a pipe whose owner (standing in for the
// service) reads every byte while it lives, then goes away; the drain keeps the child writing
// and ends with the child's pipe.
#include "platform/output_drain_linux.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.hpp"
#include "support/children.hpp"

namespace tamber::test_support {
namespace {

const std::string HELPER = TAMBER_HELPER_PATH;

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

// What /proc says of a process: its name and its command line, NULs as spaces.
std::string comm_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}
std::string cmdline_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::replace(all.begin(), all.end(), '\0', ' ');
  return all;
}

class OutputDrainTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (child_ > 0) {
      ::kill(-child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  // A name of this test's own: drains of other tests, and the service's, answer elsewhere.
  static std::string name() {
    return "test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  static Result<platform::OutputDrain> start() {
    return platform::OutputDrain::start(HELPER, name());
  }
  pid_t child_ = -1;
};

TEST_F(OutputDrainTest, KeepsAChildWritingAfterItsOwnerIsGoneAndEndsWithIt) {
  Result<platform::OutputDrain> started = start();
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
  Result<platform::OutputDrain> started = start();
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

// The next instance connects at the drain's name and takes back the child the first one told it
// of: the child's pidfd and its pipe, whose later lines it reads. Once that instance has gone
// too, the drain reads the pipe again, and it ends with the child.
TEST_F(OutputDrainTest, HandsTheTrackedChildToTheNextInstance) {
  Result<platform::OutputDrain> started = start();
  ASSERT_TRUE(started) << started.error().describe();
  std::optional<platform::OutputDrain> first(std::move(started).value());
  EXPECT_TRUE(first->answering());
  const pid_t drain_pid = first->pid();

  auto pipe = platform::create_pipe();
  ASSERT_TRUE(pipe);
  child_ = spawn_fixture("!tick=100", pipe->write_end);
  ASSERT_GT(child_, 0);
  pipe->write_end = platform::PipeWriter();
  ASSERT_TRUE(first->keep(pipe->read_end));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child_, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_TRUE(first->track(pidfd, pipe->read_end.native()));
  ::close(pidfd);
  ASSERT_EQ(read_lines(pipe->read_end, 3).size(), 3u);

  // An instance connected beside the first does not take the child from it.
  Result<std::optional<platform::OutputDrain>> early = platform::OutputDrain::connect(name());
  ASSERT_TRUE(early && early.value()) << (early ? "no drain" : early.error().describe());
  EXPECT_EQ(early.value()->pid(), drain_pid);
  first.reset();
  pipe->read_end = platform::PipeReader();

  Result<std::optional<platform::DrainedChild>> taken = early.value()->take_back();
  ASSERT_TRUE(taken && taken.value()) << (taken ? "nothing" : taken.error().describe());
  platform::DrainedChild& child = *taken.value();
  ASSERT_TRUE(child.stderr_pipe);
  EXPECT_EQ(descriptor_target(::getpid(), child.stderr_pipe.get()), descriptor_target(child_, 2));
  ASSERT_EQ(::syscall(SYS_pidfd_send_signal, child.pidfd.get(), 0, nullptr, 0), 0);
  // The drain read and discarded while no instance was there; from now on this one reads, and
  // the lines go on where the drain stopped.
  platform::PipeReader again(child.stderr_pipe.release());
  const std::vector<std::string> later = read_lines(again, 10);
  ASSERT_EQ(later.size(), 10u);
  int previous = -1;
  for (const std::string& line : later) {
    ASSERT_EQ(line.rfind("tick ", 0), 0u) << line;
    const int n = std::stoi(line.substr(5));
    if (previous >= 0) {
      EXPECT_EQ(n, previous + 1);
    }
    previous = n;
  }
  // That instance gone too, the drain reads the pipe again.
  early->reset();
  again = platform::PipeReader();
  const std::int64_t writes = write_calls(child_);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_GE(write_calls(child_), writes + 5) << "the child blocks or died: nobody reads";

  ::kill(-child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
  child_ = -1;
  EXPECT_TRUE(eventually([&] { return !process_running(drain_pid); }));
}

// Nothing to take back once the tracked child has ended, and none before one was tracked.
TEST_F(OutputDrainTest, HandsBackNothingWhenTheTrackedChildHasEnded) {
  Result<platform::OutputDrain> started = start();
  ASSERT_TRUE(started) << started.error().describe();
  Result<std::optional<platform::DrainedChild>> none = started->take_back();
  ASSERT_TRUE(none) << none.error().describe();
  EXPECT_FALSE(none.value());

  auto pipe = platform::create_pipe();
  ASSERT_TRUE(pipe);
  child_ = spawn_fixture("!sleep", pipe->write_end);
  ASSERT_GT(child_, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child_, 0));
  ASSERT_GE(pidfd, 0);
  ASSERT_TRUE(started->track(pidfd, pipe->read_end.native()));
  ::close(pidfd);
  ::kill(-child_, SIGKILL);
  ::waitpid(child_, nullptr, 0);
  child_ = -1;
  // The write end is still ours, so the pipe lives on: only the child's end tells.
  EXPECT_TRUE(eventually([&] {
    Result<std::optional<platform::DrainedChild>> taken = started->take_back();
    return taken && !taken.value();
  }));
}

// What a person or a script sends by name leaves the drain running; it is called what it is,
// and its command line is not the service's, so a pkill aimed at the service misses it.
TEST_F(OutputDrainTest, IgnoresTheSignalsSentByNameAndIsNamedForWhatItIs) {
  Result<platform::OutputDrain> started = start();
  ASSERT_TRUE(started) << started.error().describe();
  const pid_t drain_pid = started->pid();
  EXPECT_EQ(comm_of(drain_pid), "tamber-drain");
  const std::string cmdline = cmdline_of(drain_pid);
  EXPECT_EQ(cmdline.rfind("tamber-drain ", 0), 0u) << cmdline;
  EXPECT_EQ(cmdline.find("tamber-helper "), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(HELPER), std::string::npos) << cmdline;
  EXPECT_EQ(::getsid(drain_pid), drain_pid) << "a session of its own";
  for (const int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE}) {
    SCOPED_TRACE(::strsignal(sig));
    ASSERT_EQ(::kill(drain_pid, sig), 0);
    // Still answering: a take-back is a round trip through its loop.
    Result<std::optional<platform::DrainedChild>> taken = started->take_back();
    EXPECT_TRUE(taken) << taken.error().describe();
    EXPECT_TRUE(process_running(drain_pid));
  }
}

// Its state letter in /proc/PID/stat ('T' when stopped), or 0.
char state_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

// A stopped drain is continued by the instance that finds it silent, and serves it; one that
// stays silent (here a process that holds the name and never answers) is ended, and its name
// is free for a new drain. The peer is checked first: only a process of this user is ended.
TEST_F(OutputDrainTest, AStoppedDrainIsContinuedAndASilentOneEnded) {
  Result<platform::OutputDrain> started = start();
  ASSERT_TRUE(started) << started.error().describe();
  const pid_t drain_pid = started->pid();
  ASSERT_EQ(::kill(drain_pid, SIGSTOP), 0);
  ASSERT_TRUE(eventually([&] { return state_of(drain_pid) == 'T'; }));
  Result<std::optional<platform::OutputDrain>> found = platform::OutputDrain::connect(name());
  ASSERT_TRUE(found && found.value()) << (found ? "none" : found.error().describe());
  EXPECT_EQ(found.value()->pid(), drain_pid);
  EXPECT_NE(state_of(drain_pid), 'T');

  const std::string silent_name = name() + "-silent";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // Made before the fork: the child makes system calls only.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = "tamber-helper/output-drain/" + silent_name;
  std::memcpy(address.sun_path + 1, text.data(), text.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + text.size());
  const pid_t silent = ::fork();
  if (silent == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 4) != 0)
      ::_exit(1);
    (void)::write(ready[1], "x", 1);
    for (;;)
      ::pause();
  }
  ASSERT_GT(silent, 0);
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  Result<std::optional<platform::OutputDrain>> stuck = platform::OutputDrain::connect(silent_name);
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().describe().find("did not answer"), std::string::npos)
      << stuck.error().describe();
  int status = 0;
  ASSERT_EQ(::waitpid(silent, &status, 0), silent);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  Result<platform::OutputDrain> next = platform::OutputDrain::start(HELPER, silent_name);
  ASSERT_TRUE(next) << next.error().describe();
  EXPECT_TRUE(next->answering());
}

}  // namespace
}  // namespace tamber::test_support
