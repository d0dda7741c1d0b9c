// The region a client talks to.
#pragma once

#include "orv_kestro_types/config_bag.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_async/now_or_later.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_types::region {

class Region;
using ProvideRegionFuture = orv_kestro_async::future::NowOrLater<std::optional<Region>>;

/// Where a region comes from. A provider that finds none answers nothing; there is no error.
class ProvideRegion {
public:
    virtual ~ProvideRegion() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual ProvideRegionFuture region() const = 0;
};

/// A region is itself a provider that answers at once with a copy of itself, so a fixed region can
/// stand wherever a region provider is expected.
class Region final : public ProvideRegion {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    /// A region naming a program constant (a literal); copies share it.
    static Region from_static(std::string_view name) noexcept {
        Region r;
        r.static_ = name;
        return r;
    }
    /// A region owning its name; copies own a copy.
    explicit Region(std::string name) : owned_(std::move(name)), is_static_(false) {}

    std::string_view name() const noexcept { return is_static_ ? static_ : std::string_view(owned_); }
    /// The display form is the name as it stands.
    std::string display() const { return std::string(name()); }
    bool is_static() const noexcept { return is_static_; }

    friend bool operator==(const Region& a, const Region& b) noexcept { return a.name() == b.name(); }

    /// Region("us-east-1")
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("Region").field(name()).finish();
    }

    ProvideRegionFuture region() const override;

private:
    Region() = default;
    std::string_view static_;
    std::string owned_;
    bool is_static_ = true;
};

inline ProvideRegionFuture Region::region() const {
    return ProvideRegionFuture::ready(std::optional<Region>(*this));
}

}  // namespace orv_types::region
