/*
 * Holds the table of 25 fields on the Parameters page, built at compile time. Each of the four
 * helpers fills the one member pointer that matches its kind and leaves the other two null.
 * ParameterFields exposes the table in page order to the page and to ReadRelaySettings.
 * FindParameterField looks up a key by exact, case-sensitive comparison and returns null when it
 * is absent.
 */
#include "relay/settings/ParameterFields.h"

#include <array>

namespace relay {
namespace {

using S = RelaySettings;

// Integer fields carry a range and units, and their width stays 0.
constexpr ParameterField Int(std::string_view key, int32_t min, int32_t max, std::string_view units,
                             std::string_view help, int32_t S::*m) {
  return {key, FieldKind::Integer, 0, min, max, units, help, m, nullptr, nullptr};
}
// Txt and Pwd differ only in kind, which decides whether the reader decodes the value as a
// password.
constexpr ParameterField Txt(std::string_view key, int width, std::string_view help, std::string S::*m) {
  return {key, FieldKind::Text, width, 0, 0, {}, help, nullptr, m, nullptr};
}
constexpr ParameterField Pwd(std::string_view key, int width, std::string_view help, std::string S::*m) {
  return {key, FieldKind::Password, width, 0, 0, {}, help, nullptr, m, nullptr};
}
constexpr ParameterField Box(std::string_view key, std::string_view help, bool S::*m) {
  return {key, FieldKind::CheckBox, 0, 0, 0, {}, help, nullptr, nullptr, m};
}

// The 25 must match the entries listed; an extra slot would hold a field whose member pointers are
// all null.
const std::array<ParameterField, 25> kFields = {{
    Int("LogLevel", 0, 9, {},
        "日志级别。1=严重错误, 2=错误, 3=警告, 4=消息;如果要显示上下行消息记录请设成大于等于3", &S::LogLevel),
    Txt("AdminUserName", 25, "登录参数配置页面的用户名", &S::AdminUserName),
    Pwd("AdminPassword", 25, "登录参数配置页面的密码", &S::AdminPassword),
    Int("HTTPPort", 1, 65535, {}, "配置页面的端口号", &S::HTTPPort),
    Txt("DataSource", 50, "ODBC数据源名称。首先要在ODBC数据源管理器里面配置一个VANTO使用的数据源。", &S::DataSource),
    Txt("DBUser", 50, "数据库用户名", &S::DBUser),
    Pwd("DBPassword", 50, "数据库密码", &S::DBPassword),
    Txt("DBType", 50, "数据库类型。目前支持mssql，mysql或oracle。", &S::DBType),
    Txt("SMGAddress", 50, {}, &S::SMGAddress),
    Box("AsiaInfoSMG", "是否是亚信网关", &S::AsiaInfoSMG),
    Txt("SPCorpID", 6, "企业代码", &S::SPCorpID),
    Txt("SPID", 21, "服务号码", &S::SPID),
    Int("SMGVersion", 32, 100, {}, "CMPP2.0协议填32,CMPP3.0协议填48", &S::SMGVersion),
    Txt("SPLoginName", 50, "登录网关用户名，一般和企业代码一致", &S::SPLoginName),
    Pwd("SPPassword", 50, {}, &S::SPPassword),
    Int("MOPort", 1, 65535, {}, {}, &S::MOPort),
    Int("MTPort", 1, 65535, {}, {}, &S::MTPort),
    Int("MTAndMOPort", 1, 65535, {}, {}, &S::MTAndMOPort),
    Int("MOConnections", 0, 255, "个",
        "如果MO和MT连接是分开的，则分别配置MO和MT的网关连接数，同时把MTAndMOConnections配置成0", &S::MOConnections),
    Int("MTConnections", 0, 255, "个", {}, &S::MTConnections),
    Int("MTAndMOConnections", 0, 255, "个", {}, &S::MTAndMOConnections),
    Txt("DialogCarrierID", 50, {}, &S::DialogCarrierID),
    Txt("DialogCarrierNAME", 50, {}, &S::DialogCarrierNAME),
    Int("MOHTTPQuestTimeout", 3000, 600000, "ms", "value limited(1000-60000)", &S::MOHTTPQuestTimeout),
    Box("EnableHTTPClient", {}, &S::EnableHTTPClient),
}};

}  // namespace

std::span<const ParameterField> ParameterFields() { return kFields; }

// Linear scan with exact comparison, unlike SettingsSection, which matches keys regardless of
// case.
const ParameterField* FindParameterField(std::string_view key) {
  for (const ParameterField& f : kFields)
    if (f.key == key) return &f;
  return nullptr;
}

}  // namespace relay
