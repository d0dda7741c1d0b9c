// One HTTP/1.1 connection on both stacks, plain and through TLS: what may follow a response and
// what that does to the connection (and over TLS to an HTTP/2 session), the bound on what the
// parser holds back after the head, the TCP options of the sockets, and memory that runs out
// where C code calls the client back.
#define ORV_ALLOCATION_LIMIT_IMPLEMENTATION
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <ranges>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "orv_kestro_http_client/client/tls/config.hpp"
#include "orv_kestro_http_client/legacy.hpp"
#include "orv_kestro_test_util/allocation_limit.hpp"
#include "orv_kestro_test_util/libcrypto_allocator.hpp"
#include "orv_kestro_types/c_callback.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "tls_support.hpp"

// The calls of the client into the C libraries that call it back, taken over in this program: the
// allocations made within them count for a RefusedAllocation(n, Counted::InScope), and an exception
// that reaches one has unwound through the library's frames, which ends the program here. The
// client's nghttp2 sessions get an allocator of operator new, so that nghttp2's own allocations are
// among those refused; libcrypto's allocator is routed through refuses_allocation before anything
// allocates. Which of these a row counts is `counting`: the calls (and all they allocate), nghttp2's
// own allocations alone, libcrypto's own alone, those of both crypto libraries (libcrypto's and
// ORV-LC's, whose allocator this program provides), or the event loop's own made within the calls
// (Asio's handlers and coroutine frames, which it asks aligned_alloc for when none of the blocks it
// keeps fits) (on the test's thread: the servers' threads and their nghttp2 and libssl are never
// counted).
namespace {

enum class Counting { CallsIntoC, Nghttp2, Libcrypto, Crypto, EventLoopInCalls };
Counting counting = Counting::CallsIntoC;
// The calls into C under way on this thread.
thread_local int in_calls_into_c = 0;

template <class R, class... A>
R c_library_call(R (*next)(A...), std::type_identity_t<A>... args) {
    std::optional<orv_kestro_test_util::CountedScope> counted;
    if (counting == Counting::CallsIntoC) counted.emplace();
    ++in_calls_into_c;
    const R result = [&]() noexcept { return next(args...); }();
    --in_calls_into_c;
    return result;
}

constexpr std::size_t kBlockHeader = alignof(std::max_align_t);
void* operator_new_malloc(std::size_t size, void*) {
    std::optional<orv_kestro_test_util::CountedScope> counted;
    if (counting == Counting::Nghttp2) counted.emplace();
    auto* block = static_cast<unsigned char*>(::operator new(size + kBlockHeader, std::nothrow));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kBlockHeader;
}
void operator_new_free(void* ptr, void*) {
    if (ptr != nullptr) ::operator delete(static_cast<unsigned char*>(ptr) - kBlockHeader);
}
void* operator_new_calloc(std::size_t count, std::size_t size, void* user) {
    void* ptr = operator_new_malloc(count * size, user);
    if (ptr != nullptr) std::memset(ptr, 0, count * size);
    return ptr;
}
void* operator_new_realloc(void* ptr, std::size_t size, void* user) {
    if (ptr == nullptr) return operator_new_malloc(size, user);
    std::size_t old = 0;
    std::memcpy(&old, static_cast<unsigned char*>(ptr) - kBlockHeader, sizeof old);
    void* grown = operator_new_malloc(size, user);
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, ptr, std::min(old, size));
    operator_new_free(ptr, user);
    return grown;
}
nghttp2_mem operator_new_memory{nullptr, operator_new_malloc, operator_new_free, operator_new_calloc,
                                operator_new_realloc};

// The crypto libraries' blocks stay the C library's own (malloc), only refused while a row counts
// them.
bool crypto_refuses(std::size_t size, bool orv_lc) {
    if (counting != Counting::Crypto && (orv_lc || counting != Counting::Libcrypto)) return false;
    const orv_kestro_test_util::CountedScope counted;
    return orv_kestro_test_util::refuses_allocation(size);
}
bool libcrypto_refuses(std::size_t size) { return crypto_refuses(size, false); }
// Before any other initialiser of the program, so before libcrypto's first allocation.
struct LibcryptoRouted {
    bool routed = orv_kestro_test_util::route_libcrypto_allocator<libcrypto_refuses>();
};
[[gnu::init_priority(101)]] const LibcryptoRouted libcrypto_routed;

// ORV-LC's blocks, each after a header holding its size; wiped when released, as ORV-LC's own
// allocator wipes them.
void* orv_lc_block(std::size_t size) {
    if (crypto_refuses(size, true)) return nullptr;
    auto* block = static_cast<unsigned char*>(std::malloc(size + kBlockHeader));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    return block + kBlockHeader;
}
std::size_t orv_lc_block_size(void* ptr) {
    std::size_t size = 0;
    std::memcpy(&size, static_cast<unsigned char*>(ptr) - kBlockHeader, sizeof size);
    return size;
}
void orv_lc_block_free(void* ptr) {
    if (ptr == nullptr) return;
    auto* block = static_cast<unsigned char*>(ptr) - kBlockHeader;
    ::explicit_bzero(block, orv_lc_block_size(ptr) + kBlockHeader);
    std::free(block);
}

// While a test thread sets it, the server's first flight is refused as libssl's read buffer would
// refuse it without memory: the first write of a ServerHello record into a BIO on that thread.
thread_local bool refuse_server_hello = false;

}  // namespace

extern "C" {
// The event loop's blocks: refused while a row counts them, within a call into C.
void* aligned_alloc(std::size_t align, std::size_t size) {
    static const auto next =
        orv_kestro_test_util::next_definition<void* (*)(std::size_t, std::size_t)>("aligned_alloc");
    if (counting == Counting::EventLoopInCalls && in_calls_into_c > 0) {
        const orv_kestro_test_util::CountedScope counted;
        if (orv_kestro_test_util::refuses_allocation(size)) return nullptr;
    }
    return next(align, size);
}
// ORV-LC's allocator hooks: its requests are refused while a row counts them.
void* OPENSSL_memory_alloc(std::size_t size) { return orv_lc_block(size); }
void OPENSSL_memory_free(void* ptr) { orv_lc_block_free(ptr); }
std::size_t OPENSSL_memory_get_size(void* ptr) { return orv_lc_block_size(ptr); }
int nghttp2_session_client_new2(nghttp2_session** session, const nghttp2_session_callbacks* callbacks,
                                void* user, const nghttp2_option* option) {
    static const auto next = orv_kestro_test_util::next_definition<decltype(&nghttp2_session_client_new3)>(
        "nghttp2_session_client_new3");
    return c_library_call(next, session, callbacks, user, option, &operator_new_memory);
}
int nghttp2_submit_settings(nghttp2_session* session, std::uint8_t flags, const nghttp2_settings_entry* iv,
                            std::size_t niv) {
    static const auto next =
        orv_kestro_test_util::next_definition<decltype(&nghttp2_submit_settings)>("nghttp2_submit_settings");
    return c_library_call(next, session, flags, iv, niv);
}
int nghttp2_session_set_local_window_size(nghttp2_session* session, std::uint8_t flags, std::int32_t id,
                                          std::int32_t size) {
    static const auto next =
        orv_kestro_test_util::next_definition<decltype(&nghttp2_session_set_local_window_size)>(
            "nghttp2_session_set_local_window_size");
    return c_library_call(next, session, flags, id, size);
}
ssize_t nghttp2_session_mem_recv(nghttp2_session* session, const std::uint8_t* in, std::size_t length) {
    static const auto next = orv_kestro_test_util::next_definition<decltype(&nghttp2_session_mem_recv)>(
        "nghttp2_session_mem_recv");
    return c_library_call(next, session, in, length);
}
ssize_t nghttp2_session_mem_send(nghttp2_session* session, const std::uint8_t** data) {
    static const auto next = orv_kestro_test_util::next_definition<decltype(&nghttp2_session_mem_send)>(
        "nghttp2_session_mem_send");
    return c_library_call(next, session, data);
}
int SSL_read_ex(SSL* ssl, void* buf, std::size_t num, std::size_t* read) {
    static const auto next = orv_kestro_test_util::next_definition<decltype(&SSL_read_ex)>("SSL_read_ex");
    return c_library_call(next, ssl, buf, num, read);
}
int BIO_write(BIO* bio, const void* data, int length) {
    static const auto next = orv_kestro_test_util::next_definition<decltype(&BIO_write)>("BIO_write");
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (refuse_server_hello && length > 5 && bytes[0] == 0x16 && bytes[5] == 0x02) {
        refuse_server_hello = false;
        return -1;
    }
    return next(bio, data, length);
}
int SSL_do_handshake(SSL* ssl) {
    static const auto next =
        orv_kestro_test_util::next_definition<decltype(&SSL_do_handshake)>("SSL_do_handshake");
    return c_library_call(next, ssl);
}
}

