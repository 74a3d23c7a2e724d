// The settings store that stands in for the Windows registry: keys named by
// backslash paths under two roots (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER),
// each key one folder holding a values file, values typed as 32-bit numbers
// or strings. Every write replaces the values file atomically (temp file +
// rename), so a reader sees the old or the new set, never a mix.
//
// Roots: /etc/kestrelsoft/registry/HKLM and
// $XDG_CONFIG_HOME/kestrelsoft/registry/HKCU; KESTREL_REGISTRY_ROOT moves
// both (to $KESTREL_REGISTRY_ROOT/HKLM and /HKCU), for tests.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

// Windows system error codes, as the callers report them.
namespace error {
inline constexpr long kSuccess = 0;            // ERROR_SUCCESS
inline constexpr long kFileNotFound = 2;       // ERROR_FILE_NOT_FOUND: no such key or value
inline constexpr long kAccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr long kInvalidHandle = 6;      // ERROR_INVALID_HANDLE: the key is not open
inline constexpr long kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER: a malformed path or name
inline constexpr long kMoreData = 234;         // ERROR_MORE_DATA: the value does not fit the buffer
inline constexpr long kBadKey = 1010;          // ERROR_BADKEY: the values file is damaged
inline constexpr long kCantRead = 1012;        // ERROR_CANTREAD
inline constexpr long kCantWrite = 1013;       // ERROR_CANTWRITE
inline constexpr long kUnsupportedType = 1630; // ERROR_UNSUPPORTED_TYPE: the value has another type
}  // namespace error

enum class Root { LocalMachine, CurrentUser };
inline constexpr Root HKEY_LOCAL_MACHINE = Root::LocalMachine;
inline constexpr Root HKEY_CURRENT_USER = Root::CurrentUser;

enum Access : uint32_t {
  KEY_READ = 0x20019,
  KEY_ALL_ACCESS = 0xF003F,  // read and write
};

enum ValueType : uint32_t { REG_NONE = 0, REG_SZ = 1, REG_DWORD = 4 };

struct Value {
  std::string name;
  ValueType type = REG_NONE;
  uint32_t number = 0;  // REG_DWORD
  std::string text;     // REG_SZ (bytes, no terminator)

  static Value Dword(std::string name, uint32_t number);
  static Value String(std::string name, std::string text);
  // The data as the Windows call hands it over: 4 little-endian bytes for a
  // number, the bytes and a terminating zero for a string.
  std::string Raw() const;
};

// A line of a values file that could not be read: skipped, the other values
// are kept.
struct BadLine {
  std::string file;
  int line = 0;  // counted from 1
};

// The folder of a root, from the environment at the time of the call.
std::string RootFolder(Root root);

// One open key. Values are read from the store at every query, so a key held
// open sees what other writers stored meanwhile. Value names are matched
// without regard to ASCII case, as are the components of key paths.
class Key {
 public:
  Key() = default;
  Key(Key&&) noexcept = default;
  Key& operator=(Key&&) noexcept = default;

  // Opens an existing key. KEY_ALL_ACCESS fails with kAccessDenied when the
  // caller may not write the key's values file or folder (the store's mode
  // bits are honoured for every user, root included); KEY_READ fails with it
  // when the caller may not read the values file. kFileNotFound for a key
  // that does not exist, kInvalidParameter for a malformed path.
  static long Open(Root root, std::string_view path, uint32_t access, Key& out);
  // Opens the key with full access, creating it and every missing key above
  // it first.
  static long Create(Root root, std::string_view path, Key& out);

  bool IsOpen() const { return !folder_.empty(); }
  void Close() { folder_.clear(); }
  const std::string& Folder() const { return folder_; }

  long QueryValue(std::string_view name, Value& out) const;
  long QueryDword(std::string_view name, uint32_t& out) const;  // kUnsupportedType for a string
  long QueryString(std::string_view name, std::string& out) const;  // kUnsupportedType for a number
  // The raw data into a buffer of the given size: kMoreData when it does not
  // fit (size then holds the size needed).
  long QueryRaw(std::string_view name, ValueType& type, void* data, uint32_t& size) const;
  // Every value; the lines that could not be read are skipped and, when
  // `bad` is given, listed there.
  long ReadAll(std::vector<Value>& out, std::vector<BadLine>* bad = nullptr) const;

  // Writes need a key opened with KEY_ALL_ACCESS (kAccessDenied otherwise).
  // A write to a values file with unreadable lines first keeps a copy of the
  // file beside it (".values.bad-XXXXXX"), since the rewrite drops those lines;
  // without that copy nothing is written (kCantWrite).
  long SetValue(const Value& value);
  // Every value in one replacement of the values file: all or none.
  long SetValues(const std::vector<Value>& values);
  long DeleteValue(std::string_view name);

 private:
  long Load(std::vector<Value>& out, std::vector<BadLine>* bad = nullptr) const;
  long Modify(const std::vector<Value>& set, std::string_view erase);

  std::string folder_;
  bool writable_ = false;
};

}  // namespace platform::registry
