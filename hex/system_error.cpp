/*
 * Turns errno values into words: the system's own message, except that two file errors, for a
 * device and for a busy file, get plainer wording.
 */
#include "hex/system_error.h"

#include <cerrno>
#include <cstring>

namespace kelvo {

SystemError SystemErrorFromErrno(int error_number) {
  return {error_number, static_cast<unsigned long>(error_number), std::strerror(error_number)};
}

std::string FileErrorText(int error_number) {
  if (error_number == ENOTSUP)
    return "a terminal or device (another instrument's port?), not a file";
  if (error_number == EBUSY) return "in use by another program";
  return std::strerror(error_number);
}

}  // namespace kelvo
