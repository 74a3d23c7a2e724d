/*
 * Stores hierarchical keys as folders under a per-root folder. Each folder holds a text file of
 * named DWORD and string values and a lock file. Open resolves each backslash-separated component
 * by exact name, or else ignoring ASCII case, and then checks mode bits. Create makes missing
 * folders and an empty values file and then goes through Open. Each query rereads and parses the
 * whole file and skips damaged lines. Writes run under an exclusive flock on the lock file: they
 * reload, save a copy if lines were unreadable, apply the change and replace the file via a temp
 * file and rename.
 */
#include "platform/registry/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace platform::registry {
namespace {

// Dot-prefixed, so SplitPath can never name it as a component.
constexpr const char* kValuesFile = ".values";
constexpr const char* kLockFile = ".lock";

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Names compare ignoring ASCII case only; bytes above 0x7F must match exactly.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Splits "A\B\C" into its components; false for an empty component or one
// that could leave the store or clash with the store's own files.
bool SplitPath(std::string_view path, std::vector<std::string>& parts) {
  parts.clear();
  // An empty path gives no components and means the root folder itself.
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = path.find('\\', start);
    std::string_view part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A leading dot rules out ".", ".." and the store's own dot files. For "Software\App" the
    // parts are "Software" and "App", while "A\\B" or a trailing backslash yields an empty part
    // and fails.
    if (part.empty() || part.front() == '.' || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos)
      return false;
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// The mode bits decide for every caller, root included, so that a key made
// read-only refuses writes whoever asks.
bool Permits(const struct stat& st, unsigned want /* 4 read, 2 write, 1 search */) {
  unsigned shift = 0;
  // Owner bits apply whenever the effective uid matches, even if they grant less than the group
  // bits would.
  if (st.st_uid == geteuid()) {
    shift = 6;
  } else {
    bool member = st.st_gid == getegid();
    if (!member) {
      // Supplementary groups are checked up to 256; a failing getgroups returns -1 and the loop is
      // skipped.
      gid_t groups[256];
      int n = getgroups(256, groups);
      for (int i = 0; i < n && !member; ++i) member = groups[i] == st.st_gid;
    }
    shift = member ? 3 : 0;
  }
  // Every wanted bit must be set. For mode 0640 and a group member (shift 3), read (4) passes and
  // write (2) fails.
  return ((st.st_mode >> shift) & want) == want;
}

std::string UserConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return std::string(pw->pw_dir) + "/.config";
  // Unlike the protect module's version, this falls back to /tmp, so a root folder can always be
  // formed.
  return "/tmp";
}

// Machine keys are readable by all users, user keys only by their owner.
mode_t DirMode(Root root) { return root == Root::LocalMachine ? 0755 : 0700; }
mode_t FileMode(Root root) { return root == Root::LocalMachine ? 0644 : 0600; }

// Finds a component in a folder: the exact name first, else one that differs
// only in ASCII case. Empty when there is none.
std::string FindComponent(const std::string& folder, const std::string& name) {
  struct stat st{};
  std::string exact = folder + "/" + name;
  // A plain file with the component's name does not count; only folders are keys.
  if (stat(exact.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return exact;
  DIR* d = opendir(folder.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = readdir(d)) {
    // Dot entries are skipped, so the store's own files and saved copies never match a name.
    if (e->d_name[0] == '.') continue;
    if (SameName(e->d_name, name)) {
      std::string candidate = folder + "/" + e->d_name;
      if (stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        found = candidate;
        break;
      }
    }
  }
  closedir(d);
  return found;
}

// Creates path and any missing parents, recursing from the top; for "/a/b" it first ensures "/a",
// and the recursion stops at the leading slash. An existing non-folder gives kCantWrite.
long MkdirP(const std::string& path, mode_t mode) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? error::kSuccess : error::kCantWrite;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    long r = MkdirP(path.substr(0, slash), mode);
    if (r != error::kSuccess) return r;
  }
  // EEXIST is accepted so that a folder made concurrently still counts as success.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return errno == EACCES || errno == EPERM || errno == EROFS ? error::kAccessDenied : error::kCantWrite;
  return error::kSuccess;
}

// A write open needs write and search on the folder and read and write on the values file; a read
// open needs search and read. A missing values file is no error here.
long CheckAccess(const std::string& folder, uint32_t access) {
  struct stat dst{};
  if (stat(folder.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) return error::kFileNotFound;
  bool write = (access & 0x6) != 0;  // KEY_SET_VALUE or KEY_CREATE_SUB_KEY
  if (!Permits(dst, write ? 3 : 1)) return error::kAccessDenied;
  struct stat fst{};
  std::string values = folder + "/" + kValuesFile;
  if (stat(values.c_str(), &fst) == 0) {
    if (!Permits(fst, write ? 6 : 4)) return error::kAccessDenied;
  }
  return error::kSuccess;
}

// Value file lines: "name"=dword:0000abcd and "name"="text", with \\ \" \n
// \r \t and \xHH for the other control bytes.
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes become \xHH, for example 0x01 as \x01; bytes from 0x80 up are
        // written raw.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Starts at pos, which must be an opening quote, and leaves pos just past the closing quote. An
// unknown escape or a missing closing quote fails.
bool ParseQuoted(std::string_view line, size_t& pos, std::string& out) {
  out.clear();
  if (pos >= line.size() || line[pos] != '"') return false;
  ++pos;
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == '"') return true;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= line.size()) return false;
    char e = line[pos++];
    switch (e) {
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x': {
        // \x needs exactly two hex digits.
        if (pos + 2 > line.size()) return false;
        int h = HexDigit(line[pos]), l = HexDigit(line[pos + 1]);
        if (h < 0 || l < 0) return false;
        out += static_cast<char>(h * 16 + l);
        pos += 2;
        break;
      }
      default: return false;
    }
  }
  return false;
}

