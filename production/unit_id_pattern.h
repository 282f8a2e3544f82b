#pragma once

#include <string>

namespace kelvo {

// "" or why a regular expression (ECMAScript) cannot be a unit-id pattern.
std::string UnitIdPatternFault(const std::string& pattern);
// Whether unit_id matches pattern whole (a pattern UnitIdPatternFault took).
bool MatchesUnitIdPattern(const std::string& pattern, const std::string& unit_id);

}  // namespace kelvo
