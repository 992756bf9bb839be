// Verified launching of one child program, and the handle that keeps track of it.
//
// Hashing and launching go through one ProgramFile, so that the program that runs is the file
// that was hashed: nothing done to the path between the two can make something else run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/os_string.hpp"
#include "platform/pipe.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

class ProgramImage;

// A program file held open for verification and launch.
class ProgramFile {
 public:
  // Opens the existing file `path` (relative to the current directory) for reading. Fails when
  // it cannot be opened, is not a regular file, or `path` is not usable as a file name.
  static Result<ProgramFile> open(const OsString& path);

  ProgramFile(ProgramFile&&) noexcept;
  ProgramFile& operator=(ProgramFile&&) noexcept;
  ~ProgramFile();

  // The digest text of the whole content, streamed from the start in reads of 4096 bytes.
  Result<std::string> sha256();

  // Fixes the bytes that a launch will run. Fails like a launch of the file from its path
  // would (the system's EACCES error) when it could not have run from there: no execute
  // permission for the service, or a file system mounted without execution rights.
  Result<ProgramImage> freeze();

 private:
  struct State;
  explicit ProgramFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The bytes of a program as they will run.
class ProgramImage {
 public:
  ProgramImage(ProgramImage&&) noexcept;
  ProgramImage& operator=(ProgramImage&&) noexcept;
  ~ProgramImage();

  // The digest text of exactly the bytes that will run; empty when reading them failed.
  const std::string& sha256() const;

 private:
  friend class ProgramFile;
  friend struct ImageAccess;
  struct State;
  explicit ProgramImage(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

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
  // is the nearest thing).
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
// read end is returned, and inherits no other handle. A failure to start, including one
// that the system only reports from inside the new process, is the system's error.
Result<SpawnedChild> spawn(const ProgramImage& image, const OsString& program_path,
                           const OsString& arg);

}  // namespace tamber::platform
