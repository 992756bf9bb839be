// The program file that a launch runs, held open from verification to launch.
//
// Hashing and launching go through one ProgramFile, so that the program that runs is the file
// that was hashed: nothing done to the path between the two can make something else run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/os_string.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

class ProgramImage;
#ifndef _WIN32
struct ChildLaunch;
struct LaunchedChild;
#endif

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

  // What process creation is handed to run these bytes; nothing usable (a negative
  // descriptor, an empty path) when the image could not be read.
#ifdef _WIN32
  // The final path of the held file, from which the system loads the image: in its plain
  // drive-letter or UNC form where that names the same file, as a start by hand would give.
  const std::wstring& launch_path() const;
#else
  // Starts the new process of `launch` (whose image descriptor is filled in here) from these
  // bytes and returns once it has exec'd. Where the file itself can no longer be shown to be
  // unchanged, the bytes run from a sealed copy instead, if it still holds the verified ones.
  Result<LaunchedChild> launch(ChildLaunch launch) const;
#endif

 private:
  friend class ProgramFile;
  struct State;
  explicit ProgramImage(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

#ifdef _WIN32
// The form of a final path (as GetFinalPathNameByHandleW gives it, with \\?\) that process
// creation is handed: "\\?\C:\..." becomes "C:\..." and "\\?\UNC\server\..." becomes
// "\\server\...", wherever that form fits within MAX_PATH and the system's own path rules
// leave it as it is, so that it names the same file; otherwise the path is kept.
std::wstring plain_launch_path(std::wstring_view final_path);
#endif

}  // namespace tamber::platform