// For a string value the whole line must be used: any text after the closing quote makes the line
// damaged.
bool ParseLine(std::string_view line, Value& v) {
  size_t pos = 0;
  if (!ParseQuoted(line, pos, v.name)) return false;
  if (pos >= line.size() || line[pos] != '=') return false;
  ++pos;
  std::string_view rest = line.substr(pos);
  if (rest.substr(0, 6) == "dword:") {
    rest.remove_prefix(6);
    // A DWORD needs exactly eight hex digits, as Serialise writes them.
    if (rest.size() != 8) return false;
    uint32_t n = 0;
    for (char c : rest) {
      int d = HexDigit(c);
      if (d < 0) return false;
      n = n * 16 + static_cast<uint32_t>(d);
    }
    v.type = REG_DWORD;
    v.number = n;
    v.text.clear();
    return true;
  }
  if (!ParseQuoted(line, pos, v.text) || pos != line.size()) return false;
  v.type = REG_SZ;
  v.number = 0;
  return true;
}

std::string Serialise(const std::vector<Value>& values) {
  std::string out;
  for (const Value& v : values) {
    AppendQuoted(out, v.name);
    out += '=';
    if (v.type == REG_DWORD) {
      char buf[16];
      // Always eight digits, zero-padded: 43981 is written as dword:0000abcd.
      std::snprintf(buf, sizeof buf, "dword:%08x", v.number);
      out += buf;
    } else {
      AppendQuoted(out, v.text);
    }
    out += '\n';
  }
  return out;
}

// Loops because write may be partial, and retries when a signal interrupts.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Permission errors and read-only filesystems become kAccessDenied; anything else becomes
// kCantWrite.
long ErrnoToError(int e) {
  return (e == EACCES || e == EPERM || e == EROFS) ? error::kAccessDenied : error::kCantWrite;
}

// Holds an exclusive lock on the key's lock file for one read-modify-write.
class KeyLock {
 public:
  // Creates the lock file if needed and blocks until it holds the exclusive lock, retrying on
  // EINTR. If open fails, Ok is false and Errno holds the cause.
  explicit KeyLock(const std::string& folder) {
    std::string path = folder + "/" + kLockFile;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    } else {
      err_ = errno;
    }
  }
  // Closing the descriptor releases the flock.
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return fd_ >= 0; }
  int Errno() const { return err_; }

 private:
  int fd_ = -1;
  int err_ = 0;
};

// Copies a values file that holds unreadable lines beside itself, with the
// same mode, before a rewrite drops those lines.
bool KeepCopy(const std::string& path) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st{};
  std::string data;
  char buf[8192];
  bool ok = fstat(in, &st) == 0;
  while (ok) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(in);
  if (!ok) return false;
  // The copy's name starts with a dot, so it never shows up as a subkey.
  std::string name = path + ".bad-XXXXXX";
  int out = mkostemp(name.data(), O_CLOEXEC);
  if (out < 0) return false;
  // The copy gets the original's permission bits, so a private values file stays private.
  ok = fchmod(out, st.st_mode & 07777) == 0 && WriteAll(out, data) && fsync(out) == 0;
  if (::close(out) != 0) ok = false;
  if (!ok) unlink(name.c_str());
  return ok;
}

}  // namespace

Value Value::Dword(std::string name, uint32_t number) {
  Value v;
  v.name = std::move(name);
  v.type = REG_DWORD;
  v.number = number;
  return v;
}

Value Value::String(std::string name, std::string text) {
  Value v;
  v.name = std::move(name);
  v.type = REG_SZ;
  v.text = std::move(text);
  return v;
}

// A DWORD becomes 4 bytes, lowest first (0x0000abcd gives cd ab 00 00). A string becomes its text
// plus one terminating NUL.
std::string Value::Raw() const {
  if (type == REG_DWORD) {
    std::string r(4, '\0');
    for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
    return r;
  }
  std::string r = text;
  r += '\0';
  return r;
}