namespace orv_kestro_http_client::test {
namespace {

using orv_kestro_types::display_chain;
namespace tls = client::tls;

// A TLS front on 127.0.0.1 (tests/tlsrelay.py, offering http/1.1) for the scripted peer: every TLS
// connection is one plain connection to the peer, which numbers and reports it. kRecordBreak in
// what the peer sends ends a TLS record there; the records around it leave in one TCP segment.
class TlsRelay : public ScriptedPeer {
public:
    explicit TlsRelay(std::uint16_t target)
        : ScriptedPeer("tlsrelay.py",
                       {test_certs().path("p256.pem"), test_certs().path("p256.key"), "http/1.1",
                        std::to_string(target)},
                       "TLS relay") {}
};

const std::string kRecordBreak("\0record break\0", 14);

client::proxy::EnvLookup test_ca_env() {
    return [](std::string_view name) -> std::optional<std::string> {
        if (name == "SSL_CERT_FILE") return test_certs().path("ca.pem");
        return std::nullopt;
    };
}

// Both stacks over the test CA, each with the connector options it is built with by default.
struct Stacks {
    ManualClock clock;
    tls::roots::NativeRootCertificates native{test_ca_env()};

    std::shared_ptr<const Connector> current(bool nodelay = false) {
        ConnectorBuilder b;
        b.sleep_impl = clock.async_sleep();
        b.tls = tls::tls_handshake(tls::tls_client_config({}, native));
        b.enable_tcp_nodelay = nodelay;
        return std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
    }
    std::shared_ptr<const Connector> legacy() {
        return std::make_shared<const Connector>(legacy::build_legacy_connector(
            legacy::LegacyConnectorBuilder{std::nullopt, std::nullopt, clock.async_sleep()},
            legacy::legacy_tls_client_config(test_ca_env())));
    }
    std::shared_ptr<const Connector> of(bool legacy_stack) { return legacy_stack ? legacy() : current(); }
};

struct ConnectionFixture {
    boost::asio::io_context io;
    Peer peer;
    Stacks stacks;

