/*
 * Translates between Windows error codes and errno kinds, and finds the words for either. ErrnoOf
 * folds several codes into one kind and WindowsCodeOf picks one code per kind, so a round trip can
 * change the code: ERROR_PATH_NOT_FOUND becomes ENOENT, which gives ERROR_FILE_NOT_FOUND.
 * SystemErrorFromWindows therefore words the code it was given, while SystemErrorOf, knowing only
 * the kind, words the usual code.
 */
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "base/system_error.h"
#include "base/utf16_win32.h"

namespace kelvo {

int ErrnoOf(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
      return EBUSY;  // another program holds the file: "in use by another program"
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
      return ENETRESET;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return EISDIR;
    case ERROR_OPERATION_ABORTED:
      return EINTR;
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:  // a drive without its medium, a network drive that went away
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
      return ENODEV;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      return ENOTTY;
    default:
      // An unlisted code still gets a kind; even ERROR_SUCCESS comes out as EIO.
      return EIO;
  }
}

unsigned long WindowsCodeOf(int error_number) {
  switch (error_number) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EBUSY:
      return ERROR_SHARING_VIOLATION;
    case ENOSPC:
    case EFBIG:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENETRESET:
      return ERROR_NETNAME_DELETED;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EINTR:
      return ERROR_OPERATION_ABORTED;
    case ENODEV:
    case ENXIO:
      return ERROR_DEVICE_NOT_CONNECTED;
    default:
      // 0 means no matching code, as for EIO or ENOTTY; SystemWords then falls back to strerror.
      return 0;
  }
}

namespace {

// Windows' words for a code, without the line end it puts behind them; "" when it has none.
std::string WindowsWords(unsigned long code) {
  std::string text;
  wchar_t* words = nullptr;
  // The system allocates the text and stores its address in words, hence the cast of a pointer to
  // the pointer. Inserts such as %1 stay as they are, since no arguments are passed for them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&words), 0, nullptr);
  if (n > 0 && words != nullptr) {
    std::wstring wide(words, n);
    while (!wide.empty() && (wide.back() == L'\r' || wide.back() == L'\n' || wide.back() == L' ')) {
      wide.pop_back();
    }
    text = Utf8(wide);
  }
  // The buffer is the caller's to free, with LocalFree; text holds its own copy by now.
  if (words != nullptr) ::LocalFree(words);
  return text;
}

}  // namespace

std::string SystemWords(int error_number) {
  const unsigned long code = WindowsCodeOf(error_number);
  std::string text = code != 0 ? WindowsWords(code) : std::string();
  return text.empty() ? std::strerror(error_number) : text;
}

SystemError SystemErrorOf(int error_number) {
  const unsigned long code = WindowsCodeOf(error_number);
  // For a kind without a matching code, the code stays 0 but the text is still filled.
  return {error_number, code, SystemWords(error_number)};
}

SystemError SystemErrorFromWindows(unsigned long code) {
  SystemError e{ErrnoOf(code), code, WindowsWords(code)};
  if (e.text.empty()) e.text = std::strerror(e.error_number);
  // Code 21, ERROR_NOT_READY, gives the kind ENODEV and a text ending in "(error 21)".
  e.text.append(" (error ").append(std::to_string(code)).append(")");
  return e;
}

}  // namespace kelvo
