// The exit status of a run over several ports, from each port's.
#include <gtest/gtest.h>

#include "cli/device_job.h"

namespace kelvo::cli {
namespace {

TEST(WorseExit, RanksStopFailureLostRecordWarningSuccess) {
  const struct {
    int a, b, worse;
  } cases[] = {
      {kExitOk, kExitOk, kExitOk},
      {kExitOk, kExitWarning, kExitWarning},
      {kExitWarning, kExitRecordLost, kExitRecordLost},
      {kExitRecordLost, kExitFailed, kExitFailed},
      {kExitFailed, 130, 130},
      {130, kExitFailed, 130},
      {kExitFailed, kExitWarning, kExitFailed},
      {130, 143, 130},  // the first stop stays
      {kExitRecordLost, kExitOk, kExitRecordLost},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorseExit(c.a, c.b), c.worse) << c.a << " and " << c.b;
  }
}

}  // namespace
}  // namespace kelvo::cli
