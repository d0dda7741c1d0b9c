// The executable's own file name and what follows from it: the client name and the default
// configuration path. The client kind is not stored; each use tests the name by its own rule.
#pragma once

#include <string>
#include <string_view>

namespace configure {

/// The file name of the running executable (symbolic links resolved by the system), computed once.
/// Ends the process with "Error retrieving executable file name." when it cannot be determined.
const std::string& exe_name();
/// exe_name() with every "configure" replaced by "keyvora".
const std::string& client_name();
/// "/opt/keyvora/etc/<client name>.cfg".
const std::string& default_path();

std::string client_name_for(std::string_view exe);
std::string default_path_for(std::string_view exe);

/// Valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace configure
