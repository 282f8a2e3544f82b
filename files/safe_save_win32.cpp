#include <windows.h>

#include <cerrno>
#include <functional>
#include <string>

#include "base/system_error.h"
#include "files/replace_file_win32.h"
#include "files/safe_save.h"
#include "files/win32_path.h"

namespace kelvo {

namespace {

ReplaceFileFunction g_replace_file = &::ReplaceFileW;

// A scanner, the indexer or a sync client holds a fresh file for a few hundred milliseconds.
constexpr int kBusyRetries = 20;
constexpr DWORD kBusyRetryMs = 50;

bool Exists(const std::wstring& path) {
  return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// What a program that holds a file for a moment makes a replace, a move or a delete fail with:
// a sharing violation, a denied access (a file open without FILE_SHARE_DELETE, or one whose
// delete is pending), or ReplaceFileW's own three codes for a file it could not move.
bool Held(DWORD error) {
  return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED ||
         error == ERROR_UNABLE_TO_REMOVE_REPLACED || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT ||
         error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
}

// Tries again while the file is held, within the same bound: true once it did; else false
// with the last error.
bool WhileHeld(const std::function<bool()>& step, DWORD* error) {
  for (int attempt = 0;; ++attempt) {
    if (step()) return true;
    *error = ::GetLastError();
    if (!Held(*error) || attempt == kBusyRetries) return false;
    ::Sleep(kBusyRetryMs);
  }
}

// Removes a temporary file, waiting for a holder within the same bound. False when it is still
// there: the caller names it, since nobody else knows it is there.
bool RemoveTemporary(const std::wstring& temp) {
  DWORD error = 0;
  if (WhileHeld([&] { return ::DeleteFileW(temp.c_str()) != 0; }, &error) ||
      error == ERROR_FILE_NOT_FOUND) {
    return true;
  }
  // Where the process may (an administrator's), it goes at the next start of Windows at the
  // latest; a user's process may not, so it is named all the same.
  ::MoveFileExW(temp.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  return false;
}

// The temporary file of a failed save goes; when it cannot, its name goes to the caller.
void DiscardTemporary(const std::wstring& temp, std::string* left_behind) {
  if (!RemoveTemporary(temp) && left_behind) *left_behind = Utf8(temp);
}

SaveResult Fail(SaveResult result, int err, int* error_number) {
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

// A device name as a target: NUL takes the bytes as /dev/null does; the console may take a log;
// every other device (another instrument's COM port, a printer) is no file. 0 when path names a
// file.
int DeviceRefusal(const std::wstring& device, TargetUse use) {
  if (device.empty() || device == L"NUL") return 0;
  if (use == TargetUse::Append && (device == L"CON" || device == L"CONOUT$")) return 0;
  return ENOTSUP;
}

// Opens an existing target as a save needs it: to write it and to replace it. A holder that
// allows either not makes the save impossible: said before anything is read from the device.
int OpenError(const std::wstring& target) {
  const HANDLE h = ::CreateFileW(target.c_str(), GENERIC_WRITE | DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return ErrnoOf(::GetLastError());
  ::CloseHandle(h);
  return 0;
}

// Puts temp in target's place, the old file kept under a backup name until the new one stands.
// ReplaceFileW can fail half-way (ERROR_UNABLE_TO_MOVE_REPLACEMENT, _2): whatever it left, the
// target's name ends holding the new file, or else the old one, never neither. False with the
// system's error when the old file stays.
bool ReplaceTarget(const std::wstring& target, const std::wstring& temp, DWORD* error,
                   std::string* left_behind) {
  const std::wstring backup = temp + L".old";
  // Tried again while a holder (a scanner opening each new file) keeps it, as long as nothing
  // has moved yet: the old file still has its name.
  const bool replaced = WhileHeld(
      [&] {
        // The old file's security, owner, attributes and streams stay with the name.
        if (g_replace_file(target.c_str(), temp.c_str(), backup.c_str(),
                           REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)) {
          return true;
        }
        const DWORD code = ::GetLastError();
        if (!Exists(target)) {
          ::SetLastError(ERROR_FILE_NOT_FOUND);  // moved half-way: no more tries, see below
          return false;
        }
        ::SetLastError(code);
        return false;
      },
      error);
  if (replaced) {
    RemoveTemporary(backup);
    return true;
  }
  if (Exists(target)) {
    // Nothing moved (ERROR_UNABLE_TO_REMOVE_REPLACED, _MOVE_REPLACEMENT with a backup name, a
    // holder that stayed): the old file stands.
    DiscardTemporary(temp, left_behind);
    return false;
  }
  // The old file went to the backup name and the new one did not follow: it follows now, or
  // the old one goes back.
  DWORD move_error = 0;
  if (Exists(temp) &&
      WhileHeld([&] { return ::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH); },
                &move_error)) {
    RemoveTemporary(backup);
    return true;
  }
  if (Exists(backup)) {
    WhileHeld([&] { return ::MoveFileExW(backup.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH); },
              &move_error);
  }
  DiscardTemporary(temp, left_behind);
  return false;
}

}  // namespace

void SetReplaceFileForTests(ReplaceFileFunction replace) {
  g_replace_file = replace != nullptr ? replace : &::ReplaceFileW;
}

SaveResult CheckFileTarget(const std::string& path, TargetUse use, FileTarget* where,
                           int* error_number) {
  if (path.empty()) return Fail(SaveResult::CreateError, ENOENT, error_number);
  const std::wstring wide = WidePath(path);
  const std::wstring device = DeviceNameOf(wide);
  if (const int err = DeviceRefusal(device, use); err != 0) {
    return Fail(SaveResult::CreateError, err, error_number);
  }
  if (!device.empty()) {
    if (where) *where = FileTarget{0, 0, Utf8(device), false, 0, 0};
    return SaveResult::Ok;
  }
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (const int err = RefusalOf(attributes); err != 0)
    return Fail(SaveResult::CreateError, err, error_number);
  const std::wstring folder = FolderOf(wide);
  if (!folder.empty()) {
    const DWORD folder_attributes = ::GetFileAttributesW(folder.c_str());
    if (folder_attributes == INVALID_FILE_ATTRIBUTES ||
        !(folder_attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return Fail(SaveResult::CreateError, ENOENT, error_number);
    }
  }
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (const int err = OpenError(wide); err != 0) {
      return Fail(SaveResult::CreateError, err, error_number);
    }
  }
  if (where) {
    // An existing file is known by its volume and its index there, whatever the name (another
    // spelling, another case, a hard link); a new one by its full name, compared without regard
    // to case as the file system does.
    std::wstring name = wide;
    if (const DWORD n = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr); n > 0) {
      name.assign(n, L'\0');
      name.resize(::GetFullPathNameW(wide.c_str(), n, name.data(), nullptr));
    }
    *where = FileTarget{0, 0, Utf8(UpperCase(name)), attributes != INVALID_FILE_ATTRIBUTES, 0, 0};
    const HANDLE h = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    BY_HANDLE_FILE_INFORMATION info{};
    if (h != INVALID_HANDLE_VALUE) {
      if (::GetFileInformationByHandle(h, &info)) {
        where->dev = info.dwVolumeSerialNumber;
        where->ino = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
      }
      ::CloseHandle(h);
    }
  }
  return SaveResult::Ok;
}

SaveResult SaveFileSafely(const std::string& path,
                          const std::function<bool(const ByteWriter&)>& produce, int* error_number,
                          const StopCheck& stop, bool durable, bool replace,
                          std::string* left_behind) {
  if (left_behind) left_behind->clear();
  if (path.empty()) return Fail(SaveResult::CreateError, ENOENT, error_number);
  const std::wstring target = WidePath(path);
  const std::wstring device = DeviceNameOf(target);
  if (const int err = DeviceRefusal(device, TargetUse::Save); err != 0) {
    return Fail(SaveResult::CreateError, err, error_number);
  }
  if (device == L"NUL") {
    const HANDLE h = ::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return Fail(SaveResult::CreateError, ErrnoOf(::GetLastError()), error_number);
    }
    const bool ok = WriteAll(h, produce, stop);
    const DWORD error = ok ? 0 : ::GetLastError();
    ::CloseHandle(h);
    return ok ? SaveResult::Ok : Fail(SaveResult::WriteError, ErrnoOf(error), error_number);
  }
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  if (const int err = RefusalOf(attributes); err != 0)
    return Fail(SaveResult::CreateError, err, error_number);
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (!replace && exists) return Fail(SaveResult::CreateError, EEXIST, error_number);

  // A complete temporary beside the target replaces it in one step, so a failed write never
  // costs the file that was there before.
  const std::wstring temp = FolderOf(target) + L"~kelvo" +
                            std::to_wstring(::GetCurrentProcessId()) + L"_" +
                            std::to_wstring(::GetTickCount()) + L".tmp";
  const HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // A folder we may not write in: the file is not written in place either, since a crash
    // half-way would leave a broken file where a complete one stood.
    return Fail(SaveResult::CreateError, ErrnoOf(::GetLastError()), error_number);
  }
  bool ok = WriteAll(h, produce, stop) && (!durable || ::FlushFileBuffers(h));
  DWORD error = ok ? 0 : ::GetLastError();
  ::CloseHandle(h);
  if (ok && exists) {
    if (ReplaceTarget(target, temp, &error, left_behind)) return SaveResult::Ok;
    // A program holding the file (letting us write it but not replace it) keeps it as it was.
    return Fail(SaveResult::WriteError, ErrnoOf(error), error_number);
  }
  // Without MOVEFILE_REPLACE_EXISTING a name that appeared meanwhile is kept
  // (ERROR_ALREADY_EXISTS).
  if (ok && !WhileHeld(
                [&] {
                  return ::MoveFileExW(temp.c_str(), target.c_str(),
                                       (replace ? MOVEFILE_REPLACE_EXISTING : 0) |
                                           MOVEFILE_WRITE_THROUGH) != 0;
                },
                &error)) {
    ok = false;
  }
  if (!ok) {
    DiscardTemporary(temp, left_behind);
    return Fail(SaveResult::WriteError, ErrnoOf(error), error_number);
  }
  return SaveResult::Ok;
}

int CheckSteeringFile(const std::string& path) {
  // Windows has no shared sticky folders; the file need only be there.
  const DWORD attributes = ::GetFileAttributesW(WidePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return ErrnoOf(::GetLastError());
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : 0;
}

int AppendToFile(const std::string& path, std::string_view bytes, const StopCheck&) {
  const std::wstring wide = WidePath(path);
  if (const int err = DeviceRefusal(DeviceNameOf(wide), TargetUse::Append); err != 0) return err;
  const HANDLE h = ::CreateFileW(wide.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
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
