#include "cli/page_http.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace kelvo::cli {

namespace {

using Clock = std::chrono::steady_clock;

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

  bool is_readable() const override { return begin_ < end_ || Wait(POLLIN, Left()); }
  // Each write waits for the socket on its own, with its time-out: asking first would cost a
  // system call for every event a watcher is sent.
  bool is_writable() const override { return !broken_; }

  ssize_t read(char* ptr, size_t size) override {
    if (begin_ == end_) {
      if (!Wait(POLLIN, Left())) return -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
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
      const ssize_t n = ::send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!Wait(POLLOUT, write_timeout_)) broken_ = true;  // a reader that takes nothing
      } else {
        broken_ = true;
      }
    }
    return broken_ ? -1 : static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  std::chrono::milliseconds Left() const {
    return std::max(
        std::chrono::milliseconds(0),
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
  }

  bool Wait(short events, std::chrono::milliseconds limit) const {
    const Clock::time_point until = Clock::now() + limit;
    for (;;) {
      pollfd p{sock_, events, 0};
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0)));
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }

  using NameOf = int (*)(int, sockaddr*, socklen_t*);
  void Address(NameOf name_of, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    if (name_of(sock_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(service);
    }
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
  pollfd p{sock, POLLIN, 0};
  if (::poll(&p, 1, 20) <= 0) return false;
  char head[8192];
  const ssize_t n = ::recv(sock, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 &&
         std::string_view(head, static_cast<size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

}  // namespace

PageHttpServer::PageHttpServer(std::chrono::milliseconds deadline, size_t max_arriving,
                               std::chrono::milliseconds write_timeout)
    : deadline_(deadline), max_arriving_(max_arriving), write_timeout_(write_timeout) {}

namespace {
thread_local socket_t current_socket = -1;
}  // namespace

socket_t PageHttpServer::CurrentSocket() {
  return current_socket;
}

bool PageHttpServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  // Beyond the arriving places, only a request that is already in is served: the slow ones
  // that fill them never keep out the operator's, which comes whole.
  const bool place = ++arriving_ <= max_arriving_;
  if (!place) arriving_--;
  if (place || HeadersIn(sock)) {
    DeadlineStream stream(sock, Clock::now() + deadline_, write_timeout_, arriving_, place);
    bool closed = false;
    current_socket = sock;
    ok = process_request(stream, true, closed, nullptr);
    current_socket = -1;
  } else {
    static const char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace kelvo::cli
