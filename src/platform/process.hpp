// Launching one verified child program, and the handle that keeps track of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/os_string.hpp"
#include "platform/pipe.hpp"
#include "platform/program_file.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

// A launched child. Owns the handles to it and closes them when destroyed; destroying it
// never ends the process.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ~ChildProcess();

  // The system's process id, for diagnostics.
  std::int64_t id() const;

  // Asks the system to end the process at once with exit code 1 (on POSIX: SIGKILL, which
  // is the nearest thing), and with it every process it has started that is still in its
  // job (Windows) or its process group (POSIX). The result is that of ending the process
  // itself. On POSIX a process that has put itself into a group or session of its own
  // escapes; a Windows job cannot be left.
  Result<void> terminate();

  // Waits until the process has ended and collects its exit status; no time limit when
  // `timeout` is empty. True once the process has ended, false when the time ran out first.
  Result<bool> wait(std::optional<std::chrono::milliseconds> timeout);

 private:
  friend struct ChildAccess;
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct SpawnedChild {
  ChildProcess process;
  PipeReader stderr_pipe;
};

// Starts `image` with exactly one argument, `arg`. The child is told `program_path` as its
// program name, gets the service's environment and current directory, inherits the
// service's standard input and output, has its standard error connected to a new pipe whose
// read end is returned, and inherits no other handle. It starts in a job (Windows) or a
// process group (POSIX) of its own, which the processes it starts join, and on POSIX with
// the descriptor limit the service had before raise_open_file_limit. A failure to start,
// including one that the system only reports from inside the new process, is the system's
// error.
Result<SpawnedChild> spawn(const ProgramImage& image, const OsString& program_path,
                           const OsString& arg);

// What an earlier instance of the service left running: the child it launched last (still
// in its job or process group, so that a stop ends its whole tree) and, where it can be had,
// the read end of that child's standard-error pipe, so that its lines reach the log again.
struct LeftChild {
  ChildProcess process;
  std::optional<PipeReader> stderr_pipe;
};

// Takes over the child that an earlier instance of the service left running, however that
// instance ended (a stop, a crash, a kill, an upgrade). Called once at start-up, before the
// first request is served. Empty when there is none, or when it has ended since.
Result<std::optional<LeftChild>> take_back_child();

}  // namespace tamber::platform
