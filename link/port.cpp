/*
 * Turns the recorded failures of a port into short phrases for people. Both functions have a
 * phrase for the cases they know and otherwise fall back on the system's own text, or on
 * SystemWords for the error number when there is none.
 */
#include "link/port.h"

#include <cerrno>
#include <cstring>

#include "base/system_error.h"

namespace kelvo {

std::string DescribePortError(const PortError& error) {
  std::string system =
      error.system_text.empty() ? SystemWords(error.error_number) : error.system_text;
  // Tested before the error number, which would mislead here: EBUSY while applying the settings
  // would read as held by another program.
  if (error.step == PortStep::Settings) {
    return "the device did not take the line settings (115200 8N1): " + system;
  }
  switch (error.error_number) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "no such device";
    case EACCES:
    case EPERM:
      return kPortAccessHint;
    case EBUSY:
    case EWOULDBLOCK:
      return error.holder.empty() ? "held by another program"
                                  : "held by another program (" + error.holder + ")";
    case ENOTTY:
      return "not a serial device";
    default:
      return system;
  }
}

std::string DescribeTransferFailure(const TransferFailure& failure) {
  switch (failure.kind) {
    case TransferError::None:
      return "no error";
    case TransferError::Silent:
      return "no reply within " + std::to_string(failure.silence_ms) + " ms";
    case TransferError::HungUp:
      return "device disconnected";
    case TransferError::Closed:
      return "the port was closed";
    case TransferError::Interrupted:
      return "stopped";
    case TransferError::System:
      // Only System leaves the switch; the other kinds have returned their phrase.
      break;
  }
  if (!failure.system_text.empty()) return failure.system_text;
  return SystemWords(failure.error_number);
}

}  // namespace kelvo
