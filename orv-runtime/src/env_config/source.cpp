/*
 * Finds and reads the profile files and returns their raw text together with the chosen profile
 * name; splitting that text into sections is not done here. load looks up the home directory once,
 * passes each source to load_config_file in list order, then reads ORV_PROFILE. A source is a
 * default location that an environment variable can replace, an explicit path, or text held in
 * memory. Trouble with a default location is logged and gives empty contents, whereas an
 * unreadable explicit path stops the whole load with a ProfileFileLoadError.
 */
#include "orv_runtime/env_config/source.hpp"

#include <vector>

#include "orv_kestro_types/tracing.hpp"
#include "orv_kestro_types/utf8.hpp"
#include "orv_runtime/env_config/parse.hpp"
#include "orv_runtime/fs_util.hpp"

namespace orv_runtime::env_config::source {

using orv_kestro_types::WipingText;
using orv_kestro_types::tracing::field;

namespace {

constexpr std::string_view kSourceTarget = "orv_runtime::env_config::source";

/// "error (debug)" or "error: cause (debug)": the context form of an error.
std::string context_text(const orv_kestro_types::Error& e) {
    return orv_kestro_types::display_chain(e) + " (" + e.debug() + ")";
}

/// Splits a path into its components: separators collapse, "." after the first component is
/// dropped, a trailing separator is ignored. A leading root is the component "/".
std::vector<std::string_view> components(std::string_view path) {
    // The views point into path, so the caller must keep that text alive. "/a//./b/" gives "/",
    // "a", "b", while "./a" keeps its leading "." and gives ".", "a".
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    if (!path.empty() && path.front() == '/') {
        out.push_back("/");
        while (pos < path.size() && path[pos] == '/') ++pos;
    }
    while (pos < path.size()) {
        // find returns npos for the last component, and min turns that into the end of the text.
        const std::size_t end = std::min(path.find('/', pos), path.size());
        const std::string_view comp = path.substr(pos, end - pos);
        if (!comp.empty() && !(comp == "." && !out.empty())) out.push_back(comp);
        pos = end;
        while (pos < path.size() && path[pos] == '/') ++pos;
    }
    return out;
}

void push_component(std::string& path, std::string_view comp) {
    // The check on the last character avoids a double separator: "/" plus "x" gives "/x", and "/h"
    // plus "x" gives "/h/x". An empty path gets no separator, which would make it absolute.
    if (!path.empty() && path.back() != '/') path.push_back('/');
    path.append(comp);
}

}  // namespace

std::string_view kind_name(ProfileSourceKind kind) noexcept {
    return kind == ProfileSourceKind::Config ? "Config" : "Credentials";
}

std::string_view override_variable(ProfileSourceKind kind) noexcept {
    return kind == ProfileSourceKind::Config ? "ORV_CONFIG_FILE" : "ORV_SHARED_CREDENTIALS_FILE";
}

std::string_view default_path(ProfileSourceKind kind) noexcept {
    return kind == ProfileSourceKind::Config ? "~/.orv/config" : "~/.orv/credentials";
}

void ProfileSourceFile::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    switch (variant_) {
        case Variant::Default:
            f.debug_tuple("Default").field(kind_).finish();
            return;
        case Variant::FilePath:
            f.debug_struct("FilePath").field("kind", kind_).field("path", path_).finish();
            return;
        case Variant::FileContents:
            // File contents may hold credentials, so a fixed marker is printed in their place.
            f.debug_struct("FileContents").field("kind", kind_).field("contents", "** redacted **").finish();
            return;
    }
}

ProfileSourceFiles ProfileSourceFiles::default_files() {
    ProfileSourceFiles files;
    // load keeps this order in its result: config first, credentials second.
    files.files.push_back(ProfileSourceFile::default_file(ProfileSourceKind::Config));
    files.files.push_back(ProfileSourceFile::default_file(ProfileSourceKind::Credentials));
    return files;
}

