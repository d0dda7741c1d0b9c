// The default provider record and the libssl contexts made from it: the record's tables, and the
// ClientHello a client context writes, parsed from the wire.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_lc_rs/tls_provider/ecdhe.hpp"
#include "orv_lc_rs/tls_provider/kem.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_lc_rs/tls_provider/ossl_verify.hpp"
#include "orv_lc_rs/tls_provider/provider.hpp"

namespace {

using namespace orv_lc_rs::tls_provider;
namespace ossl = orv_lc_rs::tls_provider::ossl;
using Codes = std::vector<uint16_t>;

// Marks the one hybrid group in the record. The tests below use it to expect a hybrid component
// and no TLS 1.2 use for that group, and the reverse for the classical ones.
constexpr NamedGroup kHybrid = 0x11EC;

// Keeps the record's order, so comparing the result with kSuiteOrder checks preference as well as
// membership. An entry holds either a TLS 1.3 or a TLS 1.2 suite pointer, and suite_of gives the
// code for both.
Codes suite_codes(const TlsProviderRecord& record) {
    Codes codes;
    for (const auto& entry : record.cipher_suites) codes.push_back(static_cast<uint16_t>(suite_of(entry)));
    return codes;
}

Codes group_codes(const TlsProviderRecord& record) {
    Codes codes;
    for (const auto* group : record.kx_groups) codes.push_back(group->name());
    return codes;
}

// Three TLS 1.3 suites come first, then the ECDSA and the RSA suites of TLS 1.2. Other tests rely
// on this layout: shortening the list to three entries leaves TLS 1.3 alone.
const Codes kSuiteOrder = {0x1302, 0x1301, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8};
// X25519MLKEM768, X25519, secp256r1 and secp384r1. The first entry matters most, because it is the
// group the client sends its key share for.
const Codes kGroupOrder = {0x11EC, 0x001D, 0x0017, 0x0018};
// The signature schemes offered, in the order of the verification mapping.
const Codes kSchemeOrder = {0x0503, 0x0403, 0x0603, 0x0807, 0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};

TEST(TlsProviderRecord, ListsInPreferenceOrderFreshPerCall) {
    TlsProviderRecord a = default_crypto_provider();
    TlsProviderRecord b = default_crypto_provider();
    EXPECT_EQ(suite_codes(a), kSuiteOrder);
    EXPECT_EQ(group_codes(a), kGroupOrder);
    // The entries are pointers, so equality here means that both records refer to the same suite
    // objects, not merely to equal ones.
    EXPECT_EQ(a.cipher_suites, b.cipher_suites);
    EXPECT_EQ(a.kx_groups, b.kx_groups);
    // Independent lists over the same static objects.
    EXPECT_NE(a.cipher_suites.data(), b.cipher_suites.data());
    EXPECT_NE(a.kx_groups.data(), b.kx_groups.data());
    // Shrinks one record and then reads the other: a caller may narrow its own lists without
    // changing what another caller got.
    a.cipher_suites.pop_back();
    a.kx_groups.clear();
    EXPECT_EQ(suite_codes(b), kSuiteOrder);
    EXPECT_EQ(group_codes(b), kGroupOrder);
    EXPECT_EQ(b.kx_groups[0], &X25519MLKEM768);
    EXPECT_EQ(b.kx_groups[1], &X25519);
    // Two roles, one object: the random source and the key provider are the same pointer.
    EXPECT_EQ(b.secure_random, b.key_provider);
    // The verification set is the static one, unchanged.
    EXPECT_EQ(b.verification_algorithms.all.data(), verify::all.data());
    // The data pointer alone would also match a view cut short, so the length is checked with it.
    // For the mapping, the scheme list below does the same job.
    EXPECT_EQ(b.verification_algorithms.all.size(), 19u);
    EXPECT_EQ(b.verification_algorithms.mapping.data(), verify::mapping.data());
    Codes schemes;
    for (const auto& entry : b.verification_algorithms.mapping) schemes.push_back(entry.scheme);
    EXPECT_EQ(schemes, kSchemeOrder);
}

// Walks the record and the case table in step, so row i must describe the suite at position i of
// the default order.
TEST(TlsProviderRecord, SuiteRecords) {
    struct Case {
        uint16_t code;
        bool tls13;
        const TlsHash* hash;
        std::size_t key_len;
        uint64_t limit;
        bool rsa;  // TLS 1.2: the RSA scheme list, else the ECDSA one
    };
    // The GCM limit is 2^24 = 16777216; none is the largest uint64_t, meaning no practical limit.
    // The TLS 1.2 branch also uses the limit to tell GCM rows from ChaCha20-Poly1305 rows.
    const uint64_t gcm = uint64_t{1} << 24, none = ~uint64_t{0};
    const Case cases[] = {
        {0x1302, true, &TLS_HASH_SHA384, 32, gcm, false},  {0x1301, true, &TLS_HASH_SHA256, 16, gcm, false},
        {0x1303, true, &TLS_HASH_SHA256, 32, none, false}, {0xC02C, false, &TLS_HASH_SHA384, 32, gcm, false},
        {0xC02B, false, &TLS_HASH_SHA256, 16, gcm, false}, {0xCCA9, false, &TLS_HASH_SHA256, 32, none, false},
        {0xC030, false, &TLS_HASH_SHA384, 32, gcm, true},  {0xC02F, false, &TLS_HASH_SHA256, 16, gcm, true},
        {0xCCA8, false, &TLS_HASH_SHA256, 32, none, true},
    };
    // The order counts in the comparison below, and it differs from the verification mapping:
    // 0x0603 leads 0x0503 and 0x0403 here, while kSchemeOrder puts it after them.
    const Codes ecdsa_schemes = {0x0807, 0x0603, 0x0503, 0x0403};
    const Codes rsa_schemes = {0x0806, 0x0805, 0x0804, 0x0601, 0x0501, 0x0401};
    TlsProviderRecord record = default_crypto_provider();
    // Must stop the test on a mismatch, since the loop indexes the record by the table's size and
    // would run past a shorter list.
    ASSERT_EQ(record.cipher_suites.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.code);
        const auto& entry = record.cipher_suites[i];
        // Fatal as well: std::get below throws if the entry holds the other kind of suite.
        ASSERT_EQ(std::holds_alternative<const Tls13Suite*>(entry), c.tls13);
        if (c.tls13) {
            const Tls13Suite& s = *std::get<const Tls13Suite*>(entry);
            EXPECT_EQ(s.hash, c.hash);
            EXPECT_EQ(s.confidentiality_limit, c.limit);
            EXPECT_EQ(s.aead->aead_key_length(), c.key_len);
            // Compares addresses: the key schedule must use the very algorithm object that the
            // suite's transcript hash uses, for HMAC and for HKDF alike.
            EXPECT_EQ(s.hkdf->hmac_algorithm, s.hash->algorithm);
            EXPECT_EQ(s.hkdf->hkdf_algorithm, s.hash->algorithm);
            ASSERT_NE(s.quic, nullptr);
            EXPECT_EQ(s.quic->key_length(), c.key_len);
            EXPECT_EQ(s.quic->header_algorithm->key_len, c.key_len);
            // TLS records and QUIC packets of one suite must share the same AEAD algorithm object.
            EXPECT_EQ(&s.aead->algorithm(), s.quic->packet_algorithm);
        } else {
            const Tls12Suite& s = *std::get<const Tls12Suite*>(entry);
            EXPECT_EQ(s.hash, c.hash);
            EXPECT_EQ(s.confidentiality_limit, c.limit);
            EXPECT_EQ(s.aead->key_block_layout().key_len, c.key_len);
            // TLS 1.2 has a PRF in place of HKDF, and it is matched to the suite's hash by
            // algorithm id rather than by address.
            EXPECT_EQ(s.prf->id, s.hash->algorithm->id);
            EXPECT_EQ(s.kx, KeyExchangeKind::Ecdhe);
            EXPECT_EQ(Codes(s.sign.begin(), s.sign.end()), c.rsa ? rsa_schemes : ecdsa_schemes);
            // ChaCha20-Poly1305 has no explicit nonce; AES-GCM has 8 bytes of it.
            EXPECT_EQ(s.aead->is_gcm(), c.limit == gcm);
        }
    }
}

