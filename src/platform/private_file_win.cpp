// The private rights as security descriptors written in SDDL: owner Administrators (BA), a
// protected DACL (P: nothing inherited from the folder above) with full control (FA) for
// SYSTEM (SY) and Administrators, and read access for the readers.
//
// Windows has no *at calls for files, so the path is made to stay put instead: every folder
// of it is opened without following a reparse point (a junction, a symbolic link, a mount
// point) and refused when it is one, and the token's folder is held open without delete
// sharing for the whole run, so that nobody can rename or replace it while the work by path
// inside it goes on.
#include "platform/handle.hpp"
#include "platform/private_file.hpp"
#include "platform/random.hpp"
#include "platform/system_error.hpp"
#include "text/hex.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <filesystem>
#include <vector>

namespace tamber::platform {
namespace {

struct LocalTraits {
  using Value = HLOCAL;
  static HLOCAL invalid() { return nullptr; }
  static void free(HLOCAL memory) { ::LocalFree(memory); }
};
using LocalMemory = Scoped<LocalTraits>;

std::string in_quotes(const OsString& path) {
  return "'" + to_text_lossy(path) + "'";
}

// The folder's entries for SYSTEM and Administrators are inherited by what is made in it
// (OICI), as for ProgramData's own folders; the readers may list and traverse the folder
// (0x1200a9: FILE_GENERIC_READ | FILE_GENERIC_EXECUTE) and get nothing inherited, so a file put
// there by other means is theirs only when it is given rights of its own.
std::wstring folder_sddl(const PrivateReaders& readers) {
  std::wstring sddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  if (readers.any()) {
    sddl += L"(A;;0x1200a9;;;" + readers.id() + L")";
  }
  return sddl;
}

std::wstring file_sddl(const PrivateReaders& readers) {
  std::wstring sddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";
  if (readers.any()) {
    sddl += L"(A;;FR;;;" + readers.id() + L")";
  }
  return sddl;
}

Result<LocalMemory> security_descriptor(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return Error("building the security descriptor " + to_text_lossy(sddl), last_os_error());
  }
  return LocalMemory(descriptor);
}

// Owner and protected DACL of the existing `path`, replacing whatever it had. SetFileSecurityW
// stores the descriptor as given, its protection (the P of the SDDL) included; the higher-level
// SetNamedSecurityInfoW would also walk the folder's children, and Wine's merges the parent's
// inheritable entries into the DACL even when asked for a protected one.
Result<void> set_rights(const OsString& path, const std::wstring& sddl, const std::string& what) {
  Result<LocalMemory> descriptor = security_descriptor(sddl);
  if (!descriptor) {
    return std::move(descriptor).error();
  }
  if (!::SetFileSecurityW(path.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          descriptor->get())) {
    return Error("setting owner and access rights of " + what, last_os_error());
  }
  return {};
}

Result<std::wstring> temporary_name(const std::filesystem::path& path) {
  std::array<unsigned char, 8> bytes{};
  if (Result<void> r = fill_random(bytes); !r) {
    return Error("choosing a temporary name", std::move(r).error());
  }
  const std::string hex = text::hex_text(bytes);
  const std::wstring suffix(hex.begin(), hex.end());  // ASCII digits widen as they are
  const std::filesystem::path name = L"." + path.filename().native() + L".new-" + suffix;
  return (path.parent_path() / name).native();
}

bool has_nul(const OsString& s) {
  return s.find(L'\0') != OsString::npos;
}

std::string sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) {
    return "an unreadable SID";
  }
  LocalMemory owned(text);
  return to_text_lossy(text);
}

// The account this program runs as (SYSTEM under the installer, an administrator by hand).
Result<std::vector<unsigned char>> process_user() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return Error("reading the process's account", last_os_error());
  }
  UniqueHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return Error("reading the process's account", last_os_error());
  }
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  const auto* bytes = static_cast<const unsigned char*>(sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(sid));
}

// SYSTEM, Administrators, and the account this runs as: those whose folder may be taken over
// and whose entries in an ACL let nobody else in.
bool is_administrator(PSID sid, const std::vector<unsigned char>& self) {
  return ::IsWellKnownSid(sid, WinLocalSystemSid) ||
         ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
         ::EqualSid(sid, const_cast<unsigned char*>(self.data()));
}

