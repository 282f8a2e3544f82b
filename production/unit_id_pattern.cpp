#include "production/unit_id_pattern.h"

// GCC 12 warns inside <regex> itself (a false maybe-uninitialized in its own code): in this
// file alone, which holds nothing else.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>

namespace kelvo::production {

std::optional<Fault> UnitIdPatternFault(const std::string& pattern) {
  if (pattern.empty()) return MakeFault(FaultKind::Usage, pattern, "is empty");
  try {
    std::regex check(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    return MakeFault(FaultKind::Usage, pattern,
                     std::string("is not a regular expression: ") + e.what());
  }
  return std::nullopt;
}

bool MatchesUnitIdPattern(const std::string& pattern, const std::string& unit_id) {
  try {
    return std::regex_match(unit_id, std::regex(pattern, std::regex::ECMAScript));
  } catch (const std::regex_error&) {
    return false;  // a pattern that cannot be matched (too complex for this id) takes no id
  }
}

}  // namespace kelvo::production
