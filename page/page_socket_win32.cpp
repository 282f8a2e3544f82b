#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/system_error.h"
#include "page/page_socket.h"

namespace kelvo::page {

long SendNow(socket_t sock, const char* data, size_t size) {
  // The socket is non-blocking (NeverBlock); Windows raises no signal for a closed peer.
  const int n = ::send(sock, data, static_cast<int>(size), 0);
  if (n >= 0) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

bool WaitForSocket(socket_t sock, bool in, int ms) {
  WSAPOLLFD p{sock, static_cast<SHORT>(in ? POLLRDNORM : POLLWRNORM), 0};
  return ::WSAPoll(&p, 1, ms) > 0;
}

long ReceiveNow(socket_t sock, char* data, size_t size, bool peek) {
  const int n = ::recv(sock, data, static_cast<int>(size), peek ? MSG_PEEK : 0);
  return n >= 0 ? n : -1;
}

void CloseConnection(socket_t sock) {
  ::shutdown(sock, SD_BOTH);
  ::closesocket(sock);
}

void NeverBlock(socket_t sock) {
  u_long yes = 1;
  ::ioctlsocket(sock, FIONBIO, &yes);
}

void ListenAlone(socket_t sock) {
  // Windows' SO_REUSEADDR would let another process bind a port that is already listening:
  // the port is this station's alone.
  BOOL yes = TRUE;
  ::setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof yes);
}

std::string LastSocketWords() {
  const int err = ::WSAGetLastError();
  return err ? SystemErrorFromWindows(static_cast<unsigned long>(err)).text : std::string();
}

bool NumericAddress(bool v6, const std::string& host, unsigned char* bytes) {
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), bytes) == 1;
}

KeepPipeHandling::KeepPipeHandling() : saved_(nullptr) {}
KeepPipeHandling::~KeepPipeHandling() = default;

void NoPipeSignalsInThisThread() {}

}  // namespace kelvo::page
