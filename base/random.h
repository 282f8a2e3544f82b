#pragma once

#include <cstddef>
#include <string>

namespace kelvo {

// Bytes from the system's random source (for secrets and ids no one may guess or repeat);
// false when it has none.
bool RandomBytes(void* out, size_t size);

// A random UUID (version 4), "7d0c8e8a-2f4b-4b8e-9c61-2b5e0c4f9a13"; "" when the system has no
// random source.
std::string RandomUuid();

}  // namespace kelvo
