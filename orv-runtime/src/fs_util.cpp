/*
 * Finds the user's home directory from environment variables, trying HOME first and the Windows
 * variables only when the caller asks for Windows.
 */
#include "orv_runtime/fs_util.hpp"

#include "orv_kestro_types/tracing.hpp"

namespace orv_runtime::fs_util {

namespace {
constexpr std::string_view kFsUtilTarget = "orv_runtime::fs_util";
}

std::optional<std::string> home_dir(const orv_types::env::Env& env, Os os) {
    using orv_kestro_types::tracing::field;
    if (auto home = env.get("HOME")) {
        ORV_DEBUG(kFsUtilTarget, "loaded home directory", field("src", "HOME"));
        return std::move(*home);
    }
    if (os != Os::Windows) return std::nullopt;
    if (auto profile = env.get("USERPROFILE")) {
        ORV_DEBUG(kFsUtilTarget, "loaded home directory", field("src", "USERPROFILE"));
        return std::move(*profile);
    }
    auto drive = env.get("HOMEDRIVE");
    auto path = env.get("HOMEPATH");
    // Both halves are needed, as neither is a full path alone: "C:" and "\Users\me" join to
    // "C:\Users\me".
    if (drive && path) {
        ORV_DEBUG(kFsUtilTarget, "loaded home directory", field("src", "HOMEDRIVE/HOMEPATH"));
        return *drive + *path;
    }
    return std::nullopt;
}

}  // namespace orv_runtime::fs_util
