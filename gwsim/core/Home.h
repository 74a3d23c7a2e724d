// The simulator's home folder: where setting.ini, intro.txt and log/ live.
#pragma once
#include <string>

namespace gwsim {

inline constexpr const char* kSettingsFile = "setting.ini";

// The folder of the running executable, with a trailing '/'; empty when unknown.
std::string ExecutableFolder();

// The folder of the running executable with a trailing '/' when the user may
// write there, else $XDG_DATA_HOME/kestrelsoft/gwsim/ (an installed program);
// the folder named by GWSIM_HOME when that is set (tests run from a scratch folder).
std::string HomeFolder();

// At the program's start: a home folder without setting.ini gets the starter
// settings shipped beside the executable (setting.ini.default), a gateway on
// 127.0.0.1 for one SP. True when they were copied.
bool PrepareFirstStart();

}  // namespace gwsim
