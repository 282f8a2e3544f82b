#pragma once

#include <string>
#include <vector>

#include "production/fault.h"

namespace kelvo::production {

// The paths of the ports given (adapters resolved), each port once; false after adding what it
// refused to faults.
bool ResolvePorts(const std::vector<std::string>& given, std::vector<std::string>& ports,
                  Faults& faults);

}  // namespace kelvo::production
