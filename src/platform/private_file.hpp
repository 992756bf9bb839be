// A private file written atomically: a small secret (the service's token) in a folder of its
// own, both owned by the administrators and readable by one named set of readers besides them,
// by nobody else.
//
//   POSIX:   owner the caller (root in practice); with readers, folder 0750 and file 0640 with
//            the readers' group, without them 0700 and 0600 with the caller's group.
//   Windows: owner BUILTIN\Administrators; a protected DACL (nothing inherited) that gives
//            SYSTEM and Administrators full control and the readers read (the file) and read
//            and traverse (the folder); nothing for anyone else, AppContainers included.
#pragma once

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

// Makes `folder` private: creates it when it is missing, with the private rights from its
// creation (one level: its parent must exist), and sets owner and rights when it exists.
Result<void> ensure_private_folder(const OsString& folder, const PrivateReaders& readers);

// The content of the regular file `path`, or nothing when there is no file by that name. A
// name that is something else (a folder, a symbolic link on POSIX) is an error.
Result<std::optional<std::string>> read_private_file(const OsString& path);

// Sets owner and rights of the existing file `path`; its content stays as it is.
Result<void> secure_private_file(const OsString& path, const PrivateReaders& readers);

// Replaces (or creates) `path` with a file that holds exactly `content`, atomically: a
// temporary file in the same folder, private from its creation, written and flushed to disk,
// then renamed over `path` (and, on POSIX, the folder flushed). On any failure the temporary
// file is removed and `path` is as it was: readers see the old file or the whole new one.
Result<void> replace_private_file(const OsString& path, std::string_view content,
                                  const PrivateReaders& readers);

}  // namespace tamber::platform
