#include <windows.h>

#include <cerrno>
#include <string>

#include "hex/file_replace.h"
#include "hex/win32_path.h"

namespace kelvo {

namespace {

HexResult Fail(HexResult result, int err, int* error_number) {
  if (error_number) *error_number = err;
  return result;
}

// The folder part of a wide path, with its separator; empty for a bare name.
std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\:");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// Why an existing target may not be replaced, or 0: a folder, or a file the user protected
// with the read-only attribute (which the original's create refuses too).
int RefusalOf(DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EISDIR;
  if (attributes & FILE_ATTRIBUTE_READONLY) return EACCES;
  return 0;
}

bool WriteAll(HANDLE h, const std::function<bool(const ByteWriter&)>& produce,
              const StopCheck& stop) {
  const ByteWriter write = [h, &stop](const char* data, size_t size) {
    while (size > 0) {
      if (stop && stop()) {
        ::SetLastError(ERROR_OPERATION_ABORTED);
        return false;
      }
      DWORD done = 0;
      const DWORD want = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
      if (!::WriteFile(h, data, want, &done, nullptr) || done == 0) return false;
      data += done;
      size -= done;
    }
    return true;
  };
  return produce(write);
}

}  // namespace

HexResult CheckFileTarget(const std::string& path, TargetUse, HexTarget* where, int* error_number) {
  if (path.empty()) return Fail(HexResult::CreateError, ENOENT, error_number);
  const std::wstring wide = WidePath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (const int err = RefusalOf(attributes); err != 0)
    return Fail(HexResult::CreateError, err, error_number);
  const std::wstring folder = FolderOf(wide);
  if (!folder.empty()) {
    const DWORD folder_attributes = ::GetFileAttributesW(folder.c_str());
    if (folder_attributes == INVALID_FILE_ATTRIBUTES ||
        !(folder_attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Fail(HexResult::CreateError, ENOENT, error_number);
    }
  }
  if (where) {
    // Two names of one file resolve to one full path (links aside, which Windows users
    // rarely meet).
    wchar_t full[MAX_PATH * 4];
    const DWORD n = ::GetFullPathNameW(wide.c_str(), MAX_PATH * 4, full, nullptr);
    std::wstring name = n > 0 && n < MAX_PATH * 4 ? std::wstring(full, n) : wide;
    for (wchar_t& c : name) c = static_cast<wchar_t>(::towlower(c));
    *where = HexTarget{0, 0, std::string(name.begin(), name.end()), false, 0, 0};
  }
  return HexResult::Ok;
}

HexResult CheckHexTarget(const std::string& path, HexTarget* where, int* error_number) {
  return CheckFileTarget(path, TargetUse::Save, where, error_number);
}

HexResult SaveFileSafely(const std::string& path,
                         const std::function<bool(const ByteWriter&)>& produce, int* error_number,
                         const StopCheck& stop, bool durable) {
  if (path.empty()) return Fail(HexResult::CreateError, ENOENT, error_number);
  const std::wstring target = WidePath(path);
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (const int err = RefusalOf(attributes); err != 0)
    return Fail(HexResult::CreateError, err, error_number);

  // A complete temporary beside the target replaces it in one step, so a failed write never
  // costs the file that was there before.
  const std::wstring temp = FolderOf(target) + L"~kelvo" +
                            std::to_wstring(::GetCurrentProcessId()) + L"_" +
                            std::to_wstring(::GetTickCount()) + L".tmp";
  const HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (attributes == INVALID_FILE_ATTRIBUTES || error != ERROR_ACCESS_DENIED) {
      return Fail(HexResult::CreateError, ErrnoOf(error), error_number);
    }
    // A file we may write in a folder we may not: written in place.
    const HANDLE in_place = ::CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr,
                                          TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (in_place == INVALID_HANDLE_VALUE) {
      return Fail(HexResult::CreateError, ErrnoOf(::GetLastError()), error_number);
    }
    const bool ok = WriteAll(in_place, produce, stop) && ::FlushFileBuffers(in_place);
    const DWORD write_error = ::GetLastError();
    ::CloseHandle(in_place);
    return ok ? HexResult::Ok : Fail(HexResult::WriteError, ErrnoOf(write_error), error_number);
  }
  bool ok = WriteAll(h, produce, stop) && (!durable || ::FlushFileBuffers(h));
  DWORD error = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (ok && !::MoveFileExW(temp.c_str(), target.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    error = ::GetLastError();
  }
  if (!ok) {
    ::DeleteFileW(temp.c_str());
    return Fail(HexResult::WriteError, ErrnoOf(error), error_number);
  }
  return HexResult::Ok;
}

int AppendToFile(const std::string& path, std::string_view bytes, const StopCheck&) {
  const HANDLE h =
      ::CreateFileW(WidePath(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ErrnoOf(::GetLastError());
  DWORD done = 0;
  const bool ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &done, nullptr) &&
                  done == bytes.size();
  const DWORD error = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  return ok ? 0 : ErrnoOf(error);
}

}  // namespace kelvo
