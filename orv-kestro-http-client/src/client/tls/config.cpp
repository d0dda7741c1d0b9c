#include "orv_kestro_http_client/client/tls/config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "orv_kestro_http_client/client/error.hpp"
#include "orv_kestro_http_client/client/proxy.hpp"
#include "orv_kestro_types/c_callback.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_lc_rs/tls_provider/provider.hpp"

namespace orv_kestro_http_client::client::tls {

namespace {

using orv_kestro_types::BoxError;

constexpr std::size_t kTlsChunk = 16 * 1024;

using orv_kestro_http_client::client::error::TlsError;

// The first error of the thread's queue as text (the queue is emptied).
std::string take_library_error(std::string_view fallback) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return std::string(fallback);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

BoxError handshake_error(SSL* ssl, std::string_view fallback) {
    std::string text = take_library_error(fallback);
    const long verdict = SSL_get_verify_result(ssl);
    BoxError cause;
    if (verdict != X509_V_OK) {
        cause = std::make_unique<TlsError>(X509_verify_cert_error_string(verdict));
    }
    return std::make_unique<TlsError>(std::move(text), std::move(cause));
}

bool valid_dns_name(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    std::string_view last;
    while (!name.empty()) {
        const std::size_t dot = name.find('.');
        const std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (const char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_';
            if (!ok) return false;
        }
        last = label;
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    // A name whose last label is all digits is an address, not a DNS name.
    return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int new_session(SSL* ssl, SSL_SESSION* session);
void note_record(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* ssl,
                 void* arg);

// One TLS session over a stream beneath it, through memory buffers: libssl never touches the
// socket, every byte goes through the stream's own asynchronous operations.
class TlsStream final : public stream::Stream {
public:
    TlsStream(std::unique_ptr<stream::Stream> inner, SharedTlsClientConfig config, SSL* ssl, std::string key)
        : inner_(std::move(inner)), config_(std::move(config)), ssl_(ssl), key_(std::move(key)) {
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(rbio_, -1);
        SSL_set_bio(ssl_, rbio_, wbio_);
        SSL_set_app_data(ssl_, this);
    }
    ~TlsStream() override {
        close();
        SSL_free(ssl_);
    }

    const std::string& cache_key() const noexcept { return key_; }
    const TlsClientConfig& config() const noexcept { return *config_; }

    boost::asio::awaitable<std::expected<void, BoxError>> handshake() {
        for (;;) {
            ERR_clear_error();
            const int r = SSL_do_handshake(ssl_);
            // A flight that ends the handshake (the client's Finished of a resumed TLS 1.2 session or
            // of TLS 1.3) stays in the buffer and leaves with the next write or read of the stream,
            // whichever comes first. An HTTP/1.1 request ready at once (no body, or a body whose
            // first data is there without waiting) is that write, and the flight leaves with it in
            // one socket write: sent alone, it would hold the request back behind Nagle's algorithm
            // until the server's delayed acknowledgement, since the server has nothing to send in
            // between. A request whose body waits for its first data sends the flight on its own
            // (an empty write) meanwhile, and an HTTP/2 connection sends it with its preface at
            // once, so the server's handshake never waits for a request body.
            if (r == 1) break;
            const int err = SSL_get_error(ssl_, r);
            // A cancelled write or read is the caller's cancellation: it unwinds (the handshaker's
            // stream, and the connection with it, closes as it goes), it is no TLS failure.
            if (auto ec = co_await flush(); ec) {
                if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
                co_return std::unexpected(std::make_unique<TlsError>(ec.message()));
            }
            if (err != SSL_ERROR_WANT_READ)
                co_return std::unexpected(handshake_error(ssl_, "TLS handshake failed"));
            auto n = co_await fill();
            if (!n && n.error() == stream::StreamError::Truncated) n = std::size_t{0};  // a TLS proxy's end
            if (!n && n.error() == boost::asio::error::operation_aborted)
                throw boost::system::system_error(n.error());
            if (!n && n.error() == boost::asio::error::no_memory)
                co_return std::unexpected(handshake_error(ssl_, "TLS handshake failed: out of memory"));
            if (!n) co_return std::unexpected(std::make_unique<TlsError>(n.error().message()));
            if (*n == 0) {
                co_return std::unexpected(
                    std::make_unique<TlsError>("unexpected end of file during the TLS handshake"));
            }
        }
        const unsigned char* proto = nullptr;
        unsigned len = 0;
        SSL_get0_alpn_selected(ssl_, &proto, &len);
        h2_ = len == 2 && proto[0] == 'h' && proto[1] == '2';
        SSL_set_msg_callback_arg(ssl_, this);
        SSL_set_msg_callback(ssl_, orv_kestro_types::c_callback<&note_record>);
        co_return std::expected<void, BoxError>();
    }

    // From the end of the handshake on: an alert sent or received, or a renegotiation request read
    // (which libssl refuses with a warning alert it queues), ends the connection's use for new
    // requests (an HTTP/1.1 connection is not pooled again, an HTTP/2 session takes no new stream).
    void note(bool written, int content_type, const unsigned char* bytes, std::size_t len) noexcept {
        if (content_type == SSL3_RT_ALERT ||
            (!written && content_type == SSL3_RT_HANDSHAKE && len > 0 && bytes[0] == SSL3_MT_HELLO_REQUEST)) {
            spent_.store(true, std::memory_order_release);
        }
    }

    boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> read_some(
        std::span<char> into) override {
        for (;;) {
            std::size_t n = 0;
            ERR_clear_error();
            const int r = SSL_read_ex(ssl_, into.data(), into.size(), &n);
            if (r == 1) co_return n;
            const int err = SSL_get_error(ssl_, r);
            if (err == SSL_ERROR_ZERO_RETURN) co_return std::size_t{0};  // close_notify
            if (err != SSL_ERROR_WANT_READ) {
                failed(err);
                (void)co_await flush();  // the alert libssl queued, if the peer still listens
                co_return std::unexpected(boost::system::error_code(boost::asio::error::connection_aborted));
            }
            if (auto ec = co_await flush(); ec) co_return std::unexpected(ec);
            auto more = co_await fill();
            if (!more && more.error() == boost::asio::error::no_memory) {
                failure_ = std::make_unique<TlsError>(take_library_error("TLS read buffer out of memory"));
                co_return std::unexpected(boost::system::error_code(boost::asio::error::connection_aborted));
            }
            if (!more) co_return std::unexpected(more.error());
            // The transport ended without close_notify, between records or inside one.
            if (*more == 0) co_return std::unexpected(make_error_code(stream::StreamError::Truncated));
        }
    }

    boost::asio::awaitable<boost::system::error_code> write_all(
        std::span<const std::string_view> pieces) override {
        for (std::string_view piece : pieces) {
            while (!piece.empty()) {
                std::size_t n = 0;
                ERR_clear_error();
                const int r = SSL_write_ex(ssl_, piece.data(), std::min(piece.size(), kTlsChunk), &n);
                if (r != 1) {
                    failed(SSL_get_error(ssl_, r));
                    co_return boost::system::error_code(boost::asio::error::connection_aborted);
                }
                piece.remove_prefix(n);
                if (BIO_ctrl_pending(wbio_) >= 4 * kTlsChunk) {
                    if (auto ec = co_await flush(); ec) co_return ec;
                }
            }
        }
        co_return co_await flush();
    }

    void send_now(std::string_view bytes) noexcept override {
        // A closing alert of a session inside this one.
        if (closed_) return;
        size_t n = 0;
        if (SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) == 1) push_pending_now();
        ERR_clear_error();
    }

    // The socket beneath is shut; libssl's state is not touched.
    void abort() noexcept override { inner_->abort(); }

    void close() noexcept override {
        if (closed_) return;
        // close_notify, once, with whatever the socket takes without waiting.
        if (SSL_is_init_finished(ssl_) == 1 && !shutdown_sent_) {
            shutdown_sent_ = true;
            (void)SSL_shutdown(ssl_);
            push_pending_now();
        }
        ERR_clear_error();
        closed_ = true;
        inner_->close();
    }

    stream::ConnectionFacts facts() const override {
        stream::ConnectionFacts f = inner_->facts();
        if (h2_) f.protocol = stream::Protocol::Http2;
        return f;
    }
    bool idle_unusable() override {
        if (closed_ || SSL_pending(ssl_) > 0) return true;
        // Records that came in the read that ended the reply but were not needed for it wait in
        // the read buffer, still encrypted. libssl processes them now, without waiting for more:
        // session tickets and key updates leave the connection usable (the answer a key update
        // asks for goes out with the next request); application data, close_notify, any alert
        // (also a TLS 1.3 user_canceled, which libssl passes over), a renegotiation request
        // (libssl refuses it with a warning alert, which servers answer by ending the session), a
        // failure or a record that is not complete do not. An alert or a renegotiation request
        // met while the reply was read counts the same (note()).
        if (BIO_ctrl_pending(rbio_) > 0) {
            char byte = 0;
            std::size_t n = 0;
            ERR_clear_error();
            const int r = SSL_peek_ex(ssl_, &byte, 1, &n);
            const int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
            ERR_clear_error();
            if (err != SSL_ERROR_WANT_READ) return true;
        }
        if (spent() || SSL_has_pending(ssl_) == 1 || BIO_ctrl_pending(rbio_) > 0 || SSL_in_init(ssl_) == 1)
            return true;
        return inner_->idle_unusable();
    }
    // Read by the pool, which may run on another thread than the session's reads.
    bool spent() const override { return spent_.load(std::memory_order_acquire) || inner_->spent(); }
    void watch_idle(std::function<void()> on_event) override { inner_->watch_idle(std::move(on_event)); }
    void unwatch() noexcept override { inner_->unwatch(); }
    BoxError take_failure() override { return std::move(failure_); }

private:
    // Keeps libssl's reason for a failed read or write (the queue is emptied).
    void failed(int ssl_error) {
        failure_ = std::make_unique<TlsError>(take_library_error(
            ssl_error == SSL_ERROR_SYSCALL ? "TLS connection failed" : "TLS record layer failure"));
    }

    void push_pending_now() noexcept {
        char buf[4096];
        int n;
        while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) inner_->send_now(std::string_view(buf, n));
    }

    boost::asio::awaitable<boost::system::error_code> flush() {
        std::string out;
        if (const std::size_t pending = BIO_ctrl_pending(wbio_); pending > 0) {
            out.resize(pending);
            const int n = BIO_read(wbio_, out.data(), static_cast<int>(pending));
            out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        }
        if (out.empty()) co_return boost::system::error_code();
        const std::string_view pieces[] = {out};
        co_return co_await inner_->write_all(pieces);
    }

    // Bytes read from the stream beneath into libssl's read buffer. Bytes the buffer cannot take
    // (libcrypto out of memory) are lost to the session: no_memory, never a read that waits for
    // what the peer has already sent.
    boost::asio::awaitable<std::expected<std::size_t, boost::system::error_code>> fill() {
        in_.resize(kTlsChunk);
        auto n = co_await inner_->read_some(std::span<char>(in_.data(), in_.size()));
        if (!n) co_return std::unexpected(n.error());
        if (*n > 0 && BIO_write(rbio_, in_.data(), static_cast<int>(*n)) != static_cast<int>(*n))
            co_return std::unexpected(boost::system::error_code(boost::asio::error::no_memory));
        co_return *n;
    }

    std::unique_ptr<stream::Stream> inner_;
    SharedTlsClientConfig config_;
    SSL* ssl_;
    BIO* rbio_ = nullptr;
    BIO* wbio_ = nullptr;
    std::string key_;
    std::string in_;
    BoxError failure_;
    bool h2_ = false;
    std::atomic<bool> spent_{false};  // see note()
    bool shutdown_sent_ = false;
    bool closed_ = false;
};

// libssl calls it inside a read or the handshake. Memory that runs out keeps the session out of the
// cache (0: libssl keeps its reference).
int new_session(SSL* ssl, SSL_SESSION* session) {
    auto* stream = static_cast<TlsStream*>(SSL_get_app_data(ssl));
    if (stream == nullptr) return 0;
    stream->config().store_session(stream->cache_key(), session);
    return 1;  // the cache keeps the reference
}

void note_record(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*, void* arg) {
    static_cast<TlsStream*>(arg)->note(write_p != 0, content_type, static_cast<const unsigned char*>(buf),
                                       len);
}

std::string identity_key(const ServerIdentity& id) {
    return (id.kind == ServerIdentity::Kind::Dns ? "dns " : "ip ") + id.text;
}

class Handshaker final : public stream::TlsHandshake {
public:
    explicit Handshaker(SharedTlsClientConfig config) : config_(std::move(config)) {}

