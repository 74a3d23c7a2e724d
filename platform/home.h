// Where a dialog program keeps its own files (setting.ini, intro.txt, log/).
// They lived beside the executable, which an installed program's user may not
// write to: then they move to the user's XDG folder.
#pragma once
#include <string>

namespace platform {

enum class UserFolder {
  Config,  // $XDG_CONFIG_HOME, else ~/.config
  Data,    // $XDG_DATA_HOME, else ~/.local/share
};

// The user's base folder of that kind, without a trailing '/'; empty when
// neither the variable nor a home folder is known.
std::string UserBaseFolder(UserFolder kind);

// exeFolder (with a trailing '/') when the caller may create files in it;
// else <base>/kestrelsoft/<program>/, created with mode 0700 when missing.
// Empty when exeFolder is empty.
std::string ProgramHomeFolder(const std::string& exeFolder, UserFolder kind, const std::string& program);

// A first start: when homeFolder holds no <name>, copies <exeFolder>/<name>.default
// (the starter file shipped beside the executable) there, private to the user.
// True when it copied; a file already there, even an empty one, is never replaced.
bool CopyStarterFile(const std::string& exeFolder, const std::string& homeFolder, const std::string& name);

}  // namespace platform
