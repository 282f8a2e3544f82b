// The page's adapter in process: what starting it does to the rest of the station.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "page/httplib.h"
#include "page/page_watchers.h"
#include "page/station_page.h"
#include "station/station_board.h"

namespace kelvo::page {
namespace {

void OnPipe(int) {}

// Starts the page on a numeric address: "" or why not.
std::string Listen(StationPage& page, const std::string& text, const std::string& token) {
  PageAddress address;
  std::string why;
  return ParsePageAddress(text, address, why) ? page.Start(address, token) : why;
}

// The station's loop, in short: every request that reaches the board is answered as done.
class AnsweringLoop {
 public:
  explicit AnsweringLoop(StationBoard& board)
      : thread_([this, &board] {
          while (!done_) {
            for (auto& request : board.TakeRequests()) {
              ++reached_;
              request->answer.set_value("");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~AnsweringLoop() {
    done_ = true;
    thread_.join();
  }
  int reached() const { return reached_; }

 private:
  std::atomic<int> reached_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The station's own SIGPIPE handling (a closed stdout is a stop) is the same with the page and
// without it; and a stop right after the start (a Ctrl-C as the station comes up) ends the
// page, never leaving its server to serve on.
TEST(StationPageAdapter, KeepsTheStationsSigpipeAndStopsRightAfterItsStart) {
  struct sigaction mine {};
  mine.sa_handler = OnPipe;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &mine, &before), 0);
  StationBoard board;
  StationPage page(board);
  ASSERT_EQ(Listen(page, "127.0.0.1:0", ""), "");
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &OnPipe) << "the page changed the process's SIGPIPE";
  page.Stop();
  ::sigaction(SIGPIPE, &before, nullptr);
}

// Who may do what, on loopback too, where every local user of the PC arrives: the page's files
// and the board for anyone; a start or a stop only with the token, in its header, and never
// from a cookie, which the browser would have sent from any port of the host. Nothing answers
// with a cookie.
TEST(StationPageAdapter, OnlyWhoHoldsTheTokenDrivesTheStation) {
  StationBoard board;
  StationPage page(board);
  const std::string token = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(Listen(page, "127.0.0.1:0", token), "");
  AnsweringLoop loop(board);
  httplib::Client client("127.0.0.1", page.port());
  const std::string host = "127.0.0.1:" + std::to_string(page.port());
  const auto post = [&](const std::string& path, httplib::Headers headers) {
    headers.emplace("Host", host);
    auto res = client.Post(path.c_str(), headers, "{\"unit\":\"SN-1\"}", "application/json");
    return res ? res->status : -1;
  };
  const struct {
    const char* what;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no token", {}, 401},
      {"a wrong token", {{"Authorization", "Bearer 0123456789abcdef0123456789abcdeX"}}, 401},
      {"the token in a cookie", {{"Cookie", "kelvo_token=" + token}}, 401},
      {"the token without Bearer", {{"Authorization", token}}, 401},
      {"the token", {{"Authorization", "Bearer " + token}}, 200},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/slots/A/start", "/api/slots/A/stop"}) {
      EXPECT_EQ(post(path, c.headers), c.status) << c.what << ": " << path;
    }
  }
  EXPECT_EQ(loop.reached(), 2) << "only the requests with the token reach the station";
  for (const char* path :
       {"/", "/?token=0123456789abcdef0123456789abcdef", "/station.js", "/api/slots"}) {
    auto res = client.Get(path, {{"Host", host}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << path;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << path;
  }
  page.Stop();
}

// Beyond loopback, the board is read with the token alone; the page's own files hold no secret.
TEST(StationPageAdapter, BeyondLoopbackTheBoardNeedsTheTokenToo) {
  StationBoard board;
  StationPage page(board);
  const std::string token = "fedcba9876543210fedcba9876543210";
  ASSERT_EQ(Listen(page, "0.0.0.0:0", token), "");
  httplib::Client client("127.0.0.1", page.port());
  const std::string host = "127.0.0.1:" + std::to_string(page.port());
  const auto get = [&](const char* path, const std::string& auth) {
    httplib::Headers headers{{"Host", host}};
    if (!auth.empty()) headers.emplace("Authorization", auth);
    auto res = client.Get(path, headers);
    return res ? res->status : -1;
  };
  EXPECT_EQ(get("/", ""), 200);
  EXPECT_EQ(get("/api/slots", ""), 401);
  EXPECT_EQ(get("/api/slots", "Bearer " + token), 200);
  page.Stop();
}

// A connection to the page on loopback that sends text, then holds, as a slow client would.
int Connect(int port, const std::string& text) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Slow and greedy clients, none with the token, on loopback where all share one address: 80
// connections that trickle a header byte each second (every read well within any per-read
// time-out), and more watchers than their places. The operator, who holds the token, still reads
// the board, starts a unit and watches at once; a trickling request is cut at its deadline.
TEST(StationPageAdapter, SlowAndGreedyClientsLockNobodyOut) {
  StationBoard board;
  StationPage page(board);
  const std::string token = "00112233445566778899aabbccddeeff";
  ASSERT_EQ(Listen(page, "127.0.0.1:0", token), "");
  AnsweringLoop loop(board);
  const std::string host = "127.0.0.1:" + std::to_string(page.port());
  const auto began = std::chrono::steady_clock::now();
  std::vector<int> slow;
  for (int i = 0; i < 80; ++i) {
    const int fd = Connect(page.port(), "GET /api/slots HTTP/1.1\r\nHost: " + host + "\r\n");
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::vector<int> watchers;
  for (int i = 0; i < 20; ++i) {
    const int fd = Connect(page.port(), "GET /api/events HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    ASSERT_GE(fd, 0);
    watchers.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      for (int fd : slow) (void)::send(fd, "X", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  httplib::Client client("127.0.0.1", page.port());
  client.set_connection_timeout(2, 0);
  client.set_read_timeout(2, 0);
  const httplib::Headers with_token{{"Host", host}, {"Authorization", "Bearer " + token}};
  auto slots = client.Get("/api/slots", with_token);
  ASSERT_TRUE(slots) << "the operator could not read the board";
  EXPECT_EQ(slots->status, 200);
  auto start =
      client.Post("/api/slots/A/start", with_token, "{\"unit\":\"SN-1\"}", "application/json");
  ASSERT_TRUE(start) << "the operator could not start a unit";
  EXPECT_EQ(start->status, 200);
  auto greedy = client.Get("/api/events", {{"Host", host}});
  ASSERT_TRUE(greedy);
  EXPECT_EQ(greedy->status, 503) << "more watchers without the token than their places";
  std::string first;
  client.Get("/api/events", with_token, [&](const char* data, size_t length) {
    first.append(data, length);
    return first.find("\n\n") == std::string::npos;
  });
  EXPECT_EQ(first.rfind("data: {", 0), 0u) << "the operator's page was not served: " << first;

  // Every trickling request ends at its deadline (about 5 s from its start), not at the slow
  // client's pleasure.
  const auto cut_by = began + std::chrono::seconds(8);
  bool all_cut = true;
  for (int fd : slow) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        cut_by - std::chrono::steady_clock::now());
    timeval limit{0, std::max<long>(static_cast<long>(left.count()), 1000)};
    limit.tv_sec = limit.tv_usec / 1000000;
    limit.tv_usec %= 1000000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    ssize_t n;
    while ((n = ::recv(fd, &byte, 1, 0)) > 0) {
    }
    all_cut = all_cut && n == 0;
  }
  EXPECT_TRUE(all_cut) << "a slow request was not cut at its deadline";
  trickling = false;
  trickle.join();
  for (int fd : slow) ::close(fd);
  for (int fd : watchers) ::close(fd);
  page.Stop();
}

// A page's request is carried out or withdrawn, never both: one the station's loop has not taken
// when the page gives up is withdrawn and never runs; one the loop took is answered.
TEST(StationBoard, ARequestIsCarriedOutOrWithdrawnNeverBoth) {
  StationBoard board;
  StationBoard::Ticket late = board.Submit(StationBoard::Action::Start, "A", "SN-1");
  EXPECT_TRUE(board.Withdraw(late.id));
  EXPECT_TRUE(board.TakeRequests().empty()) << "a withdrawn request reached the loop";
  EXPECT_EQ(late.answer.get(), "withdrawn");

  StationBoard::Ticket taken = board.Submit(StationBoard::Action::Stop, "B");
  auto requests = board.TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(board.Withdraw(taken.id)) << "a request the loop took cannot be withdrawn";
  requests[0]->answer.set_value("");
  EXPECT_EQ(taken.answer.get(), "");
}

}  // namespace
}  // namespace kelvo::page

namespace kelvo::page {
namespace {

nlohmann::json Parse(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

// Those who watch are sent the whole state once, then what changed: the slots that changed, and
// the counts, open units and last units only when they changed. One that takes its updates late
// gets one update with the slots as they are now, never the states in between.
TEST(StationBoard, WatchersAreSentTheWholeStateThenWhatChanged) {
  StationBoard board;
  std::vector<SlotStatus> slots(3);
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].name = std::string(1, static_cast<char>('A' + i));
  }
  board.Publish(slots, {});
  uint64_t seq = 0;
  nlohmann::json whole = Parse(board.State(&seq));
  EXPECT_TRUE(whole.value("whole", false));
  EXPECT_EQ(whole["slots"].size(), 3u);
  EXPECT_TRUE(whole.contains("counts"));
  board.Publish(slots, {});
  EXPECT_EQ(board.ChangesSince(seq), "") << "an update without a change";

  slots[1].state = SlotState::Running;
  slots[1].position = 7;
  board.Publish(slots, {});
  uint64_t now = 0;
  nlohmann::json change = Parse(board.ChangesSince(seq, &now));
  ASSERT_TRUE(change.is_object());
  EXPECT_FALSE(change.value("whole", false));
  ASSERT_EQ(change["slots"].size(), 1u);
  EXPECT_EQ(change["slots"][0]["name"], "B");
  EXPECT_EQ(change["slots"][0]["position"], 7);
  EXPECT_FALSE(change.contains("counts")) << "the counts without a unit's end";
  seq = now;

  for (int position = 8; position <= 40; ++position) {
    slots[1].position = position;
    slots[2].position = position / 10;
    board.Publish(slots, {});
  }
  change = Parse(board.ChangesSince(seq, &now));
  ASSERT_EQ(change["slots"].size(), 2u);
  EXPECT_EQ(change["slots"][0]["position"], 40) << "not the slot as it is now";
  EXPECT_EQ(change["slots"][1]["position"], 4);
  EXPECT_EQ(board.ChangesSince(now), "");
  seq = now;

  slots[1].state = SlotState::Pass;
  slots[1].passed = 1;
  StationBoard::Shift shift;
  shift.counts.units = shift.counts.passed = shift.counts.attempts = shift.counts.first_pass = 1;
  board.Publish(slots,
                {EndedUnit{"2026-12-31T23:00:00.000Z", "B", "SN-1", SlotState::Pass, "", 46.9}},
                shift);
  change = Parse(board.ChangesSince(seq));
  EXPECT_EQ(change["slots"].size(), 1u);
  EXPECT_EQ(change["counts"]["passed"], 1);
  EXPECT_EQ(change["counts"]["final_yield"], 1.0);
  EXPECT_TRUE(change["open_units"].empty());
  ASSERT_EQ(change["ended"].size(), 1u);
  EXPECT_EQ(change["ended"][0]["unit_id"], "SN-1");

  nlohmann::json state = Parse(board.State());
  EXPECT_TRUE(state.value("whole", false));
  EXPECT_EQ(state["slots"].size(), 3u) << "GET /api/slots is the whole state";
  EXPECT_EQ(state["slots"][1]["position"], 40);

  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    board.CloseAll();
  });
  const auto began = std::chrono::steady_clock::now();
  board.State(&seq);
  board.WaitForChange(seq, std::chrono::seconds(10));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5))
      << "a wait outlived the board's close";
  closer.join();
  EXPECT_TRUE(board.closed());
}

// One writer serves every watcher: one whose client takes nothing is dropped after the write
// time-out, and holds up neither the board nor the other watchers, who see each change at once.
// Places for watchers with the token and without it are counted apart.
TEST(PageWatchers, AClientThatTakesNothingHoldsUpNoOtherWatcher) {
  StationBoard board;
  std::vector<SlotStatus> slots(1);
  slots[0].name = "A";
  board.Publish(slots, {});
  PageWatchers watchers(board, 3, 1, std::chrono::milliseconds(300));
  auto reader = watchers.Take(true);
  auto stuck = watchers.Take(true);
  ASSERT_TRUE(reader && stuck);
  ASSERT_TRUE(watchers.Take(false));
  EXPECT_FALSE(watchers.Take(false)) << "a second place without the token";
  EXPECT_TRUE(watchers.Take(true)) << "the places without the token took the operator's";
  EXPECT_FALSE(watchers.Take(true));

  int reader_ends[2], stuck_ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, reader_ends), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stuck_ends), 0);
  const int small = 4096;
  ::setsockopt(stuck_ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  uint64_t seq = 0;
  board.State(&seq);
  auto served_reader =
      std::async(std::launch::async, [&] { return watchers.Serve(reader, reader_ends[0], seq); });
  auto served_stuck =
      std::async(std::launch::async, [&] { return watchers.Serve(stuck, stuck_ends[0], seq); });

  std::string seen;
  std::thread read([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(reader_ends[1], buffer, sizeof buffer)) > 0) seen.append(buffer, n);
  });
  const auto began = std::chrono::steady_clock::now();
  for (int i = 1; i <= 400; ++i) {
    slots[0].position = i % 101;
    slots[0].reason = std::string(1000, 'x') + std::to_string(i);
    board.Publish(slots, {});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3))
      << "the board was held up";
  ASSERT_EQ(served_stuck.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "a client that takes nothing was never dropped";
  EXPECT_FALSE(served_stuck.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  watchers.CloseAll();
  ASSERT_EQ(served_reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(served_reader.get()) << "the station's stop is a clean end";
  ::close(reader_ends[0]);
  read.join();
  EXPECT_NE(seen.find(std::string(1000, 'x') + "400\""), std::string::npos)
      << "the other watcher missed the last change";
  EXPECT_EQ(seen.rfind("\r\n"), seen.size() - 2) << "not whole chunks";
  for (int fd : {reader_ends[1], stuck_ends[0], stuck_ends[1]}) ::close(fd);
}

}  // namespace
}  // namespace kelvo::page
