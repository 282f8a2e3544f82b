#pragma once

#include <cstdio>
#include <string>

namespace kelvo::production {

// What the production rules need of the operating system; one file per system.
std::string HostName();
// Whether two names stand for one device or file (one a link to the other, or the same name).
bool SameDevice(const std::string& a, const std::string& b);
// Whether path names the file that f writes to (/dev/stdout, or the file it was redirected to).
bool IsStream(const std::string& path, FILE* f);

}  // namespace kelvo::production
