// Linux launching: the parent's side. The program file (program_file_linux.cpp) has decided
// which bytes may run; the launch here runs them through launch_child_linux.cpp, checking
// around the exec that the file itself is still the verified one where it runs that. The
// child is then tracked through a pidfd, so a recycled process id can never be signalled by
// mistake. It leads a process group of its own, which holds the processes it starts, so that
// a stop ends them too.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/handle.hpp"
#include "platform/launch_child_linux.hpp"
#include "platform/open_file_limit.hpp"
#include "platform/output_drain_linux.hpp"
#include "platform/process.hpp"
#include "platform/program_image_linux.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {
namespace {

// A direct system call: older C libraries have no wrapper for it.
int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Starts the new process of `launch` from the bytes of `image` and returns once it has exec'd.
// Where the file itself can no longer be shown to be unchanged, the bytes run from a sealed
// copy instead, if it still holds the verified ones.
Result<LaunchedChild> launch_image(const ProgramImage& image, ChildLaunch launch) {
  const int fd = ProgramImageAccess::exec_fd(image);
  if (fd < 0) {
    return os_error(EBADF);
  }
  launch.image_fd = fd;
  if (!image.runs_own_file()) {
    return launch_child(launch);
  }
  if (ProgramImageAccess::unchanged(image)) {
    auto launched = launch_child(launch);
    if (launched && ProgramImageAccess::unchanged(image)) {
      ProgramImageAccess::let_writers_in(image);
      return launched;
    }
    if (launched) {
      // A writer came and went between the check and the exec: what runs may not be what
      // was hashed, so this child is ended before anything is handed to it.
      end_launched(*launched);
    } else if (launched.error().os_code() != ETXTBSY) {
      return launched;
    }
    // ETXTBSY: a writer opened the file after the check and waits for the lease.
  }
  auto copy = ProgramImageAccess::verified_copy(image);
  if (!copy) {
    return std::move(copy).error();
  }
  launch.image_fd = copy->get();
  return launch_child(launch);
}

}  // namespace

// ---- ChildProcess ------------------------------------------------------------------------

struct ChildProcess::State {
  UniqueFd pidfd;
  pid_t pid = -1;
  bool reaped = false;
};

struct ChildAccess {
  static ChildProcess make(UniqueFd pidfd, pid_t pid) {
    auto state = std::make_unique<ChildProcess::State>();
    state->pidfd = std::move(pidfd);
    state->pid = pid;
    return ChildProcess(std::move(state));
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::int64_t ChildProcess::id() const {
  return state_->pid;
}

Result<void> ChildProcess::terminate() {
  if (state_->reaped) {
    // Its id may belong to another process by now, and so may a group of that id.
    return os_error(ESRCH);
  }
  Result<void> ended;
  if (signal_pidfd(state_->pidfd.get(), SIGKILL) != 0) {
    ended = last_os_error();
  }
  // Then the rest of its tree: every process in its group. The group's id is the child's
  // process id, which no other process can be given before the child has been waited for,
  // even when the child itself has already exited or left the group. A group with nobody
  // left in it fails with ESRCH, which means there is nothing more to end.
  (void)::kill(-static_cast<pid_t>(state_->pid), SIGKILL);
  return ended;
}

Result<bool> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (state_->reaped) {
    return true;
  }
  if (timeout) {
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{state_->pidfd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready > 0) {
        break;
      }
      if (ready == 0) {
        return false;
      }
      if (errno != EINTR) {
        return last_os_error();
      }
    }
  }
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(state_->pidfd.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) {
      return last_os_error();
    }
  }
  state_->reaped = true;
  return true;
}

// ---- spawn -------------------------------------------------------------------------------

Result<SpawnedChild> spawn(const ProgramImage& image, const OsString& program_path,
                           const OsString& arg) {
  if (program_path.find('\0') != OsString::npos || arg.find('\0') != OsString::npos) {
    return os_error(EINVAL);
  }
  auto stderr_pipe = create_pipe();
  if (!stderr_pipe) {
    return std::move(stderr_pipe).error();
  }
  // Before the launch, so that no moment of the child's life depends on this process alone
  // for a reader of its standard error.
  keep_after_exit(stderr_pipe->read_end);

  // Everything the child needs is prepared here: it may not allocate.
  std::string argv0 = program_path;
  std::string argv1 = arg;
  std::array<char*, 3> argv{argv0.data(), argv1.data(), nullptr};
  const std::optional<rlimit> open_file_limit = original_open_file_limit();
  const ChildLaunch launch{-1, static_cast<int>(stderr_pipe->write_end.native()), argv.data(),
                           environ, open_file_limit ? &*open_file_limit : nullptr};
  auto launched = launch_image(image, launch);
  // Our copy of the child's end: the stderr pipe must report its end once the child's side
  // is gone.
  stderr_pipe->write_end = PipeWriter();
  if (!launched) {
    return std::move(launched).error();
  }
  return SpawnedChild{ChildAccess::make(std::move(launched->pidfd), launched->pid),
                      std::move(stderr_pipe->read_end)};
}

// ---- take_back_child ---------------------------------------------------------------------

Result<std::optional<LeftChild>> take_back_child() {
  return std::optional<LeftChild>();
}

}  // namespace tamber::platform
