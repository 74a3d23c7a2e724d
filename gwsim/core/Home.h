// The simulator's home folder: where setting.ini, intro.txt and log/ live.
#pragma once
#include <string>

namespace gwsim {

// The folder of the running executable with a trailing '/' when the user may
// write there, else $XDG_DATA_HOME/kestrelsoft/gwsim/ (an installed program);
// the folder named by GWSIM_HOME when that is set (tests run from a scratch folder).
std::string HomeFolder();

}  // namespace gwsim
