/*
 * Keeps the probe's settings record in a profile file whose location comes from an environment
 * variable or from the executable's folder. Load builds the path once and reads every key through
 * GetString, which unescapes line breaks and converts file text to GBK. Save rebuilds the path and
 * writes each key through WriteString, which converts and escapes in the reverse order. The
 * database password passes through the platform's protect and unprotect pair; a stored value that
 * cannot be unprotected is kept aside, so a save without a new password writes it back unchanged.
 * Both password buffers are zeroed before release.
 */
#include "sendprobe/ProbeSettings.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/gbk.h"
#include "platform/home.h"
#include "platform/ini/Profile.h"
#include "platform/protect/Protect.h"

namespace sendprobe {
namespace {

// Passed to GetProfileText as the read limit for one value.
constexpr size_t kValueBuffer = 1000;
// Default for absent keys, so a missing setting shows this text instead of an empty field.
constexpr const char* kNotFound = "Not found";
constexpr const char* kDatabase = "database";
constexpr const char* kSubmit = "submit";

// Resolves the running program through the /proc/self/exe link; empty when readlink fails.
// readlink writes no terminating NUL, so the buffer is cut to the n bytes it returned.
std::string ExecutablePath() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Every "\n" pair, left to right without overlap, becomes one line feed.
std::string DecodeLineBreaks(const std::string& stored) {
  std::string out;
  out.reserve(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    // Example: stored "a\nb" (backslash, n) gives "a", line feed, "b"; a lone backslash at the end
    // is copied as is.
    if (stored[i] == '\\' && i + 1 < stored.size() && stored[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else {
      out += stored[i];
    }
  }
  return out;
}

// CR LF, LF and CR each become the two characters "\n", so a value stays on its line.
std::string EncodeLineBreaks(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\r') {
      // A CR LF pair yields one escape, not two: "a\r\nb" is stored as "a\nb".
      if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
      out += "\\n";
    } else if (value[i] == '\n') {
      out += "\\n";
    } else {
      out += value[i];
    }
  }
  return out;
}

void Wipe(std::string& s) {
  // Zeroes through a volatile pointer so the stores are not dropped as dead before clear, which
  // keeps the capacity and so leaves the zeroed bytes in place.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace

std::string PathBesideExecutable(std::string_view exePath, const std::string& fileName) {
  size_t slash = exePath.rfind('/');
  // Example: "/opt/sp/probe" with "setting.ini" gives "/opt/sp/setting.ini"; an empty exePath, as
  // a failed readlink gives, yields the bare file name.
  if (slash == std::string_view::npos) return fileName;
  return std::string(exePath.substr(0, slash + 1)) + fileName;
}

std::string SettingsFilePath(const std::string& fileName) {
  // An empty variable counts as unset; being non-empty also makes dir.back() valid. Example:
  // "/tmp/h" gives "/tmp/h/setting.ini".
  if (const char* home = std::getenv(kHomeVariable); home && *home) {
    std::string dir(home);
    if (dir.back() != '/') dir += '/';
    return dir + fileName;
  }
  const std::string beside = PathBesideExecutable(ExecutablePath(), fileName);
  const size_t slash = beside.rfind('/');
  if (slash == std::string::npos) return beside;
  // The executable's folder, with its trailing slash, goes to ProgramHomeFolder; fileName is
  // appended directly to the folder it returns.
  return platform::ProgramHomeFolder(beside.substr(0, slash + 1), platform::UserFolder::Config, "SendProbe") + fileName;
}

bool PrepareFirstStart() {
  const std::string settings = SettingsFilePath("setting.ini");
  // An empty file name yields the executable's folder with its trailing slash, or an empty string
  // when readlink failed or the path holds no '/'.
  const std::string exeFolder = PathBesideExecutable(ExecutablePath(), "");
  const size_t slash = settings.rfind('/');
  if (exeFolder.empty() || slash == std::string::npos) return false;
  return platform::CopyStarterFile(exeFolder, settings.substr(0, slash + 1), "setting.ini");
}

CProbeSettings::CProbeSettings() = default;

CProbeSettings::~CProbeSettings() {
  // Both password forms are zeroed, whether or not a save took place.
  Wipe(m_strDBPassword);
  Wipe(m_strUnreadablePassword);
}

std::string CProbeSettings::GetString(const std::string& section, const std::string& key,
                                      const std::string& def) const {
  // The file holds UTF-8; the record keeps GBK, as the procedure's texts
  // are. A long value is cut on a character of the file's text, then
  // converted once.
  return platform::FileTextToGbk(
      DecodeLineBreaks(platform::GetProfileText(section, key, def, kValueBuffer, m_strFilePath)));
}

// The reverse of GetString: GBK to file text first, then line breaks escaped, so every value stays
// on its one line.
bool CProbeSettings::WriteString(const std::string& section, const std::string& key, const std::string& value) const {
  return platform::WritePrivateProfileString(section, key, EncodeLineBreaks(platform::GbkToFileText(value)),
                                            m_strFilePath);
}

bool CProbeSettings::WriteInt(const std::string& section, const std::string& key, int value) const {
  // Sixteen bytes hold any int in decimal: at most eleven characters with the sign, plus the NUL.
  char text[16];
  std::snprintf(text, sizeof text, "%d", value);
  return WriteString(section, key, text);
}

void CProbeSettings::Load(const std::string& fileName) {
  m_strFilePath = SettingsFilePath(fileName);
  m_strDataSource = GetString(kDatabase, "datasource", kNotFound);
  m_strDBUser = GetString(kDatabase, "dbuser", kNotFound);

  std::string stored = GetString(kDatabase, "dbpassword", "");
  // Both password fields are emptied first, so a reload never keeps a value from the earlier load.
  Wipe(m_strDBPassword);
  Wipe(m_strUnreadablePassword);
  // Only a Failed result moves the stored text aside and empties the usable password; any other
  // result keeps what Unprotect wrote.
  if (platform::protect::Unprotect(platform::protect::Scope::CurrentUser, stored, m_strDBPassword) ==
      platform::protect::Result::Failed) {
    m_strDBPassword.clear();
    m_strUnreadablePassword = stored;
  }
  // The local copy of the stored form is zeroed as well.
  Wipe(stored);

  m_strAddSubmit = GetString(kDatabase, "addsubmit", "uspAddSubmit");
  m_strMobile = GetString(kSubmit, "mobile", kNotFound);
  m_strSPNumber = GetString(kSubmit, "spnumber", kNotFound);
  m_strSMSMessage = GetString(kSubmit, "smsmessage", kNotFound);
  m_strServiceID = GetString(kSubmit, "serviceid", kNotFound);
  m_strFeeType = GetString(kSubmit, "feetype", kNotFound);
  m_strFeeCode = GetString(kSubmit, "feecode", kNotFound);
  m_strLinkID = GetString(kSubmit, "linkid", kNotFound);
  // A missing sendcount key gives 1, matching the field's initial value.
  m_nSendCount = static_cast<uint32_t>(platform::GetPrivateProfileInt(kSubmit, "sendcount", 1, m_strFilePath));
}

// Never in the clear: the protected form, the unreadable value as it was
// read when no new password has been given, or nothing at all when the
// password cannot be protected.
bool CProbeSettings::SavePassword() const {
  // With no new password, the unreadable value read at Load goes back unchanged, or an empty entry
  // when there was none.
  if (m_strDBPassword.empty()) return WriteString(kDatabase, "dbpassword", m_strUnreadablePassword);
  std::string stored;
  // If protection fails nothing is written, so the file keeps its previous entry.
  if (!platform::protect::Protect(platform::protect::Scope::CurrentUser, m_strDBPassword, stored)) return false;
  return WriteString(kDatabase, "dbpassword", stored);
}

bool CProbeSettings::Save(const std::string& fileName) {
  m_strFilePath = SettingsFilePath(fileName);
  // The &= operator never short-circuits, so every write is attempted even after one has failed.
  bool ok = true;
  ok &= WriteString(kDatabase, "datasource", m_strDataSource);
  ok &= WriteString(kDatabase, "dbuser", m_strDBUser);
  ok &= SavePassword();
  ok &= WriteString(kDatabase, "addsubmit", m_strAddSubmit);
  ok &= WriteInt(kSubmit, "sendcount", static_cast<int>(m_nSendCount));
  ok &= WriteString(kSubmit, "mobile", m_strMobile);
  ok &= WriteString(kSubmit, "spnumber", m_strSPNumber);
  ok &= WriteString(kSubmit, "smsmessage", m_strSMSMessage);
  ok &= WriteString(kSubmit, "serviceid", m_strServiceID);
  ok &= WriteString(kSubmit, "feetype", m_strFeeType);
  ok &= WriteString(kSubmit, "feecode", m_strFeeCode);
  ok &= WriteString(kSubmit, "linkid", m_strLinkID);
  return ok;
}

}  // namespace sendprobe
