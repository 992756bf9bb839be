// The program file on Linux. A launch runs the verified file itself wherever a read lease
// keeps it unchanged from before the hash until the program has exec'd; elsewhere it runs a
// sealed in-memory copy, made from the same open descriptor and hashed again as it is copied.
//
// Why the file itself is safe to run under the lease:
// - The lease is granted only while nobody has the file open for writing, and from then on
//   every open for writing (and every truncate) first breaks it and waits until we let go or
//   the system's lease-break time runs out. A shared writable mapping keeps its file open, so
//   it counts as a writer too. So while F_GETLEASE still reads F_RDLCK, nobody has been able
//   to change the bytes since before they were hashed.
// - The launch (process_linux.cpp, through program_image_linux.hpp) checks the lease right
//   before the exec. A writer arriving after that check has counted itself as a writer before
//   it waits, so the exec, which denies writing to the file it runs, fails with ETXTBSY while
//   the writer waits; then the bytes run from a sealed copy after all. Once the exec has gone
//   through, writers get ETXTBSY for as long as it runs.
// - A writer that came and went between the check and the exec (possible only if the lease
//   ran out meanwhile, or the writer gave up) leaves the lease broken; the check after the
//   exec sees that, and that child is killed before it is handed on, the copy run instead.
// - The file systems are restricted to local ones whose content changes only through this
//   kernel's own opens of the file: on network, FUSE and overlay file systems a server, a
//   machine or a layer beneath can change the bytes without breaking a lease here.
// - execveat(AT_EMPTY_PATH) opens the file the descriptor names, the very inode that was
//   hashed, whatever was renamed over its path or removed since.
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>

#include "platform/handle.hpp"
#include "platform/program_file.hpp"
#include "platform/program_image_linux.hpp"
#include "platform/sha256.hpp"
#include "platform/system_error.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace tamber::platform {
namespace {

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

// Reads `fd` from its start, whatever its file position.
ReadPiece reader_at_start(int fd) {
  return [fd, offset = std::uint64_t{0}](std::span<char> buffer) mutable -> Result<std::size_t> {
    auto n = read_at(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n) {
      offset += *n;
    }
    return n;
  };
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

// ---- the read lease --------------------------------------------------------------------

// Whether every change to the file's content has to open it through this kernel, where a
// lease sees it: local disk and memory file systems.
bool lease_sees_every_writer(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) {
    return false;
  }
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// How long a writer waits for a lease before the system breaks it, in seconds. With 0 a
// writer hardly waits at all, and a lease protects nothing.
long lease_break_seconds() {
  UniqueFd fd(::open("/proc/sys/fs/lease-break-time", O_RDONLY | O_CLOEXEC));
  char text[32] = {};
  if (!fd || ::read(fd.get(), text, sizeof text - 1) <= 0) {
    return 45;  // the system's default
  }
  return std::strtol(text, nullptr, 10);
}

void release_lease(int fd) {
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
}

// Takes a read lease on `fd`; false where none can be had: the file is open for writing
// somewhere, the service neither owns it nor has CAP_LEASE, or the file system has no leases
// or is not one where a lease sees every writer.
bool take_lease(int fd) {
  if (!lease_sees_every_writer(fd) || lease_break_seconds() <= 0) {
    return false;
  }
  // Nobody needs to hear of a break: a writer just waits until the launch lets go. The owner
  // that F_SETLEASE records is cleared at once, so no signal is sent at all; a writer arriving
  // in between raises this one, which is ignored by default (SIGIO, the default, would end
  // the service).
  if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) {
    return false;
  }
  if (::fcntl(fd, F_SETOWN, 0) != 0) {
    release_lease(fd);
    return false;
  }
  return true;
}

// Whether nobody has opened the file for writing since the lease was taken.
bool lease_intact(int fd) {
  return ::fcntl(fd, F_GETLEASE) == F_RDLCK;
}

}  // namespace

// ---- ProgramFile -------------------------------------------------------------------------

struct ProgramFile::State {
  UniqueFd fd;
  bool leased = false;  // a read lease is held on fd
  // What the streaming hash saw: its digest and how many bytes.
  std::string digest;
  std::uint64_t hashed_size = 0;
};

