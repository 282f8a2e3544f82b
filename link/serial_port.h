#pragma once

// The serial port of this system: class SerialPort, the Port of Linux (termios) or of Windows
// (overlapped I/O on a COM device), with the same contract.
#ifdef _WIN32
#include "link/serial_port_win32.h"
#else
#include "link/serial_port_posix.h"
#endif
