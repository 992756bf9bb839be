// The private rights as security descriptors written in SDDL: owner Administrators (BA), a
// protected DACL (P: nothing inherited from the folder above) with full control (FA) for
// SYSTEM (SY) and Administrators, and read access for the readers.
#include "platform/handle.hpp"
#include "platform/private_file.hpp"
#include "platform/random.hpp"
#include "platform/system_error.hpp"
#include "text/hex.hpp"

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

std::string quoted(const OsString& path) {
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

}  // namespace

Result<PrivateReaders> PrivateReaders::resolve(const OsString& name) {
  if (name.empty() || has_nul(name)) {
    return Error("the readers' account is empty");
  }
  std::vector<unsigned char> sid;
  if (name.size() > 2 && (name[0] == L'S' || name[0] == L's') && name[1] == L'-') {
    PSID parsed = nullptr;
    if (!::ConvertStringSidToSidW(name.c_str(), &parsed)) {
      return Error("reading the SID " + quoted(name), last_os_error());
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
      return Error("looking up the account " + quoted(name), last_os_error());
    }
    sid.resize(sid_size);
    std::wstring domain(domain_size, L'\0');
    if (!::LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(),
                              &domain_size, &use)) {
      return Error("looking up the account " + quoted(name), last_os_error());
    }
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid.data(), &text)) {
    return Error("reading the SID of " + quoted(name), last_os_error());
  }
  LocalMemory owned_text(text);
  return PrivateReaders(OsString(text));
}

Result<void> ensure_private_folder(const OsString& folder, const PrivateReaders& readers) {
  if (has_nul(folder)) {
    return Error("creating the folder " + quoted(folder), os_error(ERROR_INVALID_NAME));
  }
  const std::wstring sddl = folder_sddl(readers);
  Result<LocalMemory> descriptor = security_descriptor(sddl);
  if (!descriptor) {
    return std::move(descriptor).error();
  }
  // Made with its rights: there is no moment at which the folder above's inherited entries
  // let anyone else in.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  if (::CreateDirectoryW(folder.c_str(), &attributes)) {
    return {};
  }
  if (::GetLastError() != ERROR_ALREADY_EXISTS) {
    return Error("creating the folder " + quoted(folder), last_os_error());
  }
  const DWORD attributes_now = ::GetFileAttributesW(folder.c_str());
  if (attributes_now == INVALID_FILE_ATTRIBUTES) {
    return Error("opening the folder " + quoted(folder), last_os_error());
  }
  if ((attributes_now & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Error("opening the folder " + quoted(folder), os_error(ERROR_DIRECTORY));
  }
  return set_rights(folder, sddl, "the folder " + quoted(folder));
}

Result<std::optional<std::string>> read_private_file(const OsString& path) {
  if (has_nul(path)) {
    return Error("opening " + quoted(path), os_error(ERROR_INVALID_NAME));
  }
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return Error("opening " + quoted(path), os_error(error));
  }
  if (::GetFileType(file.get()) != FILE_TYPE_DISK) {
    return Error("opening " + quoted(path), os_error(ERROR_INVALID_FUNCTION));
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    DWORD read = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) {
      return Error("reading " + quoted(path), last_os_error());
    }
    if (read == 0) {
      break;
    }
    content.append(buffer, read);
  }
  return std::optional<std::string>(std::move(content));
}

Result<void> secure_private_file(const OsString& path, const PrivateReaders& readers) {
  return set_rights(path, file_sddl(readers), quoted(path));
}

Result<void> replace_private_file(const OsString& path, std::string_view content,
                                  const PrivateReaders& readers) {
  if (has_nul(path)) {
    return Error("creating " + quoted(path), os_error(ERROR_INVALID_NAME));
  }
  Result<std::wstring> temporary = temporary_name(std::filesystem::path(path));
  if (!temporary) {
    return std::move(temporary).error();
  }
  const std::wstring& temp = temporary.value();
  Result<LocalMemory> descriptor = security_descriptor(file_sddl(readers));
  if (!descriptor) {
    return std::move(descriptor).error();
  }
  // The final rights from its creation; no sharing while it is written.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  UniqueHandle file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return Error("creating the temporary file " + quoted(temp), last_os_error());
  }
  // From here on every failure removes the temporary file; `path` is not touched until the
  // move, which replaces it whole.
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
      return fail("writing the temporary file " + quoted(temp));
    }
    if (written == 0) {
      ::SetLastError(ERROR_DISK_FULL);
      return fail("writing the temporary file " + quoted(temp));
    }
    content.remove_prefix(written);
  }
  if (!::FlushFileBuffers(file.get())) {
    return fail("flushing the temporary file " + quoted(temp) + " to disk");
  }
  if (!::CloseHandle(file.release())) {
    return fail("closing the temporary file " + quoted(temp));
  }
  if (!::MoveFileExW(temp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("moving the temporary file over " + quoted(path));
  }
  return {};
}

}  // namespace tamber::platform
