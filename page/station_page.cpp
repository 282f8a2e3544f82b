#include "page/station_page.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/printable.h"
#include "base/random.h"
#include "base/system_error.h"
#include "page/httplib.h"
#include "page/page_http.h"
#include "page/page_socket.h"
#include "page/page_token.h"
#include "page/page_watchers.h"
#include "page/station_page_files.h"
#include "production/json.h"

namespace kelvo::page {

namespace {

// Bounds that keep one client from holding up the station or another client. A request must
// arrive whole within its deadline, and only so many may be arriving at once; a state stream
// holds a worker for its life, and the streams of those without the token (anyone on loopback)
// have places of their own, apart from the operator's. The workers outnumber all of these, so
// that a request that has arrived always finds one.
constexpr size_t kMaxArriving = 64;
constexpr size_t kMaxWatchers = 64;
constexpr size_t kMaxAnonymousWatchers = 8;
constexpr size_t kThreads = kMaxArriving + kMaxWatchers + kMaxAnonymousWatchers + 8;
constexpr size_t kMaxHeaders = 48;
constexpr size_t kMaxBody = 4096;
constexpr auto kDeadline = std::chrono::seconds(5);
constexpr size_t kMinTokenLength = 16;

// Compares in a time that does not tell how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// 48 hex digits from the system's random source; "" with why when it has none.
std::string NewToken(std::string& why) {
  unsigned char random[24];
  if (!RandomBytes(random, sizeof random)) {
    why = std::string("cannot make a token: ") + SystemWords(errno);
    return {};
  }
  std::string token;
  for (unsigned char byte : random) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    token += two;
  }
  return token;
}

void Answer(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content("{\"error\":" + JsonString(why) + "}", "application/json");
}

}  // namespace

bool ParsePageAddress(const std::string& text, PageAddress& address, std::string& why) {
  why = "is ADDRESS:PORT with a numeric address (127.0.0.1:8080, [::1]:8080), not '" +
        Printable(text) + "'";
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  const long number = std::stol(port);
  if (number > 65535) return false;
  const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  unsigned char bytes[16];
  if (!NumericAddress(v6, host, bytes)) return false;
  address.host = host;
  address.port = static_cast<int>(number);
  address.loopback = v6 ? host == "::1" : bytes[0] == 127;
  why.clear();
  return true;
}

std::string PageToken(const std::string& file, bool& made, std::string& why) {
  made = false;
  if (file.empty()) return NewToken(why);
  // A secret: only from a file that is ours and that nobody else may read (a token someone else
  // could read or plant is theirs).
  std::string token;
  switch (ReadTokenFile(file, token, why)) {
    case TokenFile::Refused:
      return {};
    case TokenFile::Read:
      while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) {
        token.pop_back();
      }
      if (token.size() < kMinTokenLength || Printable(token) != token ||
          token.find_first_of(" ;,\"") != std::string::npos) {
        why = Printable(file) + ": a token is at least 16 printable characters without spaces";
        return {};
      }
      return token;
    case TokenFile::Missing:
      break;
  }
  token = NewToken(why);
  if (token.empty() || !MakeTokenFile(file, token + "\n", why)) return {};
  made = true;
  return token;
}

struct StationPage::Server {
  explicit Server(StationBoard& b)
      : board(b), watchers(b, kMaxWatchers, kMaxAnonymousWatchers, kDeadline) {}
  StationBoard& board;
  PageWatchers watchers;
  PageHttpServer http{kDeadline, kMaxArriving, kDeadline};
  std::thread thread;
  std::atomic<bool> listen_ended{false};
  PageAddress address;
  std::string token;
  int port = 0;