    boost::asio::awaitable<std::expected<std::unique_ptr<stream::Stream>, BoxError>> handshake(
        std::unique_ptr<stream::Stream> io, std::string server_name, std::uint16_t port,
        std::vector<std::string> alpn) const override {
        const std::optional<ServerIdentity> id = server_identity(server_name);
        if (!id) {
            io->close();
            co_return std::unexpected(orv_kestro_types::box_message("invalid dns name"));
        }
        SSL* ssl = SSL_new(config_->ctx());
        if (ssl == nullptr) {
            io->close();
            co_return std::unexpected(std::make_unique<TlsError>(take_library_error("TLS session refused")));
        }
        // Freed here (memory that runs out below included) until the stream owns it.
        std::unique_ptr<SSL, decltype(&SSL_free)> owned(ssl, &SSL_free);
        bool ok = true;
        if (id->kind == ServerIdentity::Kind::Dns) {
            SSL_set_hostflags(ssl,
                              X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            ok = SSL_set_tlsext_host_name(ssl, id->text.c_str()) == 1 &&
                 SSL_set1_host(ssl, id->text.c_str()) == 1;
        } else {
            ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), id->text.c_str()) == 1;
        }
        if (ok && !alpn.empty()) {
            std::string wire;
            for (const auto& p : alpn) {
                wire += static_cast<char>(p.size());
                wire += p;
            }
            // Unlike everything else in libssl, 0 means success here.
            ok = SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()),
                                     static_cast<unsigned>(wire.size())) == 0;
        }
        if (!ok) {
            io->close();
            co_return std::unexpected(std::make_unique<TlsError>(take_library_error("TLS session refused")));
        }
        // A session goes back only to the server that issued it, with the same protocols offered.
        std::string key = identity_key(*id) + " " + std::to_string(port);
        for (const auto& p : alpn) key += " " + p;
        if (SSL_SESSION* cached = config_->take_session(key)) {
            SSL_set_session(ssl, cached);
            SSL_SESSION_free(cached);
        }
        SSL_set_connect_state(ssl);
        auto tls = std::make_unique<TlsStream>(std::move(io), config_, ssl, key);
        (void)owned.release();
        auto done = co_await tls->handshake();
        if (!done) {
            tls->close();
            co_return std::unexpected(std::move(done.error()));
        }
        co_return std::unique_ptr<stream::Stream>(std::move(tls));
    }

