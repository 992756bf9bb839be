// The folder is resolved once, without following a symbolic link in any part of its path
// (openat2 with RESOLVE_NO_SYMLINKS, or a walk from the start with O_NOFOLLOW where the kernel
// has no openat2), and everything after that is done through its descriptor: a user who can
// rename things in the folder's parent may swap the folder for a link at any moment, and the
// next path lookup would go wherever the link points.
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <utility>
#include <vector>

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

constexpr const char* ACL_ACCESS = "system.posix_acl_access";
constexpr const char* ACL_DEFAULT = "system.posix_acl_default";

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

std::string in_quotes(const std::string& path) {
  return "'" + path + "'";
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Sets owner, group and mode of the open `fd`. The group's and others' bits go first, so that
// a change of group never lets the new group in under the old mode, nor the old group stay in
// under the new one. `what` names the file in the messages ("the folder '/etc/x'").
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

// Removes the POSIX ACL `name` from `fd`: afterwards the mode alone says who may read. A file
// system without ACLs has none to remove.
Result<void> remove_acl(int fd, const char* name, const std::string& what) {
  if (::fremovexattr(fd, name) == 0 || errno == ENODATA || errno == ENOTSUP) {
    return {};
  }
  return Error("removing the ACL (" + std::string(name) + ") of " + what, last_os_error());
}

// Whether the access ACL of `fd` names a user or group (entries beyond the owner, the
// group, the mask and others); the reason when it does, or when it cannot be read.
std::string acl_grant(int fd) {
  std::array<unsigned char, 4096> buffer{};
  const ssize_t size = ::fgetxattr(fd, ACL_ACCESS, buffer.data(), buffer.size());
  if (size < 0) {
    if (errno == ENODATA || errno == ENOTSUP) {
      return {};
    }
    return std::string("its ACL cannot be read (") + std::strerror(errno) + ")";
  }
  // The kernel's form: a 4-byte version, then entries of a 2-byte tag, 2-byte permissions
  // and a 4-byte id, little-endian.
  constexpr std::uint16_t ACL_USER = 0x02;
  constexpr std::uint16_t ACL_GROUP = 0x08;
  for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
    const auto tag = static_cast<std::uint16_t>(buffer[at] | (buffer[at + 1] << 8));
    if (tag == ACL_USER || tag == ACL_GROUP) {
      return "an ACL entry gives another user or group access to it";
    }
  }
  return {};
}

// Why a path was refused: ELOOP (a link met) or ENOTDIR.
std::string path_problem(int code) {
  return code == ELOOP ? "it goes through a symbolic link, and no link is followed"
                       : "a part of it is not a folder";
}

// Opens the folder `path` without following a symbolic link anywhere in it; the errno of the
// failure otherwise (ELOOP for a link).
Result<UniqueFd> open_folder_without_links(const std::string& path) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0) {
    return UniqueFd(static_cast<int>(fd));
  }
  if (errno != ENOSYS) {
    return os_error(errno);
  }
  // No openat2 (Linux before 5.6): the same walk by hand, one part at a time. ".." is taken
  // as the kernel takes it, from the folder reached so far.
  UniqueFd at(::open(path.starts_with('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) {
    return last_os_error();
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) {
      end = path.size();
    }
    const std::string part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") {
      continue;
    }
    UniqueFd next(
        ::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // O_DIRECTORY is checked before O_NOFOLLOW: a link answers ENOTDIR.
      const int code = errno;
      struct stat st {};
      if (code == ENOTDIR && ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return os_error(ELOOP);
      }
      return os_error(code);
    }
    at = std::move(next);
  }
  return at;
}

// The folder part and the last part of `path`, as written: "a/b" gives "a" and "b", "b"
// gives "." and "b", "/b" gives "/" and "b".
std::pair<std::string, std::string> split_last(std::string path) {
  while (path.size() > 1 && path.ends_with('/')) {
    path.pop_back();
  }
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return {".", path};
  }
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

Result<std::string> temporary_name(const std::string& name) {
  std::array<unsigned char, 8> bytes{};
  if (Result<void> r = fill_random(bytes); !r) {
    return Error("choosing a temporary name", std::move(r).error());
  }
  return "." + name + ".new-" + text::hex_text(bytes);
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

}  // namespace

struct PrivateFolder::State {
  UniqueFd folder;
  std::string folder_path;  // for the messages, as given
  std::string file_path;
  std::string name;  // the file's name in the folder
  PrivateReaders readers;
  UniqueFd existing;  // the file as read_existing found it
};

