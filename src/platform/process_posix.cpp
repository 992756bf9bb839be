// Linux launching. What runs is a sealed in-memory copy of the verified file (started with
// execveat on the copy's descriptor), so no change to the file after verification reaches
// the child. The child is tracked through a pidfd, so a recycled process id can never be
// signalled by mistake.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "platform/handle.hpp"
#include "platform/process.hpp"
#include "platform/sha256.hpp"
#include "platform/system_error.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

#if defined(__SANITIZE_THREAD__)
#define TAMBER_CHILD_CLONE_BYPASS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TAMBER_CHILD_CLONE_BYPASS 1
#endif
#endif
#ifdef TAMBER_CHILD_CLONE_BYPASS
// clone() without ThreadSanitizer's interceptor; see clone_child below.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
#endif

namespace tamber::platform {
namespace {

constexpr std::size_t READ_SIZE = 4096;

// Direct system calls: older C libraries have no wrappers for these (and glibc 2.36's header
// lacks C linkage for C++).
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Moves `fd` to a number above the standard descriptors, so that the child's rearranging of
// 0, 1 and 2 can never clobber it. Descriptors made here are all close-on-exec.
Result<UniqueFd> above_standard(UniqueFd fd) {
  if (fd.get() > 2) {
    return fd;
  }
  UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!moved) {
    return last_os_error();
  }
  return moved;
}

Result<std::size_t> read_at(int fd, char* buffer, std::size_t size, off_t offset) {
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      return last_os_error();
    }
  }
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return last_os_error();
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Whether the service could execute the file through its path: execute permission for the
// service's effective ids, and no noexec mount.
Result<void> check_runnable(int fd) {
  if (::faccessat(fd, "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) {
    if (errno != ENOSYS && errno != EINVAL) {
      return os_error(errno == EACCES || errno == EPERM ? EACCES : errno);
    }
    // A kernel without faccessat2: judge by the mode bits as execve would.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      return last_os_error();
    }
    const bool executable =
        ::geteuid() == 0
            ? (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0
            : (st.st_uid == ::geteuid() ? (st.st_mode & S_IXUSR) != 0
                                        : (st.st_gid == ::getegid() ? (st.st_mode & S_IXGRP) != 0
                                                                    : (st.st_mode & S_IXOTH) != 0));
    if (!executable) {
      return os_error(EACCES);
    }
  }
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) {
    return last_os_error();
  }
  if ((vfs.f_flag & ST_NOEXEC) != 0) {
    return os_error(EACCES);
  }
  return {};
}

Result<UniqueFd> create_memfd() {
  UniqueFd fd(::memfd_create("tamber-child", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC));
  if (!fd && errno == EINVAL) {
    // Kernels before 6.3 know no MFD_EXEC; their memfds are executable anyway.
    fd.reset(::memfd_create("tamber-child", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  }
  if (!fd) {
    return last_os_error();
  }
  return above_standard(std::move(fd));
}

}  // namespace

// ---- ProgramFile -------------------------------------------------------------------------

struct ProgramFile::State {
  UniqueFd fd;
  // How many bytes the streaming hash saw: the copy made by freeze() never holds more.
  std::uint64_t hashed_size = 0;
};

ProgramFile::ProgramFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramFile::ProgramFile(ProgramFile&&) noexcept = default;
ProgramFile& ProgramFile::operator=(ProgramFile&&) noexcept = default;
ProgramFile::~ProgramFile() = default;

Result<ProgramFile> ProgramFile::open(const OsString& path) {
  if (path.find('\0') != OsString::npos) {
    return os_error(EINVAL);
  }
  // O_NONBLOCK keeps a FIFO from blocking the open; it means nothing for a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    return last_os_error();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return last_os_error();
  }
  if (!S_ISREG(st.st_mode)) {
    // Directories, devices and pipes are no programs; a device such as /dev/zero would
    // otherwise be read for ever.
    return os_error(S_ISDIR(st.st_mode) ? EISDIR : EACCES);
  }
  auto moved = above_standard(std::move(fd));
  if (!moved) {
    return std::move(moved).error();
  }
  auto state = std::make_unique<State>();
  state->fd = std::move(moved).value();
  return ProgramFile(std::move(state));
}