    std::string get(const std::shared_ptr<const Connector>& c, const std::string& uri) {
        auto r = run(io, send_on(c, request(uri)));
        if (!r) return "error: " + display_chain(r.error());
        return run(io, body_text(std::move(*r)));
    }
    // The peer's number of the connection that carried the last request.
    int last_connection() {
        if (peer.requests().empty()) return 0;
        return peer.requests().back().connection;
    }
};

const std::string kPlainOk = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";

// Whatever follows a complete response, in the read that completed it or in a later one, in the
// response's own TLS record or in one after it, leaves the body whole; the connection it came on is
// closed rather than pooled, and the next request goes out on a new one. With nothing after the
// response, the next request reuses the connection.
TEST(ReplyEnd, BytesAfterACompleteResponseCloseItsConnection) {
    struct Framing {
        const char* name;
        std::string head_part;  // the head and the body's first half
        std::string end_part;   // the body's second half, with its end
    };
    const Framing framings[] = {
        {"content-length", "HTTP/1.1 200 OK\r\ncontent-length: 11\r\n\r\nhello", " world"},
        {"chunked", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n5\r\nhello\r\n",
         "6\r\n world\r\n0\r\n\r\n"},
    };
    const std::pair<const char*, std::string> extras[] = {
        {"nothing", ""},
        {"CRLF", "\r\n"},
        {"50 stray bytes", std::string(50, 'z')},
        {"a second response", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nextra"},
    };
    // When the extra bytes come: in the read that carries the head (and the whole response), in
    // the read that ends the body, after the body was read to its end, or (TLS only) in the read
    // that carries the whole response but in a TLS record of their own, which the response does
    // not need.
    enum class When { WithTheHead, WithTheBodysEnd, AfterTheBody, OwnRecordSameSegment };
    const std::pair<When, const char*> times[] = {
        {When::WithTheHead, "with the head"},
        {When::WithTheBodysEnd, "with the body's end"},
        {When::AfterTheBody, "after the body"},
        {When::OwnRecordSameSegment, "in their own TLS record, same segment"},
    };
    ConnectionFixture f;
    TlsRelay relay(f.peer.port());
    f.peer.script("/next", {Peer::send(kPlainOk)});
    int row = 0;
    for (const bool over_tls : {false, true}) {
        for (const bool legacy : {false, true}) {
            auto connector = f.stacks.of(legacy);
            const std::string base =
                over_tls ? "https://127.0.0.1:" + std::to_string(relay.port()) : f.peer.base();
            for (const Framing& framing : framings) {
                for (const auto& [extra_name, extra] : extras) {
                    for (const auto& [when, when_name] : times) {
                        if (when == When::OwnRecordSameSegment && !over_tls) continue;
                        SCOPED_TRACE(std::string(over_tls ? "TLS, " : "plain, ") +
                                     (legacy ? "legacy stack, " : "current stack, ") + framing.name + ", " +
                                     extra_name + " " + when_name);
                        const std::string path = "/r" + std::to_string(++row);
                        const std::string gate = "g" + std::to_string(row);
                        std::vector<std::string> steps;
                        switch (when) {
                            case When::WithTheHead:
                                steps = {Peer::send(framing.head_part + framing.end_part + extra)};
                                break;
                            case When::WithTheBodysEnd:
                                steps = {Peer::send(framing.head_part), "wait:" + gate,
                                         Peer::send(framing.end_part + extra)};
                                break;
                            case When::AfterTheBody:
                                steps = {Peer::send(framing.head_part + framing.end_part), "wait:" + gate,
                                         Peer::send(extra)};
                                break;
                            case When::OwnRecordSameSegment:
                                steps = {
                                    Peer::send(framing.head_part + framing.end_part + kRecordBreak + extra)};
                                break;
                        }
                        f.peer.script(path, steps);
                        auto response = run(f.io, send_on(connector, request(base + path)));
                        ASSERT_TRUE(response.has_value()) << display_chain(response.error());
                        EXPECT_EQ(response->status().as_u16(), 200);
                        if (when == When::WithTheBodysEnd) f.peer.release(gate);
                        EXPECT_EQ(run(f.io, body_text(std::move(*response))), "hello world");
                        if (when == When::AfterTheBody) f.peer.release(gate);
                        const int first = f.last_connection();
                        if (!extra.empty()) {
                            ASSERT_TRUE(f.peer.await_closed(f.io, first));
                        }
                        EXPECT_EQ(f.get(connector, base + "/next"), "ok");
                        if (extra.empty()) {
                            EXPECT_EQ(f.last_connection(), first);
                        } else {
                            EXPECT_GT(f.last_connection(), first);
                        }
                    }
                }
            }
        }
    }
}

// TLS 1.3's HKDF-Expand-Label over SHA-256 with an empty context (RFC 8446, 7.1).
std::string expand_label(const std::string& secret, std::string_view label, std::size_t length) {
    const std::string full = "tls13 " + std::string(label);
    std::string info{static_cast<char>(length >> 8), static_cast<char>(length),
                     static_cast<char>(full.size())};
    info += full;
    info += '\0';
    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()),
                                          secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_end(),
    };
    EVP_KDF* kdf = EVP_KDF_fetch(openssl_default_context(), "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    std::string out(length, '\0');
    EXPECT_EQ(EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params), 1);
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// One TLS 1.3 record of TLS_AES_128_GCM_SHA256: `inner` (the content with its type last) sealed
// with the keys of the traffic secret at the sequence number.
std::string seal_tls13_record(const std::string& secret, std::uint64_t seq, std::string_view inner) {
    const std::string key = expand_label(secret, "key", 16);
    std::string nonce = expand_label(secret, "iv", 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<char>(seq >> (56 - 8 * i));
    const std::size_t length = inner.size() + 16;
    std::string record{0x17, 0x03, 0x03, static_cast<char>(length >> 8), static_cast<char>(length)};
    EVP_CIPHER* aes = EVP_CIPHER_fetch(openssl_default_context(), "AES-128-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto u = [](const std::string& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
    std::string sealed(inner.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    int n = 0;
    const bool ok = EVP_EncryptInit_ex2(ctx, aes, u(key), u(nonce), nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &n, u(record), static_cast<int>(record.size())) == 1 &&
                    EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(inner.data()),
                                      static_cast<int>(inner.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out + n, &n) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + inner.size()) == 1;
    EXPECT_TRUE(ok) << "sealing a record";
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(aes);
    return record + sealed;
}

// One TLS 1.2 record of ECDHE-ECDSA-AES128-GCM-SHA256 written by the server of `ssl`: `content` of
// the record type, sealed with the server's write key at the sequence number (RFC 5246, 6.2.3.3;
// RFC 5288). The keys come from the session's master secret as libssl derives them.
std::string seal_tls12_record(SSL* ssl, std::uint64_t seq, char type, std::string_view content) {
    EXPECT_EQ(SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl)), 0xC02B) << "the suite sealed for";
    unsigned char master[48];
    const std::size_t master_len = SSL_SESSION_get_master_key(SSL_get_session(ssl), master, sizeof master);
    std::string seed = "key expansion";
    unsigned char random[32];
    seed.append(reinterpret_cast<const char*>(random), SSL_get_server_random(ssl, random, sizeof random));
    seed.append(reinterpret_cast<const char*>(random), SSL_get_client_random(ssl, random, sizeof random));
    // client key, server key, client IV, server IV (GCM has no MAC keys)
    unsigned char block[16 + 16 + 4 + 4];
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, master_len),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_KDF* kdf = EVP_KDF_fetch(openssl_default_context(), "TLS1-PRF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    EXPECT_EQ(EVP_KDF_derive(kctx, block, sizeof block, params), 1);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);
    // The explicit part of the nonce is the sequence number as well.
    std::string sequence(8, '\0');
    for (int i = 0; i < 8; ++i) sequence[i] = static_cast<char>(seq >> (56 - 8 * i));
    const std::string nonce = std::string(reinterpret_cast<const char*>(block + 36), 4) + sequence;
    const auto be16 = [](std::size_t n) {
        return std::string{static_cast<char>(n >> 8), static_cast<char>(n)};
    };
    const std::string aad = sequence + type + "\x03\x03" + be16(content.size());
    EVP_CIPHER* aes = EVP_CIPHER_fetch(openssl_default_context(), "AES-128-GCM", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const auto u = [](const std::string& b) { return reinterpret_cast<const unsigned char*>(b.data()); };
    std::string sealed(content.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    int n = 0;
    const bool ok = EVP_EncryptInit_ex2(ctx, aes, block + 16, u(nonce), nullptr) == 1 &&
                    EVP_EncryptUpdate(ctx, nullptr, &n, u(aad), static_cast<int>(aad.size())) == 1 &&
                    EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(content.data()),
                                      static_cast<int>(content.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out + n, &n) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + content.size()) == 1;
    EXPECT_TRUE(ok) << "sealing a record";
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(aes);
    return std::string{type, 0x03, 0x03} + be16(8 + sealed.size()) + sequence + sealed;
}

// The body the record server sends for "/large" over HTTP/2: more than a stream's and the
// connection's receive windows of the client, so it flows only as the client's window updates come.
constexpr std::size_t kLargeBody = 6 * 1024 * 1024;
char large_body_byte(std::size_t i) { return static_cast<char>('a' + i % 23); }
std::string large_body() {
    std::string body(kLargeBody, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = large_body_byte(i);
    return body;
}

// The server side of HTTP/2 for the record server (nghttp2): every request that ends gets 200 "ok",
// at once or, for "/held", when the test releases it; "/large" gets the large body.
class H2Replies {
public:
    H2Replies() {
        nghttp2_session_callbacks* cb = nullptr;
        nghttp2_session_callbacks_new(&cb);
        nghttp2_session_callbacks_set_on_header_callback(
            cb, orv_kestro_types::c_callback<&H2Replies::on_header, NGHTTP2_ERR_CALLBACK_FAILURE>);
        nghttp2_session_callbacks_set_on_frame_recv_callback(
            cb, orv_kestro_types::c_callback<&H2Replies::on_frame_recv, NGHTTP2_ERR_CALLBACK_FAILURE>);
        EXPECT_EQ(nghttp2_session_server_new(&session_, cb, this), 0);
        nghttp2_session_callbacks_del(cb);
        nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    H2Replies(const H2Replies&) = delete;
    ~H2Replies() { nghttp2_session_del(session_); }

    // Takes what the client sent; false on a protocol failure. The paths of the requests it ended
    // are added to `ended`, their replies queued.
    bool receive(std::string_view bytes, std::vector<std::string>& ended) {
        ended_ = &ended;
        const ssize_t n = nghttp2_session_mem_recv(
            session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ended_ = nullptr;
        return n == static_cast<ssize_t>(bytes.size());
    }
    void ping() { nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr); }
    bool holds() const { return !held_.empty(); }
    // Queues the replies of the held requests.
    void release() {
        for (const std::int32_t id : held_) reply(*this, id);
        held_.clear();
    }
    // The frames queued to go out.
    std::string take() {
        std::string out;
        const std::uint8_t* data = nullptr;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        return out;
    }

private:
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t name_len, const std::uint8_t* value, std::size_t value_len, std::uint8_t,
                         void* user) {
        if (std::string_view(reinterpret_cast<const char*>(name), name_len) == ":path") {
            static_cast<H2Replies*>(user)->paths_[frame->hd.stream_id] =
                std::string(reinterpret_cast<const char*>(value), value_len);
        }
        return 0;
    }
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto& self = *static_cast<H2Replies*>(user);
        if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
            return 0;
        }
        self.ended_->push_back(self.paths_[frame->hd.stream_id]);
        if (self.ended_->back() == "/held") {
            self.held_.push_back(frame->hd.stream_id);
        } else {
            reply(self, frame->hd.stream_id, self.ended_->back() == "/large" ? kLargeBody : 2);
        }
        return 0;
    }
    // A body of 2 bytes is "ok", a longer one the large body's bytes.
    static void reply(H2Replies& self, std::int32_t id, std::size_t length = 2) {
        static const auto nv = [](const char* n, const char* v) {
            return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n)),
                              reinterpret_cast<std::uint8_t*>(const_cast<char*>(v)), std::strlen(n),
                              std::strlen(v), NGHTTP2_NV_FLAG_NONE};
        };
        const std::string content_length = std::to_string(length);
        const nghttp2_nv head[] = {nv(":status", "200"), nv("content-length", content_length.c_str())};
        self.bodies_[id] = {length, 0};
        nghttp2_data_provider body{};
        body.read_callback = [](nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t size,
                                std::uint32_t* flags, nghttp2_data_source*, void* user) -> ssize_t {
            auto& [length, sent] = static_cast<H2Replies*>(user)->bodies_[id];
            const std::size_t n = std::min(size, length - sent);
            for (std::size_t i = 0; i < n; ++i)
                buf[i] = length == 2 ? "ok"[sent + i] : large_body_byte(sent + i);
            sent += n;
            if (sent == length) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        nghttp2_submit_response(self.session_, id, head, std::size(head), &body);
    }

    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::string> paths_;
    std::vector<std::int32_t> held_;
    std::map<std::int32_t, std::pair<std::size_t, std::size_t>> bodies_;  // length, bytes sent
    std::vector<std::string>* ended_ = nullptr;
};

// An HTTPS server on 127.0.0.1 made of libssl as it comes (one TLS version, the test CA's P-256
// leaf, TLS 1.2 with ECDHE-ECDSA-AES128-GCM-SHA256 only), speaking HTTP/1.1 or, chosen through
// ALPN, HTTP/2, for the records Python's ssl module cannot send on demand. Connections are numbered
// from 1 and served on threads of their own. Every request gets 200 "ok"; in the same socket write
// as that reply come the records its path names:
//   /ticket                a NewSessionTicket (TLS 1.3)
//   /key-update            a KeyUpdate; /key-update-requested one that asks for one back (TLS 1.3)
//   /close-notify          close_notify (the connection stays open and reads what else comes)
//   /half-record           the first half of an application-data record
//   /user-canceled         a user_canceled warning alert (TLS 1.3, sealed here: libssl sends none)
//   /unrecognized-name     an unrecognized_name warning alert (TLS 1.2, sealed here likewise)
//   /hello-request         a renegotiation request (TLS 1.2); /hello-request-first sends it just
//                          before the reply instead (HTTP/1.1 only)
//   /ping                  an HTTP/2 PING (HTTP/2 only)
//   /held                  (HTTP/2 only) no record: the reply waits for the next request that ends
//                          on the connection and comes after that one's reply and records
// Any other path gets the reply alone. Over HTTP/2, once a record was sealed here, what the server
// sends later is sealed here too, since its own sequence numbers no longer match the client's.
class RecordServer {
public:
    enum class Protocol { Http1, Http2 };
    struct Seen {
        int connection;
        std::string path;
        bool operator==(const Seen&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const Seen& s) {
            return out << s.path << " on connection " << s.connection;
        }
    };

