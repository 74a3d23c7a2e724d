// CSimSettings: the simulator's settings in setting.ini beside the executable.
// Section "serv_cfg" describes the simulated gateway, "client_cfg" the SPs
// that may log in as four parallel comma lists; loading and saving rebuild
// the client table. The texts are held as GBK; the file is UTF-8 and keeps
// the secrets' list in protected form.
#pragma once
#include <string>

namespace gwsim {

class CSimSettings {
 public:
  // Reads every key from the named file in the home folder (defaults for
  // what is missing), then rebuilds the client table.
  void Load(const std::string& fileName);
  // Writes all nine keys (the pwd list protected); false when any write
  // failed. Rebuilds the client table whatever the result.
  bool Save(const std::string& fileName);

  // The value cut to 999 bytes, "\n" (backslash, n) turned into a line feed.
  std::string GetString(const std::string& section, const std::string& key, const std::string& def = "Not found");
  int GetInt(const std::string& section, const std::string& key);
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  bool WriteInt(const std::string& section, const std::string& key, int value);

  std::string servip;
  int servport = 0;
  std::string ismg_id;
  std::string miscid;
  std::string icpid;    // comma list of SP login codes
  std::string pwd;      // comma list of shared secrets
  std::string validip;  // comma list of allowed peer addresses
  std::string spid;     // comma list of service codes
  int sockettimeout = 0;
  std::string path;  // the file of the last load or save

 private:
  std::string ReadSecrets();
  bool WriteSecrets();
  void BuildPath(const std::string& fileName);
};

// The process-wide settings object (window thread only).
CSimSettings& Settings();

}  // namespace gwsim