TEST(TlsProviderRecord, GroupsRandomSourceAndKeyProvider) {
    TlsProviderRecord record = default_crypto_provider();
    for (const KeyExchangeGroup* group : record.kx_groups) {
        SCOPED_TRACE(group->name());
        bool hybrid = group->name() == kHybrid;
        EXPECT_TRUE(group->usable_for_version(kTls13));
        // The classical groups serve both versions; the hybrid is for TLS 1.3 alone.
        EXPECT_EQ(group->usable_for_version(kTls12), !hybrid);
        EXPECT_FALSE(group->fips());
        EXPECT_EQ(group->ffdhe_group(), nullptr);
        auto exchange = group->start();
        ASSERT_TRUE(exchange);
        // The exchange must report the group it was started from, so that a key share built from
        // it carries the right code.
        EXPECT_EQ((*exchange)->group(), group->name());
        EXPECT_EQ((*exchange)->ffdhe_group(), nullptr);
        EXPECT_EQ((*exchange)->hybrid_component().has_value(), hybrid);
    }
    std::map<NamedGroup, std::string> debug;
    for (const KeyExchangeGroup* group : record.kx_groups)
        debug[group->name()] = orv_kestro_types::debug::to_string(*group);
    // Indexing a std::map adds an empty string for a missing key, so an absent group shows up here
    // as a text mismatch.
    EXPECT_EQ(debug[0x001D], "X25519");
    EXPECT_EQ(debug[0x0017], "secp256r1");
    EXPECT_EQ(debug[0x0018], "secp384r1");

    for (const OrvLcRs* source : {record.secure_random, record.key_provider}) {
        EXPECT_EQ(orv_kestro_types::debug::to_string(*source), "OrvLcRs");
        EXPECT_FALSE(source->fips());
    }
    // With 48 random bytes, an all-zero result or two equal results by chance has odds of 1 in
    // 2^384, so the inequality checks below do not fail at random. An empty buffer must count as
    // success.
    std::vector<uint8_t> a(48, 0), b(48, 0), empty;
    ASSERT_TRUE(record.secure_random->fill(a));
    ASSERT_TRUE(record.secure_random->fill(b));
    EXPECT_NE(a, std::vector<uint8_t>(48, 0));
    EXPECT_NE(a, b);
    EXPECT_TRUE(record.secure_random->fill(empty));
}

