#include "platform/output_drain_linux.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/standard_error.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {
namespace {

constexpr const char* DRAIN_NAME = "tamber-drain";
constexpr const char* DRAIN_FLAG = "--serve-output-drain";

// Where the drain finds its service's connection and its listening socket after the exec.
constexpr int SERVICE_FD = 3;
constexpr int LISTENER_FD = 4;

// How long a service waits for a drain that is alive: every wait here is one a healthy drain
// answers at once, so these only tell a stopped or stuck drain, on a loaded machine too.
constexpr std::chrono::milliseconds SEND_WAIT{2000};
constexpr std::chrono::milliseconds ANSWER_WAIT{5000};
constexpr std::chrono::milliseconds END_WAIT{2000};

// The messages, each one record in one send, with its descriptors attached.
enum Kind : std::uint32_t {
  HELLO = 1,  // drain -> service, value: the drain's process id
  KEEP = 2,   // service -> drain, a pipe's read end
  TRACK = 3,  // service -> drain, the launched child's pidfd and its pipe's read end
  TAKE = 4,   // service -> drain, no descriptor: asks for the tracked child
  LEFT = 5,   // drain -> service, value: 0 none, 1 the pidfd, 2 the pidfd and the pipe
};

struct Record {
  std::uint32_t kind;
  std::int32_t value;
};

constexpr int MAX_FDS = 2;

int open_pidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int signal_pidfd(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// The abstract socket address of the drain for `name`: per listening port, so that services
// on different ports never take each other's children.
socklen_t rendezvous(const std::string& name, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  const std::string text = "tamber-helper/output-drain/" + name;
  const std::size_t length = std::min(text.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, text.data(), length);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

// The peer of a connected socket runs as this process's user, or the error saying who it is.
Result<ucred> same_user_peer(int socket) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return last_os_error();
  }
  if (peer.uid != ::geteuid()) {
    return Error("the peer runs as uid " + std::to_string(peer.uid) + ", not as uid " +
                 std::to_string(::geteuid()));
  }
  return peer;
}

// Waits until `fd` is ready for `events`, at most `bound`. False when the time ran out.
bool wait_for(int fd, short events, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) {
      return true;
    }
    if (ready == 0 || errno != EINTR) {
      return false;
    }
  }
}

// Sends one record with `count` descriptors, without blocking. -1 with errno set on failure.
ssize_t send_record(int socket, Record record, const int* fds, int count) {
  iovec data{&record, sizeof record};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
  }
  ssize_t n;
  do {
    n = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Receives one record and the descriptors that came with it, without blocking. 0 at the end
// of the stream, -1 with errno set on failure; a short record is EPROTO.
ssize_t receive_record(int socket, Record& record, std::vector<UniqueFd>& fds) {
  iovec data{&record, sizeof record};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_FDS)];
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    return n;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.emplace_back(fd);
      }
    }
  }
  if (n != sizeof record) {
    errno = EPROTO;
    return -1;
  }
  return n;
}

// Receives one record, waiting at most `bound` for it.
Result<Record> await_record(int socket, std::vector<UniqueFd>& fds,
                            std::chrono::milliseconds bound) {
  if (!wait_for(socket, POLLIN, bound)) {
    return Error("no answer within " + std::to_string(bound.count()) + " ms");
  }
  Record record{};
  const ssize_t n = receive_record(socket, record, fds);
  if (n < 0) {
    return last_os_error();
  }
  if (n == 0) {
    return Error("the connection closed");
  }
  return record;
}

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// ---- the drain process -------------------------------------------------------------------

struct HeldPipe {
  UniqueFd fd;
  ino_t inode;
  // The connected services that read this pipe themselves; with none, the drain reads it.
  std::vector<std::uint64_t> owners;

  void add_owner(std::uint64_t id) {
    if (std::find(owners.begin(), owners.end(), id) == owners.end()) {
      owners.push_back(id);
    }
  }
};

struct Service {
  UniqueFd socket;
  std::uint64_t id;
};

class Drain {
 public:
  Drain(UniqueFd first_service, UniqueFd listener) : listener_(std::move(listener)) {
    services_.push_back(Service{std::move(first_service), next_id_++});
  }

