#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <vector>

#include "platform/file_posix.hpp"
#include "platform/handle.hpp"
#include "platform/private_file.hpp"
#include "platform/random.hpp"
#include "platform/system_error.hpp"
#include "text/hex.hpp"

namespace tamber::platform {
namespace {

constexpr mode_t FOLDER_MODE_READERS = 0750;
constexpr mode_t FOLDER_MODE_PRIVATE = 0700;
constexpr mode_t FILE_MODE_READERS = 0640;
constexpr mode_t FILE_MODE_PRIVATE = 0600;

struct Rights {
  uid_t owner;
  gid_t group;
  mode_t mode;
};

Rights rights_for(const PrivateReaders& readers, bool folder) {
  // The gid was checked to be a number when it was resolved.
  gid_t group = ::getegid();
  if (readers.any()) {
    const std::string& id = readers.id();
    unsigned long value = 0;
    std::from_chars(id.data(), id.data() + id.size(), value);
    group = static_cast<gid_t>(value);
  }
  const mode_t mode = folder ? (readers.any() ? FOLDER_MODE_READERS : FOLDER_MODE_PRIVATE)
                             : (readers.any() ? FILE_MODE_READERS : FILE_MODE_PRIVATE);
  return {::geteuid(), group, mode};
}

// Sets owner, group and mode of the open `fd`. The group's and others' bits go first, so that
// a change of group never lets the new group in under the old mode, nor the old group stay in
// under the new one.
// `what` names the file in the messages ("the folder '/etc/x'").
Result<void> set_rights(int fd, const Rights& rights, const std::string& what) {
  if (::fchmod(fd, rights.mode & S_IRWXU) != 0) {
    return Error("setting the mode of " + what, last_os_error());
  }
  if (::fchown(fd, rights.owner, rights.group) != 0) {
    return Error("setting owner and group of " + what, last_os_error());
  }
  if (::fchmod(fd, rights.mode) != 0) {
    return Error("setting the mode of " + what, last_os_error());
  }
  return {};
}

std::string quoted(const OsString& path) {
  return "'" + to_text_lossy(path) + "'";
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Opens the regular file `path` for reading; nothing (an empty descriptor) when there is no
// file by that name. No symbolic link: the rights set on it would be another file's.
// Non-blocking, so that a FIFO in its place cannot hang the run; it is refused, as is anything
// else that is not a regular file. `doing` is what a failure after the open is told as.
Result<UniqueFd> open_regular_file(const OsString& path, const char* doing) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      return UniqueFd();
    }
    return Error("opening " + quoted(path), last_os_error());
  }
  const std::string failing = std::string(doing) + " " + quoted(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Error(failing, last_os_error());
  }
  if (!S_ISREG(st.st_mode)) {
    return Error(failing, Error("not a regular file"));
  }
  return fd;
}

// A name no other run picks: 16 hex digits of randomness.
Result<std::string> temporary_name(const std::filesystem::path& path) {
  std::array<unsigned char, 8> bytes{};
  if (Result<void> r = fill_random(bytes); !r) {
    return Error("choosing a temporary name", std::move(r).error());
  }
  const std::filesystem::path name =
      "." + path.filename().native() + ".new-" + text::hex_text(bytes);
  return (path.parent_path() / name).native();
}

}  // namespace

Result<PrivateReaders> PrivateReaders::resolve(const OsString& name) {
  if (name.empty()) {
    return Error("the readers' group is empty");
  }
  unsigned long gid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), gid);
  if (ec == std::errc() && end == name.data() + name.size()) {
    if (gid >= static_cast<unsigned long>(static_cast<gid_t>(-1))) {
      return Error("group " + quoted(name), Error("the gid is out of range"));
    }
    return PrivateReaders(std::to_string(gid));
  }
  std::vector<char> buffer(16384);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int error = ::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1U << 24)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (error != 0) {
      return Error("looking up group " + quoted(name), os_error(error));
    }
    if (found == nullptr) {
      return Error("group " + quoted(name), Error("no such group"));
    }
    return PrivateReaders(std::to_string(entry.gr_gid));
  }
}

Result<void> ensure_private_folder(const OsString& folder, const PrivateReaders& readers) {
  const Rights rights = rights_for(readers, true);
  // Created with no access for the group or others; the group comes with the rights below.
  if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
    return Error("creating the folder " + quoted(folder), last_os_error());
  }
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    return Error("opening the folder " + quoted(folder), last_os_error());
  }
  return set_rights(fd.get(), rights, "the folder " + quoted(folder));
}

Result<std::optional<std::string>> read_private_file(const OsString& path) {
  auto fd = open_regular_file(path, "reading");
  if (!fd) {
    return std::move(fd).error();
  }
  if (!*fd) {
    return std::optional<std::string>();
  }
  auto content = read_all(fd->get());
  if (!content) {
    return Error("reading " + quoted(path), std::move(content).error());
  }
  return std::optional<std::string>(std::move(content).value());
}

Result<void> secure_private_file(const OsString& path, const PrivateReaders& readers) {
  auto fd = open_regular_file(path, "opening");
  if (!fd) {
    return std::move(fd).error();
  }
  if (!*fd) {
    return Error("opening " + quoted(path), os_error(ENOENT));
  }
  return set_rights(fd->get(), rights_for(readers, false), quoted(path));
}

Result<void> replace_private_file(const OsString& path, std::string_view content,
                                  const PrivateReaders& readers) {
  const std::filesystem::path target(path);
  Result<std::string> temporary = temporary_name(target);
  if (!temporary) {
    return std::move(temporary).error();
  }
  const OsString& temp = temporary.value();
  // Mode 0600 from its creation (the umask can only take bits away): no other user can open
  // it, not even for a moment, before its group and mode are set.
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     S_IRUSR | S_IWUSR));
  if (!fd) {
    return Error("creating the temporary file " + quoted(temp), last_os_error());
  }
  // From here on every failure removes the temporary file; `path` is not touched until the
  // rename, which replaces it whole.
  const auto remove_temporary = [&](Error error) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return error;
  };
  const auto fail = [&](std::string what, Error cause) -> Result<void> {
    return remove_temporary(Error(std::move(what), std::move(cause)));
  };
  if (Result<void> r =
          set_rights(fd.get(), rights_for(readers, false), "the temporary file " + quoted(temp));
      !r) {
    return remove_temporary(std::move(r).error());
  }
  if (Result<void> r = write_all(fd.get(), content); !r) {
    return fail("writing the temporary file " + quoted(temp), std::move(r).error());
  }
  if (::fsync(fd.get()) != 0) {
    return fail("flushing the temporary file " + quoted(temp) + " to disk", last_os_error());
  }
  if (::close(fd.release()) != 0) {
    // Some file systems report a failed write only here; the descriptor is gone either way.
    const Error error = last_os_error();
    return fail("closing the temporary file " + quoted(temp), error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail("renaming the temporary file over " + quoted(path), last_os_error());
  }
  // The rename itself is durable only once the folder's entry is on disk.
  const OsString folder = target.has_parent_path() ? target.parent_path().native() : ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) {
    return Error("flushing the folder " + quoted(folder) + " to disk", last_os_error());
  }
  return {};
}

}  // namespace tamber::platform
