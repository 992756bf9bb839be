// What the Linux launch (process_linux.cpp) is handed of a program image. Which bytes may run
// is the program file's decision (program_file_linux.cpp); the launch executes them and asks
// here, around the exec, whether the file itself can still be shown to be the verified one.
#pragma once

#include "platform/handle.hpp"
#include "platform/program_file.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

struct ProgramImageAccess {
  // The descriptor a launch executes, above the standard descriptors and close-on-exec;
  // negative when the image could not be read.
  static int exec_fd(const ProgramImage& image);

  // For an image that runs its own file: whether nobody has opened the file for writing since
  // before it was hashed (its read lease is intact).
  static bool unchanged(const ProgramImage& image);

  // For an image that runs its own file, once its program has exec'd: lets the writers that
  // wait for the file go on, which the system now refuses (ETXTBSY) while the program runs.
  static void let_writers_in(const ProgramImage& image);

  // For an image that runs its own file, when the file can no longer be shown to be
  // unchanged: a sealed in-memory copy of its bytes, made before any waiting writer goes on,
  // and ETXTBSY (what a start by hand would meet) when they are no longer the verified ones.
  // Lets the writers in either way.
  static Result<UniqueFd> verified_copy(const ProgramImage& image);
};

}  // namespace tamber::platform
