// tls_test_server CHAIN KEY: serves one TLS connection with libssl in our library context, from a
// server-role context of ssl_ctx_for over the full provider record. It listens on a free loopback
// port and prints "ACCEPT 127.0.0.1:PORT" as `openssl s_server` does, answers the first line the
// client sends with the line reversed (as `s_server -rev`), and ends. After the handshake it prints
// "CHOSE SUITE GROUP SIGTYPE DIGEST HELLOS": the suite's code point in hex; the group, the key type
// and the digest of its own handshake signature as libssl reports them (NIDs, or for a group libssl
// has no NID for, its code point with TLSEXT_nid_unknown); and the ClientHellos it read.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_lc_rs/tls_provider/provider.hpp"

namespace {

namespace tp = orv_lc_rs::tls_provider;

int client_hellos = 0;

void count_client_hellos(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void*) {
    if (write_p == 0 && content_type == SSL3_RT_HANDSHAKE && len > 0 &&
        static_cast<const unsigned char*>(buf)[0] == SSL3_MT_CLIENT_HELLO)
        ++client_hellos;
}

int fail(const char* what) {
    std::fprintf(stderr, "tls_test_server: %s\n", what);
    ERR_print_errors_fp(stderr);
    return 1;
}

int serve(SSL_CTX* ctx) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t address_len = sizeof address;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_len) != 0)
        return fail("cannot listen");
    std::printf("ACCEPT 127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    // A client that never comes ends the server after a while (30 s, the tests' bound for a peer: a
    // machine busy with parallel sanitizer runs can hold the client that long).
    pollfd waiting{listener, POLLIN, 0};
    if (poll(&waiting, 1, 30000) != 1) return fail("no connection");
    int fd = accept(listener, nullptr, nullptr);
    close(listener);
    if (fd < 0) return fail("accept failed");
    timeval timeout{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int status = 1;
    if (SSL_accept(ssl) != 1) {
        status = fail("handshake failed");
    } else {
        int type = 0, digest = 0;
        SSL_get_signature_type_nid(ssl, &type);
        SSL_get_signature_nid(ssl, &digest);
        std::printf("CHOSE %04X %d %d %d %d\n", SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl)),
                    static_cast<int>(SSL_get_negotiated_group(ssl)), type, digest, client_hellos);
        std::fflush(stdout);
        std::string line;
        char buffer[256];
        while (line.find('\n') == std::string::npos) {
            int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        if (line.find('\n') == std::string::npos) {
            status = fail("no line from the client");
        } else {
            line.erase(line.find('\n'));
            std::reverse(line.begin(), line.end());
            line.push_back('\n');
            if (SSL_write(ssl, line.data(), static_cast<int>(line.size())) == static_cast<int>(line.size()))
                status = 0;
            else
                status = fail("write failed");
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    close(fd);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: tls_test_server CHAIN KEY\n");
        return 2;
    }
    auto ctx = tp::ossl::ssl_ctx_for(tp::default_crypto_provider(), tp::ossl::SslRole::Server);
    if (!ctx) return fail(ctx.error().display().c_str());
    int status = 1;
    if (SSL_CTX_use_certificate_chain_file(*ctx, argv[1]) != 1)
        status = fail("cannot read the certificate chain");
    else if (SSL_CTX_use_PrivateKey_file(*ctx, argv[2], SSL_FILETYPE_PEM) != 1)
        status = fail("cannot load the private key");
    else {
        SSL_CTX_set_msg_callback(*ctx, count_client_hellos);
        status = serve(*ctx);
    }
    SSL_CTX_free(*ctx);
    return status;
}
