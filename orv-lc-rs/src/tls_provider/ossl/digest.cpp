// DIGEST: SHA2-256, SHA2-384 and SHA2-512 on DigestStream, and SHA1 for certificate fingerprints.
#include <openssl/evp.h>

#include <cstring>
#include <limits>
#include <optional>
#include <strings.h>

#include "internal.hpp"

namespace orv_lc_rs::tls_provider::ossl {

// Gives libcrypto four hash functions by wrapping an incremental stream in provider callbacks.
// libcrypto picks an entry of the algorithm table by name, and that entry's dispatch table creates
// contexts bound to one algorithm by template argument. A context starts without a stream: init
// opens one, update feeds it, and final takes the result and drops it, so update and final return
// 0 until init has succeeded again. The name lookup stands apart from this path and hands out the
// addresses of the same algorithm objects, which callers can compare by pointer.
const digest::DigestAlgorithm kSha1{
    nullptr, 20, 20, 64, std::numeric_limits<uint64_t>::max(), digest::DigestAlgorithmId::SHA1};

const digest::DigestAlgorithm* digest_by_name(std::string_view name) {
    struct Entry {
        const char* name;
        const digest::DigestAlgorithm* algorithm;
    };
    static const Entry kNames[] = {
        {"SHA2-256", &digest::SHA256},
        {"SHA-256", &digest::SHA256},
        {"SHA256", &digest::SHA256},
        {"2.16.840.1.101.3.4.2.1", &digest::SHA256},
        {"SHA2-384", &digest::SHA384},
        {"SHA-384", &digest::SHA384},
        {"SHA384", &digest::SHA384},
        {"2.16.840.1.101.3.4.2.2", &digest::SHA384},
        {"SHA2-512", &digest::SHA512},
        {"SHA-512", &digest::SHA512},
        {"SHA512", &digest::SHA512},
        {"2.16.840.1.101.3.4.2.3", &digest::SHA512},
        {"SHA1", &kSha1},
        {"SHA-1", &kSha1},
        {"SSL3-SHA1", &kSha1},
        {"1.3.14.3.2.26", &kSha1},
    };
    for (const auto& entry : kNames) {
        // The lengths must agree first, because a comparison bounded by the view's length alone
        // would accept a prefix: "SHA2" would match "SHA2-256". The bound also means the view
        // needs no terminating null.
        if (name.size() == std::strlen(entry.name) &&
            strncasecmp(name.data(), entry.name, name.size()) == 0) {
            return entry.algorithm;
        }
    }
    return nullptr;
}

namespace {

struct DigestCtx {
    const digest::DigestAlgorithm* algorithm;
    // Empty before init, after final and after an init that failed.
    std::optional<digest::DigestStream> stream;
};

template <const digest::DigestAlgorithm* Algorithm>
void* digest_newctx(void*) {
    return new DigestCtx{Algorithm, std::nullopt};
}

void digest_freectx(void* vctx) { delete static_cast<DigestCtx*>(vctx); }

void* digest_dupctx(void* vctx) {
    auto* ctx = static_cast<DigestCtx*>(vctx);
    // The unique_ptr keeps ownership of the half-built copy in case duplicate() throws. A context
    // without a stream is copied as one without a stream.
    std::unique_ptr<DigestCtx> copy(new DigestCtx{ctx->algorithm, std::nullopt});
    if (ctx->stream) copy->stream.emplace(ctx->stream->duplicate());
    return copy.release();
}

int digest_init(void* vctx, const OSSL_PARAM[]) {
    auto* ctx = static_cast<DigestCtx*>(vctx);
    // The old stream goes first, so a failed create cannot leave earlier input behind for update
    // or final to continue.
    ctx->stream.reset();
    auto stream = digest::DigestStream::create(*ctx->algorithm);
    if (!stream) return 0;
    ctx->stream.emplace(std::move(*stream));
    return 1;
}

int digest_update(void* vctx, const unsigned char* in, size_t inl) {
    auto* ctx = static_cast<DigestCtx*>(vctx);
    if (!ctx->stream) return 0;
    // An empty update succeeds without touching the stream, so `in` may be null when `inl` is 0.
    if (inl != 0) ctx->stream->update({in, inl});
    return 1;
}

int digest_final(void* vctx, unsigned char* out, size_t* outl, size_t outsz) {
    auto* ctx = static_cast<DigestCtx*>(vctx);
    // The size test comes before finish() consumes the stream: SHA2-256 with outsz 31 returns 0,
    // and a later call with 32 bytes can still finish it.
    if (!ctx->stream || outsz < ctx->algorithm->output_len) return 0;
    digest::DigestOutput result = std::move(*ctx->stream).finish();
    ctx->stream.reset();
    std::memcpy(out, result.value.data(), result.len);
    *outl = result.len;
    return 1;
}

const OSSL_PARAM kDigestGettable[] = {
    OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_BLOCK_SIZE, nullptr),
    OSSL_PARAM_size_t(OSSL_DIGEST_PARAM_SIZE, nullptr),
    OSSL_PARAM_int(OSSL_DIGEST_PARAM_XOF, nullptr),
    OSSL_PARAM_int(OSSL_DIGEST_PARAM_ALGID_ABSENT, nullptr),
    OSSL_PARAM_END,
};

const OSSL_PARAM* digest_gettable_params(void*) { return kDigestGettable; }

template <const digest::DigestAlgorithm* Algorithm>
int digest_get_params(OSSL_PARAM params[]) {
    OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_BLOCK_SIZE);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, Algorithm->block_len)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_SIZE);
    if (p != nullptr && !OSSL_PARAM_set_size_t(p, Algorithm->output_len)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_XOF);
    if (p != nullptr && !OSSL_PARAM_set_int(p, 0)) return 0;
    p = OSSL_PARAM_locate(params, OSSL_DIGEST_PARAM_ALGID_ABSENT);
    if (p != nullptr && !OSSL_PARAM_set_int(p, 1)) return 0;
    return 1;
}

