#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "base/prefault.h"

namespace kelvo {

void PrefaultForWrite(void* data, size_t size) {
#ifdef MADV_POPULATE_WRITE
  // Whole pages inside the buffer only: the pages at its ends may be shared with other data.
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace kelvo
