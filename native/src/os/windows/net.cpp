// The owner of the peer's socket: the process that the TCP table names for the peer's end, and
// the user of that process's token.
#include "os/net.h"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <cstring>
#include <memory>
#include <vector>

namespace quellion::os {

namespace {

std::string system_error(const char* what, DWORD code) {
  return std::string(what) + ": error " + std::to_string(code);
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseHandle(h);
  }
};

// The user SID of a process's token, as bytes.
std::expected<std::vector<unsigned char>, std::string> token_user(HANDLE process) {
  Handle token;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token.h))
    return std::unexpected(system_error("OpenProcessToken", GetLastError()));
  DWORD size = 0;
  GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size))
    return std::unexpected(system_error("GetTokenInformation", GetLastError()));
  auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
  const DWORD sid_size = GetLengthSid(user->User.Sid);
  const auto* sid = static_cast<const unsigned char*>(user->User.Sid);
  return std::vector<unsigned char>(sid, sid + sid_size);
}

DWORD address_of(const std::array<std::uint8_t, 4>& bytes) {
  DWORD out;
  std::memcpy(&out, bytes.data(), 4);  // the table keeps addresses in network order
  return out;
}

}  // namespace

std::expected<bool, std::string> peer_is_own_user(const TcpConnection& connection) {
  ULONG size = 0;
  std::vector<unsigned char> table;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  for (int attempt = 0; attempt < 4 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    table.resize(size);
    status = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, AF_INET,
                                 TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (status != NO_ERROR) return std::unexpected(system_error("GetExtendedTcpTable", status));

  const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
  DWORD pid = 0;
  bool found = false;
  for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = rows->table[i];
    // The peer's row: its local end is the peer, its remote end is us.
    if (row.dwLocalAddr == address_of(connection.peer_address) &&
        ntohs(static_cast<u_short>(row.dwLocalPort)) == connection.peer_port &&
        row.dwRemoteAddr == address_of(connection.local_address) &&
        ntohs(static_cast<u_short>(row.dwRemotePort)) == connection.local_port) {
      pid = row.dwOwningPid;
      found = true;
      break;
    }
  }
  if (!found) return std::unexpected("the peer's socket was not found");

  Handle peer;
  peer.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  // A process that we may not even query runs as someone else.
  if (!peer.h) return false;
  auto theirs = token_user(peer.h);
  if (!theirs) return std::unexpected(theirs.error());
  auto ours = token_user(GetCurrentProcess());
  if (!ours) return std::unexpected(ours.error());
  return *theirs == *ours;
}

// The runtime's accepts are overlapped operations on the socket: cancelling them wakes them at
// once. Connections still queue in the backlog until the socket is closed.
void stop_accepting(NativeSocket listener) {
  CancelIoEx(reinterpret_cast<HANDLE>(listener), nullptr);
}

}  // namespace quellion::os