  [[noreturn]] void run() {
    greet(services_.front().socket.get());
    for (;;) {
      if (services_.empty() && pipes_.empty() && !tracked_) {
        ::_exit(0);
      }
      build_poll_set();
      if (::poll(polled_.data(), polled_.size(), -1) < 0) {
        continue;  // EINTR; the descriptors are valid
      }
      handle_events();
    }
  }

 private:
  void greet(int socket) {
    (void)send_record(socket, Record{HELLO, static_cast<std::int32_t>(::getpid())}, nullptr, 0);
  }

  // The order of the set: the listener, the services, the tracked child, the pipes.
  void build_poll_set() {
    polled_.clear();
    polled_.push_back(pollfd{listener_ ? listener_.get() : -1, POLLIN, 0});
    for (const Service& s : services_) {
      polled_.push_back(pollfd{s.socket.get(), POLLIN, 0});
    }
    polled_.push_back(pollfd{tracked_ ? tracked_.get() : -1, POLLIN, 0});
    for (const HeldPipe& p : pipes_) {
      // A pipe some service reads is only held: just the end of its writers (POLLHUP, which
      // poll reports whatever is asked) is watched for.
      polled_.push_back(pollfd{p.fd.get(), static_cast<short>(p.owners.empty() ? POLLIN : 0), 0});
    }
  }

  void handle_events() {
    // Pipes first: the others may change the lists that the set was built from.
    const std::size_t pipes_at = 2 + services_.size();
    std::vector<std::size_t> finished;
    for (std::size_t i = 0; i < pipes_.size(); ++i) {
      const short events = polled_[pipes_at + i].revents;
      bool done = (events & POLLNVAL) != 0;
      if (!done && !pipes_[i].owners.empty()) {
        done = (events & (POLLHUP | POLLERR)) != 0;
      } else if (!done && events != 0) {
        const ssize_t n = ::read(pipes_[i].fd.get(), discarded_, sizeof discarded_);
        done = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
      }
      if (done) {
        finished.push_back(i);
      }
    }
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) {
      pipes_.erase(pipes_.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    if (tracked_ && polled_[1 + services_.size()].revents != 0) {
      // The child has ended: nobody can take it back any more.
      tracked_ = UniqueFd();
      tracked_inode_ = 0;
    }
    std::vector<std::uint64_t> gone;
    for (std::size_t i = 0; i < services_.size(); ++i) {
      if (polled_[1 + i].revents != 0 && !serve(services_[i])) {
        gone.push_back(services_[i].id);
      }
    }
    for (std::uint64_t id : gone) {
      std::erase_if(services_, [id](const Service& s) { return s.id == id; });
      for (HeldPipe& p : pipes_) {
        std::erase(p.owners, id);
      }
    }
    if ((polled_[0].revents & POLLIN) != 0) {
      accept_service();
    }
  }

  void accept_service() {
    UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!socket || !same_user_peer(socket.get())) {
      return;  // closed unanswered
    }
    greet(socket.get());
    services_.push_back(Service{std::move(socket), next_id_++});
  }

  // Takes one message of `service`; false once the service has gone (or broke the protocol).
  bool serve(const Service& service) {
    Record record{};
    std::vector<UniqueFd> fds;
    const ssize_t n = receive_record(service.socket.get(), record, fds);
    if (n < 0) {
      return errno == EAGAIN;
    }
    if (n == 0) {
      return false;
    }
    switch (record.kind) {
      case KEEP:
        if (fds.size() == 1) {
          hold(std::move(fds[0]), service.id);
        }
        return true;
      case TRACK:
        if (fds.size() == 2) {
          tracked_inode_ = inode_of(fds[1].get());
          tracked_ = std::move(fds[0]);
          hold(std::move(fds[1]), service.id);
        }
        return true;
      case TAKE:
        hand_back(service);
        return true;
      default:
        return false;
    }
  }

  // Holds `fd` for `owner`, once per pipe: a pipe handed over twice (kept before its child's
  // launch, then tracked) is held once.
  void hold(UniqueFd fd, std::uint64_t owner) {
    const ino_t inode = inode_of(fd.get());
    for (HeldPipe& p : pipes_) {
      if (p.inode == inode) {
        p.add_owner(owner);
        return;
      }
    }
    pipes_.push_back(HeldPipe{std::move(fd), inode, {owner}});
  }

