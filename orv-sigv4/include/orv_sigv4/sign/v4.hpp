// The cryptographic and calendar core of request signing: the per-day signing key, the signature
// over a string to sign, the two compact date texts, and the parameters every signer receives.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orv_kestro_runtime_api/client/identity.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_sigv4::sign::v4 {

using SystemTime = std::chrono::system_clock::time_point;
using orv_kestro_runtime_api::client::identity::Identity;

/// The 32-byte key that signs one day's strings to sign for one region and service. Wiped when
/// it goes; never printed.
class SigningKey {
public:
    explicit SigningKey(const std::array<std::uint8_t, 32>& bytes) noexcept : bytes_(bytes) {}
    SigningKey(SigningKey&& other) noexcept : bytes_(other.bytes_) { other.bytes_.fill(0); }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    ~SigningKey();
    const std::array<std::uint8_t, 32>& bytes() const noexcept { return bytes_; }

private:
    std::array<std::uint8_t, 32> bytes_;
};

/// HMAC chain over "ORV4" + secret, the date, the region, the name and "orv4_request".
SigningKey generate_signing_key(std::string_view secret, SystemTime time, std::string_view region,
                                std::string_view name);
/// The HMAC of the string to sign under the key, as 64 lower-case hex digits.
std::string calculate_signature(const SigningKey& key, std::string_view string_to_sign);
/// YYYYMMDD of the time's UTC date.
std::string format_date(SystemTime time);
/// YYYYMMDDTHHMMSSZ of the time in UTC, the sub-second part dropped.
std::string format_date_time(SystemTime time);

/// Lower-case hex SHA-256 of the bytes.
std::string sha256_hex_string(std::string_view bytes);
/// Lower-case hex of raw bytes.
std::string hex_lower(const std::uint8_t* data, std::size_t len);

/// The signing-parameter builder's error: the first field that was not set.
class BuildError final : public orv_kestro_types::ErrorBase<BuildError> {
public:
    explicit BuildError(std::string_view reason) : reason_(reason) {}
    std::string_view reason() const noexcept { return reason_; }
    std::string display() const override { return std::string(reason_); }
    std::string debug() const override {
        return "BuildError { reason: " + orv_kestro_types::debug::quoted(reason_) + " }";
    }

private:
    std::string_view reason_;
};

/// What a signer needs besides the text it signs. Borrows the identity, region and name; the
/// settings are the signer kind's own (request and chunk signers: SigningSettings; event-stream
/// messages: std::monostate).
template <class Settings>
struct SigningParams {
    const Identity* identity;
    std::string_view region;
    std::string_view name;
    SystemTime time;
    Settings settings;

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        auto s = f.debug_struct("SigningParams");
        s.field("identity", *identity).field("region", region).field("name", name).field("time", time);
        if constexpr (std::is_same_v<Settings, std::monostate>) {
            s.field("settings", orv_kestro_types::debug::Raw{"()"});
        } else {
            s.field("settings", settings);
        }
        s.finish();
    }
};

template <class Settings>
class SigningParamsBuilder {
public:
    SigningParamsBuilder& identity(const Identity& v) {
        identity_ = &v;
        return *this;
    }
    SigningParamsBuilder& region(std::string_view v) {
        region_ = v;
        return *this;
    }
    SigningParamsBuilder& name(std::string_view v) {
        name_ = v;
        return *this;
    }
    SigningParamsBuilder& time(SystemTime v) {
        time_ = v;
        return *this;
    }
    SigningParamsBuilder& settings(Settings v) {
        settings_ = std::move(v);
        return *this;
    }
    /// Checks identity, region, name, time, settings in that order; the first missing one decides.
    std::expected<SigningParams<Settings>, BuildError> build() const {
        if (identity_ == nullptr) return std::unexpected(BuildError("identity is required"));
        if (!region_) return std::unexpected(BuildError("region is required"));
        if (!name_) return std::unexpected(BuildError("name is required"));
        if (!time_) return std::unexpected(BuildError("time is required"));
        if (!settings_) return std::unexpected(BuildError("settings are required"));
        return SigningParams<Settings>{identity_, *region_, *name_, *time_, *settings_};
    }

private:
    const Identity* identity_ = nullptr;
    std::optional<std::string_view> region_;
    std::optional<std::string_view> name_;
    std::optional<SystemTime> time_;
    std::optional<Settings> settings_;
};

}  // namespace orv_sigv4::sign::v4