// Owner and DACL of the open `handle`.
struct Security {
  LocalMemory descriptor;
  PSID owner = nullptr;
  PACL dacl = nullptr;
};

Result<Security> security_of(HANDLE handle, const std::string& what) {
  Security security;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD error = ::GetSecurityInfo(
      handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &security.owner, nullptr, &security.dacl, nullptr, &descriptor);
  if (error != ERROR_SUCCESS) {
    return Error("reading the owner and access rights of " + what, os_error(error));
  }
  security.descriptor = LocalMemory(descriptor);
  return security;
}

// Who besides the administrators (and `readers`, up to `readers_may`) the DACL lets do any of
// `rights`; empty when nobody.
std::string granted_to_others(PACL dacl, const std::vector<unsigned char>& self,
                              const std::vector<unsigned char>& readers, ACCESS_MASK readers_may,
                              ACCESS_MASK rights) {
  if (dacl == nullptr) {
    return "it has no DACL, which lets everyone in";
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      return "its DACL cannot be read";
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) {
      continue;  // for what is made inside, not for this
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE &&
        header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      continue;  // denials and audits let nobody in
    }
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const PSID sid = &allowed->SidStart;
    ACCESS_MASK mask = allowed->Mask;
    if (is_administrator(sid, self)) {
      continue;
    }
    if (!readers.empty() && ::EqualSid(sid, const_cast<unsigned char*>(readers.data()))) {
      mask &= ~readers_may;
    }
    if ((mask & rights) != 0) {
      return "its DACL gives " + sid_text(sid) + " access to it";
    }
  }
  return {};
}

// What lets one change a folder or what is in it.
constexpr ACCESS_MASK FOLDER_WRITE_RIGHTS = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_WRITE_EA |
                                            FILE_DELETE_CHILD | FILE_WRITE_ATTRIBUTES | DELETE |
                                            WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL |
                                            MAXIMUM_ALLOWED;
constexpr ACCESS_MASK READ_RIGHTS =
    FILE_GENERIC_READ | FILE_GENERIC_EXECUTE | GENERIC_READ | GENERIC_EXECUTE;

Result<std::vector<unsigned char>> sid_bytes(const OsString& text) {
  PSID parsed = nullptr;
  if (!::ConvertStringSidToSidW(text.c_str(), &parsed)) {
    return Error("reading the SID " + in_quotes(text), last_os_error());
  }
  LocalMemory owned(parsed);
  const auto* bytes = static_cast<const unsigned char*>(parsed);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(parsed));
}

// Opens `path` without following it should it be a reparse point, for reading its attributes
// and security; `share` as for CreateFileW.
UniqueHandle open_no_reparse(const std::wstring& path, DWORD access, DWORD share) {
  return UniqueHandle(::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
}

}  // namespace

Result<PrivateReaders> PrivateReaders::resolve(const OsString& name) {
  if (name.empty() || has_nul(name)) {
    return Error("the readers' account is empty");
  }
  std::vector<unsigned char> sid;
  if (name.size() > 2 && (name[0] == L'S' || name[0] == L's') && name[1] == L'-') {
    PSID parsed = nullptr;
    if (!::ConvertStringSidToSidW(name.c_str(), &parsed)) {
      return Error("reading the SID " + in_quotes(name), last_os_error());
    }
    LocalMemory owned(parsed);
    const DWORD length = ::GetLengthSid(parsed);
    sid.assign(static_cast<unsigned char*>(parsed), static_cast<unsigned char*>(parsed) + length);
  } else {
    DWORD sid_size = 0;
    DWORD domain_size = 0;
    SID_NAME_USE use{};
    ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0) {
      return Error("looking up the account " + in_quotes(name), last_os_error());
    }
    sid.resize(sid_size);
    std::wstring domain(domain_size, L'\0');
    if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(),
                              &domain_size, &use)) {
      return Error("looking up the account " + in_quotes(name), last_os_error());
    }
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid.data(), &text)) {
    return Error("reading the SID of " + in_quotes(name), last_os_error());
  }
  LocalMemory owned_text(text);
  return PrivateReaders(OsString(text));
}

