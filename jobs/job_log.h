#pragma once

#include <string_view>

#include "jobs/bootloader.h"
#include "jobs/job_host.h"

namespace kelvo {

inline constexpr std::string_view kOkText = " Ok!\r\n";
inline constexpr std::string_view kFailedText = " Failed!\r\n";

// A command gave false: " Failed!" unless it was a stop that the front end asked for, which the
// front end reports itself.
inline void LogCommandFailure(JobHost& host, const Bootloader& boot) {
  if (!boot.stopped()) host.AppendLog(kFailedText);
}

}  // namespace kelvo