private:
    SharedTlsClientConfig config_;
};

}  // namespace

std::optional<ServerIdentity> server_identity(std::string_view host) {
    if (valid_dns_name(host)) return ServerIdentity{ServerIdentity::Kind::Dns, std::string(host)};
    auto ip = proxy::IpAddress::parse(host);
    if (!ip) return std::nullopt;
    if (ip->v4) {
        if (host.size() > 15) return std::nullopt;
        return ServerIdentity{ServerIdentity::Kind::Ipv4, std::string(host)};
    }
    return ServerIdentity{ServerIdentity::Kind::Ipv6, std::string(host)};
}

TlsClientConfig::TlsClientConfig(ssl_ctx_st* ctx) : ctx_(ctx) {
    SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx_, orv_kestro_types::c_callback<&new_session>);
}

TlsClientConfig::~TlsClientConfig() {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
    SSL_CTX_free(ctx_);
}

ssl_session_st* TlsClientConfig::take_session(const std::string& key) const {
    std::lock_guard lock(mutex_);
    for (auto& [k, session] : sessions_) {
        if (k == key) {
            SSL_SESSION_up_ref(session);
            return session;
        }
    }
    return nullptr;
}

void TlsClientConfig::store_session(const std::string& key, ssl_session_st* session) const {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->first == key) {
            SSL_SESSION_free(it->second);
            sessions_.erase(it);
            break;
        }
    }
    sessions_.emplace_front(key, session);
    if (sessions_.size() > kSessionCacheSize) {
        SSL_SESSION_free(sessions_.back().second);
        sessions_.pop_back();
    }
}