  void hand_back(const Service& service) {
    int fds[MAX_FDS];
    int count = 0;
    if (tracked_ && !wait_for(tracked_.get(), POLLIN, std::chrono::milliseconds(0))) {
      fds[count++] = tracked_.get();
      for (HeldPipe& p : pipes_) {
        if (p.inode == tracked_inode_) {
          // From now on that service reads it.
          p.add_owner(service.id);
          fds[count++] = p.fd.get();
          break;
        }
      }
    }
    (void)send_record(service.socket.get(), Record{LEFT, count}, fds, count);
  }

  UniqueFd listener_;
  std::vector<Service> services_;
  std::vector<HeldPipe> pipes_;
  UniqueFd tracked_;
  ino_t tracked_inode_ = 0;
  std::uint64_t next_id_ = 1;
  std::vector<pollfd> polled_;
  char discarded_[64 * 1024];
};

// ---- the service's process-wide drain ------------------------------------------------------

void warn(const std::string& text) {
  write_standard_error("<4>TamberHelperService: " + text + "\n");
}

class DrainLink {
 public:
  void install(const std::string& name) {
    std::lock_guard lock(mutex_);
    name_ = name;
    Result<std::optional<OutputDrain>> found = OutputDrain::connect(name_);
    if (!found) {
      warn("the output drain for " + name_ + " could not be reached (" + found.error().describe() +
           "); starting another");
    } else if (found.value()) {
      set_locked(std::move(*found.value()));
      return;
    }
    start_locked();
  }

  void keep(const PipeReader& read_end) {
    std::lock_guard lock(mutex_);
    if (!drain_) {
      // None could be started before: each launch tries again.
      start_locked();
      if (!drain_) {
        return;
      }
    }
    if (Result<void> kept = drain_->keep(read_end); !kept) {
      replace_locked("did not take a pipe (" + kept.error().describe() + ")");
      if (drain_) {
        (void)drain_->keep(read_end);
      }
    }
    say_if_continued_locked();
  }

  void track(int pidfd, const PipeReader& read_end) {
    std::lock_guard lock(mutex_);
    tracked_pidfd_ = UniqueFd(::fcntl(pidfd, F_DUPFD_CLOEXEC, 3));
    tracked_pipe_ = UniqueFd(::fcntl(static_cast<int>(read_end.native()), F_DUPFD_CLOEXEC, 3));
    if (!drain_) {
      return;
    }
    if (Result<void> told = drain_->track(pidfd, read_end.native()); !told) {
      replace_locked("did not take the launched child (" + told.error().describe() + ")");
    }
    say_if_continued_locked();
  }

  Result<std::optional<DrainedChild>> take_back() {
    std::lock_guard lock(mutex_);
    if (!drain_) {
      return std::optional<DrainedChild>();
    }
    Result<std::optional<DrainedChild>> taken = drain_->take_back();
    say_if_continued_locked();
    if (!taken) {
      replace_locked("did not hand back the child (" + taken.error().describe() + ")");
      return taken;
    }
    if (taken.value()) {
      const DrainedChild& child = *taken.value();
      tracked_pidfd_ = UniqueFd(::fcntl(child.pidfd.get(), F_DUPFD_CLOEXEC, 3));
      tracked_pipe_ = child.stderr_pipe
                          ? UniqueFd(::fcntl(child.stderr_pipe.get(), F_DUPFD_CLOEXEC, 3))
                          : UniqueFd();
    }
    return taken;
  }

  pid_t pid() {
    std::lock_guard lock(mutex_);
    return drain_ ? drain_->pid() : -1;
  }

 private:
  void start_locked() {
    Result<OutputDrain> started = OutputDrain::start("/proc/self/exe", name_);
    if (!started) {
      write_standard_error("<3>TamberHelperService: no output drain could be started (" +
                           started.error().describe() +
                           "): a program started now ends at its first write to standard "
                           "error once the service has gone\n");
      return;
    }
    if (!started->answering()) {
      warn("another process holds the output drain's name for " + name_ +
           ": the next instance of the service cannot take back the program started now");
    }
    set_locked(std::move(started).value());
  }

