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
// The first folder from the root down to folder that someone other than this user (or root)
// may change: one owned by another user, or one that its group or everyone may write without
// the sticky bit. Such a one may have a link swapped in under any file below it. "" when none
// (and on Windows, whose folders' rights are not looked at here).
std::string FolderOthersMayChange(const std::string& folder);
// Whether path names a FIFO.
bool IsFifo(const std::string& path);
// How a serial adapter that holds its replies is mended on this system.
extern const char* const kLatencyMend;

}  // namespace kelvo::production
