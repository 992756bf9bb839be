// The program file that a launch runs, held open from verification to launch.
//
// Hashing and launching go through one ProgramFile, so that the program that runs is the file
// that was hashed: nothing done to the path between the two can make something else run.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "platform/os_string.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

class ProgramImage;

// The failure of a hash that was given up.
inline Error abandoned_error() {
  return Error("the hash was given up: nobody waits for it any more");
}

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
  // Fails, before the next read, once `abandoned` is stopped.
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

  // What process creation is handed to run these bytes; nothing usable (a negative
  // descriptor, an empty path) when the image could not be read.
#ifdef _WIN32
  // The final path of the held file, from which the system loads the image.
  const std::wstring& launch_path() const;
#else
  // A close-on-exec descriptor above the standard ones, for execveat with AT_EMPTY_PATH.
  int launch_fd() const;
#endif

 private:
  friend class ProgramFile;
  struct State;
  explicit ProgramImage(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tamber::platform
