#pragma once

#include <optional>
#include <string>

#include "production/fault.h"

namespace kelvo::production {

// Why a regular expression (ECMAScript) cannot be a unit-id pattern ("is empty", "is not a
// regular expression: ..."); nullopt when it can.
std::optional<Fault> UnitIdPatternFault(const std::string& pattern);
// Whether unit_id matches pattern whole (a pattern UnitIdPatternFault took).
bool MatchesUnitIdPattern(const std::string& pattern, const std::string& unit_id);

}  // namespace kelvo::production