ProfileFileLoadError ProfileFileLoadError::could_not_read_file(CouldNotReadConfigFile inner) {
    // kind_ decides which member is filled: read_ here, parse_ in parse_error. display, debug and
    // source dereference by kind_ without checking, so the two must always be set together.
    ProfileFileLoadError e(Kind::CouldNotReadFile);
    e.read_.emplace(std::move(inner));
    return e;
}

ProfileFileLoadError ProfileFileLoadError::parse_error(parse::EnvConfigParseError inner) {
    ProfileFileLoadError e(Kind::ParseError);
    e.parse_ = std::make_shared<const parse::EnvConfigParseError>(std::move(inner));
    return e;
}

std::string ProfileFileLoadError::display() const {
    if (kind_ == Kind::CouldNotReadFile) return "could not read file `" + read_->path() + "`";
    return "could not parse profile file";
}

std::string ProfileFileLoadError::debug() const {
    if (kind_ == Kind::CouldNotReadFile) {
        return "CouldNotReadFile(CouldNotReadConfigFile { path: " +
               orv_kestro_types::debug::quoted(read_->path()) + ", cause: " + read_->cause().debug() + " })";
    }
    return "ParseError(" + parse_->debug() + ")";
}

const orv_kestro_types::Error* ProfileFileLoadError::source() const noexcept {
    // The returned pointer belongs to this error object and must not outlive what it holds.
    if (kind_ == Kind::CouldNotReadFile) return &read_->cause();
    return parse_.get();
}

std::optional<std::string> expand_home(std::string_view path, bool is_default_path,
                                       const std::optional<std::string>& home_dir) {
    const auto comps = components(path);
    // Only a first component that is exactly "~" is expanded. "~bob/x" and "a/~" come back
    // unchanged, with their separators as written.
    if (comps.empty() || comps.front() != "~") return std::string(path);
    std::string out;
    if (home_dir && !home_dir->empty()) {
        ORV_DEBUG(kSourceTarget, "performing home directory substitution", field("home", *home_dir),
                  field("path", path));
        // With home "/home/me", "~/.orv/config" splits into "~", ".orv", "config" and becomes
        // "/home/me/.orv/config".
        out = *home_dir;
    } else if (is_default_path) {
        // Read literally, `~/.orv/...` would be a directory named `~` in the working directory.
        return std::nullopt;
    } else if (home_dir) {
        // An empty home directory: the remaining components alone, as the path asks.
        ORV_DEBUG(kSourceTarget, "performing home directory substitution", field("home", *home_dir),
                  field("path", path));
    } else {
        ORV_WARN(
            kSourceTarget, "",
            field("HOME_EXPANSION_FAILURE_WARNING",
                  "home directory expansion was requested (via `~` character) for the profile config file "
                  "path, but no home directory could be determined"));
        // The tilde stays as an ordinary name, so "~/x" comes out as "~/x", relative to the
        // working directory. With an empty home directory out is still empty here, and the same
        // path becomes "x".
        out = "~";
    }
    // Starts at 1 because component 0 is the "~" already dealt with above.
    for (std::size_t i = 1; i < comps.size(); ++i) push_component(out, comps[i]);
    return out;
}

WipingText decode_profile_text(std::string_view path, WipingText bytes) {
    if (const auto bad = orv_kestro_types::check_utf8(bytes.expose())) {
        ORV_WARN(kSourceTarget, "config file did not contain utf-8 encoded data", field("path", path),
                 field("error", bad->debug()));
        // Text that is not UTF-8 is not an error for the caller: loading goes on as if the file
        // were empty.
        return WipingText();
    }
    return bytes;
}