PrivateFolder::PrivateFolder(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateFolder::PrivateFolder(PrivateFolder&&) noexcept = default;
PrivateFolder& PrivateFolder::operator=(PrivateFolder&&) noexcept = default;
PrivateFolder::~PrivateFolder() = default;

Result<PrivateReaders> PrivateReaders::resolve(const OsString& name) {
  if (name.empty()) {
    return Error("the readers' group is empty");
  }
  unsigned long gid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), gid);
  if (ec == std::errc() && end == name.data() + name.size()) {
    if (gid >= static_cast<unsigned long>(static_cast<gid_t>(-1))) {
      return Error("group " + in_quotes(name), Error("the gid is out of range"));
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
      return Error("looking up group " + in_quotes(name), os_error(error));
    }
    if (found == nullptr) {
      return Error("group " + in_quotes(name), Error("no such group"));
    }
    return PrivateReaders(std::to_string(entry.gr_gid));
  }
}

Result<PrivateFolder> PrivateFolder::open(const OsString& file, const PrivateReaders& readers) {
  auto state = std::make_unique<State>();
  state->readers = readers;
  state->file_path = file;
  std::tie(state->folder_path, state->name) = split_last(file);
  const std::string& folder_path = state->folder_path;
  const std::string folder = "the folder " + in_quotes(folder_path);
  if (state->name.empty() || state->name == "." || state->name == ".." || file.ends_with('/')) {
    return Error("refusing " + in_quotes(file), Error("it names a folder, not a file"));
  }

  Result<UniqueFd> opened = open_folder_without_links(folder_path);
  if (!opened && opened.error().os_code() == ENOENT) {
    // Missing: made here, one level, in a parent reached without links as well.
    const auto [parent_path, name] = split_last(folder_path);
    Result<UniqueFd> parent = open_folder_without_links(parent_path);
    if (!parent) {
      const int code = static_cast<int>(parent.error().os_code().value_or(0));
      if (code == ELOOP || code == ENOTDIR) {
        return Error("refusing " + folder, Error(path_problem(code)));
      }
      return Error("creating " + folder, os_error(code));
    }
    // No access for the group or others yet; the group comes with the rights.
    if (::mkdirat(parent->get(), name.c_str(), S_IRWXU) != 0 && errno != EEXIST) {
      return Error("creating " + folder, last_os_error());
    }
    UniqueFd made(
        ::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made) {
      opened = std::move(made);
    } else {
      opened = last_os_error();
    }
  }
  if (!opened) {
    const int code = static_cast<int>(opened.error().os_code().value_or(0));
    if (code == ELOOP || code == ENOTDIR) {
      return Error("refusing " + folder, Error(path_problem(code)));
    }
    return Error("opening " + folder, os_error(code));
  }
  state->folder = std::move(opened).value();

  struct stat st {};
  struct stat root {};
  if (::fstat(state->folder.get(), &st) != 0 || ::stat("/", &root) != 0) {
    return Error("looking at " + folder, last_os_error());
  }
  if (st.st_dev == root.st_dev && st.st_ino == root.st_ino) {
    return Error("refusing " + folder,
                 Error("it is the root folder of the file system, which must not get a token's "
                       "rights; give the token a folder of its own"));
  }
  if (st.st_uid != ::geteuid()) {
    return Error("refusing " + folder,
                 Error("it belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                       std::to_string(::geteuid()) + " (who runs this): only a folder of " +
                       "one's own is taken over"));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error("refusing " + folder,
                 Error("others may write to it (mode " + mode_text(st.st_mode) +
                       "): only a folder nobody else can change is taken over"));
  }

  // What the name holds now: nothing, or a regular file. Refused before anything changes.
  struct stat entry {};
  if (::fstatat(state->folder.get(), state->name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(entry.st_mode)) {
      return Error("refusing " + in_quotes(file),
                   Error("it is a symbolic link, and no link is followed"));
    }
    if (!S_ISREG(entry.st_mode)) {
      return Error("refusing " + in_quotes(file), Error("not a regular file"));
    }
  } else if (errno != ENOENT) {
    return Error("looking at " + in_quotes(file), last_os_error());
  }
  return PrivateFolder(std::move(state));
}

Result<void> PrivateFolder::secure() {
  const State& s = *state_;
  const std::string what = "the folder " + in_quotes(s.folder_path);
  // The default ACL first: files made in the folder inherit it.
  for (const char* acl : {ACL_DEFAULT, ACL_ACCESS}) {
    if (Result<void> r = remove_acl(s.folder.get(), acl, what); !r) {
      return r;
    }
  }
  return set_rights(s.folder.get(), rights_for(s.readers, true), what);
}