// ---- libssl contexts ------------------------------------------------------------------------

Codes context_suites(SSL_CTX* ctx) {
    Codes codes;
    // The stack belongs to the context and must not be freed here, unlike the one
    // SSL_get1_supported_ciphers returns further down.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        codes.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)));
    return codes;
}

// A group libssl has no name for.
class UnknownGroup final : public KeyExchangeGroup {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("X448"); }
    // Both exchange methods just fail: the test needs only the group's code, and the context has
    // to be refused without a working exchange.
    std::expected<std::unique_ptr<EphemeralKeyExchange>, TlsError> start() const override {
        return std::unexpected(TlsError::failed_to_get_random_bytes());
    }
    std::expected<CompletedExchange, TlsError> start_and_complete(std::span<const uint8_t>) const override {
        return std::unexpected(TlsError::failed_to_get_random_bytes());
    }
    // This code appears in the expected refusal message, so the two must change together.
    NamedGroup name() const override { return 0x001E; }
    bool fips() const override { return false; }
    bool usable_for_version(ProtocolVersion) const override { return true; }
};

TEST(SslCtxFor, SuitesVersionsAndOptionsPerRole) {
    TlsProviderRecord record = default_crypto_provider();
    for (auto role : {ossl::SslRole::Client, ossl::SslRole::Server}) {
        bool server = role == ossl::SslRole::Server;
        SCOPED_TRACE(server ? "server" : "client");
        // On success the caller owns the context, hence the SSL_CTX_free at the end of each round.
        auto ctx = ossl::ssl_ctx_for(record, role);
        ASSERT_TRUE(ctx) << ctx.error().display();
        EXPECT_EQ(SSL_CTX_get_ssl_method(*ctx), server ? TLS_server_method() : TLS_client_method());
        EXPECT_EQ(context_suites(*ctx), kSuiteOrder);
        // The range follows from the suites: the default record has some for each version, so both
        // TLS 1.2 and TLS 1.3 are enabled. The next test narrows the record and sees one end move.
        EXPECT_EQ(SSL_CTX_get_min_proto_version(*ctx), TLS1_2_VERSION);
        EXPECT_EQ(SSL_CTX_get_max_proto_version(*ctx), TLS1_3_VERSION);
        uint64_t options = SSL_CTX_get_options(*ctx);
        EXPECT_NE(options & SSL_OP_NO_RENEGOTIATION, 0u);
        // Tickets are switched off on the server only; a client context leaves the option clear.
        EXPECT_EQ((options & SSL_OP_NO_TICKET) != 0, server);
        // The server asks for no client certificate. The client demands verification and routes it
        // through the library's own callback, checked just below.
        EXPECT_EQ(SSL_CTX_get_verify_mode(*ctx), server ? SSL_VERIFY_NONE : SSL_VERIFY_PEER);
        if (!server) {
            EXPECT_EQ(SSL_CTX_get_verify_callback(*ctx), &ossl::certificate_verify_callback);
        }
        SSL_CTX_free(*ctx);
    }
}

