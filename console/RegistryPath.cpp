/*
 * Keeps a root and a key path. OpenPath checks that the key opens with full access before keeping
 * the path, and ReadNumber reopens it for reading on every call.
 */
#include "console/RegistryPath.h"

#include <cstring>

namespace console {

namespace reg = platform::registry;

void CRegistryPath::Reset() {
  path_.clear();
  root_ = reg::HKEY_CURRENT_USER;
  lazyWrite_ = true;
}

bool CRegistryPath::OpenPath(std::string_view path, bool create) {
  if (path.empty()) {
    path_.clear();
    return true;
  }
  reg::Key key;
  long rc = create ? reg::Key::Create(root_, path, key) : reg::Key::Open(root_, path, reg::KEY_ALL_ACCESS, key);
  if (rc != reg::error::kSuccess) {
    lastError_ = rc;
    return false;
  }
  path_ = std::string(path);
  // Every write of the store is on disk when it returns: a flush has nothing left to do.
  key.Close();
  return true;
}

uint32_t CRegistryPath::ReadNumber(uint32_t defaultValue, std::string_view name) const {
  reg::Key key;
  if (reg::Key::Open(root_, path_, reg::KEY_READ, key) != reg::error::kSuccess) return defaultValue;
  // Zeroed first, so a value shorter than four bytes leaves its unfilled bytes as zero; the stored
  // type is not looked at.
  unsigned char data[4] = {0, 0, 0, 0};
  uint32_t size = sizeof data;
  reg::ValueType type = reg::REG_NONE;
  if (key.QueryRaw(name, type, data, size) != reg::error::kSuccess) return defaultValue;
  uint32_t value = 0;
  std::memcpy(&value, data, sizeof value);
  return value;
}

}  // namespace console
