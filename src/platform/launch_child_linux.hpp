// The child side of the Linux launch: a vfork-style clone that sets up the new process and
// executes the program image.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include "platform/handle.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

// What the new process is given, prepared by the caller: between clone and exec the child
// may not allocate.
struct ChildLaunch {
  int image_fd;   // executed with execveat(AT_EMPTY_PATH); above the standard descriptors;
                  // the launch in process_linux.cpp fills it in
  int stderr_fd;  // becomes the child's standard error; above the standard descriptors
  char* const* argv;
  char* const* envp;
  const rlimit* open_file_limit;  // the descriptor limit to give the program; null: ours
};

struct LaunchedChild {
  pid_t pid;
  UniqueFd pidfd;
};

// Starts a process that puts every signal back to its default disposition with an empty
// mask, takes `stderr_fd` as its standard error, keeps the service's standard input and
// output, closes every other descriptor, leads a new process group whose id is its process
// id, and executes the image. Returns once it has exec'd.
// On a failure, inside the new process or after, that process has been reaped.
Result<LaunchedChild> launch_child(const ChildLaunch& launch);

// Kills a child that launch_child started and waits for it, when it must not run on.
void end_launched(const LaunchedChild& child);

}  // namespace tamber::platform
