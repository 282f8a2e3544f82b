#pragma once

#include <string>

namespace kelvo {

// A failure of the system as the program reports it: its kind as an errno value (which the
// messages choose their words by: ENOENT, EACCES, EBUSY, ...), the system's own code, and the
// system's own text. One mapper per system turns a native error into one.
struct SystemError {
  int error_number = 0;    // the kind
  unsigned long code = 0;  // errno on POSIX, GetLastError()'s value on Windows
  std::string text;        // "Permission denied", "The device is not ready. (error 21)"
};

// The system's own words for an error's kind: strerror on POSIX; on Windows, the words Windows
// has for the matching code ("The system cannot find the file ..."), never POSIX's.
std::string SystemWords(int error_number);

// The words for a file's failure by its kind: the system's words, except where a person needs
// to hear more ("in use by another program", "a terminal or device ..., not a file").
std::string FileErrorText(int error_number);

// An error known by its kind alone (what the file layer reports): its kind, the system's code
// for it (errno; on Windows, the kind's usual Windows code) and the system's words.
SystemError SystemErrorOf(int error_number);

#ifdef _WIN32
// From a Windows error code: the kind by the one table, the text as the system words it.
SystemError SystemErrorFromWindows(unsigned long code);
// The kind alone.
int ErrnoOf(unsigned long code);
// A kind's usual Windows code, for its words.
unsigned long WindowsCodeOf(int error_number);
#endif

}  // namespace kelvo
