// The child side of the Linux launch. Everything from the clone to the exec is here, kept
// apart because it runs under rules the rest of the code does not follow: no allocation, no
// C library state, no sanitizer instrumentation.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <utility>

#include "platform/handle.hpp"
#include "platform/launch_child_linux.hpp"
#include "platform/scoped.hpp"
#include "platform/system_error.hpp"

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

// A direct system call: older C libraries have no wrapper for it (and glibc 2.36's header
// lacks C linkage for C++).
int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// The new process is a vfork-style clone: it shares the service's memory, and the calling
// thread is held until the child has exec'd or exited. That spares copying the service's
// page tables, the largest cost of a fork, but the child must touch nothing but its own
// stack and the prepared launch below, and it never returns from child_main. So it makes
// only raw system calls: the C library's wrappers are mostly harmless, but a sanitizer's
// interceptors keep state in the shared memory (the handlers a program installed, per-thread
// bookkeeping) that the child would change for the service as well.
struct Launch {
  ChildLaunch what;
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
// prlimit64 takes two 64-bit values, which is what rlimit is where rlim_t has 64 bits.
static_assert(sizeof(rlim_t) == 8);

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
  if (::syscall(SYS_dup3, launch->what.stderr_fd, STDERR_FILENO, 0) < 0) {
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
  const unsigned image = static_cast<unsigned>(launch->what.image_fd);
  close_in_child(3, image - 1, launch->fallback_max);
  close_in_child(image + 1, UINT_MAX, launch->fallback_max);
  // A group of its own, so that a stop reaches every process the program starts (except one
  // that leaves the group itself, with setsid or setpgid).
  if (::syscall(SYS_setpgid, 0, 0) != 0) {
    fail_in_child(launch, errno);
  }
  if (launch->what.open_file_limit != nullptr) {
    // Best effort: a program that cannot have its limit back still runs.
    ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, launch->what.open_file_limit, nullptr);
  }
  const std::uint64_t no_signals = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, KERNEL_SIGSET_BYTES);
  ::syscall(SYS_execveat, launch->what.image_fd, "", launch->what.argv, launch->what.envp,
            AT_EMPTY_PATH);
  fail_in_child(launch, errno);
}

// The child's stack, with an inaccessible page below it so that an overflow faults in the
// child instead of writing over the service's memory.
struct Mapping {
  void* base = nullptr;
  std::size_t length = 0;
  bool operator==(const Mapping&) const = default;
};
struct MappingTraits {
  using Value = Mapping;
  static Mapping invalid() { return {}; }
  static void free(Mapping m) { ::munmap(m.base, m.length); }
};
using ChildStack = Scoped<MappingTraits>;

constexpr std::size_t CHILD_STACK_SIZE = 64 * 1024;

Result<ChildStack> create_child_stack() {
  const std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* base = ::mmap(nullptr, guard + CHILD_STACK_SIZE, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) {
    return last_os_error();
  }
  ChildStack stack(Mapping{base, guard + CHILD_STACK_SIZE});
  if (::mprotect(base, guard, PROT_NONE) != 0) {
    return last_os_error();
  }
  return stack;
}

// The stack grows down from the end of the mapping, which is page-aligned.
void* top_of(const ChildStack& stack) {
  return static_cast<char*>(stack.get().base) + stack.get().length;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<LaunchedChild> launch_child(const ChildLaunch& what) {
  auto stack = create_child_stack();
  if (!stack) {
    return std::move(stack).error();
  }
  // The close loop of a kernel without close_range can stop at the descriptor limit, above
  // which no descriptor can be open. Where the limit sets no such bound (unlimited, or beyond
  // an unsigned; Linux's own cap, fs.nr_open, keeps it below both) the loop still needs an
  // end, and a short one, since the service's thread waits for it: the system gives out the
  // lowest free numbers, so 65536 leaves none open unless the service holds that many.
  rlimit limit{};
  const unsigned fallback_max = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                                        limit.rlim_cur != RLIM_INFINITY &&
                                        limit.rlim_cur <= UINT_MAX
                                    ? static_cast<unsigned>(limit.rlim_cur)
                                    : 65536U;
  Launch launch{what, fallback_max, 0};

  // With every signal blocked across the clone, no handler of the service can run in the
  // child, on the service's memory, before it has put all dispositions back to their defaults.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid =
      clone_child(child_main, top_of(*stack), CLONE_VM | CLONE_VFORK | SIGCHLD, &launch);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) {
    return os_error(clone_errno);
  }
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
  return LaunchedChild{pid, std::move(pidfd)};
}

void end_launched(const LaunchedChild& child) {
  // Not yet waited for, so the id is still this child's, and so is the group it leads, with
  // whatever it may have started already.
  ::kill(-child.pid, SIGKILL);
  ::kill(child.pid, SIGKILL);
  reap(child.pid);
}

}  // namespace tamber::platform
