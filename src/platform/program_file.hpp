// The program file that a launch runs, held open from verification to launch.
//
// Hashing and launching go through one ProgramFile, so that the program that runs is the file
// that was hashed: nothing done to the path between the two can make something else run. The
// launch itself is the process's (spawn in process.hpp).
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "platform/os_string.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

class ProgramImage;

// Where a launch takes the program's bytes from.
enum class LaunchFrom {
  // The file itself wherever the system can keep it unchanged from the hash until the program
  // runs (Windows: always, by the sharing mode; Linux: under a read lease), else a sealed copy.
  own_file,
  // Linux: always a sealed in-memory copy of the verified bytes, as where no lease can be had
  // (tests take this path on purpose). Windows runs the held file either way.
  sealed_copy,
};

// A program file held open for verification and launch.
class ProgramFile {
 public:
  // Opens the existing file `path` (relative to the current directory) for reading. Fails when
  // it cannot be opened, is not a regular file, or `path` is not usable as a file name. On
  // Linux it also takes the read lease that lets a launch run the file itself, where it can.
  static Result<ProgramFile> open(const OsString& path, LaunchFrom from = LaunchFrom::own_file);

  ProgramFile(ProgramFile&&) noexcept;
  ProgramFile& operator=(ProgramFile&&) noexcept;
  ~ProgramFile();

  // The digest text of the whole content, streamed from the start (sha256_stream). Fails,
  // before the next read, once `abandoned` is stopped (abandoned_error()).
  Result<std::string> sha256(const std::stop_token& abandoned = {});

  // Fixes the bytes that a launch will run. Fails like a launch of the file from its path
  // would (the system's EACCES error) when it could not have run from there: no execute
  // permission for the service, or a file system mounted without execution rights.
  Result<ProgramImage> freeze();

 private:
  struct State;
  explicit ProgramFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The bytes of a program as they will run; they stay fixed for as long as this object lives.
class ProgramImage {
 public:
  ProgramImage(ProgramImage&&) noexcept;
  ProgramImage& operator=(ProgramImage&&) noexcept;
  ~ProgramImage();

  // The digest text of exactly the bytes that will run; empty when reading them failed.
  const std::string& sha256() const;

  // Whether a launch runs the file itself, rather than a copy of its bytes.
  bool runs_own_file() const;

 private:
  friend class ProgramFile;
  // What process creation is handed of the image, which each system's launch (process_*.cpp)
  // takes through its program_image_*.hpp.
  friend struct ProgramImageAccess;
  struct State;
  explicit ProgramImage(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tamber::platform
