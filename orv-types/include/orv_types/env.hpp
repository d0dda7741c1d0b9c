// Env: the handle through which the SDK reads environment variables. Code never calls getenv
// itself; it asks an Env, which is either the real process environment or a fixed map a test
// supplies. Copies are cheap and share the map.
#pragma once

#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_types::env {

/// Why a variable could not be read: it is unset, or its value is not UTF-8 text.
class EnvError final : public orv_kestro_types::ErrorBase<EnvError> {
public:
    enum class Kind { NotPresent, NotUnicode };

    static EnvError not_present() { return EnvError(Kind::NotPresent, {}); }
    static EnvError not_unicode(std::string raw) { return EnvError(Kind::NotUnicode, std::move(raw)); }

    Kind kind() const noexcept { return kind_; }
    /// The raw bytes of a value that is not UTF-8 (empty for NotPresent).
    const std::string& raw() const noexcept { return raw_; }

    /// "environment variable not found", "environment variable was not valid unicode: \"..\""
    std::string display() const override;
    /// NotPresent, NotUnicode("..")
    std::string debug() const override;

private:
    EnvError(Kind kind, std::string raw) : kind_(kind), raw_(std::move(raw)) {}
    Kind kind_;
    std::string raw_;
};

class Env {
public:
    using Map = std::map<std::string, std::string, std::less<>>;

    /// The real process environment.
    Env() = default;
    static Env real() { return Env(); }
    /// A fixed set of variables; nothing else is visible.
    static Env from_map(Map vars) { return Env(std::make_shared<const Map>(std::move(vars))); }
    static Env from_slice(std::initializer_list<std::pair<std::string_view, std::string_view>> vars);

    /// The value of `name` as it stands (no trimming; an empty value is a value). The real
    /// environment is read at each call, so later changes are seen.
    std::expected<std::string, EnvError> get(std::string_view name) const;

    bool is_real() const noexcept { return map_ == nullptr; }

    /// Env(Real), Env(Fake({"A": "1"}))
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    explicit Env(std::shared_ptr<const Map> map) : map_(std::move(map)) {}
    std::shared_ptr<const Map> map_;  // null: the process environment
};

}  // namespace orv_types::env
