#pragma once

namespace kelvo {

#ifndef _WIN32
// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, first thing in every
// program: started with them closed (as some daemons and cron set-ups do), the next file opened,
// the serial port, would otherwise become stdout or stderr, and text meant for a person would
// reach the instrument as commands. Windows keeps ports and standard streams apart by handle.
void OpenClosedStandardStreams();
#endif

}  // namespace kelvo