Result<std::string> ProgramFile::sha256() {
  auto hash = Sha256::create();
  if (!hash) {
    return std::move(hash).error();
  }
  std::array<char, READ_SIZE> buffer{};
  std::uint64_t offset = 0;
  for (;;) {
    auto n = read_at(state_->fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (!n) {
      return std::move(n).error();
    }
    if (*n == 0) {
      break;
    }
    if (auto fed = hash->update(std::string_view(buffer.data(), *n)); !fed) {
      return std::move(fed).error();
    }
    offset += *n;
  }
  auto digest = hash->finish();
  if (!digest) {
    return std::move(digest).error();
  }
  state_->hashed_size = offset;
  return digest_text(*digest);
}

// ---- ProgramImage ------------------------------------------------------------------------

struct ProgramImage::State {
  UniqueFd memfd;
  std::string digest;
};

struct ImageAccess {
  static int fd(const ProgramImage& image) { return image.state_->memfd.get(); }
};

ProgramImage::ProgramImage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramImage::ProgramImage(ProgramImage&&) noexcept = default;
ProgramImage& ProgramImage::operator=(ProgramImage&&) noexcept = default;
ProgramImage::~ProgramImage() = default;

const std::string& ProgramImage::sha256() const {
  return state_->digest;
}

Result<ProgramImage> ProgramFile::freeze() {
  if (auto runnable = check_runnable(state_->fd.get()); !runnable) {
    return std::move(runnable).error();
  }
  auto memfd = create_memfd();
  if (!memfd) {
    return std::move(memfd).error();
  }
  auto hash = Sha256::create();
  if (!hash) {
    return std::move(hash).error();
  }
  auto image = std::make_unique<ProgramImage::State>();
  // Hash again what is copied, from the same open file: the copy is what will run, so its
  // digest is the one that counts. Bytes beyond what the first pass saw are hashed but not
  // copied, which keeps memory bounded by the verified size when the file has grown.
  std::array<char, READ_SIZE> buffer{};
  std::uint64_t offset = 0;
  for (;;) {
    auto n = read_at(state_->fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (!n) {
      return ProgramImage(std::move(image));  // unreadable now: an empty digest, never run
    }
    if (*n == 0) {
      break;
    }
    if (auto fed = hash->update(std::string_view(buffer.data(), *n)); !fed) {
      return std::move(fed).error();
    }
    if (offset < state_->hashed_size) {
      const std::size_t keep =
          static_cast<std::size_t>(std::min<std::uint64_t>(*n, state_->hashed_size - offset));
      if (auto written = write_all(memfd->get(), buffer.data(), keep); !written) {
        return std::move(written).error();
      }
    }
    offset += *n;
  }
  if (::fcntl(memfd->get(), F_ADD_SEALS,
              F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    return last_os_error();
  }
  auto digest = hash->finish();
  if (!digest) {
    return std::move(digest).error();
  }
  image->memfd = std::move(memfd).value();
  image->digest = digest_text(*digest);
  return ProgramImage(std::move(image));
}

// ---- ChildProcess ------------------------------------------------------------------------

struct ChildProcess::State {
  UniqueFd pidfd;
  pid_t pid = -1;
  bool reaped = false;
};

struct ChildAccess {
  static ChildProcess make(UniqueFd pidfd, pid_t pid) {
    auto state = std::make_unique<ChildProcess::State>();
    state->pidfd = std::move(pidfd);
    state->pid = pid;
    return ChildProcess(std::move(state));
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

std::int64_t ChildProcess::id() const {
  return state_->pid;
}

Result<void> ChildProcess::terminate() {
  if (state_->reaped) {
    return os_error(ESRCH);
  }
  if (signal_pidfd(state_->pidfd.get(), SIGKILL) != 0) {
    return last_os_error();
  }
  return {};
}

Result<bool> ChildProcess::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (state_->reaped) {
    return true;
  }
  if (timeout) {
    const auto deadline = std::chrono::steady_clock::now() + *timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{state_->pidfd.get(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready > 0) {
        break;
      }
      if (ready == 0) {
        return false;
      }
      if (errno != EINTR) {
        return last_os_error();
      }
    }
  }
  siginfo_t info{};
  while (::waitid(P_PIDFD, static_cast<id_t>(state_->pidfd.get()), &info, WEXITED) != 0) {
    if (errno != EINTR) {
      return last_os_error();
    }
  }
  state_->reaped = true;
  return true;
}

// ---- spawn -------------------------------------------------------------------------------

namespace {

// The new process is a vfork-style clone: it shares the service's memory, and the calling
// thread is held until the child has exec'd or exited. That spares copying the service's
// page tables, the largest cost of a fork, but the child must touch nothing but its own
// stack and the prepared launch below, and it never returns from child_main. So it makes
// only raw system calls: the C library's wrappers are mostly harmless, but a sanitizer's
// interceptors keep state in the shared memory (the handlers a program installed, per-thread
// bookkeeping) that the child would change for the service as well.
struct Launch {
  int image_fd;
  int stderr_fd;
  char* const* argv;
  char* const* envp;
  unsigned fallback_max;
  int exec_errno;  // written by the child when it cannot exec; read once the service resumes
};

// The child runs uninstrumented. Sanitizer instrumentation would poison and track this
// foreign stack in shadow memory shared with the service, take fake frames from the calling
// thread's allocator and push onto its shadow call stack, and none of that would be undone
// because the child's frames are never left but by exec.
#if defined(__clang__)
#define TAMBER_CHILD_SIDE __attribute__((disable_sanitizer_instrumentation))
#else
#define TAMBER_CHILD_SIDE __attribute__((no_sanitize("address", "thread", "undefined")))
#endif

// ThreadSanitizer intercepts clone() and treats it as a fork, resetting its own bookkeeping
// in the child; with shared memory that bookkeeping is the service's. glibc's __clone (declared
// at the top of this file) is the same function under its own name, which the interceptor
// leaves alone.
#ifdef TAMBER_CHILD_CLONE_BYPASS
constexpr auto clone_child = __clone;
#else
constexpr auto clone_child = ::clone;
#endif

// The kernel's sigaction and sigset_t (64 signals on the architectures served). All zeros
// is SIG_DFL with no flags and an empty mask, whatever the order of the fields.
struct KernelSigaction {
  unsigned long words[4];
};
constexpr long KERNEL_SIGSET_BYTES = 8;

[[noreturn]] TAMBER_CHILD_SIDE void fail_in_child(Launch* launch, int code) {
  launch->exec_errno = code;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Closes the descriptors first..last (inclusive) in the child; `fallback_max` bounds the
// loop used when the kernel has no close_range.
TAMBER_CHILD_SIDE void close_in_child(unsigned first, unsigned last, unsigned fallback_max) {
  if (first > last) {
    return;
  }
  if (::syscall(SYS_close_range, first, last, 0) == 0) {
    return;
  }
  for (unsigned fd = first; fd <= last && fd <= fallback_max; ++fd) {
    ::syscall(SYS_close, fd);
  }
}

// Runs in the new process between clone and exec.
TAMBER_CHILD_SIDE int child_main(void* arg) {
  auto* launch = static_cast<Launch*>(arg);
  const KernelSigaction default_action{};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      // Fails harmlessly for numbers the kernel does not know.
      ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, KERNEL_SIGSET_BYTES);
    }
  }
  if (::syscall(SYS_dup3, launch->stderr_fd, STDERR_FILENO, 0) < 0) {
    fail_in_child(launch, errno);
  }
  // Standard input and output are the service's own and must reach the program.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO}) {
    const long flags = ::syscall(SYS_fcntl, fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) != 0) {
      ::syscall(SYS_fcntl, fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
  }
  // Nothing above 2 may reach the program. The image stays open for the exec itself; it is
  // close-on-exec, so a successful exec closes it too.
  const unsigned image = static_cast<unsigned>(launch->image_fd);
  close_in_child(3, image - 1, launch->fallback_max);
  close_in_child(image + 1, UINT_MAX, launch->fallback_max);
  const std::uint64_t no_signals = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, KERNEL_SIGSET_BYTES);
  ::syscall(SYS_execveat, launch->image_fd, "", launch->argv, launch->envp, AT_EMPTY_PATH);
  fail_in_child(launch, errno);
}

// The child's stack, with an inaccessible page below it so that an overflow faults in the
// child instead of writing over the service's memory.
class ChildStack {
 public:
  static constexpr std::size_t SIZE = 64 * 1024;

  static Result<ChildStack> create() {
    const std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* base = ::mmap(nullptr, guard + SIZE, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
      return last_os_error();
    }
    ChildStack stack(base, guard + SIZE);
    if (::mprotect(base, guard, PROT_NONE) != 0) {
      return last_os_error();
    }
    return stack;
  }

  ChildStack(ChildStack&& o) noexcept
      : base_(std::exchange(o.base_, nullptr)), length_(std::exchange(o.length_, 0)) {}
  ChildStack& operator=(ChildStack&&) = delete;
  ~ChildStack() {
    if (base_ != nullptr) {
      ::munmap(base_, length_);
    }
  }

  // The stack grows down from the end of the mapping, which is page-aligned.
  void* top() const { return static_cast<char*>(base_) + length_; }

 private:
  ChildStack(void* base, std::size_t length) : base_(base), length_(length) {}
  void* base_;
  std::size_t length_;
};

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// A close-on-exec pipe with both ends above the standard descriptors.
Result<std::array<UniqueFd, 2>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return last_os_error();
  }
  std::array<UniqueFd, 2> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  for (UniqueFd& end : ends) {
    auto moved = above_standard(std::move(end));
    if (!moved) {
      return std::move(moved).error();
    }
    end = std::move(moved).value();
  }
  return ends;
}

}  // namespace

