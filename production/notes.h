#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kelvo::production {

// Where a front end says a text as it comes (kelvo-flash: on stderr).
using SayFn = std::function<void(const std::string& text)>;

// Reasons found before any device is touched, said through out as they are found (unset: kept
// for the record only); the records carry them too.
struct Notes {
  std::vector<std::string> lines;
  SayFn out;
  void Say(const std::string& text);
  std::string Joined() const;
};

}  // namespace kelvo::production
