#pragma once

#include <cstddef>
#include <string>

#include "page/httplib.h"

namespace kelvo::page {

// What the page's server asks of the system's sockets, alike on Linux and Windows.

// A send that never waits: the bytes sent, 0 when the socket takes nothing now, -1 when the
// connection is gone. Never raises SIGPIPE.
long SendNow(socket_t sock, const char* data, size_t size);
// Waits up to ms for the socket to be readable (in) or writable (!in); false on time-out or
// error.
bool WaitForSocket(socket_t sock, bool in, int ms);
// A read of what has arrived: the bytes read, 0 at the peer's end, -1 on error or when nothing
// is there (peek: leaves them there).
long ReceiveNow(socket_t sock, char* data, size_t size, bool peek = false);
// Shuts the connection down both ways and closes it.
void CloseConnection(socket_t sock);
// The connection's own sockets never block a writer: made non-blocking once, as they come.
void NeverBlock(socket_t sock);
// The listening socket is this station's alone: no other process, not even another station of
// the same user, may listen on its port too.
void ListenAlone(socket_t sock);
// The last socket call's failure in the system's words ("" when there was none).
std::string LastSocketWords();
// True when a numeric IPv4 (or, v6, IPv6) address; bytes: 16 for the address.
bool NumericAddress(bool v6, const std::string& host, unsigned char* bytes);

// Around the making of the HTTP server: the library would change the whole process's handling
// of a closed pipe as it is made; the station's own is kept.
class KeepPipeHandling {
 public:
  KeepPipeHandling();
  ~KeepPipeHandling();
  KeepPipeHandling(const KeepPipeHandling&) = delete;
  KeepPipeHandling& operator=(const KeepPipeHandling&) = delete;

 private:
  void* saved_;
};
// In the server's thread, before its workers start (they inherit it): a client that went away
// is the page's matter, never a signal to the station.
void NoPipeSignalsInThisThread();

}  // namespace kelvo::page
