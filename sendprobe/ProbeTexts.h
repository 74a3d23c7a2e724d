// The send probe's own texts, as its users read them (UTF-8).
#pragma once

namespace sendprobe {

inline constexpr const char* kProgramName = "SendProbe";
inline constexpr const char* kSettingsFileName = "setting.ini";

inline constexpr const char* kTextSendFailed = "发送失败!";
inline constexpr const char* kTextSendDone = "发送完成!";
inline constexpr const char* kTextConnected = "连接成功!";
inline constexpr const char* kTextConnectFailed = "连接失败!";
inline constexpr const char* kTextDbDataIncomplete = "数据库连接数据不完整!";
inline constexpr const char* kTextMessageIncomplete = "下发消息数据不完整!";
// The prompt for a count that is no whole number.
inline constexpr const char* kTextEnterPositiveNumber = "请输入一个正整数。";

}  // namespace sendprobe
