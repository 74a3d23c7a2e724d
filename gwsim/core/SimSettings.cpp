#include "gwsim/core/SimSettings.h"

#include <cstdio>

#include "gwsim/core/ClientTable.h"
#include "gwsim/core/Home.h"
#include "gwsim/core/Text.h"
#include "platform/ini/Profile.h"
#include "platform/protect/Protect.h"

namespace gwsim {
namespace {

constexpr size_t kValueBuffer = 1000;
// The protected form of a full 999-byte list is longer than 999 bytes, so
// the stored secrets are read with room for it and cut once turned back.
constexpr size_t kProtectedBuffer = 8192;

std::string ExpandLineFeeds(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A line feed inside a value would end its line in the file; it is stored as
// backslash and n, which reading turns back.
std::string EscapeLineFeeds(std::string s) {
  for (size_t pos = 0; (pos = s.find("\r\n", pos)) != std::string::npos;) s.erase(pos, 1);
  for (size_t pos = 0; (pos = s.find('\n', pos)) != std::string::npos; pos += 2) s.replace(pos, 1, "\\n");
  return s;
}

}  // namespace

void CSimSettings::BuildPath(const std::string& fileName) { path = HomeFolder() + fileName; }

std::string CSimSettings::GetString(const std::string& section, const std::string& key, const std::string& def) {
  return FileTextToGbk(ExpandLineFeeds(platform::GetProfileText(section, key, def, kValueBuffer, path)));
}

int CSimSettings::GetInt(const std::string& section, const std::string& key) {
  return platform::GetPrivateProfileInt(section, key, 0, path);
}

bool CSimSettings::WriteString(const std::string& section, const std::string& key, const std::string& value) {
  return platform::WritePrivateProfileString(section, key, EscapeLineFeeds(GbkToFileText(value)), path);
}

bool CSimSettings::WriteInt(const std::string& section, const std::string& key, int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return platform::WritePrivateProfileString(section, key, text, path);
}

// A value in the clear is taken as the list itself; a protected value that
// this user cannot turn back (another user's or machine's key) gives no
// secrets at all.
std::string CSimSettings::ReadSecrets() {
  std::string stored = platform::GetPrivateProfileString("client_cfg", "pwd", "", kProtectedBuffer, path);
  std::string list;
  if (platform::protect::Unprotect(platform::protect::Scope::CurrentUser, stored, list) ==
      platform::protect::Result::Failed)
    list.clear();
  list = std::string(CutAtCharacter(list, kValueBuffer - 1));
  return FileTextToGbk(ExpandLineFeeds(std::move(list)));
}

// Never falls back to the clear text: without protection the key is not written.
bool CSimSettings::WriteSecrets() {
  std::string stored;
  if (!platform::protect::Protect(platform::protect::Scope::CurrentUser, GbkToFileText(pwd), stored)) return false;
  return platform::WritePrivateProfileString("client_cfg", "pwd", stored, path);
}

void CSimSettings::Load(const std::string& fileName) {
  BuildPath(fileName);
  servip = GetString("serv_cfg", "servip");
  servport = GetInt("serv_cfg", "servport");
  ismg_id = GetString("serv_cfg", "ismg_id");
  miscid = GetString("serv_cfg", "miscid");
  icpid = GetString("client_cfg", "icpid");
  pwd = ReadSecrets();
  spid = GetString("client_cfg", "spid");
  validip = GetString("client_cfg", "validip");
  sockettimeout = GetInt("serv_cfg", "sockettimeout");
  ParseClientLists(icpid, pwd, spid, validip);
}

bool CSimSettings::Save(const std::string& fileName) {
  BuildPath(fileName);
  bool ok = true;
  ok &= WriteString("serv_cfg", "servip", servip);
  ok &= WriteInt("serv_cfg", "servport", servport);
  ok &= WriteString("serv_cfg", "ismg_id", ismg_id);
  ok &= WriteString("serv_cfg", "miscid", miscid);
  ok &= WriteInt("serv_cfg", "sockettimeout", sockettimeout);
  ok &= WriteString("client_cfg", "icpid", icpid);
  ok &= WriteSecrets();
  ok &= WriteString("client_cfg", "spid", spid);
  ok &= WriteString("client_cfg", "validip", validip);
  ParseClientLists(icpid, pwd, spid, validip);
  return ok;
}

CSimSettings& Settings() {
  static CSimSettings settings;
  return settings;
}

}  // namespace gwsim
