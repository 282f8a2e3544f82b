/*
 * Fills the buffer from getrandom, asking again for the rest after a short count or a signal.
 */
#include <sys/random.h>

#include <cerrno>

#include "base/random.h"

namespace kelvo {

bool RandomBytes(void* out, size_t size) {
  auto* bytes = static_cast<unsigned char*>(out);
  while (size > 0) {
    const ssize_t n = ::getrandom(bytes, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // On failure the buffer may already be partly filled.
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace kelvo
