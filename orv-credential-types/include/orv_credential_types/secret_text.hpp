// Text that holds a secret (access key ids, secret keys, session tokens, access tokens). Its storage
// is wiped over its whole capacity before it is released, and it never converts to std::string on
// its own, so a secret does not end up in a log line by accident.
#pragma once

#include <string>
#include <string_view>

namespace orv_credential_types {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string_view text);
    /// Takes over the caller's buffer (no copy is left behind).
    explicit SecretText(std::string&& text) noexcept : text_(std::move(text)) {}
    SecretText(const SecretText& other) : SecretText(other.view()) {}
    SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
    SecretText& operator=(const SecretText& other);
    SecretText& operator=(SecretText&& other) noexcept;
    ~SecretText() { wipe(); }

    /// The secret, borrowed; callers must not copy it into plain strings that outlive their use.
    std::string_view view() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }
    std::size_t size() const noexcept { return text_.size(); }

    /// Overwrites every byte up to the capacity with zero and sets the length to 0.
    void wipe() noexcept;

    friend bool operator==(const SecretText& a, const SecretText& b) noexcept { return a.text_ == b.text_; }

private:
    std::string text_;
};

}  // namespace orv_credential_types