    explicit RecordServer(int version, Protocol protocol = Protocol::Http1)
        : ctx_(SSL_CTX_new_ex(openssl_default_context(), nullptr, TLS_server_method())), protocol_(protocol) {
        const bool ok = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_, version) == 1 &&
                        SSL_CTX_set_max_proto_version(ctx_, version) == 1 &&
                        SSL_CTX_set_ciphersuites(ctx_, "TLS_AES_128_GCM_SHA256") == 1 &&
                        SSL_CTX_set_cipher_list(ctx_, "ECDHE-ECDSA-AES128-GCM-SHA256") == 1 &&
                        use_p256_leaf(ctx_);
        EXPECT_TRUE(ok) << "server context";
        SSL_CTX_set_keylog_callback(ctx_, orv_kestro_types::c_callback<&log_secret>);
        if (protocol_ == Protocol::Http2) SSL_CTX_set_alpn_select_cb(ctx_, &select_h2, nullptr);
        held_ = LoopbackPort(16);
        listener_ = held_.release();
        port_ = held_.port();
        if (listener_ < 0) ADD_FAILURE() << "record server did not start";
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    RecordServer(const RecordServer&) = delete;
    ~RecordServer() {
        ::shutdown(listener_, SHUT_RDWR);  // ends the accept
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : servers_) t.join();
        for (const int fd : fds_) ::close(fd);
        ::close(listener_);
        SSL_CTX_free(ctx_);
    }
    std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int last_connection() const {
        std::lock_guard lock(mutex_);
        return seen_.empty() ? 0 : seen_.back().connection;
    }
    // The last request received, and the connection it came on.
    Seen last_seen() const {
        std::lock_guard lock(mutex_);
        return seen_.empty() ? Seen{0, ""} : seen_.back();
    }
    bool closed(int connection) const {
        std::lock_guard lock(mutex_);
        return std::find(closed_.begin(), closed_.end(), connection) != closed_.end();
    }
    // Whether the client ended the connection with close_notify (not with an alert of failure).
    bool closed_by_close_notify(int connection) const {
        std::lock_guard lock(mutex_);
        return std::find(close_notified_.begin(), close_notified_.end(), connection) != close_notified_.end();
    }

