#include "orv_credential_types/secret_text.hpp"

#include <string.h>

namespace orv_credential_types {

SecretText::SecretText(std::string_view text) {
    // One allocation of exactly the needed size, so no intermediate buffer is left unwiped.
    text_.reserve(text.size());
    text_.assign(text);
}

SecretText& SecretText::operator=(const SecretText& other) {
    if (this != &other) {
        wipe();
        SecretText copy(other.view());
        text_.swap(copy.text_);
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    if (this != &other) {
        wipe();
        text_.swap(other.text_);
        other.wipe();
    }
    return *this;
}

void SecretText::wipe() noexcept {
    // explicit_bzero is not removed by the optimiser even though the buffer dies right after.
    // capacity() excludes the terminator slot, so wipe one byte more.
    explicit_bzero(text_.data(), text_.capacity() + 1);
    text_.clear();
}

}  // namespace orv_credential_types
