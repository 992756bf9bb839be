// The process supervisor: verifies the program by its SHA-256 digest, launches it with one
// argument, keeps the one child in the process-wide ChildSlot and stops it again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/audit.hpp"
#include "platform/pipe.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "service/hub/supervisor/log_ring.hpp"
#include "service/hub/supervisor/start_params.hpp"

namespace tamber::supervisor {

// What the service holds of one launched child. Releasing it closes the process handle(s);
// it never ends the process. Standard input and output are not piped, and the read end of
// standard error belongs to the capture thread from the launch on, so the record holds no
// pipe end at all.
struct ChildRecord {
  platform::ChildProcess process;
};

// The one tracked child, or nothing, behind its mutex. Lock order: a ChildSlot's lock is
// always taken before a LogRing's.
class ChildSlot {
 public:
  ChildSlot() = default;
  ChildSlot(const ChildSlot&) = delete;
  ChildSlot& operator=(const ChildSlot&) = delete;

  // The process id of the tracked child, if there is one.
  std::optional<std::int64_t> child_id_ForTesting() const;

 private:
  friend class Supervisor;
  mutable std::mutex mutex_;
  std::optional<ChildRecord> record_;
};

// Turns at verifying a program: at most `limit` starts hash a file at once, however many
// ask. A hash keeps a core busy for as long as the file takes to read, and a client could
// otherwise have every core hashing files of a terabyte; each hash holds a descriptor, too.
class HashTurns {
 public:
  explicit HashTurns(std::size_t limit);
  HashTurns(const HashTurns&) = delete;
  HashTurns& operator=(const HashTurns&) = delete;

  // Waits for a turn. False, without a turn, once `abandoned` is stopped first.
  bool acquire(const std::stop_token& abandoned);
  void release();

  // Takes a turn if one is free now, without waiting.
  bool try_acquire_ForTesting();
  std::size_t in_use_ForTesting() const;

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable_any freed_;
  std::size_t in_use_ = 0;
};

// The process-wide turns: as many as the CPUs the process may use (platform/cpu_count.hpp),
// the count its event loops have too. A hash runs on one of the BLOCKING_THREADS, so at most
// that many hash at once whatever the count, and the descriptor reserve covers those.
HashTurns& hash_turns();

// Points where tests step in; the defaults are the real behaviour.
struct SupervisorHooks {
  // The turns the supervisor's starts share; the process-wide ones when not set.
  HashTurns* turns = nullptr;
  // After the streamed digest has matched, before the content to run is fixed.
  std::function<void()> after_verification;
  // After the content to run has been fixed and verified, before the process is created.
  std::function<void()> before_launch;
  // Replaces the termination request of a stop.
  std::function<Result<void>(platform::ChildProcess&)> terminate;
  // Runs `body` on a new detached thread; may throw as std::thread's constructor does.
  std::function<void(std::function<void()> body)> start_thread;
  // Where a launch takes the program from; tests make it the sealed copy.
  platform::LaunchFrom launch_from = platform::LaunchFrom::own_file;
  // How long a stop waits for a child whose termination was refused before it lets go of
  // the record and leaves the process untracked.
  std::chrono::milliseconds refused_stop_wait{5000};
  // Where the administrators' record goes; the system's (platform::write_audit) when not set.
  std::function<void(platform::AuditLevel, std::string_view)> audit;
};

class Supervisor {
 public:
  // `expected_sha256` is the digest text of the one program this supervisor may launch.
  Supervisor(std::string expected_sha256, LogRing& log, ChildSlot& slot,
             SupervisorHooks hooks = {});
  // A supervisor that may launch only the program the service is built to allow.
  Supervisor(LogRing& log, ChildSlot& slot, SupervisorHooks hooks = {});
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The reply text: empty after a successful launch, else the mismatch message or the
  // launch failure (which is also appended to the log). A file that cannot be opened or
  // read gets the mismatch message with an empty digest, unless the service itself ran
  // short of descriptors or memory: that is answered and logged like a launch failure. Once
  // `abandoned` is stopped, the program is no longer hashed (within a read) and the reply is
  // the mismatch message with the empty digest, as for a file that cannot be read; the
  // sessions never send it. Every start leaves one record for administrators (what was asked, by
  // `requester`, and what came of it): never the token, the client's texts quoted and cut.
  std::string start_process(const StartParams& params, std::stop_token abandoned = {},
                            const platform::Requester& requester = {});

  // Terminates the recorded child, waits for it and forgets it; always "". Leaves a record
  // of the process it ended, or that there was none.
  std::string stop_process(const platform::Requester& requester = {});

  // Records the child an earlier instance of the service left running, as if this one had
  // launched it: a stop ends it, a start stops it first. Its standard-error pipe, when there
  // is one, gets a capture thread as a launch's does, so its later lines reach the log. Meant
  // for the empty slot at start-up; a slot that holds a child already keeps it, and the left
  // one is ended, so that there is never more than one.
  void take_back(platform::LeftChild left);

  // The log the child's lines and the launch failures go to.
  const LogRing& log() const { return log_; }

 private:
  // What a stop did, for the administrators' record: "ended pid N", what failed, or
  // nothing when there was no child.
  struct Ended {
    std::string what;
    bool failed = false;
  };
  // Takes the record out of the slot, if it holds one, and ends its child. Called with the
  // slot's lock held.
  Ended stop_locked();
  // Ends the child of `record` and releases the record. Called with the slot's lock held.
  Ended end_child(ChildRecord record);
  // Starts the capture thread that owns `pipe` from then on; the failure text when the
  // thread cannot be started.
  std::optional<std::string> start_capture(platform::PipeReader pipe);
  // Launch steps run under the slot's lock; the reply text.
  std::string launch_locked(const StartParams& params, Result<platform::ProgramImage>& image);

  std::string expected_;
  LogRing& log_;
  ChildSlot& slot_;
  SupervisorHooks hooks_;
};

// The digest text of the file at `path`: SHA-256 of its content read to its end in pieces of
// 4096 bytes. Fails when the file cannot be opened or read.
Result<std::string> file_sha256_ForTesting(std::string_view path);

// "The SHA256 hash of the program requesting execution is: <digest>. The helper program only
// allows execution of applications with the SHA256 hash: <expected>."
std::string mismatch_message(std::string_view digest, std::string_view expected);

// The digest text of the program the service is built to allow.
std::string_view expected_sha256_ForTesting();

}  // namespace tamber::supervisor