private:
    // What sealing a record of our own after the server's needs: (TLS 1.3) the server's current
    // application traffic secret, and how many records it has sealed since its Finished.
    struct Sealing {
        std::string secret;
        std::uint64_t records = 0;
        bool application = false;  // from the server's Finished on
    };
    static void log_secret(const SSL* ssl, const char* line) {
        const std::string_view text(line);
        constexpr std::string_view label = "SERVER_TRAFFIC_SECRET_0 ";
        if (!text.starts_with(label)) return;
        static_cast<Sealing*>(SSL_get_app_data(ssl))->secret = unhex(text.substr(text.rfind(' ') + 1));
    }
    static void count_record(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                             void* arg) {
        auto* sealing = static_cast<Sealing*>(arg);
        const auto* bytes = static_cast<const unsigned char*>(buf);
        if (write_p == 0) return;
        if (content_type == SSL3_RT_HEADER && sealing->application) ++sealing->records;
        if (content_type == SSL3_RT_HANDSHAKE && len > 0 && bytes[0] == SSL3_MT_FINISHED) {
            sealing->application = true;
        }
        if (content_type == SSL3_RT_HANDSHAKE && len > 0 && bytes[0] == SSL3_MT_KEY_UPDATE) {
            sealing->secret = expand_label(sealing->secret, "traffic upd", 32);
            sealing->records = 0;
        }
    }
    static int select_h2(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                         unsigned in_len, void*) {
        static const unsigned char h2[] = {2, 'h', '2'};
        unsigned char* chosen = nullptr;
        if (SSL_select_next_proto(&chosen, out_len, h2, sizeof h2, in, in_len) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = chosen;
        return SSL_TLSEXT_ERR_OK;
    }

    void accept_loop() {
        for (int number = 1;; ++number) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            // Each write leaves at once: one that follows another unanswered (the tickets after the
            // server's Finished) would otherwise wait for the client's delayed acknowledgement.
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::lock_guard lock(mutex_);
            fds_.push_back(fd);
            servers_.emplace_back([this, fd, number] { serve(fd, number); });
        }
    }

    void serve(int fd, int number) {
        SSL* ssl = SSL_new(ctx_);
        Sealing sealing;
        SSL_set_app_data(ssl, &sealing);
        SSL_set_msg_callback(ssl, &count_record);
        SSL_set_msg_callback_arg(ssl, &sealing);
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
        const auto take_out = [out] {
            std::string bytes;
            char buf[4096];
            int n;
            while ((n = BIO_read(out, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
            return bytes;
        };
        const auto send_all = [fd](const std::string& bytes) {
            return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        };
        // Runs `op` until it succeeds, sending what it writes and feeding it what the socket brings;
        // false once the connection ends or fails.
        const auto step = [&](const std::function<int()>& op) {
            for (;;) {
                ERR_clear_error();
                const int r = op();
                if (!send_all(take_out())) return false;
                if (r == 1) return true;
                if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) return false;
                char buf[16384];
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return false;
                BIO_write(in, buf, static_cast<int>(n));
            }
        };
        const auto read_some = [&](std::string& into) {
            char buf[4096];
            std::size_t n = 0;
            const bool open = step([&] { return SSL_read_ex(ssl, buf, sizeof buf, &n); });
            into.append(buf, open ? n : 0);
            return open;
        };
        const auto write = [&](std::string_view bytes) {
            std::size_t n = 0;
            if (!bytes.empty()) SSL_write_ex(ssl, bytes.data(), bytes.size(), &n);
        };
        // Application data as a record of its own: libssl's, or sealed here once a record was.
        bool sealed_here = false;
        const auto application_record = [&](const std::string& bytes) {
            if (bytes.empty()) return take_out();
            if (!sealed_here) {
                write(bytes);
                return take_out();
            }
            if (SSL_version(ssl) == TLS1_3_VERSION)
                return seal_tls13_record(sealing.secret, sealing.records++, bytes + '\x17');
            return seal_tls12_record(ssl, ++sealing.records, 0x17, bytes);
        };
        // The records that come after the reply to `path`; `ping` queues an HTTP/2 PING's bytes.
        const auto records_after = [&](const std::string& path, const std::function<std::string()>& ping) {
            if (path == "/ticket") {
                SSL_new_session_ticket(ssl);
                SSL_do_handshake(ssl);
            } else if (path == "/key-update" || path == "/key-update-requested") {
                SSL_key_update(
                    ssl, path == "/key-update" ? SSL_KEY_UPDATE_NOT_REQUESTED : SSL_KEY_UPDATE_REQUESTED);
                SSL_do_handshake(ssl);
            } else if (path == "/close-notify") {
                SSL_shutdown(ssl);
            } else if (path == "/half-record") {
                write("stray bytes");
            } else if (path == "/hello-request") {
                SSL_renegotiate(ssl);
                SSL_do_handshake(ssl);
            } else if (path == "/ping" && ping) {
                write(ping());
            }
            std::string after = take_out();
            if (path == "/user-canceled") {
                after +=
                    seal_tls13_record(sealing.secret, sealing.records++, std::string_view("\x01\x5a\x15", 3));
                sealed_here = true;
            } else if (path == "/unrecognized-name") {
                // In TLS 1.2 the server's Finished was the first record under its keys.
                after += seal_tls12_record(ssl, ++sealing.records, 0x15, std::string_view("\x01\x70", 2));
                sealed_here = true;
            }
            if (path == "/half-record") after.resize(after.size() / 2);
            return after;
        };
        const auto seen = [&](const std::string& path) {
            std::lock_guard lock(mutex_);
            seen_.push_back({number, path});
        };
        std::string received;
        bool open = step([&] { return SSL_do_handshake(ssl); });
        if (open && protocol_ == Protocol::Http2) {
            H2Replies h2;
            // Read on after a GOAWAY too: the connection ends with close_notify or without.
            while (open) {
                std::vector<std::string> ended;
                received.clear();
                open = read_some(received) && h2.receive(received, ended);
                if (!open) break;
                for (const std::string& path : ended) seen(path);
                std::string records = application_record(h2.take());
                bool releases = false;
                for (const std::string& path : ended) {
                    records += records_after(path, [&h2] {
                        h2.ping();
                        return h2.take();
                    });
                    releases = releases || path != "/held";
                }
                if (releases && h2.holds()) {
                    h2.release();
                    records += application_record(h2.take());
                }
                open = records.empty() || send_all(records);
            }
        }
        while (open && protocol_ == Protocol::Http1) {
            std::size_t end;
            while (open && (end = received.find("\r\n\r\n")) == std::string::npos) open = read_some(received);
            if (!open) break;
            const std::size_t from = received.find(' ') + 1;
            const std::string path = received.substr(from, received.find(' ', from) - from);
            received.erase(0, end + 4);
            seen(path);
            if (path == "/hello-request-first") {
                SSL_renegotiate(ssl);
                SSL_do_handshake(ssl);
            }
            write("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
            const std::string reply_record = take_out();
            open = send_all(reply_record + records_after(path, nullptr));
        }
        const bool close_notified = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
        SSL_free(ssl);
        std::lock_guard lock(mutex_);
        closed_.push_back(number);
        if (close_notified) close_notified_.push_back(number);
    }

    SSL_CTX* ctx_;
    Protocol protocol_;
    LoopbackPort held_;  // the port at ::1
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<int> fds_;
    std::vector<std::thread> servers_;
    std::vector<Seen> seen_;
    std::vector<int> closed_;
    std::vector<int> close_notified_;
};

// A row of the record tables: the server, the path that asks for records after the reply, and
// whether the connection (or, over HTTP/2, the session) takes the next request.
struct RecordRow {
    RecordServer* server;
    const char* path;
    bool kept;
};

std::string row_name(bool legacy, bool tls13, const char* path) {
    return std::string(legacy ? "legacy stack, " : "current stack, ") + (tls13 ? "TLS 1.3, " : "TLS 1.2, ") +
           path;
}

// Records that follow a reply in the read that brought it are processed when the connection goes
// back to the pool: a session ticket or a key update leaves it usable, and the next request reuses
// it; close_notify, a record cut short, an alert (also a warning that TLS 1.3 lets a connection go
// on after) or a renegotiation request (refused with an alert that the server answers by ending the
// session, also when it came just before the reply) closes it, and the next request goes out on a
// new one.
TEST(ReplyEnd, RecordsAfterAReplyDecideWhetherItsConnectionIsKept) {
    ConnectionFixture f;
    RecordServer tls13(TLS1_3_VERSION), tls12(TLS1_2_VERSION);
    const RecordRow cases[] = {
        {&tls13, "/plain", true},
        {&tls13, "/ticket", true},
        {&tls13, "/key-update", true},
        {&tls13, "/key-update-requested", true},
        {&tls13, "/close-notify", false},
        {&tls13, "/half-record", false},
        {&tls13, "/user-canceled", false},
        {&tls12, "/plain", true},
        {&tls12, "/hello-request", false},
        {&tls12, "/hello-request-first", false},
        {&tls12, "/unrecognized-name", false},
    };
    for (const bool legacy : {false, true}) {
        auto connector = f.stacks.of(legacy);
        for (const auto& [server, path, kept] : cases) {
            SCOPED_TRACE(row_name(legacy, server == &tls13, path));
            EXPECT_EQ(f.get(connector, server->base() + path), "ok");
            const int first = server->last_connection();
            if (!kept) {
                EXPECT_TRUE(run_until(f.io, [&] { return server->closed(first); }));
            }
            EXPECT_EQ(f.get(connector, server->base() + "/next"), "ok");
            if (kept) {
                EXPECT_EQ(server->last_connection(), first);
            } else {
                EXPECT_GT(server->last_connection(), first);
            }
        }
    }
}

// Over HTTP/2 the records after a reply decide whether its session takes new streams: a session
// ticket, a key update (also one that asks for one back) or an HTTP/2 PING leaves it in use, and the
// next request is a new stream on it; an alert (a TLS 1.3 user_canceled, a TLS 1.2 unrecognized_name
// warning), which libssl passes over, leaves it to the streams under way, and the next request goes
// out on a new connection while the spent one is closed with close_notify. A stream under way when
// the alert comes is answered on the spent session before it closes.
TEST(ReplyEnd, RecordsAfterAnHttp2ReplyDecideWhetherItsSessionTakesNewStreams) {
    ConnectionFixture f;
    RecordServer tls13(TLS1_3_VERSION, RecordServer::Protocol::Http2);
    RecordServer tls12(TLS1_2_VERSION, RecordServer::Protocol::Http2);
    const RecordRow cases[] = {
        {&tls13, "/plain", true},
        {&tls13, "/ticket", true},
        {&tls13, "/key-update", true},
        {&tls13, "/key-update-requested", true},
        {&tls13, "/ping", true},
        {&tls13, "/user-canceled", false},
        {&tls12, "/plain", true},
        {&tls12, "/ping", true},
        {&tls12, "/unrecognized-name", false},
    };
    for (const bool legacy : {false, true}) {
        auto connector = f.stacks.of(legacy);
        for (const auto& [server, path, kept] : cases) {
            SCOPED_TRACE(row_name(legacy, server == &tls13, path));
            EXPECT_EQ(f.get(connector, server->base() + path), "ok");
            const int first = server->last_connection();
            EXPECT_EQ(server->last_seen(), (RecordServer::Seen{first, path}));
            EXPECT_EQ(f.get(connector, server->base() + "/next"), "ok");
            EXPECT_EQ(server->last_seen(), (RecordServer::Seen{kept ? first : first + 1, "/next"}));
            if (!kept) {
                EXPECT_TRUE(run_until(f.io, [&] { return server->closed(first); }));
                EXPECT_TRUE(server->closed_by_close_notify(first));
            }
            EXPECT_FALSE(server->closed(server->last_connection()));
        }
    }
    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy stack, a stream under way" : "current stack, a stream under way");
        auto connector = f.stacks.of(legacy);
        Spawned<ConnectorResult> held(f.io, send_on(connector, request(tls13.base() + "/held")));
        ASSERT_TRUE(run_until(f.io, [&] { return tls13.last_seen().path == "/held"; }));
        const int first = tls13.last_connection();
        // Its reply comes after this one's and the alert.
        EXPECT_EQ(f.get(connector, tls13.base() + "/user-canceled"), "ok");
        EXPECT_EQ(tls13.last_seen(), (RecordServer::Seen{first, "/user-canceled"}));
        ASSERT_TRUE(run_until(f.io, [&] { return held.done(); }));
        auto response = std::move(held.get());
        ASSERT_TRUE(response.has_value()) << display_chain(response.error());
        EXPECT_EQ(run(f.io, body_text(std::move(*response))), "ok");
        EXPECT_EQ(f.get(connector, tls13.base() + "/next"), "ok");
        EXPECT_EQ(tls13.last_seen(), (RecordServer::Seen{first + 1, "/next"}));
        EXPECT_TRUE(run_until(f.io, [&] { return tls13.closed(first); }));
        EXPECT_TRUE(tls13.closed_by_close_notify(first));
    }
}

// After the head, the parser holds back a chunk-size line with its extensions, or the last chunk
// with the trailer section, until their end arrives: each may take what a head may (64 KiB), and
// one that grows past that fails the body with the parse error and closes the connection.
TEST(ReplyEnd, ChunkLinesAndTrailersAreBoundLikeTheHead) {
    const std::string head = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
    const std::string too_large =
        "error: invalid HTTP response (chunk size line or trailer section too large)";
    const std::string trailer = "x-trailer: value\r\n";  // 18 bytes
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::string want;
    };
    const Case cases[] = {
        {"extension within the limit",
         {Peer::send(head + "5;"), "fill:60000", Peer::send("\r\nhello\r\n0\r\n\r\n")},
         "hello"},
        {"extension past the limit",
         {Peer::send(head + "5;"), "fill:70000", Peer::send("\r\nhello\r\n0\r\n\r\n")},
         too_large},
        {"extension of many megabytes",
         {Peer::send(head + "5;"), "fill:8000000", Peer::send("\r\nhello\r\n0\r\n\r\n")},
         too_large},
        {"extension of a later chunk past the limit",
         {Peer::send(head + "5\r\nhello\r\n3;"), "fill:70000", Peer::send("\r\nabc\r\n0\r\n\r\n")},
         too_large},
        {"extension of the last chunk past the limit",
         {Peer::send(head + "5\r\nhello\r\n0;"), "fill:70000", Peer::send("\r\n\r\n")},
         too_large},
        {"trailer section within the limit",
         {Peer::send(head + "5\r\nhello\r\n0\r\n"), "repeat:3000:" + hex(trailer), Peer::send("\r\n")},
         "hello"},
        {"trailer section past the limit",
         {Peer::send(head + "5\r\nhello\r\n0\r\n"), "repeat:50000:" + hex(trailer), Peer::send("\r\n")},
         too_large},
    };
    ConnectionFixture f;
    f.peer.script("/next", {Peer::send(kPlainOk)});
    int row = 0;
    for (const bool legacy : {false, true}) {
        auto connector = f.stacks.of(legacy);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(legacy ? "legacy stack, " : "current stack, ") + c.name);
            const std::string path = "/c" + std::to_string(++row);
            f.peer.script(path, c.steps);
            const std::string got = f.get(connector, f.peer.base() + path);
            EXPECT_EQ(got.substr(0, 200), c.want);
            const int first = f.last_connection();
            if (got == too_large) {
                ASSERT_TRUE(f.peer.await_closed(f.io, first));
            }
            EXPECT_EQ(f.get(connector, f.peer.base() + "/next"), "ok");
            if (got == too_large) {
                EXPECT_GT(f.last_connection(), first);
            }
        }
    }
}