  void set_locked(OutputDrain drain) {
    drain_ = std::move(drain);
    ++generation_;
    watch(drain_->pidfd(), generation_);
  }

  void say_if_continued_locked() {
    if (drain_ && drain_->take_continued()) {
      warn("the output drain (pid " + std::to_string(drain_->pid()) + ") took nothing for " +
           std::to_string(SEND_WAIT.count()) + " ms and was continued (SIGCONT)");
    }
  }

  // The drain was told everything this service handed it; a new one is told the child that
  // is tracked now. The pipes of earlier children that their escaped helpers still hold are
  // the old drain's alone, and go with it.
  void replace_locked(const std::string& why) {
    const pid_t old = drain_ ? drain_->pid() : -1;
    warn("the output drain (pid " + std::to_string(old) + ") " + why + "; starting another");
    if (drain_) {
      drain_->end();
    }
    drain_.reset();
    start_locked();
    if (drain_ && tracked_pidfd_ && tracked_pipe_ &&
        !wait_for(tracked_pidfd_.get(), POLLIN, std::chrono::milliseconds(0))) {
      (void)drain_->track(tracked_pidfd_.get(), tracked_pipe_.get());
    }
  }

  // A drain that ends while the service lives has been killed: noticed at once, not at the
  // next start, so that the tracked child has a reader again before the service might end.
  void watch(int pidfd, std::uint64_t generation) {
    const int fd = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) {
      return;
    }
    // With every signal blocked, so that no signal meant for the service's own handling
    // (a control signal read from its signalfd) can land on this thread.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
      std::thread([this, fd, generation] {
        UniqueFd watched(fd);
        while (!wait_for(watched.get(), POLLIN, std::chrono::hours(24))) {
        }
        std::lock_guard lock(mutex_);
        if (generation == generation_ && drain_) {
          replace_locked("has ended");
        }
      }).detach();
    } catch (const std::system_error&) {
      ::close(fd);  // unwatched: a drain that is gone is then noticed at the next hand-over
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  std::mutex mutex_;
  std::string name_;
  std::optional<OutputDrain> drain_;
  std::uint64_t generation_ = 0;
  UniqueFd tracked_pidfd_;
  UniqueFd tracked_pipe_;
};

DrainLink* installed = nullptr;

}  // namespace

// ---- OutputDrain -------------------------------------------------------------------------

Result<OutputDrain> OutputDrain::start(const std::string& executable, const std::string& name) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    return last_os_error();
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // The name is bound here, so that the service knows whether the drain answers at it.
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) {
    return last_os_error();
  }
  sockaddr_un address{};
  const socklen_t length = rendezvous(name, address);
  bool bound = false;
  // A drain just ended frees its name a moment later.
  for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
    bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0;
    if (!bound && errno != EADDRINUSE) {
      return last_os_error();
    }
    if (!bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The drain itself listens: a listening socket's peers see the credentials of the process
  // that called listen, and the next instance checks those.
  if (!bound) {
    listener = UniqueFd();
  }

  // Everything the new process needs is made before the fork: the service may have threads
  // by now, so between the fork and the exec only async-signal-safe calls follow.
  std::string program = executable;
  std::string arg0 = DRAIN_NAME;
  std::string arg1 = DRAIN_FLAG;
  std::string arg2 = name;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  const int their_fd = theirs.get();
  const int listener_fd = listener ? listener.get() : -1;
  // Forked twice, so that the drain is no child of the service: nobody has to wait for it,
  // and it does not count among the processes the service started.
  const pid_t middle = ::fork();
  if (middle < 0) {
    return last_os_error();
  }
  if (middle == 0) {
    if (::fork() == 0) {
      ::setsid();
      // Copies above anything the moves below could land on, without close-on-exec.
      const int service = ::fcntl(their_fd, F_DUPFD, 10);
      const int listening = listener_fd >= 0 ? ::fcntl(listener_fd, F_DUPFD, 10) : -1;
      if (service < 0 || ::dup2(service, SERVICE_FD) < 0 ||
          (listening >= 0 && ::dup2(listening, LISTENER_FD) < 0)) {
        ::_exit(127);
      }
      // No standard stream of the service stays open in the drain: whoever waits for its end
      // (a terminal, a test, the journal's stream) must not wait for the drain too.
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) {
        if (null >= 0) {
          ::dup2(null, fd);
        } else {
          ::close(fd);
        }
      }
      ::syscall(SYS_close_range,
                static_cast<unsigned>(listening >= 0 ? LISTENER_FD + 1 : LISTENER_FD), UINT_MAX,
                0U);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program.c_str(), argv, environ);
      ::_exit(127);
    }
    ::_exit(0);
  }
  theirs = UniqueFd();
  listener = UniqueFd();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) {
      return last_os_error();
    }
  }
  // The drain says who it is first; its socket closes unsaid when it could not start.
  std::vector<UniqueFd> none;
  Result<Record> hello = await_record(ours.get(), none, ANSWER_WAIT);
  if (!hello || hello->kind != HELLO) {
    return Error("the output drain did not start",
                 hello ? Error("it sent something else") : std::move(hello).error());
  }
  const pid_t pid = hello->value;
  UniqueFd pidfd(open_pidfd(pid));
  if (!pidfd) {
    return last_os_error();
  }
  return OutputDrain(std::move(ours), std::move(pidfd), pid, bound);
}

