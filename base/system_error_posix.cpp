/*
 * On POSIX the kind and the system's code are the same errno value, worded by strerror.
 */
#include <cstring>

#include "base/system_error.h"

namespace kelvo {

std::string SystemWords(int error_number) {
  return std::strerror(error_number);
}

SystemError SystemErrorOf(int error_number) {
  return {error_number, static_cast<unsigned long>(error_number), SystemWords(error_number)};
}

}  // namespace kelvo
