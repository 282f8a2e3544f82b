// Headers nearly every test includes, parsed once for all of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>
