// A private file written atomically: a small secret (the service's token) in a folder of its
// own, both owned by the administrators and readable by one named set of readers besides them,
// by nobody else.
//
//   POSIX:   owner the caller (root in practice); with readers, folder 0750 and file 0640 with
//            the readers' group, without them 0700 and 0600 with the caller's group; no POSIX
//            ACL on either.
//   Windows: owner BUILTIN\Administrators; a protected DACL (nothing inherited) that gives
//            SYSTEM and Administrators full control and the readers read (the file) and read
//            and traverse (the folder); nothing for anyone else, AppContainers included.
//
// The work is done on the folder as it was found, never by a path that could be changed
// under it: the folder is reached without following any link (a symbolic link, on Windows any
// reparse point), and everything after is done through the open folder (POSIX) or with every
// folder of the path held open so that none can be renamed or replaced (Windows).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os_string.hpp"
#include "platform/result.hpp"

namespace tamber::platform {

// Who may read besides the administrators, resolved once, before anything is touched.
class PrivateReaders {
 public:
  // Nobody besides the administrators.
  PrivateReaders() = default;

  // POSIX: a group name or a numeric gid (taken as it is). Windows: an account or group name,
  // or a SID string such as S-1-5-32-545. Fails when there is no such group or account.
  static Result<PrivateReaders> resolve(const OsString& name);

  bool any() const { return !id_.empty(); }
  // The readers as the system names them in an ACL: the gid in decimal, or the SID string.
  const OsString& id() const { return id_; }

 private:
  explicit PrivateReaders(OsString id) : id_(std::move(id)) {}
  OsString id_;
};

// What a file of that name already held.
struct ExistingPrivateFile {
  std::string content;      // its first bytes, at most the limit asked for plus one
  std::string not_private;  // why someone besides the owner and the readers may have read
                            // it (another owner, access for others, an ACL entry); empty
                            // when nobody could
};

// The folder of one private file, open and checked.
class PrivateFolder {
 public:
  // The folder of `file`, reached without following any link, created when it is missing
  // (one level: its parent must exist) with the private rights from its creation. Refused,
  // with nothing changed: a link anywhere in the path, the root of the file system, a folder
  // owned by someone other than the administrators or that anyone else may write to, and a
  // file name that is a link or no regular file.
  static Result<PrivateFolder> open(const OsString& file, const PrivateReaders& readers);

  PrivateFolder(PrivateFolder&&) noexcept;
  PrivateFolder& operator=(PrivateFolder&&) noexcept;
  ~PrivateFolder();

  // Gives the folder its owner and rights (and, on POSIX, removes every ACL from it, the
  // default ACL that new files would inherit included).
  Result<void> secure();

  // The file as it is, or nothing when there is none; reads at most `limit` + 1 bytes.
  Result<std::optional<ExistingPrivateFile>> read_existing(std::size_t limit);

  // Sets owner and rights of the existing file (removing any ACL); its content stays as it is.
  Result<void> secure_existing();

  // Replaces (or creates) the file with one that holds exactly `content`, atomically: a
  // temporary file in the folder, private from its creation, written and flushed to disk,
  // then renamed over the file (and, on POSIX, the folder flushed). On any failure the
  // temporary file is removed from the folder it was made in, and the file is as it was.
  Result<void> replace(std::string_view content);

  struct State;

 private:
  explicit PrivateFolder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tamber::platform
