/*
 * Protects an administrator password with the machine key and stores it in the settings section,
 * turning the store's error code into a message. An empty password is refused before anything is
 * protected or written. The section is opened only after protection succeeds.
 */
#include "relay/settings/AdminPassword.h"

#include "relay/settings/SettingsSection.h"

namespace relay {

long SetAdminPassword(std::string_view password, std::string* error) {
  if (password.empty()) {
    if (error) *error = "the password must not be empty";
    return platform::registry::error::kInvalidParameter;
  }
  platform::registry::Value value;
  if (!SettingsSection::Password("AdminPassword", password, value, error)) return -1;
  SettingsSection section = SettingsSection::Open();
  long r = section.Store({value});
  if (r != 0 && error) {
    *error = r == platform::registry::error::kAccessDenied
                 ? "the settings store may not be written by this user (error 5)"
                 : "the settings store could not be written (error " + std::to_string(r) + ")";
  }
  return r;
}

}  // namespace relay
