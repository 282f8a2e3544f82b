#include <windows.h>

#include <cerrno>

#include "base/system_error.h"
#include "files/input_file.h"
#include "files/win32_path.h"

namespace kelvo {

InputFile::~InputFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool InputFile::Open(const std::string& path) {
  // NUL reads as empty, as /dev/null does; any other device (another instrument's COM port, the
  // console) is no file to read firmware from.
  const std::wstring wide = WidePath(path);
  const std::wstring device = DeviceNameOf(wide);
  if (!device.empty() && device != L"NUL") {
    error_ = ENOTSUP;
    return false;
  }
  // Binary by nature: ReadFile hands over the bytes as stored. Shared every way: engineers keep
  // the file open in an editor or a viewer, which must neither block the read nor be blocked.
  // A scanner, the indexer or a sync client may hold a fresh file alone for a moment.
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt <= 20; ++attempt) {
    h = ::CreateFileW(device.empty() ? wide.c_str() : L"NUL", GENERIC_READ,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION) break;
    ::Sleep(50);
  }
  if (h == INVALID_HANDLE_VALUE) {
    error_ = ErrnoOf(::GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (device.empty() && ::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    error_ = EISDIR;
    ::CloseHandle(h);
    return false;
  }
  handle_ = reinterpret_cast<intptr_t>(h);
  return true;
}

long InputFile::Read(uint8_t* data, size_t size) {
  DWORD got = 0;
  const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), data, want, &got, nullptr)) {
    error_ = ErrnoOf(::GetLastError());
    return -1;
  }
  return static_cast<long>(got);
}

}  // namespace kelvo
