/*
 * Encrypts and decrypts values with AES-256-GCM under a 32-byte key read from a per-scope file,
 * and stores each result as the marker followed by base64. Protect loads the key, creating the
 * file if it is absent. It lays out nonce, ciphertext and tag in one buffer and authenticates the
 * scope's label as additional data, so a value made in one scope fails in the other even under the
 * same key bytes. Unprotect hands unmarked text back as it is. Otherwise it decodes and splits the
 * blob and loads the key without creating it, and it releases clear bytes only after the tag
 * checks. Key bytes are wiped after each use.
 */
#include "platform/protect/Protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform::protect {
namespace {

// A key file must hold exactly this many bytes; ReadKey rejects both shorter and longer files.
constexpr size_t kKeyBytes = 32;
// The nonce opens every blob and is drawn fresh for each Protect call.
constexpr size_t kNonceBytes = 12;
// The tag closes every blob, so the smallest blob (empty clear text) is 12 + 16 = 28 bytes, which
// base64 turns into 40 characters after the marker.
constexpr size_t kTagBytes = 16;

using KeyBytes = std::array<unsigned char, kKeyBytes>;

// Fed to GCM as additional authenticated data, so the tag also covers which scope the value was
// made for.
std::string_view Aad(Scope scope) { return scope == Scope::Machine ? "kestrel-protect-v1/machine" : "kestrel-protect-v1/user"; }

// Returns empty when no variable or password entry gives a home; KeyFilePath then yields an empty
// path, which LoadKey reports as an error.
std::string UserConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  if (passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return std::string(pw->pw_dir) + "/.config";
  return {};
}

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// Reads at most one byte more than a key, so a file longer than 32 bytes shows up as a wrong size
// instead of being silently cut; a 5-byte file fails the same way.
bool ReadKey(const std::string& path, KeyBytes& key, std::string* error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "cannot open key file " + path + ": " + std::strerror(errno));
    return false;
  }
  // The extra byte is what exposes an overlong file.
  unsigned char buf[kKeyBytes + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeyBytes) {
    SetError(error, "key file " + path + " does not hold a key");
    return false;
  }
  std::memcpy(key.data(), buf, kKeyBytes);
  // Wiped only once the key has been copied out.
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

// The machine key's folder is shared with the machine's settings store,
// which every user reads, so only the user key's folders are private.
bool MakeFolders(const std::string& path, mode_t mode) {
  // Creates each ancestor folder of path from the top down; the search starts at index 1 so a
  // leading '/' gives no empty name. For "/a/b/key" it makes "/a" then "/a/b" and never the file
  // itself. Existing folders (EEXIST) are accepted and keep their mode.
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string dir = path.substr(0, pos);
    if (mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Creates the key file once: a temp file linked to its name, so that two
// processes creating it at once end up with the same key.
bool CreateKey(const std::string& path, mode_t folderMode, std::string* error) {
  if (!MakeFolders(path, folderMode)) {
    SetError(error, "cannot create the folder of " + path + ": " + std::strerror(errno));
    return false;
  }
  KeyBytes key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    SetError(error, "no random bytes for a new key");
    return false;
  }
  // The temp file sits in the key's own folder, so link stays within one filesystem.
  std::string tmp = path + ".XXXXXX";
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    SetError(error, "cannot create key file " + path + ": " + std::strerror(errno));
    return false;
  }
  // The mode is narrowed before the key is written, and fsync puts the key on disk before it gets
  // its final name.
  bool ok = fchmod(fd, 0600) == 0 && ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            fsync(fd) == 0;
  OPENSSL_cleanse(key.data(), key.size());
  ::close(fd);
  // link never replaces an existing name. If another process linked its key first, EEXIST counts
  // as success and ReadKey then reads that process's key, so both processes use the same one.
  if (ok && link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) ok = false;
  // errno is saved before unlink can change it.
  int saved = errno;
  // The temp name goes in every case; on success the key stays reachable through the linked name.
  unlink(tmp.c_str());
  if (!ok) SetError(error, "cannot create key file " + path + ": " + std::strerror(saved));
  return ok;
}

