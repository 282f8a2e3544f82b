#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include "base/random.h"

namespace kelvo {

bool RandomBytes(void* out, size_t size) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace kelvo