ProgramFile::ProgramFile(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramFile::ProgramFile(ProgramFile&&) noexcept = default;
ProgramFile& ProgramFile::operator=(ProgramFile&&) noexcept = default;
ProgramFile::~ProgramFile() = default;

Result<ProgramFile> ProgramFile::open(const OsString& path, LaunchFrom from) {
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
  // Before the hash: from here on whoever opens the file for writing waits.
  state->leased = from == LaunchFrom::own_file && take_lease(state->fd.get());
  return ProgramFile(std::move(state));
}

Result<std::string> ProgramFile::sha256(const std::stop_token& abandoned) {
  auto hashed = sha256_stream(reader_at_start(state_->fd.get()), abandoned);
  if (!hashed) {
    return std::move(hashed).error();
  }
  state_->hashed_size = hashed->size;
  state_->digest = std::move(hashed->text);
  return state_->digest;
}

// ---- ProgramImage ------------------------------------------------------------------------

struct ProgramImage::State {
  UniqueFd exec_fd;  // what a launch executes
  std::string digest;
  // The verified file itself, under its read lease, rather than a sealed copy.
  bool own_file = false;
  std::uint64_t hashed_size = 0;  // own file: what a copy of it may hold

  static Result<State> sealed_copy(int fd, std::uint64_t hashed_size);
};

ProgramImage::ProgramImage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramImage::ProgramImage(ProgramImage&&) noexcept = default;
ProgramImage& ProgramImage::operator=(ProgramImage&&) noexcept = default;
ProgramImage::~ProgramImage() = default;

const std::string& ProgramImage::sha256() const {
  return state_->digest;
}

bool ProgramImage::runs_own_file() const {
  return state_->own_file;
}

// A sealed in-memory copy of the file behind `fd` as an image, hashed as it is copied: the
// copy is what will run, so its digest is the one that counts. Bytes beyond the `hashed_size`
// that verification saw are hashed but not copied, which keeps memory bounded by the verified
// size when the file has grown.
Result<ProgramImage::State> ProgramImage::State::sealed_copy(int fd, std::uint64_t hashed_size) {
  auto memfd = create_memfd();
  if (!memfd) {
    return std::move(memfd).error();
  }
  ProgramImage::State image;
  bool unreadable = false;
  const ReadPiece read = [&, from_start = reader_at_start(fd)](std::span<char> buffer) {
    auto n = from_start(buffer);
    unreadable = !n;
    return n;
  };
  std::uint64_t copied = 0;
  const SeePiece copy = [&](std::string_view piece) -> Result<void> {
    const std::size_t keep =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), hashed_size - copied));
    copied += keep;
    return write_all(memfd->get(), piece.data(), keep);
  };
  auto hashed = sha256_stream(read, {}, copy);
  if (!hashed) {
    if (unreadable) {
      return image;  // unreadable now: an empty digest, never run
    }
    return std::move(hashed).error();
  }
  if (::fcntl(memfd->get(), F_ADD_SEALS,
              F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) {
    return last_os_error();
  }
  image.exec_fd = std::move(memfd).value();
  image.digest = std::move(hashed->text);
  return image;
}

// Which bytes run is decided here, and only here: the launch executes whatever descriptor
// the image holds.
Result<ProgramImage> ProgramFile::freeze() {
  const int fd = state_->fd.get();
  if (auto runnable = check_runnable(fd); !runnable) {
    return std::move(runnable).error();
  }
  auto image = std::make_unique<ProgramImage::State>();
  if (state_->leased && !state_->digest.empty() && lease_intact(fd)) {
    // Nobody has opened the file for writing since before it was hashed: the launch runs it,
    // holding the lease until the exec has gone through.
    image->exec_fd = std::move(state_->fd);
    image->digest = std::move(state_->digest);
    image->own_file = true;
    image->hashed_size = state_->hashed_size;
    return ProgramImage(std::move(image));
  }
  // No lease, or a writer has come since and waits for it, or it ran out: the bytes are
  // copied and hashed again, and waiting writers go on once the copy holds them.
  auto copy = ProgramImage::State::sealed_copy(fd, state_->hashed_size);
  if (state_->leased) {
    release_lease(fd);
    state_->leased = false;
  }
  if (!copy) {
    return std::move(copy).error();
  }
  *image = std::move(copy).value();
  return ProgramImage(std::move(image));
}

// ---- what the launch is handed ----------------------------------------------------------

int ProgramImageAccess::exec_fd(const ProgramImage& image) {
  return image.state_->exec_fd.get();
}

bool ProgramImageAccess::unchanged(const ProgramImage& image) {
  return lease_intact(image.state_->exec_fd.get());
}

void ProgramImageAccess::let_writers_in(const ProgramImage& image) {
  release_lease(image.state_->exec_fd.get());
}

Result<UniqueFd> ProgramImageAccess::verified_copy(const ProgramImage& image) {
  // The lease (broken, but still holding waiting writers off until it runs out) keeps the
  // bytes as they were for the copy, and the copy's own digest tells whether they still are.
  const ProgramImage::State& state = *image.state_;
  auto copy = ProgramImage::State::sealed_copy(state.exec_fd.get(), state.hashed_size);
  release_lease(state.exec_fd.get());
  if (!copy) {
    return std::move(copy).error();
  }
  if (copy->digest != state.digest) {
    return os_error(ETXTBSY);  // changed by a writer: what a start by hand would meet
  }
  return std::move(copy->exec_fd);
}

}  // namespace tamber::platform