  std::string HostName() const {
    return (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
           ":" + std::to_string(port);
  }

  // The Host header names this station: a rebinding DNS name, or any other, is refused.
  // Listening on every address (0.0.0.0, ::), the station is reached by any of this computer's
  // addresses: the Host must then be an address, never a name.
  bool OwnHost(const std::string& host) const {
    const std::string own_port = ":" + std::to_string(port);
    if (host == HostName()) return true;
    if (address.loopback) return host == "localhost" + own_port;
    if (address.host != "0.0.0.0" && address.host != "::") return false;
    if (host.size() <= own_port.size() ||
        host.compare(host.size() - own_port.size(), own_port.size(), own_port) != 0) {
      return false;
    }
    std::string ip = host.substr(0, host.size() - own_port.size());
    const bool v6 = ip.size() > 2 && ip.front() == '[' && ip.back() == ']';
    if (v6) ip = ip.substr(1, ip.size() - 2);
    unsigned char bytes[16];
    return NumericAddress(v6, ip, bytes);
  }

  // The token travels in a header the page sets itself, never in a cookie: a browser sends a
  // host's cookies to every port of it, so another server there would receive them.
  bool HasToken(const httplib::Request& req) const {
    const std::string auth = req.get_header_value("Authorization");
    return auth.rfind("Bearer ", 0) == 0 && SameSecret(auth.substr(7), token);
  }

  // Who may do what: the page's own files hold no secret and are for anyone who reaches the
  // address; the board may be read on loopback; everything else, and every change on any
  // address, needs the token (on a shared PC every local user reaches loopback).
  bool NeedsToken(const httplib::Request& req) const {
    const bool page_file =
        req.path == "/" || req.path == "/station.css" || req.path == "/station.js";
    if (req.method == "GET" && page_file) return false;
    return req.method != "GET" || !address.loopback;
  }

  // A request that changes something must come from the page itself: another site's page in
  // the operator's browser sends its own Origin (or a cross-site fetch mark), and a plain form
  // cannot send JSON.
  static bool FromThePage(const httplib::Request& req, const std::string& own_origin) {
    const std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && origin != own_origin) return false;
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") return false;
    return req.get_header_value("Content-Type").rfind("application/json", 0) == 0;
  }
};

StationPage::StationPage(StationBoard& board) : board_(board) {}

StationPage::~StationPage() {
  Stop();
}

int StationPage::port() const {
  return server_ ? server_->port : 0;
}

std::string StationPage::Url() const {
  return server_ ? "http://" + server_->HostName() + "/" : std::string();
}

