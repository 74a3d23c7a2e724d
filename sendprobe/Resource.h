// Control and command ids of the send probe's dialogs; a control's id is its
// object name, so tests and tools find it by that number.
#pragma once

namespace sendprobe {

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDD_SENDPROBE_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;

inline constexpr int IDOK_BUTTON = 1;
inline constexpr int IDC_MOBILE = 1000;
inline constexpr int IDC_MESSAGE = 1001;
inline constexpr int IDC_SEND = 1002;
inline constexpr int IDC_SPNUMBER = 1003;
inline constexpr int IDC_LOG = 1004;
inline constexpr int IDC_DATASOURCE = 1005;
inline constexpr int IDC_DBUSER = 1006;
inline constexpr int IDC_DBPASSWORD = 1007;
inline constexpr int IDC_TESTCONNECT = 1008;
inline constexpr int IDC_SERVICEID = 1009;
inline constexpr int IDC_FEETYPE = 1010;
inline constexpr int IDC_FEECODE = 1011;
inline constexpr int IDC_LINKID = 1012;
inline constexpr int IDC_PROCNAME = 1013;
inline constexpr int IDC_SENDCOUNT = 1014;

inline constexpr unsigned IDM_ABOUTBOX = 0x0010;

// The text of the about entry (the window's context menu).
inline constexpr const char* kAboutMenuText = "关于 SendProbe(&A)...";

}  // namespace sendprobe
