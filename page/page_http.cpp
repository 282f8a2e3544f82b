#include "page/page_http.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "page/page_socket.h"

namespace kelvo::page {

namespace {

using Clock = std::chrono::steady_clock;

// The address of either end of a connection, numeric (the library brings each system's socket
// headers).
void SocketAddress(socket_t sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  char host[NI_MAXHOST] = "";
  char service[NI_MAXSERV] = "";
  const int got = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&address), &length)
                       : ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  if (got == 0 && ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host,
                                service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    ip = host;
    port = std::atoi(service);
  }
}

// A connection's stream: reads end at the request's deadline, never later, whatever pace the
// client keeps; the first write (the answer) marks the request as arrived.
class DeadlineStream : public httplib::Stream {
 public:
  // counted: whether the connection holds one of the arriving places until its answer begins.
  DeadlineStream(socket_t sock, Clock::time_point deadline, std::chrono::milliseconds write_timeout,
                 std::atomic<size_t>& arriving, bool counted)
      : sock_(sock),
        deadline_(deadline),
        write_timeout_(write_timeout),
        arriving_(arriving),
        arrived_(!counted) {}
  ~DeadlineStream() override { Arrived(); }

  void Arrived() {
    if (!arrived_) arriving_--;
    arrived_ = true;
  }

  bool is_readable() const override { return begin_ < end_ || Wait(true, Left()); }
  // Each write waits for the socket on its own, with its time-out: asking first would cost a
  // system call for every event a watcher is sent.
  bool is_writable() const override { return !broken_; }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!Wait(true, Left())) return -1;
      const long n = ReceiveNow(sock_, buffer_, sizeof buffer_);
      if (n <= 0) return n;
      begin_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_ + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    Arrived();
    size_t sent = 0;
    while (sent < size && !broken_) {
      const long n = SendNow(sock_, ptr + sent, size - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n == 0) {
        if (!Wait(false, write_timeout_)) broken_ = true;  // a reader that takes nothing
      } else {
        broken_ = true;
      }
    }
    return broken_ ? -1 : static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    SocketAddress(sock_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    SocketAddress(sock_, false, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  std::chrono::milliseconds Left() const {
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
  }

  bool Wait(bool in, std::chrono::milliseconds limit) const {
    return WaitForSocket(sock_, in, static_cast<int>(limit.count()));
  }

  socket_t sock_;
  Clock::time_point deadline_;
  std::chrono::milliseconds write_timeout_;
  std::atomic<size_t>& arriving_;
  bool arrived_;
  bool broken_ = false;
  char buffer_[4096];
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Whether a request's headers are all in already (within a moment of the connection): such a
// request holds a worker for no longer than it takes to answer.
bool HeadersIn(socket_t sock) {
  if (!WaitForSocket(sock, true, 20)) return false;
  char head[8192];
  const long n = ReceiveNow(sock, head, sizeof head, /*peek=*/true);
  return n > 0 &&
         std::string_view(head, static_cast<size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

PageHttpServer::PageHttpServer(std::chrono::milliseconds deadline, size_t max_arriving,
                               std::chrono::milliseconds write_timeout)
    : deadline_(deadline), max_arriving_(max_arriving), write_timeout_(write_timeout) {}

namespace {
thread_local socket_t current_socket = INVALID_SOCKET;
}  // namespace

socket_t PageHttpServer::CurrentSocket() {
  return current_socket;
}

bool PageHttpServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  NeverBlock(sock);
  // Beyond the arriving places, only a request that is already in is served: the slow ones
  // that fill them never keep out the operator's, which comes whole.
  const bool place = ++arriving_ <= max_arriving_;
  if (!place) arriving_--;
  if (place || HeadersIn(sock)) {
    DeadlineStream stream(sock, Clock::now() + deadline_, write_timeout_, arriving_, place);
    bool closed = false;
    current_socket = sock;
    ok = process_request(stream, true, closed, nullptr);
    current_socket = INVALID_SOCKET;
  } else {
    static const char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)SendNow(sock, kBusy, sizeof kBusy - 1);
  }
  CloseConnection(sock);
  return ok;
}

}  // namespace kelvo::page
