#include "gwsim/core/SendMo.h"

#include <algorithm>
#include <vector>

#include "gwsim/core/Gateway.h"
#include "gwsim/core/MessageBoxPrintf.h"
#include "platform/gbk.h"
#include "platform/tick.h"

namespace gwsim {

MoFields DefaultMoFields() {
  MoFields f;
  f.Dest_Id = "01850";
  f.Service_Id = "-DB";
  f.Src_terminal_Id = "13912345678";
  f.Msg_Content = platform::Utf8ToGbk("Test MO! 测试Deliver消息!");
  f.TP_pid = 0;
  f.TP_udhi = 0;
  f.Msg_Fmt = 15;
  f.Src_terminal_type = 0;
  f.Registered_Delivery = 0;
  f.Msg_Length = static_cast<int>(f.Msg_Content.size());
  f.Send_Counts = 1;
  f.Interval = 10;
  return f;
}

int SendMoLoop(MoFields& f) {
  gwlink::CCmppServer& server = Server();
  // The library reads Msg_Length bytes of content: a larger typed length
  // reads zero bytes past the text instead of memory that is not the text's.
  // The length travels as one byte; a typed length the library must refuse
  // (above 160, or below 0) must not wrap into one it accepts, so it travels
  // as 255, which the library refuses after its login check.
  const unsigned char length =
      f.Msg_Length < 0 || f.Msg_Length > kMaxMsgLength ? 255 : static_cast<unsigned char>(f.Msg_Length);
  std::vector<char> content(std::max<size_t>(f.Msg_Content.size(), 256) + 1, '\0');
  std::copy(f.Msg_Content.begin(), f.Msg_Content.end(), content.begin());

  int result = 0;
  for (int k = 0; k < f.Send_Counts; ++k) {
    f.Msg_Id = gwlink::hton64(server.GetMsgid());
    f.MsgIdText = gwlink::CCmpp::ConvertToHex("", &f.Msg_Id, 8);
    char linkId[21] = {};
    server.GetLinkId(linkId);
    f.LinkID = linkId;

    result = server.Deliver(f.Msg_Id, f.Dest_Id.c_str(), f.Service_Id.c_str(),
                            static_cast<unsigned char>(f.TP_pid), static_cast<unsigned char>(f.TP_udhi),
                            static_cast<unsigned char>(f.Msg_Fmt), f.Src_terminal_Id.c_str(),
                            static_cast<unsigned char>(f.Src_terminal_type),
                            static_cast<unsigned char>(f.Registered_Delivery), length, content.data(),
                            f.LinkID.c_str());
    if (result == 0) {
      if (f.Interval > 0) platform::Sleep(static_cast<uint32_t>(f.Interval));
      continue;
    }
    if (result == 1)
      MessageBoxPrintf("客户端<%s>没有登录!", f.Dest_Id.c_str());
    else
      MessageBoxPrintf("MO消息失败,错误码:<%d>!", result);
    break;
  }
  return result;
}

}  // namespace gwsim