Result<SpawnedChild> spawn(const ProgramImage& image, const OsString& program_path,
                           const OsString& arg) {
  if (program_path.find('\0') != OsString::npos || arg.find('\0') != OsString::npos) {
    return os_error(EINVAL);
  }
  const int image_fd = ImageAccess::fd(image);
  if (image_fd < 0) {
    return os_error(EBADF);
  }
  auto stderr_pipe = make_pipe();
  if (!stderr_pipe) {
    return std::move(stderr_pipe).error();
  }
  auto& [stderr_read, stderr_write] = *stderr_pipe;
  auto stack = ChildStack::create();
  if (!stack) {
    return std::move(stack).error();
  }

  // Everything the child needs is prepared here: it may not allocate.
  std::string argv0 = program_path;
  std::string argv1 = arg;
  std::array<char*, 3> argv{argv0.data(), argv1.data(), nullptr};
  rlimit limit{};
  const unsigned fallback_max = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                                        limit.rlim_cur != RLIM_INFINITY &&
                                        limit.rlim_cur <= UINT_MAX
                                    ? static_cast<unsigned>(limit.rlim_cur)
                                    : 65536U;
  Launch launch{image_fd, stderr_write.get(), argv.data(), environ, fallback_max, 0};

  // With every signal blocked across the clone, no handler of the service can run in the
  // child, on the service's memory, before it has put all dispositions back to their defaults.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid =
      clone_child(child_main, stack->top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    return os_error(clone_errno);
  }
  // Our copy of the child's end: the stderr pipe must report its end once the child's side
  // is gone.
  stderr_write.reset();
  // The child has exec'd or exited by now.
  if (launch.exec_errno != 0) {
    reap(pid);
    return os_error(launch.exec_errno);
  }

  // The child is ours and not yet waited for, so its id cannot have been reused yet.
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    const Error error = last_os_error();
    ::kill(pid, SIGKILL);
    reap(pid);
    return error;
  }
  return SpawnedChild{ChildAccess::make(std::move(pidfd), pid),
                      PipeReader(static_cast<NativeHandle>(stderr_read.release()))};
}

}  // namespace tamber::platform