Result<std::optional<ExistingPrivateFile>> PrivateFolder::read_existing(std::size_t limit) {
  State& s = *state_;
  // Non-blocking, so that a FIFO put there since the check cannot hang the run.
  UniqueFd fd(
      ::openat(s.folder.get(), s.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) {
      return std::optional<ExistingPrivateFile>();
    }
    return Error("opening " + in_quotes(s.file_path), last_os_error());
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Error("reading " + in_quotes(s.file_path), last_os_error());
  }
  if (!S_ISREG(st.st_mode)) {
    return Error("reading " + in_quotes(s.file_path), Error("not a regular file"));
  }
  ExistingPrivateFile file;
  file.content.resize(limit + 1);
  std::size_t got = 0;
  while (got < file.content.size()) {
    const ssize_t n = ::read(fd.get(), file.content.data() + got, file.content.size() - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return Error("reading " + in_quotes(s.file_path), last_os_error());
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  file.content.resize(got);
  if (st.st_uid != ::geteuid()) {
    file.not_private = "it belonged to uid " + std::to_string(st.st_uid);
  } else if ((st.st_mode & S_IRWXO) != 0) {
    file.not_private = "others had access to it (mode " + mode_text(st.st_mode) + ")";
  } else if ((st.st_mode & S_IWGRP) != 0) {
    file.not_private = "its group could write it (mode " + mode_text(st.st_mode) + ")";
  } else {
    file.not_private = acl_grant(fd.get());
  }
  s.existing = std::move(fd);
  return std::optional<ExistingPrivateFile>(std::move(file));
}

Result<void> PrivateFolder::secure_existing() {
  const State& s = *state_;
  if (!s.existing) {
    return Error("setting the rights of " + in_quotes(s.file_path), os_error(ENOENT));
  }
  const std::string what = in_quotes(s.file_path);
  if (Result<void> r = remove_acl(s.existing.get(), ACL_ACCESS, what); !r) {
    return r;
  }
  return set_rights(s.existing.get(), rights_for(s.readers, false), what);
}

Result<void> PrivateFolder::replace(std::string_view content) {
  State& s = *state_;
  Result<std::string> temporary = temporary_name(s.name);
  if (!temporary) {
    return std::move(temporary).error();
  }
  const std::string& temp = temporary.value();
  const std::string temp_what =
      "the temporary file " +
      in_quotes((std::filesystem::path(s.folder_path) / temp).lexically_normal().native());
  // Mode 0600 from its creation (the umask can only take bits away): no other user can open
  // it, not even for a moment, before its group and mode are set.
  UniqueFd fd(::openat(s.folder.get(), temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!fd) {
    return Error("creating " + temp_what, last_os_error());
  }
  // From here on every failure removes the temporary file, from the very folder it was made
  // in; the file is not touched until the rename, which replaces it whole.
  const auto remove_temporary = [&](Error error) -> Result<void> {
    fd.reset();
    ::unlinkat(s.folder.get(), temp.c_str(), 0);
    return error;
  };
  const auto fail = [&](std::string what, Error cause) -> Result<void> {
    return remove_temporary(Error(std::move(what), std::move(cause)));
  };
  if (Result<void> r = remove_acl(fd.get(), ACL_ACCESS, temp_what); !r) {
    return remove_temporary(std::move(r).error());
  }
  if (Result<void> r = set_rights(fd.get(), rights_for(s.readers, false), temp_what); !r) {
    return remove_temporary(std::move(r).error());
  }
  if (Result<void> r = write_all(fd.get(), content); !r) {
    return fail("writing " + temp_what, std::move(r).error());
  }
  if (::fsync(fd.get()) != 0) {
    return fail("flushing " + temp_what + " to disk", last_os_error());
  }
  if (::close(fd.release()) != 0) {
    // Some file systems report a failed write only here; the descriptor is gone either way.
    const Error error = last_os_error();
    return fail("closing " + temp_what, error);
  }
  if (::renameat(s.folder.get(), temp.c_str(), s.folder.get(), s.name.c_str()) != 0) {
    return fail("renaming the temporary file over " + in_quotes(s.file_path), last_os_error());
  }
  // The rename itself is durable only once the folder's entry is on disk.
  if (::fsync(s.folder.get()) != 0) {
    return Error("flushing the folder " + in_quotes(s.folder_path) + " to disk", last_os_error());
  }
  return {};
}

}  // namespace tamber::platform
