// The send probe's settings record: every value of the send-test dialog,
// kept between runs in setting.ini beside the executable. Texts are GBK, as
// the profile file holds them; the database password is stored protected.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace sendprobe {

// The folder that holds setting.ini: $SENDPROBE_HOME when set (tests), else
// the folder of the running executable when the user may write there, else
// $XDG_CONFIG_HOME/kestrelsoft/SendProbe/ (an installed program).
inline constexpr const char* kHomeVariable = "SENDPROBE_HOME";

// The file name beside the executable named exePath; the file name alone
// (relative to the current folder) when exePath holds no '/'. The '/' never
// occurs inside a GBK or UTF-8 multi-byte character, so a byte-wise search
// for the last one is exact.
std::string PathBesideExecutable(std::string_view exePath, const std::string& fileName);
// The settings path for fileName (see kHomeVariable).
std::string SettingsFilePath(const std::string& fileName);
// At the program's start: a home folder without setting.ini gets the starter
// settings shipped beside the executable (setting.ini.default). True when
// they were copied.
bool PrepareFirstStart();

class CProbeSettings {
 public:
  CProbeSettings();
  ~CProbeSettings();

  // Builds the path, then reads all twelve keys.
  void Load(const std::string& fileName);
  // Builds the path again and writes all twelve keys; true only when every
  // write succeeded (each is attempted).
  bool Save(const std::string& fileName);

  std::string GetString(const std::string& section, const std::string& key, const std::string& def) const;
  bool WriteString(const std::string& section, const std::string& key, const std::string& value) const;
  bool WriteInt(const std::string& section, const std::string& key, int value) const;

  std::string m_strDataSource;
  std::string m_strDBUser;
  std::string m_strDBPassword;
  std::string m_strAddSubmit;
  std::string m_strMobile;
  std::string m_strSPNumber;
  std::string m_strSMSMessage;
  std::string m_strServiceID;
  std::string m_strFeeType;
  std::string m_strFeeCode;
  std::string m_strLinkID;
  uint32_t m_nSendCount = 1;
  std::string m_strFilePath;

 private:
  bool SavePassword() const;

  // A protected password this user cannot turn back (another user's or
  // another machine's): kept as read, so that saving with no new password
  // does not destroy it.
  std::string m_strUnreadablePassword;
};

}  // namespace sendprobe
