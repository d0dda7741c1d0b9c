// Where the value of a shared-configuration setting came from, so a client can tell a value the
// program set itself from one found in the environment or a profile.
#pragma once

#include <cstdint>
#include <string_view>

namespace orv_types::origin {

enum class OriginKind : std::uint8_t {
    Imds = 0,
    ProfileFile = 1,
    EnvironmentVariable = 2,
    Programmatic = 3,
    Unknown = 4
};

/// Whether the value was found in a setting shared by all services or in one for this service only.
enum class OriginScope : std::uint8_t { Shared = 0, Service = 1 };

class Origin {
public:
    static constexpr Origin imds() noexcept { return Origin(OriginKind::Imds, OriginScope::Shared); }
    static constexpr Origin profile_file(OriginScope scope) noexcept {
        return Origin(OriginKind::ProfileFile, scope);
    }
    static constexpr Origin environment_variable(OriginScope scope) noexcept {
        return Origin(OriginKind::EnvironmentVariable, scope);
    }
    static constexpr Origin programmatic(OriginScope scope) noexcept {
        return Origin(OriginKind::Programmatic, scope);
    }
    static constexpr Origin shared_programmatic() noexcept { return programmatic(OriginScope::Shared); }
    static constexpr Origin unknown() noexcept { return Origin(OriginKind::Unknown, OriginScope::Shared); }

    constexpr OriginKind kind() const noexcept { return kind_; }
    /// Meaningful for ProfileFile, EnvironmentVariable and Programmatic only.
    constexpr OriginScope scope() const noexcept { return scope_; }
    constexpr bool has_scope() const noexcept {
        return kind_ == OriginKind::ProfileFile || kind_ == OriginKind::EnvironmentVariable ||
               kind_ == OriginKind::Programmatic;
    }
    /// True for a value the program set itself, whatever the scope.
    constexpr bool is_client_config() const noexcept { return kind_ == OriginKind::Programmatic; }

    friend constexpr bool operator==(Origin a, Origin b) noexcept {
        return a.kind_ == b.kind_ && (!a.has_scope() || a.scope_ == b.scope_);
    }

    /// Origin { inner: ProfileFile(Shared) }, Origin { inner: Unknown }
    template <class Formatter>
    void debug_fmt(Formatter& f) const {
        f.write_str("Origin { inner: ").write_str(kind_name());
        if (has_scope())
            f.write_str("(").write_str(scope_ == OriginScope::Shared ? "Shared" : "Service").write_str(")");
        f.write_str(" }");
    }

    constexpr std::string_view kind_name() const noexcept {
        switch (kind_) {
            case OriginKind::Imds:
                return "Imds";
            case OriginKind::ProfileFile:
                return "ProfileFile";
            case OriginKind::EnvironmentVariable:
                return "EnvironmentVariable";
            case OriginKind::Programmatic:
                return "Programmatic";
            case OriginKind::Unknown:
                return "Unknown";
        }
        return "Unknown";
    }

private:
    constexpr Origin(OriginKind kind, OriginScope scope) noexcept : kind_(kind), scope_(scope) {}
    OriginKind kind_;
    OriginScope scope_;
};

}  // namespace orv_types::origin
