/*
 * Gives a request an invocation ID and sends it as a header. The interceptor obtains an ID before
 * the retry loop and puts it in the config bag; modify_before_transmit later reads it from there,
 * so attempts of one invocation carry the same ID. The default generator draws random UUIDs from a
 * mutex-guarded random number generator.
 */
#include "orv_runtime/invocation_id.hpp"

#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"

namespace orv_runtime::invocation_id {

DefaultInvocationIdGenerator::DefaultInvocationIdGenerator()
    : state_(std::make_shared<State>(orv_kestro_runtime::fast_rand::Rng::from_thread())) {}
// A fixed seed gives a repeatable sequence of IDs.
DefaultInvocationIdGenerator::DefaultInvocationIdGenerator(std::uint64_t seed)
    : state_(std::make_shared<State>(orv_kestro_runtime::fast_rand::Rng(seed))) {}
DefaultInvocationIdGenerator DefaultInvocationIdGenerator::with_seed(std::uint64_t seed) {
    return DefaultInvocationIdGenerator(seed);
}

void DefaultInvocationIdGenerator::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    // Prints fixed text, so formatting neither takes the lock nor shows the generator's state.
    f.debug_struct("DefaultInvocationIdGenerator")
        .field("rng", orv_kestro_types::debug::Raw{"Mutex { data: Rng { .. }, poisoned: false, .. }"})
        .finish();
}

InvocationId DefaultInvocationIdGenerator::next() const {
    std::uint8_t bytes[16];
    {
        // Both draws happen under one lock, so concurrent callers can't interleave their halves
        // and a seeded sequence stays in pairs.
        std::lock_guard lock(state_->mutex);
        const std::uint64_t a = state_->rng.next_u64();
        const std::uint64_t b = state_->rng.next_u64();
        for (int i = 0; i < 8; ++i) {
            // Lowest byte first: bytes[0] is the low 8 bits of a, and bytes[8] the low 8 bits of
            // b.
            bytes[i] = static_cast<std::uint8_t>(a >> (8 * i));
            bytes[8 + i] = static_cast<std::uint8_t>(b >> (8 * i));
        }
    }
    // The high half of byte 6 holds the UUID version, 4 for random: 0xab becomes 0x4b.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    // The top two bits of byte 8 become binary 10, the standard UUID variant: 0xff becomes 0xbf.
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before these bytes give groups of 8-4-4-4-12 hex digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[bytes[i] >> 4]);
        text.push_back(kHex[bytes[i] & 0x0f]);
    }
    auto value = api::http::HeaderValue::from_text(std::move(text));
    if (!value) orv_kestro_types::fatal("invocation ID must be a valid HTTP header value");
    return InvocationId{*std::move(value)};
}

std::expected<std::optional<InvocationId>, orv_kestro_types::BoxError>
DefaultInvocationIdGenerator::generate() const {
    return next();
}

api::client::Fallible InvocationIdInterceptor::modify_before_retry_loop(
    api::client::interceptors::BeforeTransmitViewMut&, const api::client::interceptors::RuntimeComponents&,
    api::client::ConfigBag& cfg) const {
    const auto* custom = cfg.load<SharedInvocationIdGenerator>();
    // A custom generator replaces the default completely: if it yields no ID, nothing is stored
    // and no header is sent.
    auto id = custom ? custom->generate() : default_.generate();
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id) cfg.interceptor_state().put(**std::move(id));
    return {};
}

api::client::Fallible InvocationIdInterceptor::modify_before_transmit(
    api::client::interceptors::BeforeTransmitViewMut& context,
    const api::client::interceptors::RuntimeComponents&, api::client::ConfigBag& cfg) const {
    auto& request = context.request_mut();
    const auto* id = cfg.load<InvocationId>();
    if (id == nullptr) return {};
    if (auto r = request.headers().append("vlr-sdk-invocation-id", id->value); !r) {
        return std::unexpected(std::make_unique<api::http::HttpError>(std::move(r.error())));
    }
    return {};
}

}  // namespace orv_runtime::invocation_id
