// The line state a COM port gets over whatever the previous program left, and what it puts back.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "link/line_state_win32.h"
#include "link/serial_port.h"

namespace kelvo {
namespace {

DCB Inherited(void (*change)(DCB&)) {
  DCB d{};
  d.DCBlength = sizeof d;
  d.BaudRate = CBR_9600;
  d.ByteSize = 7;
  d.Parity = EVENPARITY;
  d.StopBits = TWOSTOPBITS;
  d.fBinary = TRUE;
  d.fDtrControl = DTR_CONTROL_ENABLE;
  d.fRtsControl = RTS_CONTROL_ENABLE;
  d.XonLim = 2048;
  d.XoffLim = 512;
  d.XonChar = 0x11;
  d.XoffChar = 0x13;
  d.EvtChar = 0x7E;
  change(d);
  return d;
}

TEST(LineState, WhateverWasLeftTheLineHasNoHandshake) {
  const struct {
    const char* left;
    DCB found;
    BYTE dtr, rts;  // the modes applied
  } cases[] = {
      {"a clean line", Inherited([](DCB&) {}), DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      {"a modem's hardware handshake", Inherited([](DCB& d) {
         d.fOutxCtsFlow = d.fOutxDsrFlow = d.fDsrSensitivity = TRUE;
         d.fDtrControl = DTR_CONTROL_HANDSHAKE;
         d.fRtsControl = RTS_CONTROL_HANDSHAKE;
       }),
       DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      {"XON/XOFF, null stripping, abort on error", Inherited([](DCB& d) {
         d.fOutX = d.fInX = d.fNull = d.fAbortOnError = TRUE;
         d.fParity = TRUE;
       }),
       DTR_CONTROL_ENABLE, RTS_CONTROL_ENABLE},
      {"lines held low, RTS toggled for a transceiver", Inherited([](DCB& d) {
         d.fDtrControl = DTR_CONTROL_DISABLE;
         d.fRtsControl = RTS_CONTROL_TOGGLE;
       }),
       DTR_CONTROL_DISABLE, RTS_CONTROL_TOGGLE},
  };
  for (const auto& c : cases) {
    const DCB a = AppliedLineState(c.found);
    SCOPED_TRACE(c.left);
    EXPECT_EQ(a.DCBlength, sizeof(DCB));
    EXPECT_EQ(a.BaudRate, static_cast<DWORD>(CBR_115200));
    EXPECT_EQ(a.ByteSize, 8);
    EXPECT_EQ(a.Parity, NOPARITY);
    EXPECT_EQ(a.StopBits, ONESTOPBIT);
    EXPECT_TRUE(a.fBinary);
    EXPECT_FALSE(a.fParity);
    EXPECT_FALSE(a.fOutX || a.fInX) << "software flow control";
    EXPECT_FALSE(a.fOutxCtsFlow || a.fOutxDsrFlow || a.fDsrSensitivity) << "hardware handshake";
    EXPECT_FALSE(a.fNull) << "0x00 bytes would be dropped";
    EXPECT_FALSE(a.fAbortOnError);
    EXPECT_EQ(a.fDtrControl, c.dtr);
    EXPECT_EQ(a.fRtsControl, c.rts);
    // Everything else as found.
    EXPECT_EQ(a.XonLim, c.found.XonLim);
    EXPECT_EQ(a.XoffLim, c.found.XoffLim);
    EXPECT_EQ(a.XonChar, c.found.XonChar);
    EXPECT_EQ(a.XoffChar, c.found.XoffChar);
    EXPECT_EQ(a.EvtChar, c.found.EvtChar);
    EXPECT_EQ(a.fTXContinueOnXoff, c.found.fTXContinueOnXoff);
  }
}

TEST(LineState, TimeoutsLeftByAnotherProgramAreReplaced) {
  // Whatever was set (reads that return at once, total timeouts), the transfers get none: a
  // read ends with all its bytes, and the port bounds every wait itself.
  const COMMTIMEOUTS t = AppliedTimeouts();
  EXPECT_EQ(t.ReadIntervalTimeout, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);
}

// Through the real port: another program's line state is replaced while we hold it, and put
// back when we let go. (Wine keeps timeouts with each handle, not with the port, so what it
// shows of them is the table above.)
TEST(LineState, AppliedAndPutBackOnTheRealPort) {
  const char* name = std::getenv("KELVO_TEST_PORT");
  if (name == nullptr) GTEST_SKIP() << "KELVO_TEST_PORT names no port";
  const std::wstring device = L"\\\\.\\" + std::wstring(name, name + std::string(name).size());
  HANDLE other = ::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DCB left{};
  left.DCBlength = sizeof left;
  ASSERT_TRUE(::GetCommState(other, &left));
  left.BaudRate = CBR_9600;
  left.fOutX = left.fInX = TRUE;
  ASSERT_TRUE(::SetCommState(other, &left));
  ::CloseHandle(other);

  SerialPort port;
  PortError error;
  ASSERT_TRUE(port.Open(name, &error)) << DescribePortError(error);
  port.Close();

  other = ::CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  DCB back{};
  back.DCBlength = sizeof back;
  EXPECT_TRUE(::GetCommState(other, &back));
  EXPECT_EQ(back.BaudRate, static_cast<DWORD>(CBR_9600));
  EXPECT_TRUE(back.fOutX && back.fInX);
  // Leave the line as the other tests expect it.
  DCB ours = AppliedLineState(back);
  ::SetCommState(other, &ours);
  ::CloseHandle(other);
}

}  // namespace
}  // namespace kelvo