// An environment override moves both roots under one folder, with "HKLM" or "HKCU" appended.
std::string RootFolder(Root root) {
  const char* name = root == Root::LocalMachine ? "HKLM" : "HKCU";
  if (const char* moved = std::getenv("KESTREL_REGISTRY_ROOT"); moved && *moved)
    return std::string(moved) + "/" + name;
  if (root == Root::LocalMachine) return "/etc/kestrelsoft/registry/HKLM";
  return UserConfigHome() + "/kestrelsoft/registry/HKCU";
}

long Key::Open(Root root, std::string_view path, uint32_t access, Key& out) {
  // The handle is closed first, so any failure leaves out closed.
  out.Close();
  std::vector<std::string> parts;
  if (!SplitPath(path, parts)) return error::kInvalidParameter;
  std::string folder = RootFolder(root);
  struct stat st{};
  if (stat(folder.c_str(), &st) != 0) return error::kFileNotFound;
  for (const std::string& p : parts) {
    std::string next = FindComponent(folder, p);
    if (next.empty()) {
      // A missing component counts as access denied when the parent folder cannot be searched, and
      // as not found otherwise.
      if (stat(folder.c_str(), &st) == 0 && !Permits(st, 1)) return error::kAccessDenied;
      return error::kFileNotFound;
    }
    folder = std::move(next);
  }
  long r = CheckAccess(folder, access);
  if (r != error::kSuccess) return r;
  out.folder_ = std::move(folder);
  // Only the set-value and create-subkey bits (0x6) allow later writes through Modify.
  out.writable_ = (access & 0x6) != 0;
  return error::kSuccess;
}

long Key::Create(Root root, std::string_view path, Key& out) {
  out.Close();
  std::vector<std::string> parts;
  if (!SplitPath(path, parts)) return error::kInvalidParameter;
  std::string folder = RootFolder(root);
  long r = MkdirP(folder, DirMode(root));
  if (r != error::kSuccess) return r;
  for (const std::string& p : parts) {
    std::string next = FindComponent(folder, p);
    if (next.empty()) {
      struct stat st{};
      if (stat(folder.c_str(), &st) != 0) return error::kCantWrite;
      if (!Permits(st, 3)) return error::kAccessDenied;
      next = folder + "/" + p;
      // EEXIST covers a folder made by another process since FindComponent looked.
      if (mkdir(next.c_str(), DirMode(root)) != 0 && errno != EEXIST) return ErrnoToError(errno);
    }
    folder = std::move(next);
  }
  std::string values = folder + "/" + kValuesFile;
  struct stat st{};
  // Only a missing values file is created, and only if the caller has full access to the folder.
  // O_EXCL plus the EEXIST test leave a concurrently created file in place.
  if (stat(values.c_str(), &st) != 0) {
    r = CheckAccess(folder, KEY_ALL_ACCESS);
    if (r != error::kSuccess) return r;
    int fd = ::open(values.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FileMode(root));
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return ErrnoToError(errno);
    }
  }
  // Open repeats the lookup and access checks, so the returned handle obeys the same rules as an
  // opened key.
  return Open(root, path, KEY_ALL_ACCESS, out);
}

long Key::Load(std::vector<Value>& out, std::vector<BadLine>* bad) const {
  out.clear();
  if (!IsOpen()) return error::kInvalidHandle;
  std::string path = folder_ + "/" + kValuesFile;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is an empty key, not an error.
    if (errno == ENOENT) return error::kSuccess;  // a key without values
    return errno == EACCES ? error::kAccessDenied : error::kCantRead;
  }
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return error::kCantRead;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t start = 0;
  // Line numbers count from 1 and include blank, comment and damaged lines, so a reported number
  // matches the file.
  int number = 0;
  while (start < data.size()) {
    size_t end = data.find('\n', start);
    if (end == std::string::npos) end = data.size();
    std::string_view line(data.data() + start, end - start);
    start = end + 1;
    ++number;
    // A trailing CR is dropped, so CRLF files read the same as LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    Value v;
    if (!ParseLine(line, v)) {
      // One damaged line must not cost the key its other values.
      if (bad) bad->push_back({path, number});
      continue;
    }
    // A later line for the same name, compared case-insensitively, overrides an earlier one; out
    // never holds two values with the same name.
    bool replaced = false;
    for (Value& o : out)
      if (SameName(o.name, v.name)) {
        o = v;
        replaced = true;
      }
    if (!replaced) out.push_back(std::move(v));
  }
  return error::kSuccess;
}

