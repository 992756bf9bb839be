#include <array>
#include <cstdio>
#include <utility>

#include "service/windows/control_manager.hpp"
#include "service/windows/dispatch_error.hpp"

namespace tamber::service_host {
namespace {

// Windows error codes (Win32 and Winsock) and the category each belongs to. Codes that no
// entry names are Uncategorized.
constexpr std::array<std::pair<std::int64_t, std::string_view>, 45> CATEGORIES{{
    {2, "NotFound"},                // ERROR_FILE_NOT_FOUND
    {3, "NotFound"},                // ERROR_PATH_NOT_FOUND
    {5, "PermissionDenied"},        // ERROR_ACCESS_DENIED
    {8, "OutOfMemory"},             // ERROR_NOT_ENOUGH_MEMORY
    {14, "OutOfMemory"},            // ERROR_OUTOFMEMORY
    {17, "CrossesDevices"},         // ERROR_NOT_SAME_DEVICE
    {19, "ReadOnlyFilesystem"},     // ERROR_WRITE_PROTECT
    {39, "StorageFull"},            // ERROR_HANDLE_DISK_FULL
    {80, "AlreadyExists"},          // ERROR_FILE_EXISTS
    {87, "InvalidInput"},           // ERROR_INVALID_PARAMETER
    {109, "BrokenPipe"},            // ERROR_BROKEN_PIPE
    {112, "StorageFull"},           // ERROR_DISK_FULL
    {120, "Unsupported"},           // ERROR_CALL_NOT_IMPLEMENTED
    {121, "TimedOut"},              // ERROR_SEM_TIMEOUT
    {123, "InvalidFilename"},       // ERROR_INVALID_NAME
    {145, "DirectoryNotEmpty"},     // ERROR_DIR_NOT_EMPTY
    {183, "AlreadyExists"},         // ERROR_ALREADY_EXISTS
    {206, "InvalidFilename"},       // ERROR_FILENAME_EXCED_RANGE
    {232, "BrokenPipe"},            // ERROR_NO_DATA
    {258, "TimedOut"},              // WAIT_TIMEOUT
    {267, "NotADirectory"},         // ERROR_DIRECTORY
    {1142, "TooManyLinks"},         // ERROR_TOO_MANY_LINKS
    {1460, "TimedOut"},             // ERROR_TIMEOUT
    {10004, "Interrupted"},         // WSAEINTR
    {10013, "PermissionDenied"},    // WSAEACCES
    {10022, "InvalidInput"},        // WSAEINVAL
    {10035, "WouldBlock"},          // WSAEWOULDBLOCK
    {10048, "AddrInUse"},           // WSAEADDRINUSE
    {10049, "AddrNotAvailable"},    // WSAEADDRNOTAVAIL
    {10050, "NetworkDown"},         // WSAENETDOWN
    {10051, "NetworkUnreachable"},  // WSAENETUNREACH
    {10053, "ConnectionAborted"},   // WSAECONNABORTED
    {10054, "ConnectionReset"},     // WSAECONNRESET
    {10057, "NotConnected"},        // WSAENOTCONN
    {10058, "BrokenPipe"},          // WSAESHUTDOWN
    {10060, "TimedOut"},            // WSAETIMEDOUT
    {10061, "ConnectionRefused"},   // WSAECONNREFUSED
    {10065, "HostUnreachable"},     // WSAEHOSTUNREACH
    {1, "Unsupported"},             // ERROR_INVALID_FUNCTION
    {6, "InvalidInput"},            // ERROR_INVALID_HANDLE
    {32, "ResourceBusy"},           // ERROR_SHARING_VIOLATION
    {33, "ResourceBusy"},           // ERROR_LOCK_VIOLATION
    {170, "ResourceBusy"},          // ERROR_BUSY
    {995, "Interrupted"},           // ERROR_OPERATION_ABORTED
    {1224, "ResourceBusy"},         // ERROR_USER_MAPPED_FILE
}};

}  // namespace

std::string_view error_category_name(std::int64_t code) {
  for (const auto& [known, name] : CATEGORIES) {
    if (known == code) {
      return name;
    }
  }
  return "Uncategorized";
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

std::string DispatchError::debug_form() const {
  if (kind == Kind::argument_has_nul_byte) {
    return "ArgumentHasNulByte(" + debug_quote(message) + ")";
  }
  return "Winapi(Os { code: " + std::to_string(code) +
         ", kind: " + std::string(error_category_name(code)) +
         ", message: " + debug_quote(message) + " })";
}

}  // namespace tamber::service_host
