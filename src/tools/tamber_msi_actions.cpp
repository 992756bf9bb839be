// tamber-msi-actions.dll: the MSI's own custom actions (packaging/windows/tamber-helper.wxs),
// run by Windows Installer from the package's Binary table.
//
//   PrepareToken   immediate, before anything is changed: decides the token step from
//                  TOKENREADERS (given on the command line) or the readers the installed
//                  version saved, refuses readers that are not a plain name or SID (exit 1603),
//                  and hands the token step its arguments, quoted, as data
//   UndoMakeToken  rollback of the token step: deletes the token (and its folder) only when
//                  this install created them
//   SetRecovery    deferred, as SYSTEM: the service's recovery actions
//
// Every decision goes to the MSI log (msiexec /l*v) as a line of its own.
#include <windows.h>
// After windows.h, which they need.
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>
#include <winsvc.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os_string.hpp"
#include "platform/reader_name.hpp"
#include "platform/result.hpp"
#include "platform/scoped.hpp"
#include "platform/system_error.hpp"
#include "platform/windows_command_line.hpp"

namespace {

using tamber::Error;
using tamber::Result;
namespace platform = tamber::platform;

constexpr std::wstring_view DEFAULT_READERS = L"S-1-5-32-545";  // BUILTIN\Users
constexpr wchar_t SERVICE_NAME[] = L"TamberHelperService";

// Restart twice, a few seconds after each of the first two failures; the count starts again
// after a day without one.
constexpr DWORD RESTART_DELAY_MS = 5000;
constexpr DWORD RESET_PERIOD_S = 24 * 60 * 60;

struct MsiHandleTraits {
  using Value = MSIHANDLE;
  static Value invalid() { return 0; }
  static void free(Value value) { ::MsiCloseHandle(value); }
};
using MsiRecord = platform::Scoped<MsiHandleTraits>;

struct ServiceHandleTraits {
  using Value = SC_HANDLE;
  static Value invalid() { return nullptr; }
  static void free(Value value) { ::CloseServiceHandle(value); }
};
using ServiceHandle = platform::Scoped<ServiceHandleTraits>;

struct LocalMemoryTraits {
  using Value = void*;
  static Value invalid() { return nullptr; }
  static void free(Value value) { ::LocalFree(value); }
};
using LocalMemory = platform::Scoped<LocalMemoryTraits>;

// One line in the MSI log. The text goes in as a field of its own, so that brackets in it are
// not read as properties.
void log_line(MSIHANDLE install, const std::wstring& text) {
  MsiRecord record(::MsiCreateRecord(1));
  if (!record) {
    return;
  }
  ::MsiRecordSetStringW(record.get(), 0, L"[1]");
  const std::wstring line = L"tamber: " + text;
  ::MsiRecordSetStringW(record.get(), 1, line.c_str());
  (void)::MsiProcessMessage(install, INSTALLMESSAGE_INFO, record.get());
}

std::wstring wide(const std::string& text) {
  return platform::from_text(text);
}

// A value as the log shows it: control characters as '?', cut after 100 characters.
std::wstring shown(std::wstring_view value) {
  std::wstring out = L"'";
  for (std::size_t i = 0; i < value.size() && i < 100; ++i) {
    out += value[i] < 0x20 || value[i] == 0x7f ? L'?' : value[i];
  }
  return out + (value.size() > 100 ? L"...'" : L"'");
}

std::wstring property(MSIHANDLE install, const wchar_t* name) {
  wchar_t none[1] = L"";
  DWORD size = 0;
  if (::MsiGetPropertyW(install, name, none, &size) != ERROR_MORE_DATA) {
    return {};
  }
  std::wstring value(size + 1, L'\0');
  size = static_cast<DWORD>(value.size());
  if (::MsiGetPropertyW(install, name, value.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  value.resize(size);
  return value;
}

Result<void> set_property(MSIHANDLE install, const wchar_t* name, const std::wstring& value) {
  const UINT code = ::MsiSetPropertyW(install, name, value.c_str());
  if (code != ERROR_SUCCESS) {
    return Error("setting " + platform::to_text_lossy(name), platform::os_error(code));
  }
  return {};
}

// The SID string of the account or group `name` names (a SID string is read, not looked up).
Result<std::wstring> resolve_sid(const std::wstring& name) {
  const std::string text = platform::to_text_lossy(name);
  LocalMemory parsed;
  std::vector<unsigned char> looked_up;
  PSID sid = nullptr;
  if (platform::is_sid_string(name)) {
    PSID converted = nullptr;
    if (!::ConvertStringSidToSidW(name.c_str(), &converted)) {
      return Error("reading the SID '" + text + "'", platform::last_os_error());
    }
    parsed.reset(converted);
    sid = converted;
  } else {
    DWORD sid_size = 0;
    DWORD domain_size = 0;
    SID_NAME_USE use{};
    ::LookupAccountNameW(nullptr, name.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0) {
      return Error("looking up the account '" + text + "'", platform::last_os_error());
    }
    looked_up.resize(sid_size);
    std::wstring domain(domain_size + 1, L'\0');
    if (!::LookupAccountNameW(nullptr, name.c_str(), looked_up.data(), &sid_size, domain.data(),
                              &domain_size, &use)) {
      return Error("looking up the account '" + text + "'", platform::last_os_error());
    }
    sid = looked_up.data();
  }
  wchar_t* sid_text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &sid_text)) {
    return Error("reading the SID of '" + text + "'", platform::last_os_error());
  }
  LocalMemory owned_text(sid_text);
  return std::wstring(sid_text);
}

// The readers checked and resolved, or why they cannot be used.
Result<std::wstring> usable_readers(const std::wstring& name) {
  if (std::optional<std::string> problem = platform::reader_name_problem(name)) {
    return Error("not an account, group or SID: " + *problem);
  }
  return resolve_sid(name);
}

void warn_if_everyone(MSIHANDLE install, const std::wstring& sid) {
  if (sid == L"S-1-1-0" || sid == L"S-1-5-11") {
    log_line(install, L"warning: the readers " + sid +
                          (sid == L"S-1-1-0" ? L" (Everyone)" : L" (Authenticated Users)") +
                          L" let every user and every service account of this machine read the "
                          L"token and so drive the service");
  }
}

// Whether the file is surely not there: looked at as the user who runs the install, a token
// that cannot be seen counts as there, so that a rollback never deletes a token it did not make.
bool surely_absent(const std::wstring& path) {
  if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  const DWORD code = ::GetLastError();
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

UINT prepare_token(MSIHANDLE install) {
  const std::wstring given = property(install, L"TOKENREADERS");
  std::wstring saved = property(install, L"SAVEDTOKENREADERS");
  // A registry search returns a string that begins with '#' with the '#' doubled.
  if (saved.starts_with(L"##")) {
    saved.erase(0, 1);
  }
  const std::wstring app_data = property(install, L"CommonAppDataFolder");
  if (app_data.empty()) {
    log_line(install, L"CommonAppDataFolder is not set: the token's place is unknown");
    return ERROR_INSTALL_FAILURE;
  }
  const std::wstring folder = app_data + L"Tamber";
  const std::wstring file = folder + L"\\token";

  // The readers for the token step (empty: SYSTEM and Administrators alone) and the value kept
  // for the next upgrade or repair; or nothing to do to the token at all.
  std::wstring readers;
  std::wstring to_save;
  bool keep = false;
  if (!given.empty()) {
    Result<std::wstring> sid = usable_readers(given);
    if (!sid) {
      log_line(install, L"TOKENREADERS " + shown(given) + L" is refused (" +
                            wide(sid.error().describe()) +
                            L"); nothing was changed. Give an account or group this machine "
                            L"can resolve now, or its SID (S-1-5-...).");
      return ERROR_INSTALL_FAILURE;
    }
    readers = sid.value();
    to_save = readers;
    log_line(install, L"TOKENREADERS " + shown(given) + L" is " + readers);
  } else if (!saved.empty()) {
    Result<std::wstring> sid = usable_readers(saved);
    if (sid) {
      readers = sid.value();
      to_save = readers;
      log_line(install, L"the readers saved by the installed version, " + shown(saved) + L", are " +
                            readers);
    } else {
      keep = true;
      to_save = saved;
      log_line(install, L"the readers saved by the installed version, " + shown(saved) +
                            L", cannot be used now (" + wide(sid.error().describe()) +
                            L"): the token and its rights are kept as they are, and the saved "
                            L"value too");
    }
  } else {
    readers = std::wstring(DEFAULT_READERS);
    to_save = readers;
    log_line(install, L"no TOKENREADERS given or saved: the readers are " + readers + L" (Users)");
  }

  const bool token_absent = surely_absent(file);
  if (keep && token_absent) {
    keep = false;
    log_line(install,
             L"there is no token to keep: a new one is made that SYSTEM and "
             L"Administrators alone may read; give TOKENREADERS to let its client in");
  }
  if (!keep) {
    warn_if_everyone(install, readers);
  }

  std::wstring arguments;
  if (!readers.empty()) {
    arguments = L"--readers " + platform::quote_windows_argument(readers) + L" ";
  }
  arguments += platform::quote_windows_argument(file);
  // What the rollback of the token step may remove: only what this install is about to create.
  std::wstring undo;
  if (!keep && token_absent) {
    undo = file + L"|" + (surely_absent(folder) ? folder : std::wstring());
  }
  for (const auto& [name, value] : std::array<std::pair<const wchar_t*, std::wstring>, 4>{{
           {L"TamberTokenStep", keep ? L"keep" : L"make"},
           {L"TamberTokenArguments", arguments},
           {L"UndoMakeToken", undo},
           {L"TamberSavedReaders", to_save},
       }}) {
    if (Result<void> r = set_property(install, name, value); !r) {
      log_line(install, wide(r.error().describe()));
      return ERROR_INSTALL_FAILURE;
    }
  }
  return ERROR_SUCCESS;
}

UINT undo_make_token(MSIHANDLE install) {
  const std::wstring data = property(install, L"CustomActionData");
  const std::size_t bar = data.find(L'|');
  if (data.empty() || bar == std::wstring::npos) {
    return ERROR_SUCCESS;
  }
  const std::wstring file = data.substr(0, bar);
  const std::wstring folder = data.substr(bar + 1);
  if (::DeleteFileW(file.c_str())) {
    log_line(install, L"rollback: the token this install made is deleted");
  }
  // Only a folder this install made, and only when it is empty.
  if (!folder.empty() && ::RemoveDirectoryW(folder.c_str())) {
    log_line(install, L"rollback: the token's folder this install made is deleted");
  }
  return ERROR_SUCCESS;
}

Result<void> set_recovery() {
  ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) {
    return Error("opening the service control manager", platform::last_os_error());
  }
  // A restart action needs the right to start the service as well.
  ServiceHandle service(
      ::OpenServiceW(manager.get(), SERVICE_NAME, SERVICE_CHANGE_CONFIG | SERVICE_START));
  if (!service) {
    return Error("opening the service", platform::last_os_error());
  }
  std::array<SC_ACTION, 3> actions{{
      {SC_ACTION_RESTART, RESTART_DELAY_MS},
      {SC_ACTION_RESTART, RESTART_DELAY_MS},
      {SC_ACTION_NONE, 0},
  }};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = RESET_PERIOD_S;
  failure.cActions = static_cast<DWORD>(actions.size());
  failure.lpsaActions = actions.data();
  if (!::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return Error("setting the recovery actions", platform::last_os_error());
  }
  return {};
}

template <typename Action>
UINT guarded(MSIHANDLE install, Action action) {
  try {
    return action(install);
  } catch (const std::exception& e) {
    log_line(install, wide(e.what()));
  } catch (...) {
  }
  return ERROR_INSTALL_FAILURE;
}

}  // namespace

extern "C" __declspec(dllexport) UINT __stdcall PrepareToken(MSIHANDLE install) {
  return guarded(install, prepare_token);
}

extern "C" __declspec(dllexport) UINT __stdcall UndoMakeToken(MSIHANDLE install) {
  return guarded(install, undo_make_token);
}

extern "C" __declspec(dllexport) UINT __stdcall SetRecovery(MSIHANDLE install) {
  return guarded(install, [](MSIHANDLE handle) -> UINT {
    if (Result<void> r = set_recovery(); !r) {
      log_line(handle,
               L"the service's recovery actions could not be set: " + wide(r.error().describe()));
      return ERROR_INSTALL_FAILURE;
    }
    log_line(handle,
             L"recovery actions set: restart after 5 s at the first and the second "
             L"failure, nothing after that; the count starts again after a day");
    return ERROR_SUCCESS;
  });
}
