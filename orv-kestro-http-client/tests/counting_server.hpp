// Shared by the cancellation tests on one thread and on several: a libssl test server that answers
// each request with its path and body size, connectors of both stacks over the test CA, and a
// request body whose data comes after a few turns of the run time's queue.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "harness.hpp"
#include "orv_kestro_test_util/loopback.hpp"
#include "orv_kestro_http_client/client/tls/config.hpp"
#include "orv_kestro_http_client/legacy.hpp"
#include "tls_support.hpp"

namespace orv_kestro_http_client::test {

using orv_kestro_test_util::ConnectionThreads;

// A libssl server on 127.0.0.1 of one TLS version, a thread for each connection. Reading, it
// answers each HTTP/1.1 request (its body framed by content-length or chunks) with "<path> <size of
// the body>" and keeps the connection; it notes each request with the client's port and body, and
// each connection's end. Not reading, it takes the handshake and then nothing more, and notes when
// the client's bytes pile up unread (its receive buffer is small).
class CountingServer {
public:
    struct Seen {
        std::string path;
        std::uint16_t client_port = 0;
        std::string body;
    };

    CountingServer(int version, bool reads)
        : ctx_(SSL_CTX_new_ex(openssl_default_context(), nullptr, TLS_server_method())),
          reads_(reads),
          connections_("counting server", reads ? 0 : 64 * 1024) {
        const bool ok = ctx_ != nullptr && SSL_CTX_set_min_proto_version(ctx_, version) == 1 &&
                        SSL_CTX_set_max_proto_version(ctx_, version) == 1 && use_p256_leaf(ctx_);
        EXPECT_TRUE(ok) << "server context";
        connections_.start([this](int fd, std::uint16_t client_port) -> std::function<void()> {
            return [this, fd, client_port] { serve(fd, client_port); };
        });
    }
    CountingServer(const CountingServer&) = delete;
    ~CountingServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        connections_.stop();
        SSL_CTX_free(ctx_);
    }

    std::string base() const { return "https://127.0.0.1:" + std::to_string(connections_.port()); }
    /// The request for `path`, once it has come.
    std::optional<Seen> seen(const std::string& path) const {
        std::lock_guard lock(mutex_);
        for (const Seen& s : seen_)
            if (s.path == path) return s;
        return std::nullopt;
    }
    /// Connection ends noted so far; `ended(port, from)` looks among those noted from index `from` on.
    std::size_t ends() const {
        std::lock_guard lock(mutex_);
        return ended_.size();
    }
    bool ended(std::uint16_t client_port, std::size_t from) const {
        std::lock_guard lock(mutex_);
        return std::find(ended_.begin() + static_cast<std::ptrdiff_t>(std::min(from, ended_.size())),
                         ended_.end(), client_port) != ended_.end();
    }
    /// (Not reading) the client's bytes wait unread past the handshake.
    bool stalled() const {
        std::lock_guard lock(mutex_);
        return stalled_;
    }

private:
    void serve(int fd, std::uint16_t client_port) {
        const int on = 1;  // a reply leaves at once, not behind the session tickets' acknowledgement
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            if (reads_) {
                answer(ssl, client_port);
            } else {
                hold(fd);
            }
        }
        SSL_free(ssl);
        std::lock_guard lock(mutex_);
        ended_.push_back(client_port);
    }

    void answer(SSL* ssl, std::uint16_t client_port) {
        std::string in;
        const auto more = [&] {
            char buf[16384];
            std::size_t n = 0;
            if (SSL_read_ex(ssl, buf, sizeof buf, &n) != 1) return false;
            in.append(buf, n);
            return true;
        };
        for (;;) {
            std::size_t end;
            while ((end = in.find("\r\n\r\n")) == std::string::npos)
                if (!more()) return;
            const std::string head = in.substr(0, end + 2);
            in.erase(0, end + 4);
            std::string lower = head;
            std::transform(lower.begin(), lower.end(), lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            const std::size_t from = head.find(' ') + 1;
            Seen s{head.substr(from, head.find(' ', from) - from), client_port, {}};
            if (lower.find("transfer-encoding: chunked") != std::string::npos) {
                for (;;) {
                    std::size_t line;
                    while ((line = in.find("\r\n")) == std::string::npos)
                        if (!more()) return;
                    const std::size_t size = std::stoul(in.substr(0, line), nullptr, 16);
                    in.erase(0, line + 2);
                    while (in.size() < size + 2)
                        if (!more()) return;
                    s.body.append(in, 0, size);
                    in.erase(0, size + 2);  // the chunk and its CRLF; after the last, the end's CRLF
                    if (size == 0) break;
                }
            } else if (const std::size_t at = lower.find("content-length: "); at != std::string::npos) {
                const std::size_t size = std::stoul(lower.substr(at + 16));
                while (in.size() < size)
                    if (!more()) return;
                s.body = in.substr(0, size);
                in.erase(0, size);
            }
            const std::string text = s.path + " " + std::to_string(s.body.size());
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(std::move(s));
            }
            const std::string reply =
                "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
            std::size_t written = 0;
            if (SSL_write_ex(ssl, reply.data(), reply.size(), &written) != 1) return;
        }
    }

    // Reads nothing more; notes when at least 32 KiB of the client's wait unread, and returns once
    // the client has ended the connection or the server stops.
    void hold(int fd) {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
            }
            int unread = 0;
            if (::ioctl(fd, FIONREAD, &unread) == 0 && unread >= 32 * 1024) {
                std::lock_guard lock(mutex_);
                stalled_ = true;
            }
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return;
        }
    }

    SSL_CTX* ctx_;
    bool reads_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    bool stalled_ = false;
    std::vector<Seen> seen_;
    std::vector<std::uint16_t> ended_;
    // Last: its threads use the members above, and it is stopped first.
    ConnectionThreads connections_;
};

inline client::proxy::EnvLookup cancel_test_ca() {
    return [](std::string_view name) -> std::optional<std::string> {
        if (name == "SSL_CERT_FILE") return test_certs().path("ca.pem");
        return std::nullopt;
    };
}

inline client::tls::roots::NativeRootCertificates& cancel_test_roots() {
    static client::tls::roots::NativeRootCertificates native{cancel_test_ca()};
    return native;
}

// A connector of the current stack (our TLS provider) or of the legacy one, over the test CA.
inline std::shared_ptr<const Connector> stack_connector(bool legacy_stack, const ManualClock& clock) {
    if (legacy_stack) {
        return std::make_shared<const Connector>(legacy::build_legacy_connector(
            legacy::LegacyConnectorBuilder{std::nullopt, std::nullopt, clock.async_sleep()},
            legacy::legacy_tls_client_config(cancel_test_ca())));
    }
    ConnectorBuilder b;
    b.sleep_impl = clock.async_sleep();
    b.tls = client::tls::tls_handshake(client::tls::tls_client_config({}, cancel_test_roots()));
    return std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
}

// A streaming request body whose one frame is there after `turns` turns of the queue.
class LateBody final : public orv_kestro_types::StreamingBody {
public:
    LateBody(std::string text, int turns) : text_(std::move(text)), turns_(turns) {}
    boost::asio::awaitable<orv_kestro_types::FrameResult> poll_frame() override {
        if (sent_) co_return std::optional<orv_kestro_types::Frame>();
        for (int i = 0; i < turns_; ++i) {
            co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        }
        sent_ = true;
        co_return orv_kestro_types::Frame::data(orv_kestro_types::Bytes(std::move(text_)));
    }

private:
    std::string text_;
    int turns_;
    bool sent_ = false;
};

}  // namespace orv_kestro_http_client::test
