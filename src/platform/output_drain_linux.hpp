// The drain that keeps children's standard error readable after the service has gone.
//
// A started program outlives the service. On Linux, a write to a pipe whose every read end
// is closed raises SIGPIPE and ends the writer, so when the service's process ends (a stop, a
// crash, SIGKILL) the read end must stay open somewhere until the program closes its side.
// The drain is one small process, forked while the service is still single-threaded, that is
// handed a duplicate of every child's read end at its launch. While the service lives it
// holds them and reads nothing, so capture gets every byte; it closes each once the pipe's
// writers are all gone. Once the service is gone (its end of the drain's socket closes,
// which the kernel does for any end of a process), it reads and discards what it holds until
// every pipe has reached its end, then exits. It has a session of its own, so a stop's
// process-group kill, a terminal's interrupt and its hang-up never reach it.
#pragma once

#include "platform/handle.hpp"
#include "platform/pipe.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

class OutputDrain {
 public:
  // Forks the drain process. Call it before any thread runs: the fork copies only the
  // calling thread, and the drain must not depend on locks other threads might hold.
  static Result<OutputDrain> start();

  // Hands the drain a duplicate of `read_end`. Never blocks; a drain that is gone or full is
  // a failure, and that child's output then ends with this process as before.
  Result<void> keep(const PipeReader& read_end) const;

  // The drain's process id (it is not a child of this process), for diagnostics and tests.
  pid_t pid() const { return pid_; }

  // Destroying the drain closes this side of its socket, as the end of the process does: it
  // then reads out what it holds and exits.

 private:
  OutputDrain(UniqueFd socket, pid_t pid) : socket_(std::move(socket)), pid_(pid) {}
  UniqueFd socket_;
  pid_t pid_;
};

// The process-wide drain that spawn hands every new standard-error pipe to: none until this
// is called, once, before any thread runs. It is kept until the process ends.
void install_output_drain(OutputDrain drain);

// Hands `read_end` to the installed drain, if there is one; a failure is ignored (the child
// then runs as it would without a drain).
void keep_after_exit(const PipeReader& read_end);

}  // namespace tamber::platform
