#pragma once

// Resource and control ids of the Windows dialogs, as their templates number them.
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_KELVO_PROGRAMMER_DIALOG 102
#define IDR_MAINFRAME 128

#define IDC_PORT_LIST 1000
#define IDC_CONNECT 1001
#define IDC_STOP 1002
#define IDC_REWRITE_ALL_EEPROM 1003
#define IDC_WRITE_TO_MCU 1004
#define IDC_READ_FROM_MCU 1005
#define IDC_FLASH_PATH 1007
#define IDC_BROWSE_FLASH 1008
#define IDC_EEPROM_PATH 1009
#define IDC_BROWSE_EEPROM 1010
#define IDC_PROGRESS 1011
#define IDC_GO 1012
#define IDC_LOG 1014

#define IDM_ABOUTBOX 16

#ifndef IDC_STATIC
#define IDC_STATIC -1
#endif
