// Our client (a context from ssl_ctx_for over the full record, the test CA as its only anchor,
// the host name checked) against `openssl s_server` on OpenSSL's default provider, one server
// process per case. The server traces its handshake into a file: what it chose (suite, group,
// signature scheme) is read from there and compared with what our client negotiated. Our own
// server (ssl_ctx_for's server role) meets our client in process and as a program of its own
// (tls_test_server), and `openssl s_client` checks that program's signatures.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fetch_log.hpp"
#include "orv_lc_rs/tls_provider/kem.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_lc_rs/tls_provider/provider.hpp"
#include "orv_lc_rs/tls_provider/sign.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orv_lc_rs::tls_provider;
namespace ossl = orv_lc_rs::tls_provider::ossl;

// How long a peer process may take to start, or to send what is awaited from it: a bound that only
// ends a test that hangs (a machine busy with parallel sanitizer runs can hold a process seconds).
constexpr std::chrono::seconds kPeerWait{30};

// The test CA and server certificates of tests/make_handshake_pki.sh, made once per run.
class TestPki {
public:
    static const TestPki& get() {
        static TestPki pki;
        return pki;
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    const fs::path& dir() const { return dir_; }
    bool ok() const { return ok_; }

private:
    TestPki() {
        std::string pattern = (fs::temp_directory_path() / "orv-lc-rs-pki-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) return;
        dir_ = pattern;
        std::string command =
            std::string("bash ") + ORV_LC_RS_TEST_DIR + "/make_handshake_pki.sh " + dir_.string();
        ok_ = std::system(command.c_str()) == 0;
    }
    ~TestPki() {
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
    bool ok_ = false;
};

// What one side chose.
struct Choice {
    uint16_t suite = 0;
    uint16_t group = 0;
    uint16_t scheme = 0;
    int client_hellos = 0;  // two when the server asked for another key share
    bool operator==(const Choice&) const = default;
};

void PrintTo(const Choice& c, std::ostream* os) {
    char text[96];
    std::snprintf(text, sizeof text, "{suite %04X, group %04X, scheme %04X, %d ClientHello}", c.suite,
                  c.group, c.scheme, c.client_hellos);
    *os << text;
}

// The text between `open` and the next `close` after it in `line`, or empty.
std::string between(const std::string& line, const std::string& open, char close) {
    std::size_t at = line.find(open);
    if (at == std::string::npos) return {};
    at += open.size();
    std::size_t end = line.find(close, at);
    return end == std::string::npos ? std::string() : line.substr(at, end - at);
}

// The server's choices from its trace: the suite and group of its (last) ServerHello or its
// ServerKeyExchange, and the scheme of its CertificateVerify or ServerKeyExchange. Message lines
// read "    Name, Length=N"; the fields follow, indented further.
Choice server_choice(const std::string& trace_path) {
    std::ifstream in(trace_path);
    Choice choice;
    std::string message, line;
    while (std::getline(in, line)) {
        std::size_t name_at = line.find_first_not_of(' ');
        std::size_t comma = line.find(", Length=");
        if (name_at == 4 && comma != std::string::npos) {
            message = line.substr(name_at, comma - name_at);
            if (message == "ClientHello") ++choice.client_hellos;
            continue;
        }
        bool hello = message == "ServerHello", key_exchange = message == "ServerKeyExchange";
        std::string suite = between(line, "cipher_suite {0x", '}');  // "13, 0x02"
        if (hello && suite.size() == 8)
            choice.suite = static_cast<uint16_t>(std::stoi(suite.erase(2, 4), nullptr, 16));
        if ((hello && line.find("NamedGroup: ") != std::string::npos) ||
            (key_exchange && line.find("named_curve: ") != std::string::npos)) {
            std::string code = line.substr(line.rfind('(') + 1);  // "29)"
            choice.group = static_cast<uint16_t>(std::stoi(code));
        }
        std::size_t signature = line.find("Signature Algorithm: ");
        if ((message == "CertificateVerify" || key_exchange) && signature != std::string::npos) {
            std::string code = between(line.substr(signature), "(0x", ')');  // absent in certificates
            if (!code.empty()) choice.scheme = static_cast<uint16_t>(std::stoi(code, nullptr, 16));
        }
    }
    return choice;
}

uint16_t group_code(int nid) {
    switch (nid) {
        case NID_X25519:
            return 0x001D;
        case NID_X9_62_prime256v1:
            return 0x0017;
        case NID_secp384r1:
            return 0x0018;
        default:
            return static_cast<uint16_t>(nid & 0xFFFF);  // groups libssl knows only by code point
    }
}

// The scheme of a handshake signature, from libssl's key type and digest.
uint16_t scheme_code(int type_nid, int digest_nid) {
    int hash = digest_nid == NID_sha256 ? 4 : digest_nid == NID_sha384 ? 5 : digest_nid == NID_sha512 ? 6 : 0;
    switch (type_nid) {
        case EVP_PKEY_EC:
            return static_cast<uint16_t>(hash << 8 | 0x03);
        case EVP_PKEY_RSA:
            return static_cast<uint16_t>(hash << 8 | 0x01);
        case EVP_PKEY_RSA_PSS:
            return static_cast<uint16_t>(0x0800 | hash);
        case EVP_PKEY_ED25519:
            return 0x0807;
        default:
            return 0;
    }
}

// One server process for one connection, listening on a free loopback port: `openssl s_server
// -rev` tracing into a file, or our own tls_test_server, which prints its choices. It starts at
// construction; `port` waits until it listens, so several servers can start side by side.
class SServer {
public:
    // `openssl s_server` with the extra arguments.
    SServer(const std::vector<std::string>& extra, std::string trace_path)
        : SServer(std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:0", "-naccept", "1",
                                           "-rev", "-trace", "-msgfile", trace_path},
                  extra, trace_path) {}
    // Our own server with the identity's chain and key.
    explicit SServer(const std::vector<std::string>& chain_and_key)
        : SServer(std::vector<std::string>{ORV_LC_RS_TEST_SERVER}, chain_and_key, "") {}

private:
    SServer(std::vector<std::string> args, const std::vector<std::string>& extra, std::string trace_path)
        : trace_path_(std::move(trace_path)) {
        args.insert(args.end(), extra.begin(), extra.end());
        // Everything the child needs is made before the fork.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null < 0) return;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(null);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            dup2(null, 0);
            dup2(null, 2);
            close(out[0]);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        close(null);
        out_ = out[0];
    }

public:
    ~SServer() { stop(); }

    // The port from "ACCEPT 127.0.0.1:PORT", or 0 when the server did not come up.
    int port() {
        auto deadline = std::chrono::steady_clock::now() + kPeerWait;
        while (port_ == 0 && read_some(deadline)) {
            std::string port = between(seen_, "ACCEPT 127.0.0.1:", '\n');
            if (!port.empty()) port_ = std::stoi(port);
        }
        return port_;
    }

    // Waits for the server to end and reads what it chose: from its trace, or from the line our
    // own server prints. Each server ends after its one connection; its output closes as it exits,
    // and only then is the trace complete. A server that has not ended within the bound is stopped,
    // and the test fails.
    Choice finish() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (read_some(deadline)) {}
        while (!reap() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(reap()) << "the server did not end after its connection";
        stop();
        if (!trace_path_.empty()) return server_choice(trace_path_);
        Choice choice;
        unsigned suite = 0;
        int group = 0, type = 0, digest = 0;
        std::size_t at = seen_.find("CHOSE ");
        if (at != std::string::npos && std::sscanf(seen_.c_str() + at, "CHOSE %x %d %d %d %d", &suite, &group,
                                                   &type, &digest, &choice.client_hellos) == 5) {
            choice.suite = static_cast<uint16_t>(suite);
            choice.group = group_code(group);
            choice.scheme = scheme_code(type, digest);
        }
        return choice;
    }

    // The server's exit status once `finish` has run; -1 when it was stopped by a signal.
    int exit_status() const { return exit_status_; }

private:
    // Appends what the server wrote; false at its end or past the deadline.
    bool read_some(std::chrono::steady_clock::time_point deadline) {
        while (out_ >= 0 && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen_.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        return false;
    }

    // Whether the server has ended, collecting its exit status once.
    bool reap() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return pid_ <= 0;
    }

    // Ends a server that is still running (one that never met its connection, or that `finish`
    // gave up on).
    void stop() {
        if (!reap()) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (out_ >= 0) close(out_);
        out_ = -1;
    }

    std::string trace_path_;
    std::string seen_;
    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    int exit_status_ = -1;
};

struct Outcome {
    bool connected = false;
    bool data_ok = false;
    long verify_result = -1;
    Choice client;
    Choice server;
};

int count_client_hellos = 0;

void count_hellos(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void*) {
    if (write_p && content_type == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const uint8_t*>(buf)[0] == 1)
        ++count_client_hellos;
}

std::unique_ptr<SServer> start_server(const std::vector<std::string>& server_args) {
    static int serial = 0;
    return std::make_unique<SServer>(server_args,
                                     TestPki::get().path("trace-" + std::to_string(++serial) + ".txt"));
}

// One connection of our client to a started server, which ends with it.
Outcome run_case(SServer& server, const std::string& anchor = "ca.pem",
                 const std::string& host = "localhost") {
    const TestPki& pki = TestPki::get();
    Outcome outcome;
    {
        EXPECT_NE(server.port(), 0) << "s_server did not start";
        if (server.port() == 0) return outcome;

        auto ctx = ossl::ssl_ctx_for(default_crypto_provider(), ossl::SslRole::Client);
        EXPECT_TRUE(ctx);
        if (!ctx) return outcome;
        EXPECT_EQ(SSL_CTX_load_verify_locations(*ctx, pki.path(anchor).c_str(), nullptr), 1);
        SSL_CTX_set_msg_callback(*ctx, count_hellos);
        SSL* ssl = SSL_new(*ctx);
        in_addr literal{};
        if (inet_pton(AF_INET, host.c_str(), &literal) == 1) {
            // An address is checked against the certificate's IP entries and sent without SNI.
            EXPECT_EQ(X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()), 1);
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            EXPECT_EQ(SSL_set1_host(ssl, host.c_str()), 1);
        }

        int fd = socket(AF_INET, SOCK_STREAM, 0);
        timeval timeout{kPeerWait.count(), 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(server.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        SSL_set_fd(ssl, fd);
        count_client_hellos = 0;
        outcome.connected = SSL_connect(ssl) == 1;
        outcome.verify_result = SSL_get_verify_result(ssl);
        if (outcome.connected) {
            std::string line = "the quick brown fox\n";
            EXPECT_EQ(SSL_write(ssl, line.data(), static_cast<int>(line.size())),
                      static_cast<int>(line.size()));
            std::string answer;
            char buffer[256];
            while (answer.find('\n') == std::string::npos) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                answer.append(buffer, static_cast<std::size_t>(n));
            }
            outcome.data_ok = answer == "xof nworb kciuq eht\n";
            outcome.client.suite = SSL_CIPHER_get_protocol_id(SSL_get_current_cipher(ssl));
            outcome.client.group = group_code(SSL_get_negotiated_group(ssl));
            int type = 0, digest = 0;
            SSL_get_peer_signature_type_nid(ssl, &type);
            SSL_get_peer_signature_nid(ssl, &digest);
            outcome.client.scheme = scheme_code(type, digest);
            outcome.client.client_hellos = count_client_hellos;
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        close(fd);
        SSL_CTX_free(*ctx);
        ERR_clear_error();
    }
    outcome.server = server.finish();
    return outcome;
}

Outcome run_case(const std::vector<std::string>& server_args, const std::string& anchor = "ca.pem",
                 const std::string& host = "localhost") {
    return run_case(*start_server(server_args), anchor, host);
}

std::vector<std::string> identity(const std::string& name) {
    const TestPki& pki = TestPki::get();
    return {"-cert", pki.path(name + ".pem"), "-key", pki.path(name + ".key")};
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct HandshakeCase {
    const char* what;
    std::vector<std::string> server_args;  // besides the identity
    const char* identity;
    Choice expected;  // suite, group and scheme both sides must report
};

// Our one key share is for the record's first group: a TLS 1.3 server that settles on another
// group asks for a second ClientHello; a TLS 1.2 server never does.
int expected_client_hellos(const Choice& choice) {
    bool tls13 = (choice.suite >> 8) == 0x13;
    return tls13 && choice.group != default_crypto_provider().kx_groups.front()->name() ? 2 : 1;
}

// The cases' servers start side by side; then our client meets each in turn.
void expect_handshakes(std::span<const HandshakeCase> cases) {
    std::vector<std::unique_ptr<SServer>> servers;
    for (const auto& c : cases) servers.push_back(start_server(identity(c.identity) + c.server_args));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const HandshakeCase& c = cases[i];
        SCOPED_TRACE(c.what);
        Outcome outcome = run_case(*servers[i]);
        EXPECT_TRUE(outcome.connected) << "verify result " << outcome.verify_result;
        if (!outcome.connected) continue;
        EXPECT_TRUE(outcome.data_ok);
        Choice expected = c.expected;
        expected.client_hellos = expected_client_hellos(expected);
        EXPECT_EQ(outcome.client, expected);
        EXPECT_EQ(outcome.server, expected);
        EXPECT_EQ(servers[i]->exit_status(), 0);
    }
}

TEST(Handshake, TestPkiIsMade) { ASSERT_TRUE(TestPki::get().ok()); }

// Every suite, in the version it belongs to, with the certificate kinds it serves. TLS 1.3 binds an
// ECDSA scheme to the key's curve; TLS 1.2 does not, so there the server takes the client's first
// scheme of the key's type: ecdsa_secp384r1_sha384 for the P-256 key, rsa_pss_rsae_sha512 for RSA.
TEST(Handshake, EverySuite) {
    ASSERT_TRUE(TestPki::get().ok());
    const std::vector<std::string> tls12 = {"-tls1_2", "-cipher"};
    const HandshakeCase cases[] = {
        {"1302", {"-ciphersuites", "TLS_AES_256_GCM_SHA384"}, "p256", {0x1302, 0x001D, 0x0403}},
        {"1301", {"-ciphersuites", "TLS_AES_128_GCM_SHA256"}, "p256", {0x1301, 0x001D, 0x0403}},
        {"1303", {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"}, "p256", {0x1303, 0x001D, 0x0403}},
        {"C02C ECDSA",
         tls12 + std::vector<std::string>{"ECDHE-ECDSA-AES256-GCM-SHA384"},
         "p256",
         {0xC02C, 0x001D, 0x0503}},
        {"C02B ECDSA",
         tls12 + std::vector<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256"},
         "p256",
         {0xC02B, 0x001D, 0x0503}},
        {"CCA9 ECDSA",
         tls12 + std::vector<std::string>{"ECDHE-ECDSA-CHACHA20-POLY1305"},
         "p256",
         {0xCCA9, 0x001D, 0x0503}},
        {"C02C Ed25519",
         tls12 + std::vector<std::string>{"ECDHE-ECDSA-AES256-GCM-SHA384"},
         "ed25519",
         {0xC02C, 0x001D, 0x0807}},
        {"C02B Ed25519",
         tls12 + std::vector<std::string>{"ECDHE-ECDSA-AES128-GCM-SHA256"},
         "ed25519",
         {0xC02B, 0x001D, 0x0807}},
        {"CCA9 Ed25519",
         tls12 + std::vector<std::string>{"ECDHE-ECDSA-CHACHA20-POLY1305"},
         "ed25519",
         {0xCCA9, 0x001D, 0x0807}},
        {"C030 RSA",
         tls12 + std::vector<std::string>{"ECDHE-RSA-AES256-GCM-SHA384"},
         "rsa2048",
         {0xC030, 0x001D, 0x0806}},
        {"C02F RSA",
         tls12 + std::vector<std::string>{"ECDHE-RSA-AES128-GCM-SHA256"},
         "rsa2048",
         {0xC02F, 0x001D, 0x0806}},
        {"CCA8 RSA",
         tls12 + std::vector<std::string>{"ECDHE-RSA-CHACHA20-POLY1305"},
         "rsa2048",
         {0xCCA8, 0x001D, 0x0806}},
    };
    expect_handshakes(cases);
}

// Each group the server may insist on; a second ClientHello exactly when the server lacks the
// record's first group (the one our single key share is for). The server here has no hybrid group.
TEST(Handshake, EveryGroupAndTheRetry) {
    ASSERT_TRUE(TestPki::get().ok());
    const HandshakeCase cases[] = {
        {"X25519", {"-groups", "X25519"}, "p256", {0x1302, 0x001D, 0x0403}},
        {"P-256", {"-groups", "P-256"}, "p256", {0x1302, 0x0017, 0x0403}},
        {"P-384", {"-groups", "P-384"}, "p256", {0x1302, 0x0018, 0x0403}},
        {"P-384 over TLS 1.2", {"-groups", "P-384", "-tls1_2"}, "p256", {0xC02C, 0x0018, 0x0503}},
    };
    expect_handshakes(cases);
}

// Each signature scheme, in a version that allows it: TLS 1.3 binds an ECDSA scheme to the key's
// curve and has no PKCS#1 v1.5 signatures, so those go over TLS 1.2.
TEST(Handshake, EverySignatureScheme) {
    ASSERT_TRUE(TestPki::get().ok());
    const HandshakeCase cases[] = {
        {"ecdsa_secp384r1_sha384", {"-sigalgs", "ecdsa_secp384r1_sha384"}, "p384", {0x1302, 0x001D, 0x0503}},
        {"ecdsa_secp256r1_sha256", {"-sigalgs", "ecdsa_secp256r1_sha256"}, "p256", {0x1302, 0x001D, 0x0403}},
        {"ecdsa_secp521r1_sha512 (TLS 1.2)",
         {"-sigalgs", "ecdsa_secp521r1_sha512", "-tls1_2"},
         "p256",
         {0xC02C, 0x001D, 0x0603}},
        {"ed25519", {"-sigalgs", "ed25519"}, "ed25519", {0x1302, 0x001D, 0x0807}},
        {"rsa_pss_rsae_sha512", {"-sigalgs", "rsa_pss_rsae_sha512"}, "rsa2048", {0x1302, 0x001D, 0x0806}},
        {"rsa_pss_rsae_sha384", {"-sigalgs", "rsa_pss_rsae_sha384"}, "rsa2048", {0x1302, 0x001D, 0x0805}},
        {"rsa_pss_rsae_sha256", {"-sigalgs", "rsa_pss_rsae_sha256"}, "rsa2048", {0x1302, 0x001D, 0x0804}},
        {"rsa_pkcs1_sha512 (TLS 1.2)",
         {"-sigalgs", "rsa_pkcs1_sha512", "-tls1_2"},
         "rsa2048",
         {0xC030, 0x001D, 0x0601}},
        {"rsa_pkcs1_sha384 (TLS 1.2)",
         {"-sigalgs", "rsa_pkcs1_sha384", "-tls1_2"},
         "rsa2048",
         {0xC030, 0x001D, 0x0501}},
        {"rsa_pkcs1_sha256 (TLS 1.2)",
         {"-sigalgs", "rsa_pkcs1_sha256", "-tls1_2"},
         "rsa2048",
         {0xC030, 0x001D, 0x0401}},
    };
    expect_handshakes(cases);
}

TEST(Handshake, UntrustedCaAndWrongNameAreRefused) {
    ASSERT_TRUE(TestPki::get().ok());
    Outcome untrusted = run_case(identity("rsa2048"), "other-ca.pem");
    EXPECT_FALSE(untrusted.connected);
    EXPECT_EQ(untrusted.verify_result, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

    Outcome wrong_name = run_case(identity("p256"), "ca.pem", "example.com");
    EXPECT_FALSE(wrong_name.connected);
    EXPECT_EQ(wrong_name.verify_result, X509_V_ERR_HOSTNAME_MISMATCH);

    // The same server certificate passes under its address.
    Outcome right_name = run_case(identity("p256"), "ca.pem", "127.0.0.1");
    EXPECT_TRUE(right_name.connected);
    EXPECT_TRUE(right_name.data_ok);
}

// ---- our own server ------------------------------------------------------------------------

// The key provider loads the PKCS#8 keys of the test PKI as `load_private_key` does, and refuses
// what is not a key with its message.
TEST(OwnServer, KeyProviderLoadsTheTestKeys) {
    ASSERT_TRUE(TestPki::get().ok());
    TlsProviderRecord record = default_crypto_provider();
    const std::pair<const char*, SignatureAlgorithm> keys[] = {
        {"rsa2048", SignatureAlgorithm::RSA},     {"p256", SignatureAlgorithm::ECDSA},
        {"p384", SignatureAlgorithm::ECDSA},      {"p521", SignatureAlgorithm::ECDSA},
        {"ed25519", SignatureAlgorithm::ED25519},
    };
    for (const auto& [name, algorithm] : keys) {
        SCOPED_TRACE(name);
        BIO* file = BIO_new_file(TestPki::get().path(std::string(name) + ".key").c_str(), "r");
        ASSERT_NE(file, nullptr);
        char *pem_name = nullptr, *header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        ASSERT_EQ(PEM_read_bio(file, &pem_name, &header, &data, &len), 1);
        EXPECT_STREQ(pem_name, "PRIVATE KEY");
        PrivateKeyDer der{PrivateKeyDer::Kind::Pkcs8, std::vector<uint8_t>(data, data + len)};
        OPENSSL_free(pem_name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        BIO_free(file);
        auto key = record.key_provider->load_private_key(der);
        ASSERT_TRUE(key) << key.error().display();
        EXPECT_EQ((*key)->algorithm(), algorithm);
    }
    auto refused = record.key_provider->load_private_key({PrivateKeyDer::Kind::Pkcs8, {0x30, 0x00}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), load_private_key({PrivateKeyDer::Kind::Pkcs8, {0x30, 0x00}}).error());
    ERR_clear_error();
}

// Our client and our own server (ssl_ctx_for's server role, the key read in our context) in one
// process over a BIO pair: both versions with each key kind. Over TLS 1.3 they agree on the hybrid
// group at once; a server whose record lacks it asks for X25519 in a HelloRetryRequest.
TEST(OwnServer, HandshakesWithOurClient) {
    ASSERT_TRUE(TestPki::get().ok());
    const TestPki& pki = TestPki::get();
    struct Case {
        const char* identity;
        int version;
        bool server_has_hybrid;
        Choice expected;  // the suite is not compared here
    } cases[] = {
        {"rsa2048", TLS1_3_VERSION, true, {0, 0x11EC, 0x0806, 1}},
        {"p256", TLS1_3_VERSION, true, {0, 0x11EC, 0x0403, 1}},
        {"ed25519", TLS1_3_VERSION, true, {0, 0x11EC, 0x0807, 1}},
        {"p256", TLS1_3_VERSION, false, {0, 0x001D, 0x0403, 2}},
        {"rsa2048", TLS1_2_VERSION, true, {0, 0x001D, 0x0806, 1}},
        {"p384", TLS1_2_VERSION, true, {0, 0x001D, 0x0503, 1}},
        // Our client lists ecdsa_secp384r1_sha384 first; the server signs with its key's own scheme.
        {"p256", TLS1_2_VERSION, true, {0, 0x001D, 0x0403, 1}},
        // No group of ours is P-521, so a P-521 certificate serves TLS 1.3 only (RFC 8422 5.1).
        {"p521", TLS1_3_VERSION, true, {0, 0x11EC, 0x0603, 1}},
        {"ed25519", TLS1_2_VERSION, true, {0, 0x001D, 0x0807, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.identity) + (c.version == TLS1_3_VERSION ? " TLS 1.3" : " TLS 1.2") +
                     (c.server_has_hybrid ? "" : ", server without the hybrid"));
        TlsProviderRecord server_record = default_crypto_provider();
        if (!c.server_has_hybrid)
            std::erase_if(server_record.kx_groups,
                          [](const KeyExchangeGroup* g) { return g->name() == kX25519MlKem768; });
        auto server_ctx = ossl::ssl_ctx_for(server_record, ossl::SslRole::Server);
        auto client_ctx = ossl::ssl_ctx_for(default_crypto_provider(), ossl::SslRole::Client);
        ASSERT_TRUE(server_ctx && client_ctx);
        std::string name = c.identity;
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(*server_ctx, pki.path(name + "-chain.pem").c_str()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(*server_ctx, pki.path(name + ".key").c_str(), SSL_FILETYPE_PEM),
                  1);
        SSL_CTX_set_max_proto_version(*server_ctx, c.version);
        ASSERT_EQ(SSL_CTX_load_verify_locations(*client_ctx, pki.path("ca.pem").c_str(), nullptr), 1);
        SSL_CTX_set_msg_callback(*client_ctx, count_hellos);

        SSL* client = SSL_new(*client_ctx);
        SSL* server = SSL_new(*server_ctx);
        SSL_set_tlsext_host_name(client, "localhost");
        SSL_set1_host(client, "localhost");
        BIO *client_bio = nullptr, *server_bio = nullptr;
        BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
        SSL_set_bio(client, client_bio, client_bio);
        SSL_set_bio(server, server_bio, server_bio);
        SSL_set_connect_state(client);
        SSL_set_accept_state(server);
        count_client_hellos = 0;
        bool done = false;
        for (int round = 0; round < 20 && !done; ++round) {
            int a = SSL_do_handshake(client);
            int b = SSL_do_handshake(server);
            done = a == 1 && b == 1;
        }
        EXPECT_TRUE(done);
        EXPECT_EQ(SSL_get_verify_result(client), X509_V_OK);
        EXPECT_EQ(SSL_version(client), c.version);
        Choice client_choice, server_choice;
        for (auto [ssl, choice] : {std::pair{client, &client_choice}, std::pair{server, &server_choice}}) {
            int type = 0, digest = 0;
            if (ssl == client) {
                SSL_get_peer_signature_type_nid(ssl, &type);
                SSL_get_peer_signature_nid(ssl, &digest);
            } else {
                SSL_get_signature_type_nid(ssl, &type);
                SSL_get_signature_nid(ssl, &digest);
            }
            choice->group = group_code(SSL_get_negotiated_group(ssl));
            choice->scheme = scheme_code(type, digest);
            choice->client_hellos = count_client_hellos;
        }
        EXPECT_EQ(client_choice, c.expected);
        EXPECT_EQ(server_choice, c.expected);
        // Application data both ways.
        const std::string ping = "ping", pong = "pong";
        char buffer[16];
        EXPECT_EQ(SSL_write(client, ping.data(), 4), 4);
        EXPECT_EQ(SSL_read(server, buffer, sizeof buffer), 4);
        EXPECT_EQ(std::string(buffer, 4), ping);
        EXPECT_EQ(SSL_write(server, pong.data(), 4), 4);
        EXPECT_EQ(SSL_read(client, buffer, sizeof buffer), 4);
        EXPECT_EQ(std::string(buffer, 4), pong);
        if (!done) ERR_print_errors_fp(stderr);
        SSL_free(client);
        SSL_free(server);
        SSL_CTX_free(*client_ctx);
        SSL_CTX_free(*server_ctx);
        ERR_clear_error();
    }
}

// KeyUpdate messages our own server read and wrote.
int key_updates_read = 0, key_updates_written = 0;

void count_key_updates(int write_p, int, int content_type, const void* buf, size_t len, SSL*, void*) {
    if (content_type != SSL3_RT_HANDSHAKE || len == 0 ||
        static_cast<const uint8_t*>(buf)[0] != SSL3_MT_KEY_UPDATE)
        return;
    ++(write_p ? key_updates_written : key_updates_read);
}

// Everything libssl does after the first handshake, with both sides in our library context and
// every fetch on it logged: three connections on one client and one server context, the second
// and third resuming the first's session (TLS 1.3: a ticket and the PSK binder, after a
// HelloRetryRequest when the server lacks the hybrid group; TLS 1.2: the session id), each with a
// key update asked of the peer. A fetch we do not serve fails the test by name.
TEST(OwnServer, ResumesRetriesAndUpdatesKeysInOurContext) {
    ASSERT_TRUE(TestPki::get().ok());
    const TestPki& pki = TestPki::get();
    struct Case {
        const char* what;
        int version;
        bool server_has_hybrid;
        int client_hellos;  // per connection
    } cases[] = {
        {"TLS 1.3", TLS1_3_VERSION, true, 1},
        {"TLS 1.3 after a HelloRetryRequest", TLS1_3_VERSION, false, 2},
        {"TLS 1.2", TLS1_2_VERSION, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TlsProviderRecord server_record = default_crypto_provider();
        if (!c.server_has_hybrid)
            std::erase_if(server_record.kx_groups,
                          [](const KeyExchangeGroup* g) { return g->name() == kX25519MlKem768; });
        auto server_ctx = ossl::ssl_ctx_for(server_record, ossl::SslRole::Server);
        auto client_ctx = ossl::ssl_ctx_for(default_crypto_provider(), ossl::SslRole::Client);
        ASSERT_TRUE(server_ctx && client_ctx);
        ASSERT_EQ(SSL_CTX_use_certificate_chain_file(*server_ctx, pki.path("p384-chain.pem").c_str()), 1);
        ASSERT_EQ(SSL_CTX_use_PrivateKey_file(*server_ctx, pki.path("p384.key").c_str(), SSL_FILETYPE_PEM),
                  1);
        SSL_CTX_set_max_proto_version(*server_ctx, c.version);
        SSL_CTX_set_msg_callback(*server_ctx, count_key_updates);
        ASSERT_EQ(SSL_CTX_load_verify_locations(*client_ctx, pki.path("ca.pem").c_str(), nullptr), 1);
        SSL_CTX_set_msg_callback(*client_ctx, count_hellos);
        ERR_clear_error();

        orv_lc_rs::testing::watch_fetches(ossl::tls_library_context());
        SSL_SESSION* session = nullptr;
        for (int connection = 0; connection < 3; ++connection) {
            SCOPED_TRACE("connection " + std::to_string(connection + 1));
            SSL* client = SSL_new(*client_ctx);
            SSL* server = SSL_new(*server_ctx);
            SSL_set_tlsext_host_name(client, "localhost");
            SSL_set1_host(client, "localhost");
            if (session != nullptr) SSL_set_session(client, session);
            BIO *client_bio = nullptr, *server_bio = nullptr;
            BIO_new_bio_pair(&client_bio, 0, &server_bio, 0);
            SSL_set_bio(client, client_bio, client_bio);
            SSL_set_bio(server, server_bio, server_bio);
            SSL_set_connect_state(client);
            SSL_set_accept_state(server);
            count_client_hellos = key_updates_read = key_updates_written = 0;
            bool done = false;
            for (int round = 0; round < 20 && !done; ++round) {
                int a = SSL_do_handshake(client);
                int b = SSL_do_handshake(server);
                done = a == 1 && b == 1;
            }
            ASSERT_TRUE(done) << ERR_reason_error_string(ERR_peek_error());
            EXPECT_EQ(SSL_version(client), c.version);
            EXPECT_EQ(SSL_session_reused(client), connection > 0 ? 1 : 0);
            EXPECT_EQ(SSL_session_reused(server), connection > 0 ? 1 : 0);
            EXPECT_EQ(count_client_hellos, c.client_hellos);
            if (c.version == TLS1_3_VERSION) {
                EXPECT_EQ(SSL_key_update(client, SSL_KEY_UPDATE_REQUESTED), 1);
            }
            // Data both ways, across the key update; the client's read takes the server's tickets.
            char buffer[16];
            EXPECT_EQ(SSL_write(client, "ping", 4), 4);
            EXPECT_EQ(SSL_read(server, buffer, sizeof buffer), 4);
            EXPECT_EQ(SSL_write(server, "pong", 4), 4);
            EXPECT_EQ(SSL_read(client, buffer, sizeof buffer), 4);
            EXPECT_EQ(std::string(buffer, 4), "pong");
            if (c.version == TLS1_3_VERSION) {
                EXPECT_EQ(key_updates_read, 1);
                EXPECT_EQ(key_updates_written, 1);
            }
            // A session ends cleanly, or libssl drops it from both caches.
            SSL_shutdown(client);
            SSL_shutdown(server);
            SSL_SESSION_free(session);
            session = SSL_get1_session(client);
            EXPECT_EQ(SSL_SESSION_is_resumable(session), 1);
            SSL_free(client);
            SSL_free(server);
        }
        SSL_SESSION_free(session);
        std::string refused;
        bool binder_key = false;
        for (const auto& f : orv_lc_rs::testing::take_fetches()) {
            if (!f.found) refused += " " + f.operation + " " + f.name;
            binder_key |= f.found && f.operation == "KEYMGMT" && f.name == "HMAC";
        }
        EXPECT_EQ(refused, "");
        EXPECT_EQ(binder_key, c.version == TLS1_3_VERSION);
        EXPECT_EQ(ERR_peek_error(), 0u) << ERR_reason_error_string(ERR_peek_error());
        SSL_CTX_free(*client_ctx);
        SSL_CTX_free(*server_ctx);
        ERR_clear_error();
    }
}

// Our server in a process of its own (tls_test_server) and our client agree on the hybrid group in
// one ClientHello, whichever key signs.
TEST(OwnServer, SecondProcessAgreesOnTheHybridWithOurClient) {
    ASSERT_TRUE(TestPki::get().ok());
    const std::pair<const char*, uint16_t> identities[] = {
        {"rsa2048", 0x0806}, {"p256", 0x0403}, {"ed25519", 0x0807}};
    const TestPki& pki = TestPki::get();
    for (const auto& [name, scheme] : identities) {
        SCOPED_TRACE(name);
        // Each server waits a bounded time for its one connection: it starts just before its client.
        SServer server(std::vector<std::string>{pki.path(std::string(name) + "-chain.pem"),
                                                pki.path(std::string(name) + ".key")});
        Outcome outcome = run_case(server);
        EXPECT_TRUE(outcome.connected) << "verify result " << outcome.verify_result;
        EXPECT_TRUE(outcome.data_ok);
        const Choice expected{0x1302, kX25519MlKem768, scheme, 1};
        EXPECT_EQ(outcome.client, expected);
        EXPECT_EQ(outcome.server, expected);
        EXPECT_EQ(server.exit_status(), 0);
    }
}

// `openssl s_client` on OpenSSL's default provider, which has no hybrid group, checks the same
// server's chain and handshake signatures over X25519: CertificateVerify in TLS 1.3,
// ServerKeyExchange in TLS 1.2.
TEST(OwnServer, OpensslClientChecksItsSignaturesOverX25519) {
    ASSERT_TRUE(TestPki::get().ok());
    const TestPki& pki = TestPki::get();
    struct Case {
        const char* identity;
        const char* version;
        const char* groups;
        const char* signature_type;  // as s_client names it
        Choice server;
        const char* sigalgs = nullptr;  // the client's list, when not its default
    } cases[] = {
        {"rsa2048", "-tls1_3", "X25519", "RSA-PSS", {0x1302, 0x001D, 0x0804, 1}},
        {"p256", "-tls1_3", "X25519", "ECDSA", {0x1302, 0x001D, 0x0403, 1}},
        {"ed25519", "-tls1_3", "X25519", "ed25519", {0x1302, 0x001D, 0x0807, 1}},
        {"rsa2048", "-tls1_2", "X25519", "RSA-PSS", {0xC030, 0x001D, 0x0804, 1}},
        // TLS 1.2 serves an ECDSA certificate only on a curve the client lists.
        {"p256", "-tls1_2", "X25519:P-256", "ECDSA", {0xC02C, 0x001D, 0x0403, 1}},
        // A TLS 1.2 list that starts with another curve's ECDSA scheme: the key's own one is chosen.
        {"p256",
         "-tls1_2",
         "X25519:P-256",
         "ECDSA",
         {0xC02C, 0x001D, 0x0403, 1},
         "ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:ecdsa_secp256r1_sha256"},
        {"p384",
         "-tls1_2",
         "X25519:P-384",
         "ECDSA",
         {0xC02C, 0x001D, 0x0503, 1},
         "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384"},
        {"p521",
         "-tls1_3",
         "X25519",
         "ECDSA",
         {0x1302, 0x001D, 0x0603, 1},
         "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.identity) + " " + c.version);
        // Each server waits a bounded time for its one connection: it starts just before its client.
        const std::string name = c.identity;
        SServer server(std::vector<std::string>{pki.path(name + "-chain.pem"), pki.path(name + ".key")});
        int port = server.port();
        ASSERT_NE(port, 0) << "tls_test_server did not start";
        std::string command =
            "printf 'the quick brown fox\\n' | openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
            " " + c.version + " -groups " + c.groups +
            (c.sigalgs ? std::string(" -sigalgs ") + c.sigalgs : "") + " -CAfile " + pki.path("ca.pem") +
            " -verify_return_error -verify_hostname localhost -servername localhost"
            " -brief -ign_eof 2>&1";
        std::string output;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
            EXPECT_EQ(pclose(pipe), 0) << output;
        }
        EXPECT_NE(output.find("Verification: OK\n"), std::string::npos) << output;
        EXPECT_NE(output.find(std::string("Signature type: ") + c.signature_type + "\n"), std::string::npos)
            << output;
        EXPECT_NE(output.find("Server Temp Key: X25519"), std::string::npos) << output;
        EXPECT_NE(output.find("xof nworb kciuq eht\n"), std::string::npos) << output;
        EXPECT_EQ(server.finish(), c.server);
        EXPECT_EQ(server.exit_status(), 0);
    }
}

}  // namespace