// TCP_NODELAY of this process's IPv4 socket bound to the local port; nothing when there is none.
std::optional<bool> nodelay_of_local_port(std::uint16_t port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
            ntohs(addr.sin_port) != port) {
            continue;
        }
        int on = 0;
        socklen_t size = sizeof on;
        if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) != 0) continue;
        return on != 0;
    }
    return std::nullopt;
}

// The legacy stack's sockets have no-delay on, for "http" and "https" alike (a resumed TLS 1.2
// session ends its handshake with the client's flight, and the request follows it at once); the
// current stack's are as its builder option says, off unless asked for.
TEST(TcpOptions, NoDelayOnTheLegacyStackAndAsConfiguredOnTheCurrentOne) {
    ConnectionFixture f;
    TlsRelay relay(f.peer.port());
    f.peer.script("/ok", {Peer::send(kPlainOk)});
    struct Case {
        const char* name;
        std::function<std::shared_ptr<const Connector>()> connector;
        bool want;
    };
    const Case cases[] = {
        {"legacy stack", [&] { return f.stacks.legacy(); }, true},
        {"current stack, default", [&] { return f.stacks.current(); }, false},
        {"current stack, no-delay asked for", [&] { return f.stacks.current(true); }, true},
    };
    for (const Case& c : cases) {
        for (const bool over_tls : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (over_tls ? ", TLS" : ", plain"));
            const std::string base =
                over_tls ? "https://127.0.0.1:" + std::to_string(relay.port()) : f.peer.base();
            const api::client::connection::CaptureKestroConnection capture;
            Request req = request(base + "/ok");
            req.add_extension(capture);
            auto connector = c.connector();
            auto response = run(f.io, send_on(connector, std::move(req)));
            ASSERT_TRUE(response.has_value()) << display_chain(response.error());
            const auto metadata = capture.get();
            ASSERT_TRUE(metadata.has_value() && metadata->local_addr().has_value());
            EXPECT_EQ(nodelay_of_local_port(metadata->local_addr()->port), c.want);
            EXPECT_EQ(run(f.io, body_text(std::move(*response))), "ok");
        }
    }
}

// Memory that runs out at any one allocation made within a call into C code that calls the client
// back (nghttp2's callbacks, libssl's new-session callback, the provider's functions libcrypto
// calls; nghttp2's own allocations too): each row is run once for each of those allocations, that
// one refused, and every run ends, with the reply, a failed request or std::bad_alloc from the
// call; none ends the process or hangs. A session whose read buffer cannot be had fails its
// request, and so does a handshake whose server flight libssl's read buffer cannot take.
TEST(OutOfMemory, EachAllocationOfACallBackFromCCodeFailsTheRequestOrConnection) {
    ConnectionFixture f;
    RecordServer server(TLS1_3_VERSION, RecordServer::Protocol::Http2);
    EVP_PKEY* key = nullptr;
    if (BIO* pem = BIO_new_file(test_certs().path("p256.key").c_str(), "r")) {
        key = PEM_read_bio_PrivateKey_ex(pem, nullptr, nullptr, nullptr,
                                         orv_lc_rs::tls_provider::ossl::tls_library_context(), nullptr);
        BIO_free(pem);
    }
    ASSERT_NE(key, nullptr);
    const auto get = [&](const std::shared_ptr<const Connector>& c, const std::string& path) {
        try {
            return f.get(c, server.base() + path);
        } catch (const std::bad_alloc&) {
            return std::string("error: out of memory");
        }
    };
    std::shared_ptr<const Connector> connector;
    // The large body read whole, or only its first frame before the response is dropped; then,
    // with the body dropped, the connection closes: at once, or at the pool's idle time-out.
    const std::string large = large_body();
    const auto read_large = [&](bool whole) -> std::string {
        const int before = server.last_connection();
        auto response = run(f.io, send_on(connector, request(server.base() + "/large")));
        if (!response) return "error: " + display_chain(response.error());
        if (whole) {
            const std::string body = run(f.io, body_text(std::move(*response)));
            if (body.starts_with("error: ")) return body;
            return body == large ? "ok"
                                 : "a body of " + std::to_string(body.size()) + " bytes, not the one sent";
        }
        const std::string first = run(f.io, [](Response r) -> boost::asio::awaitable<std::string> {
            auto frame = co_await orv_kestro_types::poll_frame(r.body());
            co_return frame ? "ok" : "error: " + display_chain(*frame.error());
        }(std::move(*response)));
        const int connection = server.last_connection();
        if (connection == before) return "no connection";
        // Past the pool's idle time-out again and again: once the stream is reset, the session idles
        // and closes.
        const bool closed = run_until(f.io, [&] {
            if (server.closed(connection)) return true;
            f.stacks.clock.advance(std::chrono::seconds(91));
            return false;
        });
        return closed ? first : "not closed";
    };
    const auto get_large = [&](bool whole) -> std::string {
        try {
            return read_large(whole);
        } catch (const std::bad_alloc&) {
            return "error: out of memory";
        }
    };
    const auto tls_set_up = [&] {
        try {
            connector = f.stacks.current();
            return std::string("ok");
        } catch (const std::bad_alloc&) {
            return std::string("error: out of memory");
        }
    };
    using orv_kestro_test_util::Refused;
    struct Row {
        const char* name;
        std::function<void()> before;  // with every allocation granted
        std::function<std::string()> work;
        Counting counted = Counting::CallsIntoC;
        Refused refused = Refused::One;
        std::function<std::string()> after = [] { return std::string("ok"); };  // every allocation granted
    };
    const Row rows[] = {
        {"an HTTP/2 session set-up", [&] { connector = f.stacks.current(); },
         [&] { return get(connector, "/plain"); }},
        {"an HTTP/2 exchange with an idle close",
         [&] {
             connector = f.stacks.current();
             EXPECT_EQ(get(connector, "/plain"), "ok");
         },
         [&] {
             const int first = server.last_connection();
             std::string outcome = get(connector, "/next");
             f.stacks.clock.advance(std::chrono::seconds(91));  // the pool's idle time-out
             if (!run_until(f.io, [&] { return server.closed(first); })) outcome += ", not closed";
             return outcome;
         }},
        {"a TLS 1.3 ticket arriving",
         [&] {
             connector = f.stacks.current();
             EXPECT_EQ(get(connector, "/plain"), "ok");
         },
         [&] { return get(connector, "/ticket"); }},
        {"a signature of the provider", [] {},
         [&] {
             EVP_MD_CTX* md = EVP_MD_CTX_new();
             const std::string message(1000, 'm');
             unsigned char signature[128];
             std::size_t length = sizeof signature;
             const bool signed_ok = [&]() noexcept {
                 const orv_kestro_test_util::CountedScope counted;
                 return md != nullptr &&
                        EVP_DigestSignInit_ex(md, nullptr, "SHA256",
                                              orv_lc_rs::tls_provider::ossl::tls_library_context(), nullptr,
                                              key, nullptr) == 1 &&
                        EVP_DigestSignUpdate(md, message.data(), message.size()) == 1 &&
                        EVP_DigestSignFinal(md, signature, &length) == 1;
             }();
             EVP_MD_CTX_free(md);
             ERR_clear_error();
             return std::string(signed_ok ? "ok" : "error: not signed");
         }},
        // Memory that nghttp2 cannot get from some allocation on: a window update, a reset or a
        // GOAWAY it cannot queue fails the session at once rather than leaving a stream waiting.
        {"a large body, nghttp2 out of memory", [&] { connector = f.stacks.current(); },
         [&] { return get_large(true); }, Counting::Nghttp2, Refused::FromThenOn},
        {"a large body dropped after its first frame, nghttp2 out of memory",
         [&] { connector = f.stacks.current(); }, [&] { return get_large(false); }, Counting::Nghttp2,
         Refused::FromThenOn},
        // Memory that libcrypto cannot get from some allocation on while the client's TLS set-up
        // makes the root store and the context: std::bad_alloc from the set-up, or a set-up that
        // then connects.
        {"the TLS set-up, libcrypto out of memory", [] {}, tls_set_up, Counting::Libcrypto,
         Refused::FromThenOn, [&] { return connector ? get(connector, "/plain") : std::string("ok"); }},
    };
    ASSERT_TRUE(libcrypto_routed.routed) << "libcrypto allocated before its allocator was routed";
    for (const Row& row : rows) {
        std::size_t runs = 0;
        for (std::size_t n = 0;; ++n) {
            SCOPED_TRACE(std::string(row.name) + ", allocation " + std::to_string(n) +
                         (row.refused == Refused::One ? " refused" : " on refused"));
            row.before();
            std::string outcome;
            bool refused = false;
            counting = row.counted;
            {
                const orv_kestro_test_util::RefusedAllocation refusal(
                    n, orv_kestro_test_util::Counted::InScope, row.refused);
                outcome = row.work();
                refused = refusal.made();
            }
            counting = Counting::CallsIntoC;
            if (outcome == "ok") outcome = row.after();
            connector.reset();
            ++runs;
            if (!refused) {
                EXPECT_EQ(outcome, "ok");
                break;
            }
            EXPECT_TRUE(outcome == "ok" || outcome.starts_with("error: ")) << outcome;
        }
        // A row whose first run refused nothing tests nothing.
        EXPECT_GT(runs, 1u) << row.name << ": no allocation was refused";
        std::cerr << row.name << ": " << runs << " runs\n";
    }
    EVP_PKEY_free(key);
    {
        SCOPED_TRACE("no read buffer");
        connector = f.stacks.current();
        const orv_kestro_test_util::LargestAllocation no_read_buffer(64 * 1024 - 1);
        EXPECT_TRUE(get(connector, "/plain").starts_with("error: ")) << "a request without a read buffer";
    }
    {
        // Bytes read from the socket that libssl's read buffer cannot take fail the handshake; lost,
        // they would leave it waiting for a flight the server has sent already.
        SCOPED_TRACE("a server flight libssl's read buffer refuses");
        connector = f.stacks.current();
        refuse_server_hello = true;
        const std::string outcome = get(connector, "/plain");
        EXPECT_FALSE(refuse_server_hello) << "no server flight reached libssl";
        refuse_server_hello = false;
        EXPECT_TRUE(outcome.starts_with("error: ")) << outcome;
        connector.reset();
        connector = f.stacks.current();
        EXPECT_EQ(get(connector, "/plain"), "ok") << "the next connection";
    }
}

