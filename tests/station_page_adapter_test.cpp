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

}  // namespace
}  // namespace kelvo::cli
