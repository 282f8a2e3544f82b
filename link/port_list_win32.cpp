#include <windows.h>

// After windows.h, which it needs. The Plug and Play manager's own calls (cfgmgr32) alone, never
// setupapi: setupapi brings user32 into the process, and a console process with user32 is told
// of no log-off or shut-down.
#include <cfgmgr32.h>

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

// A device's registry property as text ("" when it has none).
std::wstring Property(DEVINST device, ULONG property) {
  wchar_t text[512] = {};
  ULONG size = sizeof text - sizeof(wchar_t);
  if (::CM_Get_DevNode_Registry_PropertyW(device, property, nullptr, text, &size, 0) !=
      CR_SUCCESS) {
    return {};
  }
  return text;
}

// What the Plug and Play manager knows of each port: its friendly name ("USB Serial Port
// (COM5)") and, for a USB adapter, VID:PID from the hardware id ("USB\VID_0403&PID_6001").
void AddDeviceDetails(std::vector<PortInfo>& ports) {
  // The Ports class's devices that are present, as a list of instance ids.
  static const wchar_t kPortsClass[] = L"{4d36e978-e325-11ce-bfc1-08002be10318}";
  const ULONG flags = CM_GETIDLIST_FILTER_CLASS | CM_GETIDLIST_FILTER_PRESENT;
  ULONG length = 0;
  if (::CM_Get_Device_ID_List_SizeW(&length, kPortsClass, flags) != CR_SUCCESS || length == 0) {
    return;
  }
  std::vector<wchar_t> ids(length);
  if (::CM_Get_Device_ID_ListW(kPortsClass, ids.data(), length, flags) != CR_SUCCESS) return;
  for (const wchar_t* id = ids.data(); *id; id += wcslen(id) + 1) {
    DEVINST device = 0;
    if (::CM_Locate_DevNodeW(&device, const_cast<wchar_t*>(id), CM_LOCATE_DEVNODE_NORMAL) !=
        CR_SUCCESS) {
      continue;
    }
    HKEY key = nullptr;
    if (::CM_Open_DevNode_Key(device, KEY_READ, 0, RegDisposition_OpenExisting, &key,
                              CM_REGISTRY_HARDWARE) != CR_SUCCESS) {
      continue;
    }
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
    if (const std::wstring friendly = Property(device, CM_DRP_FRIENDLYNAME); !friendly.empty()) {
      port->description = Narrow(friendly.c_str());
    }
    const std::string hardware = Narrow(Property(device, CM_DRP_HARDWAREID).c_str());
    const size_t vid = hardware.find("VID_");
    const size_t pid = hardware.find("PID_");
    if (vid != std::string::npos && pid != std::string::npos) {
      port->usb_id = hardware.substr(vid + 4, 4) + ":" + hardware.substr(pid + 4, 4);
      port->serial = UsbSerialOf(device);
    }
  }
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
