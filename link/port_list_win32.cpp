#include <windows.h>

// After windows.h, which they need; initguid.h first, so devguid.h defines the class GUIDs.
// clang-format off
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
#include <cfgmgr32.h>
// clang-format on

#include <algorithm>

#include "base/utf16_win32.h"
#include "link/line_state_win32.h"
#include "link/port_list.h"

namespace kelvo {

namespace {

// Names from the system (a friendly name may be in any script) as the program's UTF-8.
std::string Narrow(const wchar_t* text) {
  return Utf8(text);
}

// The USB serial number of the device that carries a port: the last part of the USB parent's
// instance id ("USB\VID_0403&PID_6001\A1B2C3"), unless Windows made that part up itself (it
// then holds '&'), as it does for a device without a serial number.
std::string UsbSerialOf(DEVINST port) {
  for (DEVINST at = port, parent = 0; ::CM_Get_Parent(&parent, at, 0) == CR_SUCCESS; at = parent) {
    wchar_t id[MAX_DEVICE_ID_LEN] = {};
    if (::CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) break;
    const std::wstring text = id;
    if (text.rfind(L"USB\\VID_", 0) != 0) continue;
    const std::wstring serial = text.substr(text.find_last_of(L'\\') + 1);
    if (serial.find(L'&') != std::wstring::npos) return {};
    return Narrow(serial.c_str());
  }
  return {};
}

// What the Plug and Play manager knows of each port: its friendly name ("USB Serial Port
// (COM5)") and, for a USB adapter, VID:PID from the hardware id ("USB\VID_0403&PID_6001").
void AddDeviceDetails(std::vector<PortInfo>& ports) {
  const HDEVINFO set =
      ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD i = 0; ::SetupDiEnumDeviceInfo(set, i, &device); ++i) {
    const HKEY key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) continue;
    wchar_t name[64] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    const bool named = ::RegQueryValueExW(key, L"PortName", nullptr, nullptr,
                                          reinterpret_cast<BYTE*>(name), &size) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    if (!named) continue;
    const std::string path = Narrow(name);
    auto port =
        std::find_if(ports.begin(), ports.end(), [&](const PortInfo& p) { return p.path == path; });
    if (port == ports.end()) continue;
    wchar_t text[512] = {};
    if (::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_FRIENDLYNAME, nullptr,
                                            reinterpret_cast<BYTE*>(text), sizeof text - 2,
                                            nullptr)) {
      port->description = Narrow(text);
    }
    std::fill(std::begin(text), std::end(text), L'\0');
    if (::SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr,
                                            reinterpret_cast<BYTE*>(text), sizeof text - 2,
                                            nullptr)) {
      const std::string id = Narrow(text);
      const size_t vid = id.find("VID_");
      const size_t pid = id.find("PID_");
      if (vid != std::string::npos && pid != std::string::npos) {
        port->usb_id = id.substr(vid + 4, 4) + ":" + id.substr(pid + 4, 4);
        port->serial = UsbSerialOf(device.DevInst);
      }
    }
  }
  ::SetupDiDestroyDeviceInfoList(set);
}

}  // namespace

// The simulator runs on Linux only.
std::string SimulatorFolder() {
  return {};
}

// The COM ports present, as the serial drivers register them under SERIALCOMM. The roots are
// for Linux's test trees and mean nothing here.
std::vector<PortInfo> ListSerialPorts(const std::string&, const std::string&, const std::string&) {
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
  AddDeviceDetails(ports);
  // COM2 before COM10.
  std::sort(ports.begin(), ports.end(), [](const PortInfo& a, const PortInfo& b) {
    return a.path.size() != b.path.size() ? a.path.size() < b.path.size() : a.path < b.path;
  });
  return ports;
}

bool PortPresent(const std::string& path) {
  wchar_t target[512];
  return ::QueryDosDeviceW(PortDeviceName(path).c_str(), target, 512) != 0;
}

}  // namespace kelvo
