/*
 * Looks up variables either in the process environment or in a fixed map, so that code using get()
 * can be run against chosen values. A missing variable and a value that is not UTF-8 give
 * different errors, the latter keeping the raw bytes for its messages.
 */
#include "orv_types/env.hpp"

#include <cstdlib>

#include "orv_kestro_types/utf8.hpp"

namespace orv_types::env {

std::string EnvError::display() const {
    if (kind_ == Kind::NotPresent) return "environment variable not found";
    return "environment variable was not valid unicode: " +
           orv_kestro_types::debug::quoted(orv_kestro_types::utf8_lossy(raw_));
}

std::string EnvError::debug() const {
    if (kind_ == Kind::NotPresent) return "NotPresent";
    return "NotUnicode(" + orv_kestro_types::debug::quoted(orv_kestro_types::utf8_lossy(raw_)) + ")";
}

Env Env::from_slice(std::initializer_list<std::pair<std::string_view, std::string_view>> vars) {
    Map map;
    // A name listed twice keeps its last value.
    for (const auto& [k, v] : vars) map.insert_or_assign(std::string(k), std::string(v));
    return from_map(std::move(map));
}

std::expected<std::string, EnvError> Env::get(std::string_view name) const {
    // With a map the process environment is not consulted, and the name and UTF-8 checks below do
    // not apply.
    if (map_) {
        const auto it = map_->find(name);
        if (it == map_->end()) return std::unexpected(EnvError::not_present());
        return it->second;
    }
    // A name holding '=' or NUL can never be set; getenv would misread it.
    if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos)
        return std::unexpected(EnvError::not_present());
    // The temporary string supplies the terminating NUL that a string_view need not have.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::unexpected(EnvError::not_present());
    // Copied at once, because a later change to the environment may invalidate the pointer from
    // getenv.
    std::string text(value);
    if (!orv_kestro_types::is_utf8(text)) return std::unexpected(EnvError::not_unicode(std::move(text)));
    return text;
}

void Env::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_tuple("Env")
        .field_with([&](orv_kestro_types::debug::Formatter& g) {
            // The same test as in get() decides which source is shown.
            if (!map_) {
                g.write_str("Real");
                return;
            }
            g.debug_tuple("Fake").field(*map_).finish();
        })
        .finish();
}

}  // namespace orv_types::env