TEST(SslCtxFor, NarrowedRecordsAndRefusals) {
    // TLS 1.3 suites only: no TLS 1.2 suite of libssl's default list may stay usable.
    TlsProviderRecord tls13 = default_crypto_provider();
    // Keeps the first three entries, which are the TLS 1.3 suites in the default order.
    tls13.cipher_suites.resize(3);
    auto ctx = ossl::ssl_ctx_for(tls13, ossl::SslRole::Client);
    ASSERT_TRUE(ctx) << ctx.error().display();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(*ctx), TLS1_3_VERSION);
    SSL* ssl = SSL_new(*ctx);
    Codes usable;
    // Asks a connection rather than the context, because this call filters by the enabled protocol
    // versions and so shows what could really be offered. The caller owns the returned stack, but
    // not the ciphers in it, so only the stack is freed.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_get1_supported_ciphers(ssl);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i)
        usable.push_back(SSL_CIPHER_get_protocol_id(sk_SSL_CIPHER_value(ciphers, i)));
    sk_SSL_CIPHER_free(ciphers);
    SSL_free(ssl);
    SSL_CTX_free(*ctx);
    EXPECT_EQ(usable, (Codes{0x1302, 0x1301, 0x1303}));

    // TLS 1.2 suites only, one of them.
    TlsProviderRecord tls12 = default_crypto_provider();
    tls12.cipher_suites = {&TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256};
    ctx = ossl::ssl_ctx_for(tls12, ossl::SslRole::Client);
    ASSERT_TRUE(ctx) << ctx.error().display();
    EXPECT_EQ(SSL_CTX_get_max_proto_version(*ctx), TLS1_2_VERSION);
    // libssl configures TLS 1.3 suites separately from the older ones, so its default TLS 1.3
    // suites would show up here unless they were cleared too.
    EXPECT_EQ(context_suites(*ctx), (Codes{0xC02F}));
    SSL_CTX_free(*ctx);

    UnknownGroup x448;
    TlsProviderRecord unknown_group = default_crypto_provider();
    // Placed behind four good groups: a single group without a libssl name refuses the whole
    // context instead of being dropped from the list. The record stores a raw pointer, so x448 has
    // to outlive its use.
    unknown_group.kx_groups.push_back(&x448);
    auto refused = ossl::ssl_ctx_for(unknown_group, ossl::SslRole::Client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "no libssl group for 0x001E");

    TlsProviderRecord no_groups = default_crypto_provider();
    // An empty group list is an error, not a way to get libssl's default groups.
    no_groups.kx_groups.clear();
    refused = ossl::ssl_ctx_for(no_groups, ossl::SslRole::Server);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "libssl refused the group list");

    TlsProviderRecord no_schemes = default_crypto_provider();
    // Only the mapping is emptied while the full algorithm list stays, which shows that the
    // offered schemes come from the mapping.
    no_schemes.verification_algorithms.mapping = {};
    refused = ossl::ssl_ctx_for(no_schemes, ossl::SslRole::Client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "libssl refused the signature schemes");

    TlsProviderRecord no_suites = default_crypto_provider();
    no_suites.cipher_suites.clear();
    refused = ossl::ssl_ctx_for(no_suites, ossl::SslRole::Client);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "libssl refused the empty suite list");
    // Failed libssl calls can leave entries in the thread's error queue, where a later test could
    // mistake them for its own.
    ERR_clear_error();
}

