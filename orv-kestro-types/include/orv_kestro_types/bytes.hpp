// An immutable, reference-counted byte sequence: copying a Bytes copies a reference, never the
// bytes, so a body, its rebuild function and its known contents can all share one buffer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace orv_kestro_types {

class Bytes {
public:
    Bytes() = default;
    /// Takes the string's storage over without copying.
    explicit Bytes(std::string owned)
        : storage_(std::make_shared<const std::string>(std::move(owned))), size_(storage_->size()) {}
    static Bytes copy_from(std::string_view text) { return Bytes(std::string(text)); }
    /// Takes the string's storage over; its whole capacity is wiped when the last holder lets it
    /// go (for bodies that carry secrets).
    static Bytes wiped_on_release(std::string owned);

    const char* data() const noexcept { return storage_ ? storage_->data() + offset_ : ""; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::string_view view() const noexcept { return {data(), size_}; }
    std::string to_string() const { return std::string(view()); }

    /// A view of part of the same buffer (shares the storage). Out-of-range parts are clamped.
    Bytes slice(std::size_t offset, std::size_t length) const noexcept {
        Bytes out = *this;
        if (offset > size_) offset = size_;
        if (length > size_ - offset) length = size_ - offset;
        out.offset_ += offset;
        out.size_ = length;
        return out;
    }
    /// True when both share one storage (for tests of the no-copy rules).
    bool shares_storage_with(const Bytes& other) const noexcept {
        return storage_ && storage_ == other.storage_;
    }

    friend bool operator==(const Bytes& a, const Bytes& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const Bytes& a, std::string_view b) noexcept { return a.view() == b; }

private:
    std::shared_ptr<const std::string> storage_;
    std::size_t offset_ = 0;
    std::size_t size_ = 0;
};

/// Bytes in the escaped byte-string form debug output uses: b"..." with printable ASCII as is,
/// \" \\ \n \r \t \0 escaped and every other byte as \xNN.
std::string escape_byte_string(std::string_view bytes);

}  // namespace orv_kestro_types