Result<std::optional<OutputDrain>> OutputDrain::connect(const std::string& name) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket) {
    return last_os_error();
  }
  sockaddr_un address{};
  const socklen_t length = rendezvous(name, address);
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) {
      return std::optional<OutputDrain>();
    }
    return last_os_error();
  }
  Result<ucred> peer = same_user_peer(socket.get());
  if (!peer) {
    return Error("another user holds the output drain's name", std::move(peer).error());
  }
  UniqueFd pidfd(open_pidfd(peer->pid));
  if (!pidfd) {
    return last_os_error();
  }
  std::vector<UniqueFd> none;
  Result<Record> hello = await_record(socket.get(), none, ANSWER_WAIT);
  if (!hello && !hello.error().os_code() && signal_pidfd(pidfd.get(), SIGCONT) == 0) {
    // Silent: perhaps stopped (SIGSTOP), which a continue mends.
    hello = await_record(socket.get(), none, ANSWER_WAIT);
  }
  if (!hello) {
    if (hello.error().os_code()) {
      return std::move(hello).error();
    }
    // Stuck: ended, so that a new drain can answer at its name.
    OutputDrain(UniqueFd(), std::move(pidfd), peer->pid, true).end();
    return Error(
        "the output drain (pid " + std::to_string(peer->pid) + ") did not answer, and was ended",
        std::move(hello).error());
  }
  if (hello->kind != HELLO) {
    return Error("the output drain sent something else than its greeting");
  }
  return std::optional<OutputDrain>(
      OutputDrain(std::move(socket), std::move(pidfd), peer->pid, true));
}

bool OutputDrain::resume() const {
  if (signal_pidfd(pidfd_.get(), SIGCONT) != 0) {
    return false;
  }
  continued_ = true;
  return true;
}

bool OutputDrain::take_continued() const {
  return std::exchange(continued_, false);
}

Result<void> OutputDrain::send(unsigned kind, const int* fds, int count) const {
  auto deadline = std::chrono::steady_clock::now() + SEND_WAIT;
  bool resumed = false;
  for (;;) {
    const ssize_t n = send_record(socket_.get(), Record{kind, 0}, fds, count);
    if (n == static_cast<ssize_t>(sizeof(Record))) {
      return {};
    }
    if (n >= 0) {
      return Error("the output drain's socket took part of a message");
    }
    if (errno != EAGAIN) {
      return last_os_error();
    }
    // Full: the drain is slow, stopped or stuck. Waited for, within a bound; a drain that
    // took nothing in that time is continued (it may have been stopped) and waited for once
    // more.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_for(socket_.get(), POLLOUT, left)) {
      if (resumed || !resume()) {
        return Error("the output drain took no message within " +
                     std::to_string(SEND_WAIT.count()) + " ms");
      }
      resumed = true;
      deadline = std::chrono::steady_clock::now() + SEND_WAIT;
    }
  }
}

