// The Send-MO loop: test MOs (CMPP_DELIVER) to a logged-in SP through the
// server, each with a new Msg_Id and LinkID.
#pragma once
#include <cstdint>
#include <string>

namespace gwsim {

struct MoFields {
  uint64_t Msg_Id = 0;     // wire image of the last identifier sent
  std::string MsgIdText;   // its eight bytes as "xx " hexadecimal pairs
  std::string Dest_Id;     // texts are GBK
  std::string Service_Id;
  std::string Src_terminal_Id;
  std::string LinkID;
  std::string Msg_Content;
  int TP_pid = 0;
  int TP_udhi = 0;
  int Msg_Fmt = 0;
  int Src_terminal_type = 0;
  int Registered_Delivery = 0;
  int Msg_Length = 0;
  int Send_Counts = 0;
  int Interval = 0;  // milliseconds after each message
};

// The longest content the library sends in one CMPP_DELIVER.
inline constexpr int kMaxMsgLength = 160;

// The values the Send-MO dialog opens with.
MoFields DefaultMoFields();

// Sends Send_Counts messages (none for 0 or less), Interval ms apart; the
// first failure shows its message box and ends the loop. Leaves the last
// Msg_Id, its text and LinkID in the fields; returns the last result (0 when
// nothing was sent).
int SendMoLoop(MoFields& fields);

}  // namespace gwsim
