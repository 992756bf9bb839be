#include <winsock2.h>
#include <ws2tcpip.h>
// (winsock2.h before windows.h, which iphlpapi.h brings in.)
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/handle.hpp"
#include "platform/loopback_peer.hpp"
#include "platform/os_string.hpp"

namespace tamber::platform {
namespace {

namespace ip = boost::asio::ip;

struct LocalFreeTraits {
  using Value = HLOCAL;
  static HLOCAL invalid() { return nullptr; }
  static void free(HLOCAL p) { ::LocalFree(p); }
};

// The process owning the IPv4 TCP connection from `own` to `peer`, from the system's table of
// connections with their owners' ids.
std::optional<std::uint32_t> owner_pid(const ip::tcp::endpoint& own,
                                       const ip::tcp::endpoint& peer) {
  if (!own.address().is_v4() || !peer.address().is_v4()) {
    return std::nullopt;
  }
  const DWORD own_address = htonl(own.address().to_v4().to_uint());
  const DWORD peer_address = htonl(peer.address().to_v4().to_uint());
  std::vector<unsigned char> table;
  DWORD size = 0;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  // The table may grow between the call that sizes it and the call that fills it.
  for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size + 16 * sizeof(MIB_TCPROW_OWNER_PID));
    size = static_cast<DWORD>(table.size());
    status = ::GetExtendedTcpTable(table.data(), &size, FALSE, AF_INET,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (status != NO_ERROR) {
    return std::nullopt;
  }
  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    // The ports are in network order in the low 16 bits.
    if (row.dwLocalAddr == own_address && row.dwRemoteAddr == peer_address &&
        ntohs(static_cast<u_short>(row.dwLocalPort)) == own.port() &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == peer.port()) {
      // 0, the idle process, owns nothing a client holds: it stands for an owner not known.
      if (row.dwOwningPid == 0) {
        return std::nullopt;
      }
      return row.dwOwningPid;
    }
  }
  return std::nullopt;
}

// DOMAIN\name of the account a process runs as, or its SID where the name cannot be looked
// up; empty where the process cannot be read.
std::string account_of(HANDLE process) {
  HANDLE raw_token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw_token)) {
    return {};
  }
  UniqueHandle token(raw_token);
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) {
    return {};
  }
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return {};
  }
  PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return to_text_lossy(std::wstring(domain) + L"\\" + name);
  }
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) {
    return {};
  }
  Scoped<LocalFreeTraits> owned(text);
  return to_text_lossy(text);
}

std::string image_of(HANDLE process) {
  std::vector<wchar_t> path(32768);
  DWORD size = static_cast<DWORD>(path.size());
  if (!::QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
    return {};
  }
  return to_text_lossy(OsStringView(path.data(), size));
}

}  // namespace

Requester loopback_peer(const ip::tcp::endpoint& local, const ip::tcp::endpoint& remote) {
  Requester requester;
  requester.pid = owner_pid(remote, local);
  if (!requester.pid) {
    return requester;
  }
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *requester.pid));
  if (!process) {
    return requester;
  }
  requester.user = account_of(process.get());
  requester.program = image_of(process.get());
  return requester;
}

}  // namespace tamber::platform
