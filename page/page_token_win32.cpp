#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <memory>
#include <vector>

#include "base/printable.h"
#include "base/system_error.h"
#include "files/win32_path.h"
#include "page/page_token.h"

namespace kelvo::page {

namespace {

// This process's user, as a SID in a buffer of its own.
std::vector<unsigned char> UserSid() {
  HANDLE token = nullptr;
  std::vector<unsigned char> info;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  info.resize(size);
  const bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size);
  ::CloseHandle(token);
  if (!ok) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  std::vector<unsigned char> copy(::GetLengthSid(sid));
  ::CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid);
  return copy;
}

std::string Words(DWORD code) {
  return SystemErrorFromWindows(code).text;
}

// The file's owner is this user and its DACL allows nobody else anything.
bool OnlyMine(HANDLE file, PSID user) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool mine = owner != nullptr && ::EqualSid(owner, user) && dacl != nullptr;  // a null DACL: all
  for (DWORD i = 0; mine && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) {
      mine = false;
      break;
    }
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    mine = ::EqualSid(const_cast<DWORD*>(&allowed->SidStart), user);
  }
  ::LocalFree(sd);
  return mine;
}

}  // namespace

TokenFile ReadTokenFile(const std::string& file, std::string& text, std::string& why) {
  std::vector<unsigned char> user = UserSid();
  // The reparse point itself, never what it leads to: a link is refused below.
  const HANDLE h =
      ::CreateFileW(WidePath(file).c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return TokenFile::Missing;
    why = "cannot read the token " + Printable(file) + ": " + Words(code);
    return TokenFile::Refused;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  char bytes[1024];
  DWORD n = 0;
  const bool plain =
      ::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0;
  const bool ok = plain && !user.empty() && OnlyMine(h, user.data()) &&
                  ::ReadFile(h, bytes, sizeof bytes, &n, nullptr);
  ::CloseHandle(h);
  if (!ok) {
    why = "the token " + Printable(file) +
          " must be a file of yours that only you may read (its permissions name you alone)";
    return TokenFile::Refused;
  }
  text.assign(bytes, n);
  return TokenFile::Read;
}

bool MakeTokenFile(const std::string& file, const std::string& text, std::string& why) {
  std::vector<unsigned char> user = UserSid();
  wchar_t* sid_text = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Protected (inherits nothing from its folder) and granting this user alone.
  const bool described =
      !user.empty() && ::ConvertSidToStringSidW(user.data(), &sid_text) &&
      ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
          (std::wstring(L"D:P(A;;FA;;;") + sid_text + L")").c_str(), SDDL_REVISION_1, &sd, nullptr);
  if (sid_text) ::LocalFree(sid_text);
  if (!described) {
    why = "cannot write the token " + Printable(file) + ": " + Words(::GetLastError());
    return false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  const std::wstring path = WidePath(file);
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD open_code = ::GetLastError();
  ::LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) {
    why = "cannot write the token " + Printable(file) + ": " + Words(open_code);
    return false;
  }
  DWORD written = 0;
  const bool ok = ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                  written == text.size() && ::FlushFileBuffers(h);
  const DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) {
    ::DeleteFileW(path.c_str());
    why = "cannot write the token " + Printable(file) + ": " + Words(code);
    return false;
  }
  return true;
}

}  // namespace kelvo::page
