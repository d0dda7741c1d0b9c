// The user's home directory, as the environment gives it.
#pragma once

#include <optional>
#include <string>

#include "orv_types/env.hpp"

namespace orv_runtime::fs_util {

enum class Os { Windows, NotWindows };

/// `HOME` when it is set to valid text (an empty value included); on Windows also `USERPROFILE`,
/// then `HOMEDRIVE` followed by `HOMEPATH`. Nothing else is consulted.
std::optional<std::string> home_dir(const orv_types::env::Env& env, Os os);

}  // namespace orv_runtime::fs_util
