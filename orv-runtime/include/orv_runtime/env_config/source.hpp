// Which profile files are read and from where: the default configuration and credentials files (or
// the files their override variables name), files given by path, or contents given directly.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/wiping_text.hpp"
#include "orv_types/env.hpp"
#include "orv_types/fs.hpp"

namespace orv_runtime::env_config::parse {
class EnvConfigParseError;
}

namespace orv_runtime::env_config::source {

enum class ProfileSourceKind { Config, Credentials };

/// "Config" or "Credentials".
std::string_view kind_name(ProfileSourceKind kind) noexcept;
inline void debug_fmt(orv_kestro_types::debug::Formatter& f, ProfileSourceKind kind) {
    f.write_str(kind_name(kind));
}
/// "ORV_CONFIG_FILE" or "ORV_SHARED_CREDENTIALS_FILE".
std::string_view override_variable(ProfileSourceKind kind) noexcept;
/// "~/.orv/config" or "~/.orv/credentials".
std::string_view default_path(ProfileSourceKind kind) noexcept;

/// One entry of the list of profile files.
class ProfileSourceFile {
public:
    enum class Variant { Default, FilePath, FileContents };

    /// The standard file of the kind (its override variable, else the default path).
    static ProfileSourceFile default_file(ProfileSourceKind kind) { return {Variant::Default, kind, {}, {}}; }
    /// A file at a path the program names; read exactly as given.
    static ProfileSourceFile file_path(ProfileSourceKind kind, std::string path) {
        return {Variant::FilePath, kind, std::move(path), {}};
    }
    /// The contents themselves; nothing is read.
    static ProfileSourceFile file_contents(ProfileSourceKind kind, orv_kestro_types::WipingText contents) {
        return {Variant::FileContents, kind, {}, std::move(contents)};
    }

    Variant variant() const noexcept { return variant_; }
    ProfileSourceKind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    const orv_kestro_types::WipingText& contents() const noexcept { return contents_; }

    /// Default(Config), FilePath { kind: Config, path: ".." },
    /// FileContents { kind: .., contents: "** redacted **" }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    ProfileSourceFile(Variant v, ProfileSourceKind k, std::string p, orv_kestro_types::WipingText c)
        : variant_(v), kind_(k), path_(std::move(p)), contents_(std::move(c)) {}
    Variant variant_;
    ProfileSourceKind kind_;
    std::string path_;
    orv_kestro_types::WipingText contents_;
};

/// The ordered list of profile files; later files win key by key.
struct ProfileSourceFiles {
    std::vector<ProfileSourceFile> files;

    /// The configuration file, then the credentials file.
    static ProfileSourceFiles default_files();

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("ProfileFiles").field("files", files).finish();
    }
};

struct LoadedProfileFile {
    ProfileSourceKind kind;
    /// The path read (expanded for a default file); none for given contents.
    std::optional<std::string> path;
    orv_kestro_types::WipingText contents;
};

struct LoadedProfileSources {
    std::vector<LoadedProfileFile> files;
    /// `ORV_PROFILE` when set (even empty), else "default".
    std::string profile;
};

/// A file named by the program that could not be read.
class CouldNotReadConfigFile {
public:
    CouldNotReadConfigFile(std::string path, std::shared_ptr<const orv_types::fs::FsError> cause)
        : path_(std::move(path)), cause_(std::move(cause)) {}
    const std::string& path() const noexcept { return path_; }
    const orv_types::fs::FsError& cause() const noexcept { return *cause_; }

private:
    std::string path_;
    std::shared_ptr<const orv_types::fs::FsError> cause_;
};

/// Loading or parsing the profile files failed. Copies share the cause.
class ProfileFileLoadError final : public orv_kestro_types::ErrorBase<ProfileFileLoadError> {
public:
    enum class Kind { CouldNotReadFile, ParseError };

    static ProfileFileLoadError could_not_read_file(CouldNotReadConfigFile inner);
    static ProfileFileLoadError parse_error(parse::EnvConfigParseError inner);

    Kind kind() const noexcept { return kind_; }
    /// The unread file (CouldNotReadFile only).
    const CouldNotReadConfigFile* could_not_read() const noexcept { return read_ ? &*read_ : nullptr; }
    /// The parse error (ParseError only).
    const parse::EnvConfigParseError* parse_error_value() const noexcept { return parse_.get(); }

    /// "could not read file `p`", "could not parse profile file"
    std::string display() const override;
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override;

private:
    explicit ProfileFileLoadError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<CouldNotReadConfigFile> read_;
    std::shared_ptr<const parse::EnvConfigParseError> parse_;
};

/// Expands a leading `~` component to the home directory. A default path that needs a home
/// directory which is unknown or empty gives nothing: it is not read (a relative `~` directory in the
/// working directory must never supply profiles). Any other path whose `~` cannot be expanded is
/// kept with its `~` (after a warning).
std::optional<std::string> expand_home(std::string_view path, bool is_default_path,
                                       const std::optional<std::string>& home_dir);

/// The bytes as text when they are UTF-8; otherwise a warning and empty text.
orv_kestro_types::WipingText decode_profile_text(std::string_view path, orv_kestro_types::WipingText bytes);

/// Loads one entry. Only a FilePath entry can fail.
std::expected<LoadedProfileFile, ProfileFileLoadError> load_config_file(
    const ProfileSourceFile& file, const std::optional<std::string>& home_dir, const orv_types::fs::Fs& fs,
    const orv_types::env::Env& env);

/// Loads every entry in order (stopping at the first failure) and reads the selected profile name.
std::expected<LoadedProfileSources, ProfileFileLoadError> load(const orv_types::env::Env& env,
                                                               const orv_types::fs::Fs& fs,
                                                               const ProfileSourceFiles& files);

}  // namespace orv_runtime::env_config::source
