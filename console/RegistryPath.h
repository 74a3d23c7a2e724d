// A registry path held on the stack: a root key and a key path that opens
// once to prove it exists and may be written, then serves number reads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry/Registry.h"

namespace console {

class CRegistryPath {
 public:
  CRegistryPath() = default;
  ~CRegistryPath() { Reset(); }
  CRegistryPath(const CRegistryPath&) = delete;
  CRegistryPath& operator=(const CRegistryPath&) = delete;

  // Empty path, root HKEY_CURRENT_USER, lazy writing on.
  void Reset();
  void SetRoot(platform::registry::Root root) { root_ = root; }
  void SetLazyWrite(bool on) { lazyWrite_ = on; }

  // Opens the key with full access (creating it with `create`); on success
  // keeps the path and closes the key again. On failure keeps the error and
  // the old path. An empty path empties the current one.
  bool OpenPath(std::string_view path, bool create);
  // The named value of the current path as 4 bytes, whatever its stored type;
  // `defaultValue` when the key or the value cannot be read.
  uint32_t ReadNumber(uint32_t defaultValue, std::string_view name) const;

  platform::registry::Root Root() const { return root_; }
  const std::string& Path() const { return path_; }
  bool LazyWrite() const { return lazyWrite_; }
  long LastError() const { return lastError_; }

 private:
  platform::registry::Root root_ = platform::registry::HKEY_CURRENT_USER;
  std::string path_;
  bool lazyWrite_ = true;
  long lastError_ = 0;
};

}  // namespace console
