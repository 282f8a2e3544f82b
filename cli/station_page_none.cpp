/*
 * Turns down the operator's page with a reason in words: the address parser, the token and Start
 * each give one back, so a caller can report it like any other failure. Nothing is opened or
 * served.
 */
#include "cli/station_page.h"

namespace kelvo::cli {

// A build without an HTTP library: the station runs, without its page.

bool ParsePageAddress(const std::string&, PageAddress&, std::string& why) {
  why = "is not available: this build of kelvo-flash has no operator's page";
  return false;
}

std::string PageToken(const std::string&, bool& made, std::string& why) {
  made = false;
  why = "this build of kelvo-flash has no operator's page";
  return {};
}

// Empty but needed: the unique_ptr member must see a complete type where the destructor is
// compiled.
struct StationPage::Server {};

StationPage::StationPage(StationBoard& board) : board_(board) {}
StationPage::~StationPage() = default;

std::string StationPage::Start(const PageAddress&, const std::string&) {
  return "this build of kelvo-flash has no operator's page";
}
void StationPage::Stop() {}
int StationPage::port() const {
  return 0;
}
std::string StationPage::Url() const {
  return {};
}

}  // namespace kelvo::cli
