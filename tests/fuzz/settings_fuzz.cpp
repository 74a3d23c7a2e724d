// libFuzzer target: the settings store's values file and the profile (INI)
// reader, each given any bytes as its file. A bad line costs only itself, a
// write after it leaves a clean file that keeps every value read before,
// and a profile value written reads back as written.
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ini/Profile.h"
#include "platform/registry/Registry.h"

namespace reg = platform::registry;

namespace {

const std::string& Folder() {
  static const std::string dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrel-fuzz-XXXXXX").string();
    std::string d = mkdtemp(tmpl.data());
    setenv("KESTREL_REGISTRY_ROOT", d.c_str(), 1);
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = Folder();
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  std::filesystem::remove_all(dir + "/HKLM");
  reg::Key key;
  if (reg::Key::Create(reg::HKEY_LOCAL_MACHINE, "A", key) != 0) return 0;
  std::ofstream(dir + "/HKLM/A/.values", std::ios::binary) << bytes;
  std::vector<reg::Value> before, after;
  std::vector<reg::BadLine> bad;
  if (key.ReadAll(before, &bad) == 0 && key.SetValue(reg::Value::Dword("Fuzz", 1)) == 0) {
    bad.clear();
    if (key.ReadAll(after, &bad) != 0 || !bad.empty()) __builtin_trap();
    for (const reg::Value& v : before) {
      std::string lower = v.name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "fuzz") continue;
      reg::Value now;
      if (key.QueryValue(v.name, now) != 0) __builtin_trap();
    }
  }

  const std::string ini = dir + "/setting.ini";
  std::ofstream(ini, std::ios::binary | std::ios::trunc) << bytes;
  (void)platform::GetPrivateProfileString("serv_cfg", "servip", "", 256, ini);
  (void)platform::GetPrivateProfileInt("serv_cfg", "servport", 0, ini);
  if (platform::WritePrivateProfileString("client_cfg", "icpid", "SP0001,SP0002", ini) &&
      platform::GetPrivateProfileString("client_cfg", "icpid", "", 256, ini) != "SP0001,SP0002")
    __builtin_trap();
  return 0;
}
