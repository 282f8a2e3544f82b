#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>

#include "page/httplib.h"

namespace kelvo::page {

// An HTTP server that no client can hold up for the others: a request (its line, headers and
// body) must arrive whole within one deadline, however slowly its bytes trickle in; at most
// max_arriving connections may be arriving at once; beyond them, a connection whose request is
// already in whole is served and any other is answered 503 at once. With more workers than the
// arriving places and the long-lived streams, a request that has arrived always finds one. One
// request a connection: an idle connection holds no worker.
class PageHttpServer : public httplib::Server {
 public:
  PageHttpServer(std::chrono::milliseconds deadline, size_t max_arriving,
                 std::chrono::milliseconds write_timeout);

  // Connections whose request has not arrived whole yet.
  size_t arriving() const { return arriving_; }
  // The socket of the connection this thread serves (-1 on any other thread): a state stream
  // hands it to the one writer of every watcher's updates.
  static socket_t CurrentSocket();

 private:
  bool process_and_close_socket(socket_t sock) override;

  const std::chrono::milliseconds deadline_;
  const size_t max_arriving_;
  const std::chrono::milliseconds write_timeout_;
  std::atomic<size_t> arriving_{0};
};

}  // namespace kelvo::page
