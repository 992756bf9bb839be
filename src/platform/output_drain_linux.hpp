// The drain that keeps children's standard error readable after the service has gone, and
// hands the last child back to the next instance of the service.
//
// A started program outlives the service. On Linux, a write to a pipe whose every read end
// is closed raises SIGPIPE and ends the writer, so when the service's process ends (a stop, a
// crash, SIGKILL) the read end must stay open somewhere until the program closes its side.
// The drain is one small process, this executable run again in a mode of its own (its
// command line "tamber-drain --serve-output-drain NAME", so that nothing that looks for the
// service by name finds the drain), with a session of its own: a stop's process-group kill,
// a terminal's interrupt and its hang-up never reach it, and it ignores the signals a person
// or a script sends by name. It is handed a duplicate of every child's read end at the
// child's launch, and the launched child's pidfd. A pipe whose service is connected is only
// held, so capture gets every byte; once that service has gone, however it ended, the drain
// reads and discards what the pipe brings until its writers have all closed it.
//
// The drain answers at a name of its own in the abstract socket namespace, one per listening
// port (NAME), where the next instance of the service finds it: that instance connects,
// both sides check that the other runs as the same user, and it asks for the child it was
// told of last. It gets that child's pidfd and a duplicate of its pipe's read end, and reads
// the pipe again from then on; the drain goes on holding its own copy. The new instance
// hands its own children to the same drain, so one drain serves every instance in turn, and
// it ends once no service is connected and it holds no pipe and no running child.
//
// Every message travels over a stream socket: a hand-over is either taken or, after a
// bounded wait, a failure. A drain that takes nothing within the bound is continued (SIGCONT:
// it may have been stopped) and given one more; a drain that is gone, or still takes nothing,
// is replaced. The service says so on its standard error either way.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/handle.hpp"
#include "platform/os_string.hpp"
#include "platform/pipe.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

// What the drain hands back: the child it was told of last, while that runs, and the read
// end of its standard-error pipe, unless the child has closed its side.
struct DrainedChild {
  UniqueFd pidfd;
  UniqueFd stderr_pipe;
};

// One service's connection to a drain.
class OutputDrain {
 public:
  // Starts a new drain from `executable` (this program; /proc/self/exe for the service), to
  // answer at `name` unless another process holds that name already (answering() says).
  static Result<OutputDrain> start(const std::string& executable, const std::string& name);

  // Connects to the drain answering at `name`: empty when none does. A drain that does not
  // greet within a bounded wait is ended, and that is the failure.
  static Result<std::optional<OutputDrain>> connect(const std::string& name);

  // Hands the drain a duplicate of `read_end`, a pipe of this service's.
  Result<void> keep(const PipeReader& read_end) const;
  // Tells the drain the child just launched: its pidfd and its pipe's read end.
  Result<void> track(int pidfd, NativeHandle read_end) const;
  // Asks for the child the drain was told of last, once it no longer belongs to a connected
  // service; empty when there is none or it has ended.
  Result<std::optional<DrainedChild>> take_back() const;

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  bool answering() const { return answering_; }

  // Ends the drain at once and waits, within a bound, until it has.
  void end() const;

  // Continues a drain that may have been stopped; whether one was since last asked.
  bool resume() const;
  bool take_continued() const;

  // Destroying the connection is what the end of the service does: the drain then reads out
  // what this service handed it.

 private:
  OutputDrain(UniqueFd socket, UniqueFd pidfd, pid_t pid, bool answering)
      : socket_(std::move(socket)), pidfd_(std::move(pidfd)), pid_(pid), answering_(answering) {}
  Result<void> send(unsigned kind, const int* fds, int count) const;

  UniqueFd socket_;
  UniqueFd pidfd_;
  pid_t pid_;
  bool answering_;
  mutable bool continued_ = false;
};

// Whether `args` (the process's command line) asks for the drain mode, and that mode itself,
// which never returns.
bool is_output_drain_command_line(const std::vector<OsString>& args);
[[noreturn]] void run_output_drain(const std::vector<OsString>& args);

// The process-wide drain of the service: the one answering at `name`, or a new one. Call once
// at start-up; without a drain the service runs as before, and a child it starts is ended by
// its next write to standard error once the service is gone. Failures are said on standard
// error.
void install_output_drain(const std::string& name);

// Hands `read_end` to the installed drain, if there is one; a drain that is gone or does not
// take it is replaced, and the new one is handed the tracked child and `read_end`.
void keep_after_exit(const PipeReader& read_end);

// Tells the installed drain the child just launched, so that a later instance can take it.
void track_after_exit(int pidfd, const PipeReader& read_end);

// Takes the child an earlier instance left from the installed drain.
Result<std::optional<DrainedChild>> take_back_from_drain();

// The installed drain's process id, or -1: for diagnostics and tests.
pid_t output_drain_pid();

}  // namespace tamber::platform