template <const digest::DigestAlgorithm* Algorithm>
const OSSL_DISPATCH kDigestFunctions[] = {
    {OSSL_FUNC_DIGEST_NEWCTX, ORV_DISPATCH_FN(digest_newctx<Algorithm>)},
    {OSSL_FUNC_DIGEST_FREECTX, ORV_DISPATCH_FN(digest_freectx)},
    {OSSL_FUNC_DIGEST_DUPCTX, ORV_DISPATCH_FN(digest_dupctx)},
    {OSSL_FUNC_DIGEST_INIT, ORV_DISPATCH_FN(digest_init)},
    {OSSL_FUNC_DIGEST_UPDATE, ORV_DISPATCH_FN(digest_update)},
    {OSSL_FUNC_DIGEST_FINAL, ORV_DISPATCH_FN(digest_final)},
    {OSSL_FUNC_DIGEST_GET_PARAMS, ORV_DISPATCH_FN(digest_get_params<Algorithm>)},
    {OSSL_FUNC_DIGEST_GETTABLE_PARAMS, ORV_DISPATCH_FN(digest_gettable_params)},
    {0, nullptr},
};

// The colon-separated names are aliases of one algorithm and match the entries of digest_by_name;
// a name added to one list belongs in the other too.
const OSSL_ALGORITHM kDigests[] = {
    {"SHA2-256:SHA-256:SHA256:2.16.840.1.101.3.4.2.1", kProperties, kDigestFunctions<&digest::SHA256>,
     nullptr},
    {"SHA2-384:SHA-384:SHA384:2.16.840.1.101.3.4.2.2", kProperties, kDigestFunctions<&digest::SHA384>,
     nullptr},
    {"SHA2-512:SHA-512:SHA512:2.16.840.1.101.3.4.2.3", kProperties, kDigestFunctions<&digest::SHA512>,
     nullptr},
    {"SHA1:SHA-1:SSL3-SHA1:1.3.14.3.2.26", kProperties, kDigestFunctions<&kSha1>, nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const OSSL_ALGORITHM* digest_algorithms() { return kDigests; }

}  // namespace orv_lc_rs::tls_provider::ossl