// ---- the ClientHello on the wire -----------------------------------------------------------

struct ClientHello {
    // Each list keeps the order on the wire. A list whose extension is absent stays empty, so it
    // fails the comparison with the record.
    Codes suites;
    Codes groups;
    std::vector<std::pair<uint16_t, std::size_t>> key_shares;  // group, share length
    Codes schemes;
    Codes versions;
};

// A big-endian cursor whose failure flag stays set: a read past the end yields 0 and clears ok_,
// so a caller can read several fields and check once. It only borrows the bytes, which must
// outlive it and the readers nested in it.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool ok() const { return ok_; }
    bool empty() const { return at_ == bytes_.size(); }
    // The whole length, not what is left to read. The parser uses it on an unread nested reader to
    // get a key share's length.
    std::size_t size() const { return bytes_.size(); }
    // Shifts in one byte at a time: 02 00 gives 2, then 2 << 8 | 0 = 512. More than four bytes
    // would push the first ones out of the result.
    uint32_t number(std::size_t len) {
        uint32_t value = 0;
        for (std::size_t i = 0; i < len; ++i) value = value << 8 | byte();
        return value;
    }
    // Reads a length prefix, cuts out that many bytes and steps over them. A prefix of 4 with 3
    // bytes left fails. The failure is recorded on this reader, as the empty one returned still
    // reports ok. The subtraction cannot wrap because at_ stays within the size.
    Reader nested(std::size_t length_len) {
        std::size_t len = number(length_len);
        if (!ok_ || bytes_.size() - at_ < len) {
            ok_ = false;
            return Reader({});
        }
        Reader inner(bytes_.subspan(at_, len));
        at_ += len;
        return inner;
    }
    // Reads a length-prefixed list of two-byte codes. An odd length runs out in the middle of a
    // code: 13 02 13 gives 0x1302, then 0x1300 with the failure flag set.
    Codes codes(std::size_t length_len) {
        Reader list = nested(length_len);
        Codes out;
        while (list.ok() && !list.empty()) out.push_back(static_cast<uint16_t>(list.number(2)));
        // Carries the inner failure outwards, since the nested reader is dropped on return and its
        // flag would be lost.
        ok_ = ok_ && list.ok();
        return out;
    }

private:
    // The position does not move on failure, so a loop that tests only empty() might not end;
    // loops must test ok() too.
    uint8_t byte() {
        if (at_ >= bytes_.size()) {
            ok_ = false;
            return 0;
        }
        return bytes_[at_++];
    }
    std::span<const uint8_t> bytes_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

