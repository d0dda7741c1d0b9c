#pragma once

#include <any>
#include <string>
#include <unordered_map>

#include "orv_kestro_types/error.hpp"

namespace orv_kestro_types::debug {
class Formatter;
}  // namespace orv_kestro_types::debug

namespace orv_kestro_runtime_api::http {

/// Typed per-message values, one per type; values must be copyable. The transport finds values
/// the SDK put here (the connection capture) in the message it sends.
class Extensions {
public:
    /// Stores the value, replacing an earlier value of the same type.
    template <class T>
    void insert(T value) {
        map_[orv_kestro_types::type_id_of<T>()] = std::move(value);
    }
    template <class T>
    const T* get() const noexcept {
        auto it = map_.find(orv_kestro_types::type_id_of<T>());
        return it == map_.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    template <class T>
    T* get_mut() noexcept {
        auto it = map_.find(orv_kestro_types::type_id_of<T>());
        return it == map_.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    template <class T>
    bool remove() {
        return map_.erase(orv_kestro_types::type_id_of<T>()) > 0;
    }
    std::size_t size() const noexcept { return map_.size(); }
    bool empty() const noexcept { return map_.empty(); }
    std::string debug() const { return "Extensions"; }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::unordered_map<orv_kestro_types::TypeId, std::any> map_;
};

}  // namespace orv_kestro_runtime_api::http
