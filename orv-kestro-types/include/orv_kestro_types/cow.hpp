// Cow: a text that borrows its input when nothing had to change and owns a new text otherwise
// (unescaped JSON strings and XML texts).
#pragma once

#include <string>
#include <string_view>

namespace orv_kestro_types {

// Keeps one view for readers, aimed either at the caller's text, which must then outlive this
// object and its borrowed copies, or at the string held here.
class Cow {
public:
    static Cow borrowed(std::string_view text) { return Cow(text); }
    static Cow owned(std::string text) { return Cow(std::move(text)); }

    Cow(const Cow& other)
        : owned_(other.owned_), is_owned_(other.is_owned_), view_(is_owned_ ? owned_ : other.view_) {}
    // Short strings may sit inside the string object itself, so a move can change their address;
    // the view is therefore taken again from the new `owned_`.
    Cow(Cow&& other) noexcept
        : owned_(std::move(other.owned_)),
          is_owned_(other.is_owned_),
          view_(is_owned_ ? owned_ : other.view_) {}
    // The by-value parameter is already a separate object, so self-assignment by copy works too.
    Cow& operator=(Cow other) noexcept {
        owned_ = std::move(other.owned_);
        is_owned_ = other.is_owned_;
        view_ = is_owned_ ? std::string_view(owned_) : other.view_;
        return *this;
    }

    bool is_borrowed() const noexcept { return !is_owned_; }
    std::string_view view() const noexcept { return view_; }
    operator std::string_view() const noexcept { return view_; }
    std::string into_owned() && { return is_owned_ ? std::move(owned_) : std::string(view_); }

    friend bool operator==(const Cow& a, std::string_view b) noexcept { return a.view_ == b; }

private:
    explicit Cow(std::string_view text) : view_(text) {}
    explicit Cow(std::string text) : owned_(std::move(text)), is_owned_(true), view_(owned_) {}
    std::string owned_;
    bool is_owned_ = false;
    // Must stay last: members initialise in declaration order, and the constructors read `owned_`
    // and `is_owned_` to set it.
    std::string_view view_;
};

}  // namespace orv_kestro_types
