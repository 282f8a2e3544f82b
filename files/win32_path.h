#pragma once

#include <windows.h>

#include <string>

#include "base/utf16_win32.h"

namespace kelvo {

// A UTF-8 path as the wide path the W functions take; "/" is a separator as well as "\". A path
// too long for the classic limit once resolved (a short relative name in a deep folder too)
// gets the "\\?\" form, which has none.
inline std::wstring WidePath(const std::string& path) {
  std::wstring wide = Utf16(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0) return wide;
  // The long form takes no "." or "..": the full path first.
  const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) return wide;
  std::wstring full(n, L'\0');
  full.resize(::GetFullPathNameW(wide.c_str(), n, full.data(), nullptr));
  if (full.size() < MAX_PATH - 12) return wide;
  return full.rfind(L"\\\\", 0) == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
}

// The device a name stands for, whatever its folder, extension or trailing colon ("NUL",
// "C:\out\con.hex", "COM5:"), in capitals; empty for the name of a file.
inline std::wstring DeviceNameOf(const std::wstring& path) {
  // The "\\?\" form is taken literally: no name in it is a device.
  if (path.rfind(L"\\\\?\\", 0) == 0) return {};
  std::wstring base = path.substr(path.find_last_of(L"\\/") + 1);
  if (base.size() >= 2 && base[1] == L':') base.erase(0, 2);  // "C:con"
  base = base.substr(0, base.find_first_of(L".:"));
  while (!base.empty() && base.back() == L' ') base.pop_back();
  for (wchar_t& c : base) c = static_cast<wchar_t>(::towupper(c));
  if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL" || base == L"CONIN$" ||
      base == L"CONOUT$") {
    return base;
  }
  const bool numbered = base.size() == 4 &&
                        (base.rfind(L"COM", 0) == 0 || base.rfind(L"LPT", 0) == 0) &&
                        ((base[3] >= L'1' && base[3] <= L'9') || base[3] == L'\u00B9' ||
                         base[3] == L'\u00B2' || base[3] == L'\u00B3');
  return numbered ? base : std::wstring();
}

}  // namespace kelvo
