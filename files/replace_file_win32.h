#pragma once

#include <windows.h>

namespace kelvo {

// ReplaceFileW's shape. A save calls the system's; a test puts in a stand-in that fails as a
// real volume can (ERROR_UNABLE_TO_MOVE_REPLACEMENT, _2), and nullptr puts the system's back.
using ReplaceFileFunction = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID);
void SetReplaceFileForTests(ReplaceFileFunction replace);

}  // namespace kelvo
