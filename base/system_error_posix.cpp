/*
 * Gives strerror's text for an errno value as a string.
 */
#include <cstring>

#include "base/system_error.h"

namespace kelvo {

std::string SystemWords(int error_number) {
  return std::strerror(error_number);
}

}  // namespace kelvo
