#pragma once

#include <cstddef>

namespace kelvo {

// Maps in the pages of a buffer about to be filled, in one call. A large buffer is touched page
// by page otherwise, and on a virtual machine each of those faults costs more than filling the
// page. Only a hint: nothing changes when the system does not take it.
void PrefaultForWrite(void* data, size_t size);

}  // namespace kelvo
