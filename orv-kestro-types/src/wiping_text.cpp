#include "orv_kestro_types/wiping_text.hpp"

#include "orv_kestro_types/bytes.hpp"

#include <cstring>

namespace orv_kestro_types {

void secure_wipe(void* data, std::size_t size) noexcept {
    if (data == nullptr || size == 0) return;
    std::memset(data, 0, size);
    // The barrier makes the zeroed bytes observable, so the store above is never elided.
    __asm__ __volatile__("" : : "r"(data) : "memory");
}

namespace detail {
ReleaseHook wiping_release_hook = nullptr;
}  // namespace detail

WipingText::WipingText(std::string&& text) : buffer_(text.data(), text.size()) {
    secure_wipe(text.data(), text.capacity());
    text.clear();
}

WipingText::WipingText(WipingText&& other) noexcept : buffer_(std::move(other.buffer_)) {
    // A short text lives inside the object and is copied by the move: wipe the source's copy.
    other.wipe();
}

WipingText& WipingText::operator=(const WipingText& other) {
    if (this != &other) {
        wipe();
        buffer_.assign(other.buffer_.data(), other.buffer_.size());
    }
    return *this;
}

WipingText& WipingText::operator=(WipingText&& other) noexcept {
    if (this != &other) {
        wipe();
        buffer_ = std::move(other.buffer_);
        other.wipe();
    }
    return *this;
}

void WipingText::clear() noexcept {
    wipe();
    Buffer().swap(buffer_);
}

void WipingText::wipe() noexcept {
    secure_wipe(buffer_.data(), buffer_.size());
    buffer_.clear();
    // capacity() excludes the terminator slot; the block holds capacity() + 1 bytes.
    secure_wipe(buffer_.data(), buffer_.capacity() + 1);
}

}  // namespace orv_kestro_types

namespace orv_kestro_types {

Bytes Bytes::wiped_on_release(std::string owned) {
    Bytes out;
    out.size_ = owned.size();
    out.storage_ =
        std::shared_ptr<const std::string>(new std::string(std::move(owned)), [](const std::string* s) {
            auto* text = const_cast<std::string*>(s);
            secure_wipe(text->data(), text->capacity());
            delete text;
        });
    return out;
}

}  // namespace orv_kestro_types
