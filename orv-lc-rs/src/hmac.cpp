/*
 * Computes HMAC tags with a key that can be used repeatedly. HmacKey::create keys a context once,
 * and sign works on a duplicate, so the keyed state is not altered and the key setup is not
 * repeated per message. A failed create returns nullopt; failures after that are fatal.
 */
#include "orv_lc_rs/hmac.hpp"

#include "orv_kestro_types/error.hpp"

namespace orv_lc_rs::hmac {

LcHmacCtx::LcHmacCtx() noexcept { orv_lc::hmac_ctx_zero_init(&ctx_); }

LcHmacCtx::~LcHmacCtx() { orv_lc::hmac_ctx_wipe(&ctx_); }

// HMAC_CTX holds no pointers into itself: a byte copy is a working context.
LcHmacCtx::LcHmacCtx(LcHmacCtx&& other) noexcept : ctx_(other.ctx_) { orv_lc::hmac_ctx_wipe(&other.ctx_); }

LcHmacCtx& LcHmacCtx::operator=(LcHmacCtx&& other) noexcept {
    if (this != &other) {
        ctx_ = other.ctx_;
        orv_lc::hmac_ctx_wipe(&other.ctx_);
    }
    return *this;
}

// sign has no way to report an error, so a failed copy stops the program.
LcHmacCtx LcHmacCtx::duplicate() const {
    LcHmacCtx copy;
    if (orv_lc::hmac_ctx_copy(&copy.ctx_, &ctx_) != 1) orv_kestro_types::fatal("Unable to clone LcHmacCtx");
    return copy;
}

std::optional<HmacKey> HmacKey::create(const digest::DigestAlgorithm& algorithm,
                                       std::span<const uint8_t> key) {
    LcHmacCtx ctx;
    // A null key pointer re-arms a context; an empty key must key it, so point at something.
    static const uint8_t kEmpty = 0;
    const uint8_t* key_ptr = key.empty() ? &kEmpty : key.data();
    if (ORV_LC_SYMBOL(HMAC_Init_ex)(ctx.get(), key_ptr, key.size(), digest::digest_for_id(algorithm.id),
                                    nullptr) != 1) {
        return std::nullopt;
    }
    return HmacKey(algorithm, std::move(ctx));
}

void update(LcHmacCtx& ctx, std::span<const uint8_t> data) {
    if (orv_lc::hmac_update_bytes(ctx.get(), data.data(), data.size()) != 1) {
        orv_kestro_types::fatal("HMAC_Update failed");
    }
}

HmacTag finish(LcHmacCtx& ctx) {
    HmacTag tag;
    unsigned int len = 0;
    if (orv_lc::hmac_finish(ctx.get(), tag.value.data(), &len) != 1)
        orv_kestro_types::fatal("HMAC_Final failed");
    // The library reports the tag's real length, which depends on the digest; value may be longer.
    tag.len = len;
    return tag;
}

HmacTag HmacKey::sign(std::span<const uint8_t> message) const {
    // update and finish change the context they are given, so they must not get ctx_ itself.
    LcHmacCtx working = ctx_.duplicate();
    update(working, message);
    return finish(working);
}

}  // namespace orv_lc_rs::hmac