bool LoadKey(Scope scope, bool create, KeyBytes& key, std::string* error) {
  std::string path = KeyFilePath(scope);
  if (path.empty()) {
    SetError(error, "no place for the key file");
    return false;
  }
  // Creation is tried only when asked for and when the file is absent (ENOENT). Other access
  // errors fall through to ReadKey, which reports them. Machine folders get 0755 and user folders
  // get 0700.
  if (create && access(path.c_str(), F_OK) != 0 && errno == ENOENT && !CreateKey(path, scope == Scope::Machine ? 0755 : 0700, error))
    return false;
  return ReadKey(path, key, error);
}

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each 3 input bytes become 4 characters, and a short last group is padded with '='. For one byte
// 0x4D, v is 0x4D0000, the six-bit groups are 19 and 16, and the output is "TQ==".
std::string Base64Encode(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = static_cast<uint32_t>(p[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < n ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < n ? kB64[v & 63] : '=';
  }
  return out;
}

// Strict decoding: the length must be a multiple of 4. '=' may appear only in the last group and
// only at positions 2 and 3, and no letter may follow it. Each group yields 3 bytes minus its
// padding count.
bool Base64Decode(std::string_view s, std::string& out) {
  out.clear();
  if (s.size() % 4 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = s[i + j];
      int d;
      if (c == '=') {
        if (i + 4 != s.size() || j < 2) return false;
        d = 0;
        ++pad;
      } else {
        if (pad) return false;
        const char* f = std::strchr(kB64, c);
        // strchr also matches the string's terminating NUL, so a '\0' input character must be
        // refused separately.
        if (!f || c == '\0') return false;
        d = static_cast<int>(f - kB64);
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return true;
}

// Lets unique_ptr free the cipher context on every return path.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

// An environment variable can name either file. Otherwise the machine key has a fixed path, and
// the user key lives under the config home, or the path is empty if there is no home.
std::string KeyFilePath(Scope scope) {
  if (scope == Scope::Machine) {
    if (const char* p = std::getenv("KESTREL_MACHINE_KEY_FILE"); p && *p) return p;
    return "/etc/kestrelsoft/machine.key";
  }
  if (const char* p = std::getenv("KESTREL_USER_KEY_FILE"); p && *p) return p;
  std::string home = UserConfigHome();
  return home.empty() ? std::string() : home + "/kestrelsoft/dpapi.key";
}

// substr clips at the end, so text shorter than the marker simply compares unequal.
bool IsProtected(std::string_view stored) { return stored.substr(0, kMarker.size()) == kMarker; }

bool Protect(Scope scope, std::string_view clear, std::string& out, std::string* error) {
  KeyBytes key;
  if (!LoadKey(scope, true, key, error)) return false;
  // Blob layout: nonce at 0, ciphertext of clear.size() bytes at 12, tag right after it.
  std::string blob(kNonceBytes + clear.size() + kTagBytes, '\0');
  auto* b = reinterpret_cast<unsigned char*>(blob.data());
  std::string_view aad = Aad(scope);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The AAD goes in through an update with a null output buffer. GCM's final step emits no bytes,
  // so the tag is placed at 12 + clear.size() whatever len holds.
  bool ok = ctx && RAND_bytes(b, kNonceBytes) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), b) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), b + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(clear.data()),
                              static_cast<int>(clear.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), b + kNonceBytes + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, b + kNonceBytes + clear.size()) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    SetError(error, "encryption failed");
    return false;
  }
  // Base64 keeps the stored value free of line breaks and quotes.
  out = std::string(kMarker) + Base64Encode(b, blob.size());
  return true;
}

Result Unprotect(Scope scope, std::string_view stored, std::string& out, std::string* error) {
  if (!IsProtected(stored)) {
    out.assign(stored);
    return Result::Clear;
  }
  out.clear();
  std::string blob;
  // A blob must hold at least a nonce and a tag (28 bytes); anything shorter counts as damaged
  // before any key is read.
  if (!Base64Decode(stored.substr(kMarker.size()), blob) || blob.size() < kNonceBytes + kTagBytes) {
    SetError(error, "damaged protected value");
    return Result::Failed;
  }
  KeyBytes key;
  // Passing false means a missing key file fails here and is not created.
  if (!LoadKey(scope, false, key, error)) return Result::Failed;
  auto* b = reinterpret_cast<unsigned char*>(blob.data());
  size_t n = blob.size() - kNonceBytes - kTagBytes;
  std::string clear(n, '\0');
  std::string_view aad = Aad(scope);
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The expected tag must be set before DecryptFinal, which performs the check. A wrong key, the
  // other scope's label or any altered byte all fail at that step.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), b) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                              static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()), &len, b + kNonceBytes,
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, b + kNonceBytes + n) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(clear.data()) + len, &len) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    // Decrypted bytes written before the tag failed are wiped, so nothing unverified leaves the
    // function.
    OPENSSL_cleanse(clear.data(), clear.size());
    SetError(error, "the value was protected with another key or is damaged");
    return Result::Failed;
  }
  out = std::move(clear);
  return Result::Ok;
}

}  // namespace platform::protect
