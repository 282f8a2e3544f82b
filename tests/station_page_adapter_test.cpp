// The page's adapter in process: what starting it does to the rest of the station.
#include <gtest/gtest.h>
#include <signal.h>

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