// Each query rereads the whole file, so it always sees the latest committed write.
long Key::QueryValue(std::string_view name, Value& out) const {
  std::vector<Value> all;
  long r = Load(all);
  if (r != error::kSuccess) return r;
  for (Value& v : all)
    if (SameName(v.name, name)) {
      out = std::move(v);
      return error::kSuccess;
    }
  return error::kFileNotFound;
}

long Key::QueryDword(std::string_view name, uint32_t& out) const {
  Value v;
  long r = QueryValue(name, v);
  if (r != error::kSuccess) return r;
  // A value that exists with the other type gives kUnsupportedType, not not-found.
  if (v.type != REG_DWORD) return error::kUnsupportedType;
  out = v.number;
  return error::kSuccess;
}

long Key::QueryString(std::string_view name, std::string& out) const {
  Value v;
  long r = QueryValue(name, v);
  if (r != error::kSuccess) return r;
  if (v.type != REG_SZ) return error::kUnsupportedType;
  out = std::move(v.text);
  return error::kSuccess;
}

long Key::QueryRaw(std::string_view name, ValueType& type, void* data, uint32_t& size) const {
  Value v;
  long r = QueryValue(name, v);
  if (r != error::kSuccess) return r;
  std::string raw = v.Raw();
  type = v.type;
  // A null data pointer only asks for the size and succeeds. A buffer that is too small gets the
  // needed size and kMoreData and is left unwritten.
  if (raw.size() > size || data == nullptr) {
    size = static_cast<uint32_t>(raw.size());
    return data == nullptr ? error::kSuccess : error::kMoreData;
  }
  std::memcpy(data, raw.data(), raw.size());
  size = static_cast<uint32_t>(raw.size());
  return error::kSuccess;
}

long Key::ReadAll(std::vector<Value>& out, std::vector<BadLine>* bad) const { return Load(out, bad); }

long Key::SetValue(const Value& value) { return SetValues({value}); }

long Key::SetValues(const std::vector<Value>& values) {
  // Only DWORD and string values can be stored; one bad entry refuses the whole batch before
  // anything is written.
  for (const Value& v : values)
    if (v.type != REG_DWORD && v.type != REG_SZ) return error::kInvalidParameter;
  return Modify(values, {});
}

long Key::DeleteValue(std::string_view name) {
  // An empty name is refused.
  if (name.empty()) return error::kInvalidParameter;
  return Modify({}, name);
}

// Read-modify-write under the key's lock, so two writers never lose each other's changes. The new
// file replaces the old one by rename, so readers see the whole old file or the whole new one.
long Key::Modify(const std::vector<Value>& set, std::string_view erase) {
  if (!IsOpen()) return error::kInvalidHandle;
  if (!writable_) return error::kAccessDenied;
  KeyLock lock(folder_);
  if (!lock.Ok()) return ErrnoToError(lock.Errno());

  std::vector<Value> all;
  std::vector<BadLine> bad;
  long r = Load(all, &bad);
  if (r != error::kSuccess) return r;
  // Damaged lines would vanish in the rewrite, so a copy of the file is saved first and nothing is
  // written if saving it fails.
  if (!bad.empty() && !KeepCopy(folder_ + "/" + kValuesFile)) return error::kCantWrite;
  if (!erase.empty()) {
    size_t before = all.size();
    std::erase_if(all, [&](const Value& v) { return SameName(v.name, erase); });
    // Deleting a name that is absent gives kFileNotFound and leaves the file untouched.
    if (all.size() == before) return error::kFileNotFound;
  }
  for (const Value& v : set) {
    bool replaced = false;
    for (Value& o : all)
      if (SameName(o.name, v.name)) {
        // A replaced value keeps the name's existing spelling, so writing "timeout" over "Timeout"
        // keeps "Timeout".
        std::string keep = o.name;
        o = v;
        o.name = std::move(keep);
        replaced = true;
        break;
      }
    if (!replaced) all.push_back(v);
  }

  std::string path = folder_ + "/" + kValuesFile;
  // An existing file keeps its mode. A new file is private (0600) when the folder grants nothing
  // to group and others, 0644 otherwise, and 0644 when even the folder cannot be read.
  mode_t mode = 0644;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (stat(folder_.c_str(), &st) == 0) {
    mode = (st.st_mode & 0077) == 0 ? 0600 : 0644;
  }
  // The temp file is created in the key's own folder, so rename stays within one filesystem.
  std::string tmpl = folder_ + "/.values.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoToError(errno);
  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, Serialise(all)) && fsync(fd) == 0;
  // errno is saved now because close and unlink may overwrite it.
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  // rename replaces the values file in one step; on any failure the temp file is removed and the
  // old file stays as it was.
  if (ok && rename(name.data(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(name.data());
    return ErrnoToError(saved);
  }
  // Syncing the folder makes the rename itself durable; a failure here does not undo the write,
  // which has already succeeded.
  int dfd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  return error::kSuccess;
}

}  // namespace platform::registry
