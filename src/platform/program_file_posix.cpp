// The program file on Linux. What runs is a sealed in-memory copy of the verified file, made
// from the same open descriptor and hashed again as it is copied, so no change to the file
// after verification reaches the child.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "platform/handle.hpp"
#include "platform/program_file.hpp"
#include "platform/sha256.hpp"
#include "platform/system_error.hpp"

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace tamber::platform {
namespace {

constexpr std::size_t READ_SIZE = 4096;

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

  // The sealed copy of the file as the image, hashed as it is copied.
  Result<ProgramImage> sealed_copy();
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

Result<std::string> ProgramFile::sha256(const std::stop_token& abandoned) {
  auto hash = Sha256::create();
  if (!hash) {
    return std::move(hash).error();
  }
  std::array<char, READ_SIZE> buffer{};
  std::uint64_t offset = 0;
  for (;;) {
    // One atomic load per read: a hash nobody waits for ends within a read.
    if (abandoned.stop_requested()) {
      return abandoned_error();
    }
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
  UniqueFd exec_fd;  // what a launch executes
  std::string digest;
};

ProgramImage::ProgramImage(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProgramImage::ProgramImage(ProgramImage&&) noexcept = default;
ProgramImage& ProgramImage::operator=(ProgramImage&&) noexcept = default;
ProgramImage::~ProgramImage() = default;

const std::string& ProgramImage::sha256() const {
  return state_->digest;
}

int ProgramImage::launch_fd() const {
  return state_->exec_fd.get();
}

// Which bytes run is decided here, and only here: the launch executes whatever descriptor
// the image holds.
Result<ProgramImage> ProgramFile::freeze() {
  if (auto runnable = check_runnable(state_->fd.get()); !runnable) {
    return std::move(runnable).error();
  }
  return state_->sealed_copy();
}

Result<ProgramImage> ProgramFile::State::sealed_copy() {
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
    auto n = read_at(fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (!n) {
      return ProgramImage(std::move(image));  // unreadable now: an empty digest, never run
    }
    if (*n == 0) {
      break;
    }
    if (auto fed = hash->update(std::string_view(buffer.data(), *n)); !fed) {
      return std::move(fed).error();
    }
    if (offset < hashed_size) {
      const std::size_t keep =
          static_cast<std::size_t>(std::min<std::uint64_t>(*n, hashed_size - offset));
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
  image->exec_fd = std::move(memfd).value();
  image->digest = digest_text(*digest);
  return ProgramImage(std::move(image));
}

}  // namespace tamber::platform
