#pragma once

#include <windows.h>

#include <string>

#include "hex/system_error.h"

namespace kelvo {

// A UTF-8 path as the wide path the W functions take; "/" is a separator as well as "\".
inline std::wstring WidePath(const std::string& path) {
  if (path.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), wide.data(), n);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

}  // namespace kelvo
