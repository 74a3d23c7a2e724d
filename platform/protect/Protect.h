// Data protection in place of the Windows data-protection calls: AES-256-GCM
// with a key kept in a file, one per user (the dialog programs' settings
// files) and one for the machine (the service's password fields, readable by
// root only). A protected value is text without line breaks that begins with
// kMarker, so a value stored in the clear is still told apart and used.
//
// Key files: the user key at $XDG_CONFIG_HOME/kestrelsoft/dpapi.key, the
// machine key at /etc/kestrelsoft/machine.key; KESTREL_USER_KEY_FILE and
// KESTREL_MACHINE_KEY_FILE name other files (tests). A key file is created
// with mode 0600 the first time something is protected; there is no
// built-in key.
#pragma once
#include <string>
#include <string_view>

namespace platform::protect {

enum class Scope { CurrentUser, Machine };

inline constexpr std::string_view kMarker = "{KPROT1}";

enum class Result {
  Ok,      // a protected value, turned back
  Clear,   // not in the protected form: handed back unchanged
  Failed,  // protected, but not with this key (or damaged, or no key file)
};

std::string KeyFilePath(Scope scope);

bool IsProtected(std::string_view stored);

// Protects any bytes. False (with a reason in error) only when the key file
// can neither be read nor created.
bool Protect(Scope scope, std::string_view clear, std::string& out, std::string* error = nullptr);

// out receives the clear bytes for Ok and Clear, nothing for Failed. Never
// creates a key file.
Result Unprotect(Scope scope, std::string_view stored, std::string& out, std::string* error = nullptr);

}  // namespace platform::protect