// How long a child of sweep_in_child may take over its start or one run before it counts as hung.
// Only a run that hangs meets it (a run's own waits end within kPeerStartWait).
constexpr std::chrono::seconds kSweepRunWait = 2 * kPeerStartWait;

// The threads of this process.
std::size_t thread_count() {
    std::size_t threads = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++threads;
    }
    return threads;
}

// One run of a sweep (`n` the allocation to refuse): its outcome, "granted ..." once nothing was
// refused.
using SweepRun = std::function<std::string(std::size_t)>;

// The outcomes of a run for n = 0, 1, ... until one starts with "granted" (the run refused
// nothing), each run on a thread of its own in a child process of this one. `start` runs first in
// each child and gives the run: the peers the runs meet start there, in the child, so that this
// process forks before any thread of theirs exists (a child forked beside a thread that holds a
// lock, libssl's or the C library's, would wait for it for ever; the sweep forks only while this
// process has no thread but the test's, else its outcome says so). A run that ends its process has
// the outcome "ended by signal 6" (an abort) or "exited with N"; a child that gives no outcome
// within kSweepRunWait is killed and its run has the outcome "hung". The runs after either go on in
// a new child. A sweep of thousands of runs stays in few processes.
std::vector<std::string> sweep_in_child(const std::function<SweepRun()>& start) {
    std::vector<std::string> outcomes;
    while (outcomes.empty() || !outcomes.back().starts_with("granted")) {
        if (const std::size_t threads = thread_count(); threads != 1)
            return {"forked beside " + std::to_string(threads - 1) + " other threads"};
        int fds[2];
        if (::pipe(fds) != 0) return {"no pipe"};
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) return {"no child"};
        if (pid == 0) {
            ::close(fds[0]);
            const SweepRun attempt = start();
            for (std::size_t n = outcomes.size();; ++n) {
                std::string outcome;
                std::thread([&] {
                    try {
                        outcome = attempt(n);
                    } catch (const std::exception& e) {
                        outcome = std::string("exception: ") + e.what();
                    }
                }).join();
                std::replace(outcome.begin(), outcome.end(), '\n', ' ');
                outcome += '\n';
                for (std::size_t at = 0; at < outcome.size();) {
                    const ssize_t written = ::write(fds[1], outcome.data() + at, outcome.size() - at);
                    if (written <= 0) ::_exit(1);
                    at += static_cast<std::size_t>(written);
                }
                if (outcome.starts_with("granted")) ::_exit(0);
            }
        }
        ::close(fds[1]);
        std::string text;
        bool hung = false;
        char buf[4096];
        // The bound runs from the child's start and from each outcome it gives.
        auto limit = std::chrono::steady_clock::now() + kSweepRunWait;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                limit - std::chrono::steady_clock::now());
            pollfd readable{fds[0], POLLIN, 0};
            const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                hung = true;
                ::kill(pid, SIGKILL);
                break;
            }
            const ssize_t got = ::read(fds[0], buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (std::memchr(buf, '\n', static_cast<std::size_t>(got)) != nullptr)
                limit = std::chrono::steady_clock::now() + kSweepRunWait;
            text.append(buf, static_cast<std::size_t>(got));
        }
        ::close(fds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            outcomes.push_back(text.substr(at, end - at));
        if (outcomes.empty() || !outcomes.back().starts_with("granted")) {
            outcomes.push_back(hung                  ? std::string("hung")
                               : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                                     : "exited with " + std::to_string(status));
        }
    }
    return outcomes;
}

// Checks a sweep's outcomes: the last run refused nothing and its outcome is "granted " + `done`;
// every other run refused its allocation and what followed "refused " is one that `fine` accepts.
// A sweep whose first run refused nothing tests nothing.
void expect_sweep(const std::string& name, const std::vector<std::string>& outcomes, const std::string& done,
                  const std::function<bool(const std::string&)>& fine) {
    const std::size_t runs = outcomes.size();
    for (std::size_t n = 0; n < runs; ++n) {
        SCOPED_TRACE(name + ", allocation " + std::to_string(n) + " refused");
        const std::string& outcome = outcomes[n];
        if (n + 1 == runs) {
            EXPECT_EQ(outcome, "granted " + done);
            break;
        }
        ASSERT_TRUE(outcome.starts_with("refused ")) << outcome;
        EXPECT_TRUE(fine(outcome.substr(8))) << outcome;
    }
    EXPECT_GT(runs, 1u) << name << ": no allocation was refused";
    std::cerr << name << ": " << runs << " runs\n";
}

