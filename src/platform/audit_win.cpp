#include <windows.h>

#include "platform/audit.hpp"
#include "platform/os_string.hpp"

namespace tamber::platform {
namespace {

// The event source the MSI registers under the Application log, its message file being the
// service's own executable, whose message table holds one "%1" message for each level: the
// record's text is the event's whole description.
constexpr const wchar_t* EVENT_SOURCE = L"TamberHelperService";

WORD event_type(AuditLevel level) {
  switch (level) {
    case AuditLevel::info:
      return EVENTLOG_INFORMATION_TYPE;
    case AuditLevel::warning:
      return EVENTLOG_WARNING_TYPE;
    case AuditLevel::error:
      return EVENTLOG_ERROR_TYPE;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

// The message numbers of packaging/windows/tamber-helper-messages.mc.
DWORD event_id(AuditLevel level) {
  switch (level) {
    case AuditLevel::info:
      return 1;
    case AuditLevel::warning:
      return 2;
    case AuditLevel::error:
      return 3;
  }
  return 1;
}

// Registered once and kept for the life of the process: records are written from any thread,
// and a handle of the event log may be used from several at once.
HANDLE event_source() {
  static const HANDLE source = ::RegisterEventSourceW(nullptr, EVENT_SOURCE);
  return source;
}

}  // namespace

void write_audit(AuditLevel level, std::string_view line) {
  const HANDLE source = event_source();
  if (source == nullptr) {
    return;
  }
  const OsString text = from_text(line);
  const wchar_t* strings[] = {text.c_str()};
  (void)::ReportEventW(source, event_type(level), 0, event_id(level), nullptr, 1, 0, strings,
                       nullptr);
}

}  // namespace tamber::platform