std::optional<ClientHello> parse_client_hello(const std::vector<uint8_t>& wire) {
    Reader records(wire);
    // Empty input reads as 0 and is rejected here as well.
    if (records.number(1) != 22) return std::nullopt;  // handshake
    records.number(2);
    Reader handshake = records.nested(2);
    if (handshake.number(1) != 1) return std::nullopt;  // client_hello
    // The body must fit the first record. If its length does not, this is an empty reader, whose
    // first read fails and is caught by the body.ok() check at the end.
    Reader body = handshake.nested(3);
    body.number(2);                               // legacy_version
    for (int i = 0; i < 32; ++i) body.number(1);  // random
    body.nested(1);                               // legacy_session_id
    ClientHello hello;
    hello.suites = body.codes(2);
    body.nested(1);  // compression methods
    Reader extensions = body.nested(2);
    while (extensions.ok() && !extensions.empty()) {
        uint16_t type = static_cast<uint16_t>(extensions.number(2));
        // Each extension gets its own reader, so the outer position is already past it and an
        // unlisted type needs no handling.
        Reader data = extensions.nested(2);
        switch (type) {
            case 0x000a:
                hello.groups = data.codes(2);
                break;
            case 0x000d:
                hello.schemes = data.codes(2);
                break;
            case 0x0033: {
                Reader shares = data.nested(2);
                while (shares.ok() && !shares.empty()) {
                    // Read in a statement of its own, because the order in which function
                    // arguments are evaluated is unspecified and the group comes before the
                    // share's length.
                    uint16_t group = static_cast<uint16_t>(shares.number(2));
                    hello.key_shares.emplace_back(group, shares.nested(2).size());
                }
                break;
            }
            case 0x002b:
                // This list has a one-byte length prefix, unlike the two-byte ones above.
                hello.versions = data.codes(1);
                break;
            default:
                break;
        }
        if (!data.ok()) return std::nullopt;
    }
    if (!records.ok() || !body.ok() || !extensions.ok()) return std::nullopt;
    return hello;
}

// Runs a client against memory buffers, without a socket, and returns the bytes of its first
// message. The context stays with the caller.
std::vector<uint8_t> first_flight(SSL_CTX* ctx) {
    SSL* ssl = SSL_new(ctx);
    BIO* out = BIO_new(BIO_s_mem());
    // The connection takes over both buffers, so SSL_free releases them and out has to be read
    // before that call.
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
    SSL_connect(ssl);  // writes the ClientHello, then waits for an answer that never comes
    std::vector<uint8_t> wire(static_cast<std::size_t>(BIO_pending(out)));
    BIO_read(out, wire.data(), static_cast<int>(wire.size()));
    SSL_free(ssl);
    ERR_clear_error();
    return wire;
}

TEST(SslCtxFor, ClientHelloOffersExactlyTheRecord) {
    TlsProviderRecord record = default_crypto_provider();
    auto ctx = ossl::ssl_ctx_for(record, ossl::SslRole::Client);
    ASSERT_TRUE(ctx) << ctx.error().display();
    auto hello = parse_client_hello(first_flight(*ctx));
    SSL_CTX_free(*ctx);
    ASSERT_TRUE(hello);
    Codes suites = kSuiteOrder;
    suites.push_back(0x00FF);  // libssl adds the renegotiation SCSV
    EXPECT_EQ(hello->suites, suites);
    EXPECT_EQ(hello->groups, kGroupOrder);
    EXPECT_EQ(hello->schemes, kSchemeOrder);
    EXPECT_EQ(hello->versions, (Codes{0x0304, 0x0303}));
    // One key share, for the record's first group, as long as that group's own share.
    auto first = record.kx_groups.front()->start();
    ASSERT_TRUE(first);
    // Fatal, because the lines below index the first share.
    ASSERT_EQ(hello->key_shares.size(), 1u);
    EXPECT_EQ(hello->key_shares[0].first, record.kx_groups.front()->name());
    // The length is taken from a freshly started exchange. For the hybrid it is 1184 bytes of
    // ML-KEM-768 encapsulation key plus 32 of X25519, 1216 in all.
    EXPECT_EQ(hello->key_shares[0].second, (*first)->pub_key().size());
    // The hybrid's: the ML-KEM-768 encapsulation key and the X25519 key, and no classical share.
    EXPECT_EQ(hello->key_shares[0], (std::pair<uint16_t, std::size_t>{kHybrid, 1216}));
}

}  // namespace
