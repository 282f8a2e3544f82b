// The page's adapter in process: what starting it does to the rest of the station.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "cli/station_board.h"
#include "cli/station_page.h"

namespace kelvo::cli {
namespace {

void OnPipe(int) {}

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
  PageAddress address;
  std::string why;
  ASSERT_TRUE(ParsePageAddress("127.0.0.1:0", address, why)) << why;
  ASSERT_EQ(page.Start(address, ""), "");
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
  PageAddress address;
  std::string why;
  ASSERT_TRUE(ParsePageAddress("127.0.0.1:0", address, why)) << why;
  const std::string token = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(page.Start(address, token), "");
  // The station's loop, in short: every request that reaches the board is answered as done.
  std::atomic<int> reached{0};
  std::atomic<bool> done{false};
  std::thread loop([&] {
    while (!done) {
      for (auto& request : board.TakeRequests()) {
        ++reached;
        request->answer.set_value("");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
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
  EXPECT_EQ(reached, 2) << "only the requests with the token reach the station";
  for (const char* path :
       {"/", "/?token=0123456789abcdef0123456789abcdef", "/station.js", "/api/slots"}) {
    auto res = client.Get(path, {{"Host", host}});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->has_header("Set-Cookie")) << path;
    EXPECT_EQ(res->get_header_value("Referrer-Policy"), "no-referrer") << path;
  }
  done = true;
  loop.join();
  page.Stop();
}

// Beyond loopback, the board is read with the token alone; the page's own files hold no secret.
TEST(StationPageAdapter, BeyondLoopbackTheBoardNeedsTheTokenToo) {
  StationBoard board;
  StationPage page(board);
  PageAddress address;
  std::string why;
  ASSERT_TRUE(ParsePageAddress("0.0.0.0:0", address, why)) << why;
  const std::string token = "fedcba9876543210fedcba9876543210";
  ASSERT_EQ(page.Start(address, token), "");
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

// A page's request is carried out or withdrawn, never both: one the station's loop has not taken
// when the page gives up is withdrawn and never runs; one the loop took is answered.
TEST(StationBoard, ARequestIsCarriedOutOrWithdrawnNeverBoth) {
  StationBoard board;
  StationBoard::Ticket late = board.Submit(false, "A", "SN-1");
  EXPECT_TRUE(board.Withdraw(late.id));
  EXPECT_TRUE(board.TakeRequests().empty()) << "a withdrawn request reached the loop";
  EXPECT_EQ(late.answer.get(), "withdrawn");

  StationBoard::Ticket taken = board.Submit(true, "B", "");
  auto requests = board.TakeRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(board.Withdraw(taken.id)) << "a request the loop took cannot be withdrawn";
  requests[0]->answer.set_value("");
  EXPECT_EQ(taken.answer.get(), "");
}

}  // namespace
}  // namespace kelvo::cli
