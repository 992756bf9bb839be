/* Is the socket listening on 127.0.0.1:47890 the Tamber helper service's? Exits with 0 when
 * it is, and with 1 and the reason when it is not: then send nothing, least of all the token.
 * Windows, plain C; any user may run it (querying a service's status needs no rights).
 *
 *   x86_64-w64-mingw32-gcc -O2 -o listener-check.exe listener_check.c -liphlpapi -lws2_32 -ladvapi32
 *   cl listener_check.c iphlpapi.lib ws2_32.lib advapi32.lib
 *
 * A client calls the same two functions before every new connection, and connects only when
 * every listener on the address belongs to the running service's process. */
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <stdio.h>
#include <stdlib.h>

/* The process id of the running service, or 0 when it does not run. */
static DWORD service_pid(void) {
  DWORD pid = 0, needed = 0;
  SERVICE_STATUS_PROCESS status;
  SC_HANDLE scm = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
  SC_HANDLE service =
      scm ? OpenServiceW(scm, L"TamberHelperService", SERVICE_QUERY_STATUS) : NULL;
  if (service && QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, (BYTE*)&status,
                                      sizeof status, &needed) &&
      status.dwCurrentState == SERVICE_RUNNING)
    pid = status.dwProcessId;
  if (service) CloseServiceHandle(service);
  if (scm) CloseServiceHandle(scm);
  return pid;
}

/* How many IPv4 sockets listen on 127.0.0.1:47890; *foreign counts those whose owner is not
 * `expected` (one of them is *other's). -1 when the table cannot be had. */
static int listeners(DWORD expected, int* foreign, DWORD* other) {
  MIB_TCPTABLE_OWNER_PID* table = NULL;
  DWORD size = 0, rc;
  int count = 0;
  /* The table may grow between two calls: ask again with the size the last one gave. */
  while ((rc = GetExtendedTcpTable(table, &size, FALSE, AF_INET, TCP_TABLE_OWNER_PID_LISTENER,
                                   0)) == ERROR_INSUFFICIENT_BUFFER) {
    free(table);
    if (!(table = malloc(size))) return -1;
  }
  *foreign = 0;
  for (DWORD i = 0; rc == NO_ERROR && i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID* row = &table->table[i];
    if (row->dwLocalAddr == htonl(INADDR_LOOPBACK) && ntohs((u_short)row->dwLocalPort) == 47890) {
      ++count;
      if (row->dwOwningPid != expected) {
        ++*foreign;
        *other = row->dwOwningPid;
      }
    }
  }
  free(table);
  return rc == NO_ERROR ? count : -1;
}

int main(void) {
  const DWORD service = service_pid();
  DWORD other = 0;
  int foreign = 0;
  const int count = listeners(service, &foreign, &other);
  if (service == 0) {
    fprintf(stderr, "the service TamberHelperService is not running: nothing was sent\n");
  } else if (count < 0) {
    fprintf(stderr, "cannot read the table of listening sockets: nothing was sent\n");
  } else if (count == 0) {
    fprintf(stderr, "nothing listens on 127.0.0.1:47890 yet: try again shortly\n");
  } else if (foreign != 0) {
    fprintf(stderr, "127.0.0.1:47890 is held by process %lu, not by the service (process %lu): "
            "nothing was sent\n", (unsigned long)other, (unsigned long)service);
  } else {
    printf("127.0.0.1:47890 is the service's (process %lu)\n", (unsigned long)service);
    return 0;
  }
  return 1;
}