// Memory refused at any one allocation while a connector's TLS set-up (root store, libssl context,
// ORV-LC's random generator for a new thread) is made and its first connection's handshake runs,
// on both stacks: the crypto libraries' own allocations (libcrypto's, libssl's among them, and
// ORV-LC's). Each run refuses one and fails the attempt with std::bad_alloc or an error, or ends
// with the reply; none ends the process (as a fault of the SDK's configuration reported through
// `fatal` would).
TEST(OutOfMemory, EachAllocationOfATlsSetUpAndFirstHandshakeFailsTheAttempt) {
    ASSERT_TRUE(libcrypto_routed.routed) << "libcrypto allocated before its allocator was routed";
    {
        // The libraries' one-time set-up (library context, the anchors' certificates) before the
        // sweep: what the sweep refuses is the attempt's own. Its servers are gone (their threads
        // joined) before the sweep forks.
        RecordServer tls13(TLS1_3_VERSION), tls12(TLS1_2_VERSION);
        Stacks stacks;
        boost::asio::io_context io;
        for (const RecordServer* server : {&tls13, &tls12})
            for (const bool legacy : {false, true}) {
                auto r = run(io, send_on(stacks.of(legacy), request(server->base() + "/plain")));
                ASSERT_TRUE(r.has_value()) << display_chain(r.error());
                EXPECT_EQ(run(io, body_text(std::move(*r))), "ok");
            }
    }
    // TLS 1.2 builds its record keys in the provider's cipher, TLS 1.3 in its key schedule.
    struct Row {
        const char* name;
        bool legacy;
        int version;
    };
    const Row rows[] = {
        {"current stack", false, TLS1_3_VERSION},
        {"legacy stack", true, TLS1_3_VERSION},
        {"current stack, TLS 1.2", false, TLS1_2_VERSION},
    };
    for (const Row& row : rows) {
        const std::vector<std::string> outcomes = sweep_in_child([&row]() -> SweepRun {
            auto server = std::make_shared<RecordServer>(row.version);
            return [&row, server](std::size_t n) {
                Stacks stacks;
                boost::asio::io_context io;
                std::string got;
                bool refused = false;
                counting = Counting::Crypto;
                {
                    const orv_kestro_test_util::RefusedAllocation refusal(
                        n, orv_kestro_test_util::Counted::InScope);
                    try {
                        auto connector = stacks.of(row.legacy);
                        auto r = run(io, send_on(connector, request(server->base() + "/plain")));
                        got = r ? run(io, body_text(std::move(*r))) : "error: " + display_chain(r.error());
                    } catch (const std::bad_alloc&) {
                        got = "error: out of memory";
                    }
                    refused = refusal.made();
                }
                counting = Counting::CallsIntoC;
                return std::string(refused ? "refused " : "granted ") + got;
            };
        });
        expect_sweep(row.name, outcomes, "ok",
                     [](const std::string& got) { return got == "ok" || got.starts_with("error: "); });
    }
}

// An HTTP/2 session whose last stream closes starts its idle watch as the close is read, within
// nghttp2's call: each of the event loop's allocations made within the calls into C during a
// request on an open session is refused in one run (forked, under the sweep's watchdog). Every run
// ends: with the reply or a failed request, and the connections it used close, at once (a session
// retired without memory for its watch, or failed) or at the pool's idle time-out. None waits on
// the session's lock from under it.
TEST(OutOfMemory, AnHttp2StreamsCloseWithoutMemoryForTheIdleWatchEndsTheRun) {
    const std::vector<std::string> outcomes = sweep_in_child([]() -> SweepRun {
        auto server = std::make_shared<RecordServer>(TLS1_3_VERSION, RecordServer::Protocol::Http2);
        return [server](std::size_t n) {
            Stacks stacks;
            boost::asio::io_context io;
            const auto get = [&](const std::shared_ptr<const Connector>& c, const std::string& path) {
                try {
                    auto r = run(io, send_on(c, request(server->base() + path)));
                    return r ? run(io, body_text(std::move(*r))) : "error: " + display_chain(r.error());
                } catch (const std::bad_alloc&) {
                    return std::string("error: out of memory");
                }
            };
            auto connector = stacks.current();
            if (const std::string first = get(connector, "/plain"); first != "ok")
                return "granted a first request that gave " + first;
            const int first = server->last_connection();
            std::string got;
            bool refused = false;
            counting = Counting::EventLoopInCalls;
            {
                const orv_kestro_test_util::RefusedAllocation refusal(n,
                                                                      orv_kestro_test_util::Counted::InScope);
                got = get(connector, "/next");
                refused = refusal.made();
            }
            counting = Counting::CallsIntoC;
            const int last = server->last_connection();
            const bool closed = run_until(io, [&] {
                if (server->closed(first) && server->closed(last)) return true;
                stacks.clock.advance(std::chrono::seconds(91));  // the pool's idle time-out
                return false;
            });
            return std::string(refused ? "refused " : "granted ") + got +
                   (closed ? ", closed" : ", not closed");
        };
    });
    expect_sweep("HTTP/2 idle watch", outcomes, "ok, closed", [](const std::string& got) {
        return got == "ok, closed" || (got.starts_with("error: ") && got.ends_with(", closed"));
    });
}

// Runs what is due on `io`, and what that makes due, as a program does before it tears its event
// loop down (a handler that throws is dropped); true when nothing is left waiting on it.
bool settle(boost::asio::io_context& io) {
    io.restart();
    for (int ran = 0; ran < 100000; ++ran) {
        try {
            if (io.poll_one() == 0) break;
        } catch (...) {}
    }
    return io.stopped();
}

// One allocation refused, each in one run, of all that the test's thread asks operator new and
// aligned_alloc for (the client's own blocks, Asio's handlers, coroutine frames and strands,
// nghttp2's blocks) over a whole request on a connector made beforehand: the request and its body
// on the test's event loop, the connector dropped and the loop settled, then torn down (forked,
// under the sweep's watchdog). Every run ends, with the reply or a failed request (or
// std::bad_alloc out of the loop), and leaves nothing waiting on the loop (a session whose loop
// was destroyed unfinished closes); the process lives on, the connections the run made are
// closed, and nothing leaks (LeakSanitizer, once the child's runs are done). Asio takes a throw from none
// of its executors' copies and work guards, nor from a destructor that posts, so where it needs
// memory there none may be asked for.
TEST(OutOfMemory, EachAllocationOfAWholeRequestFailsItOrLetsItEnd) {
    struct Row {
        const char* name;
        RecordServer::Protocol protocol;
    };
    const Row rows[] = {
        {"HTTPS, HTTP/1.1", RecordServer::Protocol::Http1},
        {"HTTPS, HTTP/2", RecordServer::Protocol::Http2},
    };
    for (const Row& row : rows) {
        const std::vector<std::string> outcomes = sweep_in_child([&row]() -> SweepRun {
            auto server = std::make_shared<RecordServer>(TLS1_3_VERSION, row.protocol);
            auto stacks = std::make_shared<Stacks>();
            return [server, stacks](std::size_t n) {
                const int before = server->last_connection();
                std::string got;
                bool refused = false;
                bool settled = false;
                {
                    auto connector = stacks->current();
                    std::optional<boost::asio::io_context> io(std::in_place);
                    const orv_kestro_test_util::RefusedAllocation refusal(n);
                    try {
                        auto r = run(*io, send_on(connector, request(server->base() + "/plain")));
                        got = r ? run(*io, body_text(std::move(*r))) : "error: " + display_chain(r.error());
                    } catch (const std::bad_alloc&) {
                        got = "error: out of memory";
                    }
                    connector.reset();
                    settled = settle(*io);
                    io.reset();
                    refused = refusal.made();
                }
                // The server sees each connection of the run end.
                const auto limit = std::chrono::steady_clock::now() + kPeerStartWait;
                bool closed = false;
                while (!(closed =
                             std::ranges::all_of(std::views::iota(before + 1, server->last_connection() + 1),
                                                 [&](int c) { return server->closed(c); })) &&
                       std::chrono::steady_clock::now() < limit) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
                std::string outcome = std::string(refused ? "refused " : "granted ") + got +
                                      (settled ? "" : "; left waiting") + (closed ? "" : "; not closed");
#if defined(__SANITIZE_ADDRESS__)
                if (!refused && __lsan_do_recoverable_leak_check() != 0) outcome += "; leaked";
#endif
                return outcome;
            };
        });
        expect_sweep(row.name, outcomes, "ok", [](const std::string& got) {
            return got == "ok" || (got.starts_with("error: ") && got.find("; ") == std::string::npos);
        });
    }
}

}  // namespace
}  // namespace orv_kestro_http_client::test
