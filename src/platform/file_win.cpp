#include "platform/file.hpp"
#include "platform/handle.hpp"
#include "platform/system_error.hpp"

namespace tamber::platform {

namespace {

Result<std::string> read_file(const OsString& path, std::size_t limit) {
  if (path.find(L'\0') != OsString::npos) {
    // The name would be cut at the NUL and another file opened.
    return os_error(ERROR_INVALID_NAME);
  }
  // Others may go on reading, writing, renaming or deleting the file while we read it.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    return last_os_error();
  }
  std::string content;
  char buffer[16384];
  while (content.size() <= limit) {
    const std::size_t room = limit - content.size() + 1;
    DWORD read = 0;
    const DWORD want = static_cast<DWORD>(room < sizeof buffer ? room : sizeof buffer);
    if (!::ReadFile(file.get(), buffer, want, &read, nullptr)) {
      return last_os_error();
    }
    if (read == 0) {
      break;
    }
    content.append(buffer, read);
  }
  return content;
}

}  // namespace

Result<std::string> read_whole_file(const OsString& path) {
  return read_file(path, static_cast<std::size_t>(-1) - 1);
}

Result<std::string> read_file_prefix(const OsString& path, std::size_t limit) {
  return read_file(path, limit);
}

}  // namespace tamber::platform