std::expected<LoadedProfileFile, ProfileFileLoadError> load_config_file(
    const ProfileSourceFile& file, const std::optional<std::string>& home_dir, const orv_types::fs::Fs& fs,
    const orv_types::env::Env& env) {
    // These starting values are also the result when a default file can't be read: no path yet and
    // empty contents.
    LoadedProfileFile loaded{file.kind(), std::nullopt, WipingText()};
    switch (file.variant()) {
        case ProfileSourceFile::Variant::Default: {
            const std::string_view variable = override_variable(file.kind());
            const std::string_view default_text = default_path(file.kind());
            auto configured = env.get(variable);
            // A variable that is set counts as an override whatever its text, and expand_home then
            // no longer gives up when the home directory is unknown.
            const bool is_default = !configured.has_value();
            const std::string path = is_default ? std::string(default_text) : std::move(*configured);
            const auto expanded = expand_home(path, is_default, home_dir);
            if (!expanded) {
                ORV_DEBUG(kSourceTarget, "config file not found", field("path", path));
                // With no home directory the file is not looked for at all, and the unexpanded
                // path is recorded so that callers can still see which file was meant.
                loaded.path = path;
                break;
            }
            if (*expanded != path) {
                ORV_DEBUG(kSourceTarget, "home directory expanded", field("before", path),
                          field("after", *expanded));
            }
            // The recorded path is made valid UTF-8 for display, but the read below uses the exact
            // bytes, since a replaced character would name a different file.
            loaded.path = orv_kestro_types::utf8_lossy(*expanded);
            auto bytes = fs.read_to_end(*expanded);
            if (!bytes) {
                const auto& err = bytes.error();
                // The test compares the text, not is_default, so an override that spells out the
                // default path is also logged quietly when its file is absent. Any other override
                // that is not found gets a warning naming the variable.
                if (err.kind() == orv_types::fs::FsError::Kind::NotFound && path == default_text) {
                    ORV_DEBUG(kSourceTarget, "config file not found", field("path", *expanded));
                } else if (err.kind() == orv_types::fs::FsError::Kind::NotFound) {
                    ORV_WARN(kSourceTarget, "config file overridden via environment variable not found",
                             field("path", *expanded), field("env", variable));
                } else {
                    ORV_WARN(kSourceTarget, "failed to read config file", field("path", *expanded),
                             field("error", context_text(err)));
                }
                // Leaves the switch with path set and contents empty, so an unreadable default
                // file does not fail the load.
                break;
            }
            loaded.contents = decode_profile_text(*expanded, std::move(*bytes));
            break;
        }
        case ProfileSourceFile::Variant::FilePath: {
            // An explicit path is used as given, without expanding "~", and any read failure, even
            // not found, is returned to the caller.
            auto bytes = fs.read_to_end(file.path());
            if (!bytes) {
                return std::unexpected(ProfileFileLoadError::could_not_read_file(CouldNotReadConfigFile(
                    file.path(), std::make_shared<const orv_types::fs::FsError>(std::move(bytes.error())))));
            }
            loaded.path = orv_kestro_types::utf8_lossy(file.path());
            loaded.contents = decode_profile_text(file.path(), std::move(*bytes));
            break;
        }
        case ProfileSourceFile::Variant::FileContents:
            // Text given directly has no file behind it, so loaded.path stays nullopt.
            loaded.contents = file.contents();
            break;
    }
    // Logs the size and not the text, which may contain credentials.
    ORV_DEBUG(kSourceTarget, "config file loaded", field("path", loaded.path),
              field("size", loaded.contents.size()));
    return loaded;
}

std::expected<LoadedProfileSources, ProfileFileLoadError> load(const orv_types::env::Env& env,
                                                               const orv_types::fs::Fs& fs,
                                                               const ProfileSourceFiles& files) {
    // With NotWindows, home_dir consults HOME alone.
    const auto home = fs_util::home_dir(env, fs_util::Os::NotWindows);
    LoadedProfileSources out;
    for (const auto& file : files.files) {
        auto span = ORV_SPAN(orv_kestro_types::tracing::Level::Debug, kSourceTarget, "load_config_file",
                             field("file", file));
        auto loaded = load_config_file(file, home, fs, env);
        // The first failure ends the load, and files already read are dropped with out.
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        out.files.push_back(std::move(*loaded));
    }
    auto profile = env.get("ORV_PROFILE");
    out.profile = profile ? std::move(*profile) : std::string("default");
    return out;
}

}  // namespace orv_runtime::env_config::source