namespace {

// Every request passes here first: a bounded header, this station's Host, the token where it
// is needed, a POST from the page itself, and GET or POST alone.
void Guard(StationPage::Server& s) {
  httplib::Server& http = s.http;
  http.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    if (req.headers.size() > kMaxHeaders) {
      Answer(res, 431, "too many header fields");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!s.OwnHost(req.get_header_value("Host"))) {
      Answer(res, 403, "this station answers to " + s.HostName() + " only");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (s.NeedsToken(req) && !s.HasToken(req)) {
      Answer(res, 401,
             "open the page's address with its token (?token=...), as the station said it");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The Host is this station's (checked above): the page's origin is that address.
    if (req.method == "POST" &&
        !StationPage::Server::FromThePage(req, "http://" + req.get_header_value("Host"))) {
      Answer(res, 403, "a request from another site");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "GET" && req.method != "POST") {
      Answer(res, 405, "GET or POST");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

// The page itself: its HTML, style and script, with nothing from elsewhere.
void ServePage(httplib::Server& http) {
  const auto file = [&http](const char* path, const char* type, const char* text) {
    http.Get(path, [type, text](const httplib::Request&, httplib::Response& res) {
      res.set_content(text, type);
      // Nothing from elsewhere: the page runs its own script and style only.
      res.set_header("Content-Security-Policy",
                     "default-src 'none'; script-src 'self'; style-src 'self'; "
                     "connect-src 'self'; img-src 'self'; base-uri 'none'; form-action 'none'; "
                     "frame-ancestors 'none'");
    });
  };
  file("/", "text/html; charset=utf-8", kPageHtml);
  file("/station.css", "text/css; charset=utf-8", kPageCss);
  file("/station.js", "text/javascript; charset=utf-8", kPageJs);
}

// What watchers read: the whole state, and its changes as a stream of events.
void ServeState(StationPage::Server& s) {
  httplib::Server& http = s.http;
  http.Get("/api/slots", [&s](const httplib::Request&, httplib::Response& res) {
    res.set_content(s.board.State(), "application/json");
  });
  http.Get("/api/events", [&s](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<PageWatchers::Place> place = s.watchers.Take(s.HasToken(req));
    if (!place) {
      Answer(res, 503, "too many pages watch this station");
      return;
    }
    res.set_chunked_content_provider(
        "text/event-stream",
        [&s, place](size_t, httplib::DataSink& sink) {
          // The whole state first, on this connection's thread; then the one writer of every
          // watcher's updates takes the socket over until the watcher ends.
          uint64_t seq = 0;
          const std::string first = "data: " + s.board.State(&seq) + "\n\n";
          if (!sink.write(first.data(), first.size())) return false;
          const socket_t sock = PageHttpServer::CurrentSocket();
          if (!s.watchers.Serve(place, sock, seq)) return false;
          // The station stops: the stream's last chunk, written here and not by the library's
          // done(), which sends a static of the library's own that it builds on first use
          // without a lock that ThreadSanitizer sees (the library is not instrumented). The
          // response is then whole, and the connection closes.
          static const char kLastChunk[] = "0\r\n\r\n";
          (void)SendNow(sock, kLastChunk, sizeof kLastChunk - 1);
          return false;
        },
        [&s, place](bool) { s.watchers.Give(place); });
  });
}

// What the page asks the station: a start, a stop or a restore in a slot, the shift's end, a
// sign-in.
void ServeActions(StationPage::Server& s) {
  httplib::Server& http = s.http;
  // Either carried out and answered, or withdrawn and answered as not done, never both: a
  // request the loop took is answered at once, so it is waited for.
  const auto carry_out = [&s](StationBoard::Action action, const std::string& slot,
                              const std::string& unit, httplib::Response& res) {
    StationBoard::Ticket ticket = s.board.Submit(action, slot, unit);
    if (ticket.answer.wait_for(std::chrono::seconds(5)) != std::future_status::ready &&
        s.board.Withdraw(ticket.id)) {
      Answer(res, 503, "the station did not answer; nothing was done");
      return;
    }
    const std::string why = ticket.answer.get();
    if (!why.empty()) {
      Answer(res, 409, why);
      return;
    }
    res.set_content("{\"ok\":true}", "application/json");
  };
  // A restore names the unit the operator confirmed: the slot's last unit may have changed
  // since the page showed it.
  http.Post(R"(/api/slots/([^/]+)/(start|stop|restore))",
            [carry_out](const httplib::Request& req, httplib::Response& res) {
              const std::string slot = req.matches[1];
              const std::string action = req.matches[2];
              std::string unit;
              if (action != "stop") {
                const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
                if (!body.is_object() || !body.contains("unit") || !body["unit"].is_string()) {
                  Answer(res, 400, "the body is {\"unit\": \"...\"}");
                  return;
                }
                unit = body["unit"].get<std::string>();
              }
              carry_out(action == "stop"      ? StationBoard::Action::Stop
                        : action == "restore" ? StationBoard::Action::Restore
                                              : StationBoard::Action::Start,
                        slot, unit, res);
            });
  http.Post("/api/end-shift", [carry_out](const httplib::Request&, httplib::Response& res) {
    carry_out(StationBoard::Action::EndShift, {}, {}, res);
  });
  http.Post("/api/operator", [carry_out](const httplib::Request& req, httplib::Response& res) {
    const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
      Answer(res, 400, "the body is {\"name\": \"...\"} (\"\" signs out)");
      return;
    }
    carry_out(StationBoard::Action::SignIn, {}, body["name"].get<std::string>(), res);
  });
}

}  // namespace

std::string StationPage::Start(const PageAddress& address, const std::string& token) {
  {
    // The HTTP library ignores SIGPIPE for the whole process as its server is made; the
    // station's own handling of a closed stdout stays as it was.
    const KeepPipeHandling keep;
    server_ = std::make_unique<Server>(board_);
  }
  Server& s = *server_;
  s.address = address;
  s.token = token;
  httplib::Server& http = s.http;
  http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  http.set_payload_max_length(kMaxBody);
  // A second station never listens on this one's port too (and takes half of its requests).
  http.set_socket_options(ListenAlone);
  http.set_default_headers({{"Cache-Control", "no-store"},
                            {"X-Content-Type-Options", "nosniff"},
                            {"Referrer-Policy", "no-referrer"},
                            {"X-Frame-Options", "DENY"}});
  Guard(s);
  ServePage(http);
  ServeState(s);
  ServeActions(s);

  const bool v6 = address.host.find(':') != std::string::npos;
  http.set_address_family(v6 ? AF_INET6 : AF_INET);
  if (address.port == 0) {
    s.port = http.bind_to_any_port(address.host);
  } else if (http.bind_to_port(address.host, address.port)) {
    s.port = address.port;
  } else {
    s.port = -1;
  }
  if (s.port <= 0) {
    const std::string words = LastSocketWords();
    server_.reset();
    return "cannot listen on " + Printable(address.host) + ":" + std::to_string(address.port) +
           ": " + (!words.empty() ? words : "the address is not this computer's or is taken");
  }
  s.thread = std::thread([&http, &s] {
    // A watcher that went away is the page's matter, never the station's stop: the page's
    // threads (its workers inherit this) never take SIGPIPE.
    NoPipeSignalsInThisThread();
    http.listen_after_bind();
    s.listen_ended = true;
  });
  return {};
}

void StationPage::Stop() {
  if (!server_) return;
  server_->watchers.CloseAll();
  // A stop before the server's loop has begun would be lost, and the loop would then serve on:
  // it is waited for (it begins at once, or has ended already).
  while (!server_->http.is_running() && !server_->listen_ended) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->http.stop();
  if (server_->thread.joinable()) server_->thread.join();
  server_.reset();
}

}  // namespace kelvo::page