struct PrivateFolder::State {
  std::wstring folder;  // absolute
  std::wstring file;
  std::wstring given;  // FILE as given, for the messages
  PrivateReaders readers;
  std::vector<unsigned char> self;
  std::vector<unsigned char> readers_sid;
  UniqueHandle held;  // the folder, without delete sharing
};

PrivateFolder::PrivateFolder(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateFolder::PrivateFolder(PrivateFolder&&) noexcept = default;
PrivateFolder& PrivateFolder::operator=(PrivateFolder&&) noexcept = default;
PrivateFolder::~PrivateFolder() = default;

Result<PrivateFolder> PrivateFolder::open(const OsString& file, const PrivateReaders& readers) {
  if (has_nul(file)) {
    return Error("opening " + in_quotes(file), os_error(ERROR_INVALID_NAME));
  }
  auto state = std::make_unique<State>();
  state->given = file;
  state->readers = readers;
  Result<std::vector<unsigned char>> self = process_user();
  if (!self) {
    return std::move(self).error();
  }
  state->self = std::move(self).value();
  if (readers.any()) {
    Result<std::vector<unsigned char>> sid = sid_bytes(readers.id());
    if (!sid) {
      return std::move(sid).error();
    }
    state->readers_sid = std::move(sid).value();
  }
  // Absolute and with "." and ".." taken away as Windows itself takes them, by the letters.
  std::error_code ec;
  const std::filesystem::path absolute =
      std::filesystem::absolute(std::filesystem::path(file), ec).lexically_normal();
  if (ec) {
    return Error("opening " + in_quotes(file), os_error(ec.value()));
  }
  const std::filesystem::path name = absolute.filename();
  if (name.empty() || name == L"." || name == L"..") {
    return Error("refusing " + in_quotes(file), Error("it names a folder, not a file"));
  }
  const std::filesystem::path folder = absolute.parent_path();
  state->folder = folder.native();
  state->file = absolute.native();
  const std::string what = "the folder " + in_quotes(state->folder);
  if (folder.relative_path().empty()) {
    return Error("refusing " + what,
                 Error("it is the root folder of a drive or share, which must not get a "
                       "token's rights; give the token a folder of its own"));
  }

  // Every folder on the way, the token's own included: none may be a reparse point.
  std::filesystem::path at = folder.root_path();
  bool created = false;
  for (const std::filesystem::path& part : folder.relative_path()) {
    at /= part;
    const bool last = at == folder;
    UniqueHandle handle = open_no_reparse(at.native(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (!handle && last && !created && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      // Made with its rights: there is no moment at which the folder above's inherited
      // entries let anyone else in.
      Result<LocalMemory> descriptor = security_descriptor(folder_sddl(readers));
      if (!descriptor) {
        return std::move(descriptor).error();
      }
      SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
      if (!::CreateDirectoryW(at.c_str(), &attributes) &&
          ::GetLastError() != ERROR_ALREADY_EXISTS) {
        return Error("creating " + what, last_os_error());
      }
      created = true;
      handle = open_no_reparse(at.native(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    }
    if (!handle) {
      const DWORD error = ::GetLastError();
      return Error((last ? "opening " : "creating ") + what, os_error(error));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) {
      return Error("opening " + what, last_os_error());
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Error("refusing " + what,
                   Error(in_quotes(at.native()) + " is a junction or symbolic link (a reparse "
                                                  "point), and no link is followed"));
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Error("opening " + what, os_error(ERROR_DIRECTORY));
    }
  }

  // Held from here to the end of the run: without delete sharing, nobody can rename it away
  // and put something else in its place.
  state->held = open_no_reparse(state->folder, READ_CONTROL | FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (!state->held) {
    return Error("opening " + what, last_os_error());
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(state->held.get(), &info)) {
    return Error("opening " + what, last_os_error());
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error("refusing " + what,
                 Error("it is a junction or symbolic link (a reparse point), and no link is "
                       "followed"));
  }
  Result<Security> security = security_of(state->held.get(), what);
  if (!security) {
    return std::move(security).error();
  }
  if (security->owner == nullptr || !is_administrator(security->owner, state->self)) {
    return Error("refusing " + what,
                 Error("it belongs to " +
                       (security->owner ? sid_text(security->owner) : std::string("nobody")) +
                       ", not to SYSTEM or the Administrators: only a folder of theirs is "
                       "taken over"));
  }
  if (const std::string others =
          granted_to_others(security->dacl, state->self, {}, 0, FOLDER_WRITE_RIGHTS);
      !others.empty()) {
    return Error("refusing " + what, Error("others may write to it: " + others));
  }

  // What the name holds now: nothing, or a file that is no reparse point.
  const DWORD attributes = ::GetFileAttributesW(state->file.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (const DWORD error = ::GetLastError(); error != ERROR_FILE_NOT_FOUND) {
      return Error("opening " + in_quotes(file), os_error(error));
    }
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Error("refusing " + in_quotes(file),
                 Error("it is a symbolic link (a reparse point), and no link is followed"));
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return Error("refusing " + in_quotes(file), Error("not a regular file"));
  }
  return PrivateFolder(std::move(state));
}

Result<void> PrivateFolder::secure() {
  const State& s = *state_;
  return set_rights(s.folder, folder_sddl(s.readers), "the folder " + in_quotes(s.folder));
}

Result<std::optional<ExistingPrivateFile>> PrivateFolder::read_existing(std::size_t limit) {
  const State& s = *state_;
  UniqueHandle file(::CreateFileW(s.file.c_str(), GENERIC_READ | READ_CONTROL,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      return std::optional<ExistingPrivateFile>();
    }
    return Error("opening " + in_quotes(s.given), os_error(error));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return Error("opening " + in_quotes(s.given), Error("not a regular file"));
  }
  ExistingPrivateFile existing;
  char buffer[4096];
  while (existing.content.size() <= limit) {
    const std::size_t room = limit - existing.content.size() + 1;
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(room < sizeof buffer ? room : sizeof buffer);
    if (!::ReadFile(file.get(), buffer, want, &read, nullptr)) {
      return Error("reading " + in_quotes(s.given), last_os_error());
    }
    if (read == 0) {
      break;
    }
    existing.content.append(buffer, read);
  }
  Result<Security> security = security_of(file.get(), in_quotes(s.given));
  if (!security) {
    existing.not_private = "its owner and access rights cannot be read";
  } else if (security->owner == nullptr || !is_administrator(security->owner, s.self)) {
    existing.not_private =
        "it belonged to " + (security->owner ? sid_text(security->owner) : std::string("nobody"));
  } else {
    existing.not_private =
        granted_to_others(security->dacl, s.self, s.readers_sid, READ_RIGHTS, ~ACCESS_MASK{0});
  }
  return std::optional<ExistingPrivateFile>(std::move(existing));
}

Result<void> PrivateFolder::secure_existing() {
  const State& s = *state_;
  return set_rights(s.file, file_sddl(s.readers), in_quotes(s.given));
}

Result<void> PrivateFolder::replace(std::string_view content) {
  const State& s = *state_;
  Result<std::wstring> temporary = temporary_name(std::filesystem::path(s.file));
  if (!temporary) {
    return std::move(temporary).error();
  }
  const std::wstring& temp = temporary.value();
  Result<LocalMemory> descriptor = security_descriptor(file_sddl(s.readers));
  if (!descriptor) {
    return std::move(descriptor).error();
  }
  // The final rights from its creation; no sharing while it is written.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return Error("creating the temporary file " + in_quotes(temp), last_os_error());
  }
  // From here on every failure removes the temporary file, in the folder held open; the file
  // is not touched until the move, which replaces it whole.
  const auto fail = [&](std::string what) -> Result<void> {
    Error error = last_os_error();
    file.reset();
    ::DeleteFileW(temp.c_str());
    return Error(std::move(what), std::move(error));
  };
  while (!content.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1U << 20));
    DWORD written = 0;
    if (!::WriteFile(file.get(), content.data(), chunk, &written, nullptr)) {
      return fail("writing the temporary file " + in_quotes(temp));
    }
    if (written == 0) {
      ::SetLastError(ERROR_DISK_FULL);
      return fail("writing the temporary file " + in_quotes(temp));
    }
    content.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) {
    return fail("flushing the temporary file " + in_quotes(temp) + " to disk");
  }
  if (!::CloseHandle(file.release())) {
    return fail("closing the temporary file " + in_quotes(temp));
  }
  if (!::MoveFileExW(temp.c_str(), s.file.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("moving the temporary file over " + in_quotes(s.given));
  }
  return {};
}

}  // namespace tamber::platform
