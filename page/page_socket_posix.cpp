#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/system_error.h"
#include "page/page_socket.h"

namespace kelvo::page {

long SendNow(socket_t sock, const char* data, size_t size) {
  for (;;) {
    const ssize_t n = ::send(sock, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

bool WaitForSocket(socket_t sock, bool in, int ms) {
  pollfd p{sock, static_cast<short>(in ? POLLIN : POLLOUT), 0};
  int n;
  do {
    n = ::poll(&p, 1, ms);  // a signal's interruption waits once more
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

long ReceiveNow(socket_t sock, char* data, size_t size, bool peek) {
  for (;;) {
    const ssize_t n = ::recv(sock, data, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (n >= 0) return static_cast<long>(n);
    if (errno != EINTR) return -1;
  }
}

void CloseConnection(socket_t sock) {
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

void NeverBlock(socket_t) {
  // Every send and receive here says MSG_DONTWAIT itself.
}

void ListenAlone(socket_t sock) {
  // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, with which a second station
  // would listen on the same port and take every other request meant for the first.
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::string LastSocketWords() {
  return errno ? SystemWords(errno) : std::string();
}

bool NumericAddress(bool v6, const std::string& host, unsigned char* bytes) {
  return ::inet_pton(v6 ? AF_INET6 : AF_INET, host.c_str(), bytes) == 1;
}

namespace {
using SignalAction = struct sigaction;
}  // namespace

KeepPipeHandling::KeepPipeHandling() : saved_(new SignalAction()) {
  ::sigaction(SIGPIPE, nullptr, static_cast<SignalAction*>(saved_));
}

KeepPipeHandling::~KeepPipeHandling() {
  ::sigaction(SIGPIPE, static_cast<SignalAction*>(saved_), nullptr);
  delete static_cast<SignalAction*>(saved_);
}

void NoPipeSignalsInThisThread() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

}  // namespace kelvo::page
