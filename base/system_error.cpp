/*
 * Chooses the words for a failed file operation: two kinds get their own, the rest come from
 * SystemWords.
 */
#include "base/system_error.h"

#include <cerrno>

namespace kelvo {

std::string FileErrorText(int error_number) {
  if (error_number == ENOTSUP)
    return "a terminal or device (another instrument's port?), not a file";
  if (error_number == EBUSY) return "in use by another program";
  return SystemWords(error_number);
}

}  // namespace kelvo
