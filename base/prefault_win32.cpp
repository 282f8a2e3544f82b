#include "base/prefault.h"

namespace kelvo {

// Windows has no call that maps in private pages ahead of their first write.
void PrefaultForWrite(void*, size_t) {}

}  // namespace kelvo
