// HMAC keys over ORV-LC's HMAC contexts. The key bytes live only inside the keyed C context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "orv_lc/hmac.h"
#include "orv_lc_rs/digest.hpp"

namespace orv_lc_rs::hmac {

/// Sole owner of one C HMAC context; the whole context is overwritten with zeros on release.
class LcHmacCtx {
public:
    LcHmacCtx() noexcept;
    ~LcHmacCtx();
    LcHmacCtx(LcHmacCtx&& other) noexcept;
    LcHmacCtx& operator=(LcHmacCtx&& other) noexcept;
    LcHmacCtx(const LcHmacCtx&) = delete;
    LcHmacCtx& operator=(const LcHmacCtx&) = delete;

    /// An independent copy; a failing copy is fatal ("Unable to clone LcHmacCtx").
    LcHmacCtx duplicate() const;

    orv_lc::HMAC_CTX* get() noexcept { return &ctx_; }
    const orv_lc::HMAC_CTX* get() const noexcept { return &ctx_; }

private:
    orv_lc::HMAC_CTX ctx_;
};

/// An HMAC result: the digest's output length in use.
struct HmacTag {
    std::array<uint8_t, digest::kMaxOutputLen> value{};
    std::size_t len = 0;

    std::span<const uint8_t> as_bytes() const { return {value.data(), len}; }
};

class HmacKey {
public:
    /// A key, or nothing when the C library refuses it.
    static std::optional<HmacKey> create(const digest::DigestAlgorithm& algorithm,
                                         std::span<const uint8_t> key);

    /// The tag of the message; the key stays usable. C failures are fatal.
    HmacTag sign(std::span<const uint8_t> message) const;

    /// An independent key with the same keyed context.
    HmacKey duplicate() const { return HmacKey(*algorithm_, ctx_.duplicate()); }

    /// Starts a running HMAC: a copy of the keyed context that the caller feeds and finishes.
    LcHmacCtx begin() const { return ctx_.duplicate(); }

    const digest::DigestAlgorithm& algorithm() const { return *algorithm_; }

private:
    HmacKey(const digest::DigestAlgorithm& algorithm, LcHmacCtx ctx)
        : algorithm_(&algorithm), ctx_(std::move(ctx)) {}
    const digest::DigestAlgorithm* algorithm_;
    LcHmacCtx ctx_;
};

/// Feeds bytes to a running HMAC context; fatal ("HMAC_Update failed") when the C library refuses.
void update(LcHmacCtx& ctx, std::span<const uint8_t> data);
/// Finishes a running HMAC context into a tag; fatal ("HMAC_Final failed") on failure.
HmacTag finish(LcHmacCtx& ctx);

}  // namespace orv_lc_rs::hmac