SharedTlsClientConfig tls_client_config(const roots::TrustStore& trust,
                                        roots::NativeRootCertificates& native) {
    roots::RootStore store = roots::load_native_root_certificates(trust, native);
    namespace provider = orv_lc_rs::tls_provider;
    provider::TlsProviderRecord record = provider::default_crypto_provider();
    std::vector<provider::SupportedCipherSuite> narrowed;
    for (const std::uint16_t allowed : ALLOWED_CIPHER_SUITES) {
        for (const auto& entry : record.cipher_suites) {
            if (static_cast<std::uint16_t>(provider::suite_of(entry)) == allowed) {
                narrowed.push_back(entry);
                break;
            }
        }
    }
    record.cipher_suites = std::move(narrowed);
    // Memory that libssl cannot get for the context throws std::bad_alloc out of ssl_ctx_for. What
    // comes back as an error is decided from the record alone (a suite, group or scheme without a
    // libssl name, a list left empty), and the record is the provider's default narrowed by the
    // constant list of allowed suites: only a wrong constant in the code gets there.
    auto ctx = provider::ossl::ssl_ctx_for(record, provider::ossl::SslRole::Client);
    if (!ctx) {
        orv_kestro_types::fatal(
            "Error with the TLS configuration. This is a bug in the SDK; please file an issue with the SDK's "
            "maintainers: " +
            ctx.error().display());
    }
    SSL_CTX* c = *ctx;
    // TLS 1.3 and 1.2 only, the peer verified against our roots alone (no CRLs), no client certificate.
    // libssl checks the versions against its own without allocating: a refusal is a wrong constant.
    if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1) {
        orv_kestro_types::fatal(
            "Error with the TLS configuration. This is a bug in the SDK; please file an issue "
            "with the SDK's maintainers: protocol versions refused");
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, SSL_CTX_get_verify_callback(c));
    SSL_CTX_set1_cert_store(c, store.get());
    try {
        return std::make_shared<const TlsClientConfig>(c);
    } catch (...) {
        SSL_CTX_free(c);
        throw;
    }
}

std::shared_ptr<const stream::TlsHandshake> tls_handshake(SharedTlsClientConfig config) {
    return std::make_shared<const Handshaker>(std::move(config));
}

}  // namespace orv_kestro_http_client::client::tls
