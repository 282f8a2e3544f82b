#pragma once

#include <memory>
#include <string>

#include "station/station_board.h"

namespace kelvo::page {

using namespace ::kelvo::station;

// Where the operator's page listens: a numeric address and a port ("127.0.0.1:8080",
// "[::1]:8080", "0.0.0.0:8080"; port 0 takes a free one). Names are not taken: a name would be
// looked up, and the page's checks compare the Host header with the address itself.
struct PageAddress {
  std::string host;  // "127.0.0.1", "::1"
  int port = 0;
  bool loopback = false;
};
// False with why when text is not such an address.
bool ParsePageAddress(const std::string& text, PageAddress& address, std::string& why);

// The token that every change through the page needs (and, beyond loopback, every read of the
// board): read from file, or made anew and written there (0600, never over an existing file)
// when file does not exist; made tells which. With no file, made anew for this run alone.
// "" with why when it cannot be read or written, or is too short to guess at.
std::string PageToken(const std::string& file, bool& made, std::string& why);

// The operator's page: one page (HTML, CSS and script built into the program), the slots'
// state as JSON, the stream of states (Server-Sent Events), and a slot's start and stop. Served
// on threads of its own; what it asks of the station goes through the board.
class StationPage {
 public:
  explicit StationPage(StationBoard& board);
  ~StationPage();
  StationPage(const StationPage&) = delete;
  StationPage& operator=(const StationPage&) = delete;

  // Listens and serves. token: what a request must carry in "Authorization: Bearer" to change
  // anything, or, beyond loopback, to read the board.
  // Returns "" or why it could not listen.
  std::string Start(const PageAddress& address, const std::string& token);
  // Ends every stream and closes the port.
  void Stop();
  // The port listened on (the one taken for port 0).
  int port() const;
  // "http://127.0.0.1:8080/"
  std::string Url() const;

  struct Server;

 private:
  StationBoard& board_;
  std::unique_ptr<Server> server_;
};

}  // namespace kelvo::page