Result<void> OutputDrain::keep(const PipeReader& read_end) const {
  const int fd = static_cast<int>(read_end.native());
  return send(KEEP, &fd, 1);
}

Result<void> OutputDrain::track(int pidfd, NativeHandle read_end) const {
  const int fds[] = {pidfd, static_cast<int>(read_end)};
  return send(TRACK, fds, 2);
}

Result<std::optional<DrainedChild>> OutputDrain::take_back() const {
  if (Result<void> asked = send(TAKE, nullptr, 0); !asked) {
    return std::move(asked).error();
  }
  std::vector<UniqueFd> fds;
  Result<Record> answer = await_record(socket_.get(), fds, ANSWER_WAIT);
  if (!answer && !answer.error().os_code() && resume()) {
    answer = await_record(socket_.get(), fds, ANSWER_WAIT);
  }
  if (!answer) {
    return Error("the output drain did not hand back the child", std::move(answer).error());
  }
  if (answer->kind != LEFT || fds.size() != static_cast<std::size_t>(answer->value)) {
    return Error("the output drain answered something else than the child");
  }
  if (fds.empty()) {
    return std::optional<DrainedChild>();
  }
  DrainedChild child{std::move(fds[0]), UniqueFd()};
  if (fds.size() > 1) {
    child.stderr_pipe = std::move(fds[1]);
  }
  return std::optional<DrainedChild>(std::move(child));
}

void OutputDrain::end() const {
  if (signal_pidfd(pidfd_.get(), SIGKILL) == 0) {
    (void)wait_for(pidfd_.get(), POLLIN, END_WAIT);
  }
}

// ---- the drain mode ----------------------------------------------------------------------

bool is_output_drain_command_line(const std::vector<OsString>& args) {
  return args.size() == 3 && args[0] == DRAIN_NAME && args[1] == DRAIN_FLAG;
}

void run_output_drain(const std::vector<OsString>& /*args*/) {
  // /proc/PID/comm is the executable's file name after an exec; the command line says
  // tamber-drain already.
  ::prctl(PR_SET_NAME, DRAIN_NAME, 0, 0, 0);
  // What a person or a script sends by name must not end the drain: its end would end every
  // child at its next write once the service has gone. SIGKILL still does.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE}) {
    ::sigaction(sig, &ignore, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::chdir("/") != 0) {
    // The service's directory stays in use by the drain; nothing else changes.
  }
  struct stat st {};
  if (::fstat(SERVICE_FD, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    ::_exit(2);  // started by hand: there is nothing to drain
  }
  UniqueFd service(SERVICE_FD);
  (void)::fcntl(SERVICE_FD, F_SETFD, FD_CLOEXEC);
  (void)::fcntl(SERVICE_FD, F_SETFL, O_NONBLOCK);
  UniqueFd listener;
  // Given only when its name was free; a bound socket listens, anything else fails.
  if (::listen(LISTENER_FD, 16) == 0) {
    listener = UniqueFd(LISTENER_FD);
    (void)::fcntl(LISTENER_FD, F_SETFD, FD_CLOEXEC);
    (void)::fcntl(LISTENER_FD, F_SETFL, O_NONBLOCK);
  }
  // Static: the buffer it discards into is large.
  static Drain drain(std::move(service), std::move(listener));
  drain.run();
}

// ---- the service's side --------------------------------------------------------------------

void install_output_drain(const std::string& name) {
  // Kept for the life of the process: its connection closes only with the process.
  auto* link = new DrainLink();
  link->install(name);
  installed = link;
}

void keep_after_exit(const PipeReader& read_end) {
  if (installed != nullptr) {
    installed->keep(read_end);
  }
}

void track_after_exit(int pidfd, const PipeReader& read_end) {
  if (installed != nullptr) {
    installed->track(pidfd, read_end);
  }
}

Result<std::optional<DrainedChild>> take_back_from_drain() {
  if (installed == nullptr) {
    return std::optional<DrainedChild>();
  }
  return installed->take_back();
}

pid_t output_drain_pid() {
  return installed != nullptr ? installed->pid() : -1;
}

}  // namespace tamber::platform
