#include <windows.h>

#include <algorithm>

#include "link/port_list.h"

namespace kelvo {

// The COM ports present, as the serial drivers register them under SERIALCOMM. The roots are
// for Linux's test trees and mean nothing here.
std::vector<PortInfo> ListSerialPorts(const std::string&, const std::string&) {
  std::vector<PortInfo> ports;
  HKEY key = nullptr;
  const bool registered = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0,
                                          KEY_READ, &key) == ERROR_SUCCESS;
  for (DWORD i = 0; registered; ++i) {
    wchar_t name[256];
    wchar_t value[256];
    DWORD name_size = 256;
    DWORD value_size = sizeof value;
    DWORD type = 0;
    if (::RegEnumValueW(key, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(value),
                        &value_size) != ERROR_SUCCESS) {
      break;
    }
    if (type != REG_SZ) continue;
    PortInfo info;
    const std::wstring com(value, wcsnlen(value, value_size / sizeof(wchar_t)));
    info.path.assign(com.begin(), com.end());
    const std::wstring driver(name, name_size);
    info.description.assign(driver.begin(), driver.end());  // \Device\Serial0, \Device\VCP0
    ports.push_back(std::move(info));
  }
  if (registered) ::RegCloseKey(key);
  // COM names that exist but that no driver registered (a virtual port, or a link that Wine
  // keeps in its dosdevices folder).
  for (int n = 1; n <= 256; ++n) {
    const std::wstring name = L"COM" + std::to_wstring(n);
    wchar_t target[512];
    if (::QueryDosDeviceW(name.c_str(), target, 512) == 0) continue;
    const std::string path(name.begin(), name.end());
    const bool listed =
        std::any_of(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.path == path; });
    if (!listed) ports.push_back(PortInfo{path, "", "", "", "", ""});
  }
  // COM2 before COM10.
  std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
    return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.path < b.path;
  });
  return ports;
}

}  // namespace kelvo
