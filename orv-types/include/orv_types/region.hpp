// The region a client talks to.
#pragma once

#include <string>
#include <string_view>

namespace orv_types::region {

class Region {
public:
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
    template <class Formatter>
    void debug_fmt(Formatter& f) const {
        f.debug_tuple("Region").field(name()).finish();
    }

private:
    Region() = default;
    std::string_view static_;
    std::string owned_;
    bool is_static_ = true;
};

}  // namespace orv_types::region
