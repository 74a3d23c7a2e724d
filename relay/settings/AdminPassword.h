// Setting the administrator password of the configuration pages from the
// command line (mobrelay set-admin-password): there is no built-in one.
#pragma once
#include <string>
#include <string_view>

namespace relay {

// Stores the password, protected with the machine key, as AdminPassword in
// section "Parameters" (created when absent). 0 on success; 87 for an empty
// password; the store's error otherwise (5 when the caller may not write the
// settings); -1 when the machine key cannot be used. error says why.
long SetAdminPassword(std::string_view password, std::string* error = nullptr);

}  // namespace relay
