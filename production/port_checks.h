#pragma once

#include <string>
#include <vector>

#include "production/notes.h"

namespace kelvo::production {

// The paths of the ports given (adapters resolved), each port once. False after saying why.
bool ResolvePorts(const std::vector<std::string>& given, std::vector<std::string>& ports,
                  Notes& notes);

}  // namespace kelvo::production
