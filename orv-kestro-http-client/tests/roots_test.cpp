// Root certificates: what the loader reads for each setting of SSL_CERT_FILE / SSL_CERT_DIR, the
// exact warnings, the once-per-process reading, files that are no regular files, the PEM sections
// taken (as libssl's own PEM reader takes them) and what is kept after a certificate, and which
// certificates become trust anchors; the anchor read from the DER, what is left to libssl beyond it,
// and the subject hash names are matched by, against the TLS library.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "der.hpp"
#include "orv_kestro_http_client/client/tls/roots.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "support.hpp"
#include "tls_support.hpp"

namespace orv_kestro_http_client::test {
namespace {

namespace roots = client::tls::roots;
namespace tracing = orv_kestro_types::tracing;
namespace fs = std::filesystem;

client::proxy::EnvLookup roots_env(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// The DER of the single certificate of a PEM file.
std::string der_of(const fs::path& pem) {
    auto certs = roots::pem_certificates(read_text(pem));
    EXPECT_TRUE(certs && certs->size() == 1);
    return certs && !certs->empty() ? certs->front() : std::string();
}

// A certificate section whose base64 is sound but whose DER is not a certificate.
const std::string kJunkCert = "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n";

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string pem_section(std::string_view label, std::string_view bytes) {
    return "-----BEGIN " + std::string(label) + "-----\n" + base64(bytes) + "\n-----END " +
           std::string(label) + "-----\n";
}

struct Scratch {
    fs::path dir = fs::temp_directory_path() / ("roots-" + std::to_string(::getpid()));
    Scratch() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

std::vector<std::string> messages(const tracing::CapturingSubscriber& sub) {
    std::vector<std::string> out;
    for (const auto& e : sub.events()) {
        if (e.target == "orv_kestro_http_client::client::tls::roots") out.push_back(e.message);
    }
    return out;
}

TEST(NativeRoots, WhatIsReadAndReported) {
    const TestCerts& certs = test_certs();
    Scratch scratch;
    const fs::path bundle = scratch.dir / "bundle.pem";
    write_text(bundle, read_text(certs.path("ca.pem")) + "text between sections\n" + kJunkCert +
                           read_text(certs.path("other-ca.pem")) + read_text(certs.path("ca.pem")));
    const fs::path d1 = scratch.dir / "d1", d2 = scratch.dir / "d2";
    fs::create_directories(d1);
    fs::create_directories(d2);
    fs::copy_file(certs.path("ca.pem"), d1 / "a.pem");
    write_text(d1 / "README", "no certificate here\n");
    fs::copy_file(certs.path("other-ca.pem"), d2 / "b.crt");
    const fs::path broken = scratch.dir / "broken.pem";
    write_text(broken, "-----BEGIN CERTIFICATE-----\nnot*base64\n-----END CERTIFICATE-----\n");
    const fs::path missing = scratch.dir / "missing.pem";

    const std::string ca = der_of(certs.path("ca.pem")), other = der_of(certs.path("other-ca.pem"));
    const std::string junk = roots::pem_certificates(kJunkCert)->front();
    const std::string no_file = roots::CertificateError{"failed to read PEM from file", missing.string(),
                                                        "No such file or directory (os error 2)"}
                                    .debug();
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> want_certs;
        std::size_t want_anchors;
        std::vector<std::string> want_events;
    };
    const Case cases[] = {
        {"missing bundle: both warnings, errors first",
         {{"SSL_CERT_FILE", missing.string()}},
         {},
         0,
         {"native root CA certificate loading errors: [" + no_file + "]",
          "no native root CA certificates found!"}},
        {"bundle: malformed certificate kept as found, skipped as anchor, duplicate dropped, no event",
         {{"SSL_CERT_FILE", bundle.string()}},
         {ca, junk, other},
         2,
         {}},
        {"two directories: every file read as PEM, SSL_CERT_FILE unset",
         {{"SSL_CERT_DIR", d1.string() + ":" + d2.string()}},
         {ca, other},
         2,
         {}},
        {"errors beside certificates: one warning, the certificates used",
         {{"SSL_CERT_FILE", missing.string()}, {"SSL_CERT_DIR", d1.string()}},
         {ca},
         1,
         {"native root CA certificate loading errors: [" + no_file + "]"}},
        {"bad base64 fails the file with its path",
         {{"SSL_CERT_FILE", broken.string()}},
         {},
         0,
         {"native root CA certificate loading errors: [" +
              roots::CertificateError{"failed to read PEM from file", broken.string(),
                                      "malformed PEM section"}
                  .debug() +
              "]",
          "no native root CA certificates found!"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tracing::CapturingSubscriber sub;
        tracing::ScopedSubscriber scope(sub);
        roots::NativeRootCertificates native(roots_env(c.env));
        EXPECT_EQ(native.get(), c.want_certs);
        const roots::RootStore store = roots::load_native_root_certificates(roots::TrustStore{}, native);
        EXPECT_EQ(store.size(), c.want_anchors);
        EXPECT_EQ(messages(sub), c.want_events);
        for (const auto& e : sub.events()) EXPECT_EQ(e.level, tracing::Level::Warn);
    }
}

TEST(NativeRoots, ReadOncePerProcess) {
    const TestCerts& certs = test_certs();
    Scratch scratch;
    const fs::path bundle = scratch.dir / "bundle.pem";
    fs::copy_file(certs.path("ca.pem"), bundle);
    tracing::CapturingSubscriber sub;
    tracing::ScopedSubscriber scope(sub);
    roots::NativeRootCertificates native(roots_env({{"SSL_CERT_FILE", bundle.string()}}));
    EXPECT_EQ(roots::load_native_root_certificates({}, native).size(), 1u);
    // A second configuration does not read again: the file's removal goes unseen.
    fs::remove(bundle);
    EXPECT_EQ(roots::load_native_root_certificates({}, native).size(), 1u);
    EXPECT_TRUE(messages(sub).empty());
    // An empty result is kept too.
    roots::NativeRootCertificates none(roots_env({{"SSL_CERT_FILE", bundle.string()}}));
    EXPECT_TRUE(none.get().empty());
    fs::copy_file(certs.path("ca.pem"), bundle);
    EXPECT_TRUE(none.get().empty());
    EXPECT_EQ(messages(sub).size(), 2u);
}

// A bundle rewritten in place (truncated, then written shorter) once the loader has read its first
// bytes: the loader parses what it read, and the change does not fault it. In a child process, so
// that a fault shows as a failed exit.
TEST(NativeRoots, BundleRewrittenWhileReadIsParsedAsRead) {
    const TestCerts& certs = test_certs();
    Scratch scratch;
    const fs::path bundle = scratch.dir / "bundle.pem";
    // The certificates first, then more text than any first read takes (and than any reading
    // strategy that maps large files leaves unmapped).
    std::string text = read_text(certs.path("ca.pem")) + read_text(certs.path("other-ca.pem"));
    while (text.size() < 512 * 1024) text += "# filler line between sections, of no certificate at all\n";
    write_text(bundle, text);
    const std::vector<std::string> want{der_of(certs.path("ca.pem")), der_of(certs.path("other-ca.pem"))};
    EXPECT_EXIT(
        {
            roots::set_file_read_hook_for_testing([&](const std::string& path) {
                if (path == bundle.string()) write_text(bundle, "rewritten\n");
            });
            const auto loaded =
                roots::load_platform_certificates(roots_env({{"SSL_CERT_FILE", bundle.string()}}));
            // No exit handlers: the parent's static test certificates belong to the parent.
            std::_Exit(loaded.certs == want && loaded.errors.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_text(bundle), "rewritten\n");  // the child did rewrite it
}

// A bundle is read in pieces. Sections cut at any byte by the end of a piece (at 64 KiB, and so at
// every smaller power of two) read as they do whole, plain ones and one that libssl's reader reads
// from where the plain text stops (a BEGIN line with a space after its dashes), and so does a
// byte-order mark at a line start; a section left open at the end of a large file fails the file.
TEST(NativeRoots, SectionsCutBetweenReadsReadAsWhole) {
    const TestCerts& certs = test_certs();
    Scratch scratch;
    const fs::path bundle = scratch.dir / "bundle.pem";
    const std::string ca = der_of(certs.path("ca.pem"));
    const std::string sections = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                                 read_text(certs.path("other-ca.pem")) +
                                 pem_section("TRUSTED CERTIFICATE", ca + std::string("\x30\x00", 2)) +
                                 "-----BEGIN CERTIFICATE----- \n" + base64(ca) +
                                 "\n-----END CERTIFICATE-----\n";
    const auto want = roots::pem_certificates(sections);
    ASSERT_TRUE(want && want->size() == 3);
    const auto env = roots_env({{"SSL_CERT_FILE", bundle.string()}});
    for (std::size_t cut = 0; cut <= sections.size(); ++cut) {
        // Every cut near a BEGIN or END line, a few inside the bodies.
        const std::size_t from = cut < 12 ? 0 : cut - 12;
        if (sections.substr(from, 24).find('-') == std::string::npos && cut % 61 != 0) continue;
        SCOPED_TRACE(cut);
        write_text(bundle, std::string(64 * 1024 - cut - 1, '#') + "\n" + sections);
        const auto loaded = roots::load_platform_certificates(env);
        ASSERT_EQ(loaded.certs, *want);
        ASSERT_TRUE(loaded.errors.empty());
    }
    // A byte-order mark cut from its line or its line from the END line before it, after plain
    // lines (which the fast reader takes): dropped where it starts a read (right after an END
    // line), kept after any other line (there it spoils a BEGIN line, whose section is passed over).
    const std::string bom = "\xef\xbb\xbf", ca_pem = read_text(certs.path("ca.pem")),
                      other_pem = read_text(certs.path("other-ca.pem"));
    const std::vector<std::string> both{der_of(certs.path("other-ca.pem")), ca};
    for (const std::string& text : {other_pem + bom + ca_pem, other_pem + "# roots\n" + bom +
                                                                  "-----BEGIN CERTIFICATE-----\n" + ca_pem}) {
        const std::size_t mark = text.find(bom);
        for (std::size_t cut = mark - 30; cut <= mark + 30; ++cut) {
            SCOPED_TRACE(::testing::Message()
                         << "cut at " << cut << " of " << ::testing::PrintToString(text));
            std::string filler;  // plain comment lines up to the cut
            while (filler.size() + 64 < 64 * 1024 - cut) filler += std::string(63, '#') + "\n";
            filler += std::string(64 * 1024 - cut - filler.size() - 1, '#') + "\n";
            write_text(bundle, filler + text);
            const auto loaded = roots::load_platform_certificates(env);
            ASSERT_EQ(loaded.certs, both);
            ASSERT_TRUE(loaded.errors.empty());
        }
    }
    // A section longer than several pieces.
    std::string long_body;
    for (int i = 0; i < 200 * 1024 / 48; ++i) long_body += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKL";
    const std::string long_section = pem_section("CERTIFICATE", long_body);
    write_text(bundle, sections + long_section + sections);
    EXPECT_EQ(roots::load_platform_certificates(env).certs, roots::pem_certificates(sections + long_section));
    write_text(bundle, sections + std::string(64 * 1024, '#') + "\n-----BEGIN CERTIFICATE-----\nAAAA\n");
    const auto loaded = roots::load_platform_certificates(env);
    EXPECT_TRUE(loaded.certs.empty());
    const roots::CertificateError malformed{"failed to read PEM from file", bundle.string(),
                                            "malformed PEM section"};
    EXPECT_EQ(roots::debug_errors(loaded.errors), "[" + malformed.debug() + "]");
}

// Trust files that are no regular files: devices that never end and a pipe that never ends are
// given up on (libssl's reader ends at a line that starts with a NUL byte; a stream is read up to
// 32 MiB), and a pipe that delivers a bundle in many writes loads. Each in a child process that an
// alarm ends, so that a load that does not return fails the test instead of hanging it.
TEST(NativeRoots, EndlessAndStreamedTrustFiles) {
    const TestCerts& certs = test_certs();
    Scratch scratch;
    const fs::path fifo = scratch.dir / "bundle.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A bundle of more than a pipe holds, its certificates last.
    std::string bundle;
    while (bundle.size() < 256 * 1024) bundle += "# a line of text before the certificates, in a pipe\n";
    bundle += read_text(certs.path("ca.pem")) + read_text(certs.path("other-ca.pem"));
    const std::string endless_piece = [] {
        std::string piece;
        while (piece.size() < 64 * 1024)
            piece += "# a line of text that comes again and again, and never ends\n";
        return piece;
    }();
    const std::string too_large =
        roots::CertificateError{"failed to read PEM from file", fifo.string(), "more than 33554432 bytes"}
            .debug();
    struct Case {
        const char* name;
        std::string path;
        std::string written;  // into the pipe, when not empty
        bool endless;         // the pipe is written until its reader closes it
        std::vector<std::string> want_certs;
        std::string want_errors;
    };
    const Case cases[] = {
        {"/dev/zero", "/dev/zero", "", false, {}, "[]"},
        {"/dev/urandom", "/dev/urandom", "", false, {}, "[]"},
        {"a pipe that delivers a bundle",
         fifo.string(),
         bundle,
         false,
         {der_of(certs.path("ca.pem")), der_of(certs.path("other-ca.pem"))},
         "[]"},
        {"a pipe that never ends", fifo.string(), endless_piece, true, {}, "[" + too_large + "]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(
            {
                ::alarm(120);
                std::signal(SIGPIPE, SIG_IGN);
                std::thread writer;
                if (!c.written.empty()) {
                    writer = std::thread([&] {
                        const int fd = ::open(c.path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
                        do {
                            for (std::size_t at = 0; at < c.written.size();) {
                                const ssize_t n = ::write(fd, c.written.data() + at, c.written.size() - at);
                                if (n <= 0) {
                                    ::close(fd);
                                    return;  // the reader is gone
                                }
                                at += static_cast<std::size_t>(n);
                            }
                        } while (c.endless);
                        ::close(fd);
                    });
                }
                const auto loaded = roots::load_platform_certificates(roots_env({{"SSL_CERT_FILE", c.path}}));
                if (writer.joinable()) writer.join();
                const std::string errors = roots::debug_errors(loaded.errors);
                const bool ok = loaded.certs == c.want_certs && errors == c.want_errors;
                if (!ok)
                    std::fprintf(stderr, "%zu certificates, errors %s\n", loaded.certs.size(),
                                 errors.c_str());
                std::_Exit(ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// libssl's own reading of a PEM file: PEM_read_bio_ex (as PEM_read_bio reads) over libssl's file
// BIO, the bytes of every certificate section up to a malformed section; a certificate section
// with header lines counts as malformed (libssl's CA readers fail on it).
struct LibsslReading {
    std::vector<std::string> certs;
    bool malformed = false;
};

LibsslReading libssl_reading(const fs::path& file) {
    LibsslReading out;
    BIO* bio = BIO_new_file(file.c_str(), "r");
    if (bio == nullptr) std::abort();
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long size = 0;
        ERR_clear_error();
        if (PEM_read_bio_ex(bio, &name, &header, &data, &size, PEM_FLAG_EAY_COMPATIBLE) != 1) {
            out.malformed = ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE;
            ERR_clear_error();
            break;
        }
        const std::string_view label = name;
        const bool certificate =
            label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
        if (certificate && header[0] != '\0') out.malformed = true;
        if (certificate && !out.malformed)
            out.certs.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (out.malformed) break;
    }
    BIO_free(bio);
    return out;
}

// The first of each certificate, in order (the loader keeps a certificate met twice once).
std::vector<std::string> first_of_each(const std::vector<std::string>& certs) {
    std::vector<std::string> out;
    for (const std::string& c : certs) {
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    }
    return out;
}

// PEM text as libssl reads it, on bundles changed at random where PEM lines begin and end (a fixed
// seed): `pem_certificates` and the loader, from a bundle and from a directory, take the sections
// libssl's reader takes, and fail (a bundle: wholly; a directory file: from the malformed section
// on) where it fails. Plain bundles wrapped at several widths are among them.
TEST(NativeRoots, PemTextReadAsLibsslReadsIt) {
    const TestCerts& certs = test_certs();
    Scratch scratch;
    const fs::path dir = scratch.dir / "d", file = dir / "roots.pem";
    fs::create_directories(dir);
    const std::string ca = read_text(certs.path("ca.pem")), other = read_text(certs.path("other-ca.pem"));
    const auto wrapped = [](const std::string& der, std::size_t width, std::string_view line_end) {
        const std::string digits = base64(der);
        std::string out = "-----BEGIN CERTIFICATE-----" + std::string(line_end);
        for (std::size_t at = 0; at < digits.size(); at += width)
            out += digits.substr(at, width) + std::string(line_end);
        return out + "-----END CERTIFICATE-----" + std::string(line_end);
    };
    const std::string ca_der = der_of(certs.path("ca.pem")), other_der = der_of(certs.path("other-ca.pem"));
    std::vector<std::string> bases = {
        ca + other,
        "# roots\n\n" + other + "\n" + ca,
        ca + "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + other,
        pem_section("TRUSTED CERTIFICATE", ca_der) + pem_section("X509 CERTIFICATE", other_der),
        wrapped(ca_der, 64, "\r\n") + wrapped(other_der, 64, "\r\n"),
        "\xef\xbb\xbf" + ca + "\xef\xbb\xbf" + other,
    };
    for (const std::size_t width : {4, 8, 48, 60, 72, 76, 80})
        bases.push_back(wrapped(ca_der, width, "\n") + wrapped(other_der, width, "\n"));
    // Pieces put where a line begins or ends or at a dash, and whole lines put between lines.
    const std::string inserts[] = {"\n",
                                   "\r",
                                   "\r\n",
                                   " ",
                                   "\t",
                                   std::string(1, '\0'),
                                   "\x0b",
                                   "\x7f",
                                   "=",
                                   "-",
                                   "-----",
                                   "A",
                                   "#",
                                   "x",
                                   "-----BEGIN ",
                                   "-----BEGIN CERTIFICATE-----\n",
                                   "-----END CERTIFICATE-----\n",
                                   std::string(255, 'y'),
                                   "\xef\xbb\xbf",
                                   "\xef\xbb\xbf-----BEGIN CERTIFICATE-----\n"};
    const std::string lines[] = {"",
                                 "# a comment",
                                 " ",
                                 "\t",
                                 "\r",
                                 "x-----BEGIN CERTIFICATE-----",
                                 "# -----END CERTIFICATE-----",
                                 std::string(199, 'y'),
                                 std::string(200, 'y'),
                                 std::string(254, 'y'),
                                 std::string(255, 'y'),
                                 "-----BEGIN CERTIFICATE-----",
                                 "-----END CERTIFICATE-----",
                                 "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----",
                                 "AAAA",
                                 "YQ==",
                                 "YR==",
                                 "Proc-Type: 4,ENCRYPTED",
                                 "caf\xc3\xa9",
                                 "\xef\xbb\xbf",
                                 "\xef\xbb\xbf# a comment",
                                 "\xef\xbb\xbf-----BEGIN CERTIFICATE-----",
                                 "\xef\xbb\xbf-----BEGIN CERTIFICATE----- ",
                                 "\xef\xbb\xbf-----END CERTIFICATE-----"};
    std::mt19937 random(59);
    const auto pick = [&](std::size_t n) {
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
    };
    int read_through = 0, stopped = 0;
    for (int round = 0; round < 800; ++round) {
        std::string text = bases[pick(std::size(bases))];
        if (round >= static_cast<int>(std::size(bases))) {  // the bases first, unchanged
            for (std::size_t edits = 1 + pick(3); edits != 0; --edits) {
                std::size_t at = pick(text.size());
                if (pick(2) == 0) {
                    // Where a line begins or ends, or at a dash: a piece put, a byte dropped or replaced.
                    while (at < text.size() && text[at] != '\n' && text[at] != '-' && text[at] != '=') ++at;
                    at = std::min(text.size(), at + pick(3));
                    const std::string& piece = inserts[pick(std::size(inserts))];
                    if (at == text.size() || pick(3) == 0) {
                        text.insert(at, piece);
                    } else if (pick(2) == 0) {
                        text.erase(at, 1);
                    } else {
                        text[at] = piece[0];
                    }
                    continue;
                }
                // At the start of a line: a line put (ended by LF or CR LF), the line dropped, its
                // line end turned from LF to CR LF or back, or a byte-order mark put before it.
                at = text.rfind('\n', at);
                at = at == std::string::npos ? 0 : at + 1;
                const std::size_t end = std::min(text.find('\n', at), text.size());
                switch (pick(4)) {
                    case 0:
                        text.insert(at, lines[pick(std::size(lines))] + (pick(2) == 0 ? "\n" : "\r\n"));
                        break;
                    case 1:
                        text.erase(at, end + 1 - at);
                        break;
                    case 2:
                        text.insert(at, "\xef\xbb\xbf");
                        break;
                    default:
                        if (end == text.size()) break;
                        if (end > at && text[end - 1] == '\r') {
                            text.erase(end - 1, 1);
                        } else {
                            text.insert(end, "\r");
                        }
                }
            }
        }
        SCOPED_TRACE(::testing::PrintToString(text));
        write_text(file, text);
        const LibsslReading libssl = libssl_reading(file);
        (libssl.malformed ? stopped : read_through)++;
        const auto in_dir = roots::pem_certificates(text, roots::PemFile::DirectoryEntry);
        ASSERT_TRUE(in_dir.has_value());
        ASSERT_EQ(*in_dir, libssl.certs);
        const auto in_bundle = roots::pem_certificates(text, roots::PemFile::Bundle);
        ASSERT_EQ(in_bundle.has_value(), !libssl.malformed);
        if (in_bundle) {
            // What follows a certificate in its section is cut off in a bundle.
            ASSERT_EQ(in_bundle->size(), libssl.certs.size());
            for (std::size_t i = 0; i < in_bundle->size(); ++i)
                ASSERT_TRUE(libssl.certs[i].starts_with((*in_bundle)[i]));
        }
        const auto from_file =
            roots::load_platform_certificates(roots_env({{"SSL_CERT_FILE", file.string()}}));
        ASSERT_EQ(from_file.certs, first_of_each(in_bundle.value_or(std::vector<std::string>{})));
        ASSERT_EQ(from_file.errors.empty(), !libssl.malformed);
        const auto from_dir = roots::load_platform_certificates(roots_env({{"SSL_CERT_DIR", dir.string()}}));
        ASSERT_EQ(from_dir.certs, first_of_each(*in_dir));
        ASSERT_EQ(from_dir.errors.empty(), !libssl.malformed);
    }
    // Both kinds of text were met often.
    EXPECT_GT(read_through, 200);
    EXPECT_GT(stopped, 200);
}

TEST(NativeRoots, DebianLocationsWhenNothingIsSet) {
    if (!fs::exists(roots::kDefaultCertFile)) GTEST_SKIP() << "no system CA bundle";
    const roots::LoadedCertificates loaded = roots::load_platform_certificates(roots_env({}));
    EXPECT_TRUE(loaded.errors.empty()) << roots::debug_errors(loaded.errors);
    // The directory holds the bundle's certificates again (as links): each is kept once.
    const auto bundle = roots::pem_certificates(read_text(roots::kDefaultCertFile));
    ASSERT_TRUE(bundle.has_value());
    EXPECT_GE(loaded.certs.size(), std::set<std::string>(bundle->begin(), bundle->end()).size());
    EXPECT_EQ(std::set<std::string>(loaded.certs.begin(), loaded.certs.end()).size(), loaded.certs.size());
    // Every one of them parses in the TLS library context and becomes an anchor.
    roots::NativeRootCertificates native(roots_env({}));
    EXPECT_EQ(roots::load_native_root_certificates({}, native).size(), loaded.certs.size());
}

TEST(NativeRoots, ExtraCertificatesAreAddedStrictly) {
    const TestCerts& certs = test_certs();
    roots::NativeRootCertificates none(roots_env({{"SSL_CERT_DIR", ""}}));
    roots::TrustStore trust{{read_text(certs.path("ca.pem")) + read_text(certs.path("other-ca.pem"))}, false};
    EXPECT_EQ(roots::load_native_root_certificates(trust, none).size(), 2u);
    EXPECT_DEATH(roots::load_native_root_certificates(roots::TrustStore{{kJunkCert}, false}, none),
                 "cert parsable");
    EXPECT_DEATH(roots::load_native_root_certificates(
                     roots::TrustStore{{"-----BEGIN CERTIFICATE-----\nMAMC\n"}, false}, none),
                 "valid PEM certificate");
}

TEST(NativeRoots, PemSections) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::vector<std::string>> want;
        roots::PemFile file = roots::PemFile::Bundle;
    };
    // One element, what follows it, and its BER forms (a long-form length, an indefinite one).
    const std::string element("\x30\x03\x02\x01\x05", 5), after("\xff\xee", 2);
    const std::string long_form("\x30\x81\x03\x02\x01\x05", 6), indefinite("\x30\x80\x02\x01\x05\x00\x00", 7);
    const Case cases[] = {
        {"no section", "plain text", std::vector<std::string>{}},
        {"other labels passed over",
         "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n-----BEGIN CERTIFICATE-----\nYWJj\n"
         "-----END CERTIFICATE-----\n",
         std::vector<std::string>{"abc"}},
        {"padding and CR LF", "-----BEGIN CERTIFICATE-----\r\nYWI=\r\n-----END CERTIFICATE-----\r\n",
         std::vector<std::string>{"ab"}},
        {"groups split across lines",
         "-----BEGIN CERTIFICATE-----\nYWJjZG\nVmZ2hp\n-----END CERTIFICATE-----\n",
         std::vector<std::string>{"abcdefghi"}},
        {"END missing", "-----BEGIN CERTIFICATE-----\nYWJj\n", std::nullopt},
        {"wrong END label", "-----BEGIN CERTIFICATE-----\nYWJj\n-----END X509 CRL-----\n", std::nullopt},
        {"data after padding", "-----BEGIN CERTIFICATE-----\nYW==YWJj\n-----END CERTIFICATE-----\n",
         std::nullopt},
        {"truncated group", "-----BEGIN CERTIFICATE-----\nYWJ\n-----END CERTIFICATE-----\n", std::nullopt},
        {"a BEGIN line of more than 256 bytes is no BEGIN line",
         "-----BEGIN " + std::string(250, 'X') + " CERTIFICATE-----\nYWJj\n-----END " +
             std::string(250, 'X') + " CERTIFICATE-----\n",
         std::vector<std::string>{}},
        {"bundle: what follows a certificate is cut off, in every BER form",
         pem_section("CERTIFICATE", element + after) + pem_section("X509 CERTIFICATE", long_form + after) +
             pem_section("CERTIFICATE", indefinite + after),
         std::vector<std::string>{element, long_form, indefinite}},
        {"bundle: a trusted certificate keeps what follows it (its trust settings)",
         pem_section("TRUSTED CERTIFICATE", element + after), std::vector<std::string>{element + after}},
        {"bundle: bytes that are no element are kept as found",
         pem_section("CERTIFICATE", std::string("\x30\x05\x02\x01", 4)) +
             pem_section("CERTIFICATE", std::string("\x30\x80\x02\x01\x05", 5)),
         std::vector<std::string>{std::string("\x30\x05\x02\x01", 4),
                                  std::string("\x30\x80\x02\x01\x05", 5)}},
        {"directory file: every certificate keeps what follows it",
         pem_section("CERTIFICATE", element + after) + pem_section("X509 CERTIFICATE", element + after) +
             pem_section("TRUSTED CERTIFICATE", element + after),
         std::vector<std::string>{element + after, element + after, element + after},
         roots::PemFile::DirectoryEntry},
        {"directory file: the certificates before a malformed section are kept",
         pem_section("CERTIFICATE", element) +
             "-----BEGIN CERTIFICATE-----\nYW*j\n-----END CERTIFICATE-----\n" +
             pem_section("CERTIFICATE", element),
         std::vector<std::string>{element}, roots::PemFile::DirectoryEntry},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roots::pem_certificates(c.text, c.file), c.want);
    }
}

}  // namespace
}  // namespace orv_kestro_http_client::test

namespace orv_kestro_http_client::test {
namespace {

template <typename T>
std::string der_text(int (*i2d)(const T*, unsigned char**), const T* object) {
    unsigned char* der = nullptr;
    const int len = i2d(object, &der);
    if (len <= 0) return {};
    std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

// The anchor's parts are the TLS library's subject, key information and name constraints; a
// certificate that is not exactly one, or whose key is not usable, gives none and is not added.
TEST(TrustAnchors, ReadFromTheDerAsTheTlsLibraryReadsThem) {
    const TestCerts& certs = test_certs();
    const std::string ca = der_of(certs.path("ca.pem"));
    const auto replaced = [](std::string der, std::string_view from, std::string_view to) {
        const std::size_t at = der.find(from);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) der.replace(at, from.size(), to);
        return der;
    };
    struct Case {
        const char* name;
        std::string der;
        bool anchor;
    };
    const Case cases[] = {
        {"P-256 CA", ca, true},
        {"CA with name constraints", der_of(certs.path("constrained-ca.pem")), true},
        {"RSA leaf", der_of(certs.path("rsa.pem")), true},
        {"Ed25519 leaf", der_of(certs.path("ed25519.pem")), true},
        {"a byte after the certificate", ca + std::string(1, '\0'), false},
        {"truncated", ca.substr(0, ca.size() - 1), false},
        {"not a certificate", std::string("\x30\x03\x02\x01\x01", 5), false},
        {"unknown key algorithm",
         replaced(ca, std::string("\x2a\x86\x48\xce\x3d\x02\x01", 7),
                  std::string("\x2a\x86\x48\xce\x3d\x02\x09", 7)),
         false},
        {"key bit string declaring seven unused bits (libssl reads the key with them clear)",
         [&] {
             std::string der =
                 replaced(ca, std::string("\x03\x42\x00\x04", 4), std::string("\x03\x42\x07\x04", 4));
             char& last = der[der.find(std::string("\x03\x42\x07\x04", 4)) + 67];  // the key's last byte
             last = static_cast<char>(last & 0x80);
             return der;
         }(),
         true},
        {"key bit string declaring eight unused bits",
         replaced(ca, std::string("\x03\x42\x00\x04", 4), std::string("\x03\x42\x08\x04", 4)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto anchor = roots::trust_anchor(c.der);
        roots::RootStore store;
        EXPECT_EQ(store.add_der(c.der), c.anchor);
        EXPECT_EQ(store.size(), c.anchor ? 1u : 0u);
        ASSERT_EQ(anchor.has_value(), c.anchor);
        if (!anchor) continue;
        const auto* p = reinterpret_cast<const unsigned char*>(c.der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(c.der.size()));
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(anchor->subject, der_text(&i2d_X509_NAME, X509_get_subject_name(x)));
        EXPECT_EQ(anchor->spki, der_text(&i2d_X509_PUBKEY, X509_get_X509_PUBKEY(x)));
        const int at = X509_get_ext_by_NID(x, NID_name_constraints, -1);
        ASSERT_EQ(anchor->name_constraints.has_value(), at >= 0);
        if (at >= 0) {
            const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(X509_get_ext(x, at));
            EXPECT_EQ(*anchor->name_constraints,
                      std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                       static_cast<std::size_t>(ASN1_STRING_length(value))));
        }
        X509_free(x);
    }
}

struct NameFree {
    void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

NamePtr parse_name(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return NamePtr(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
}

std::uint32_t libssl_hash(const X509_NAME* name) {
    int ok = 0;
    const unsigned long hash = X509_NAME_hash_ex(name, openssl_default_context(), nullptr, &ok);
    EXPECT_EQ(ok, 1);
    return static_cast<std::uint32_t>(hash);
}

// Names libssl counts as equal share a subject hash, and only those (but for chance), and the hash
// is libssl's own, for the names hashed without libssl and for those left to it alike.
TEST(TrustAnchors, SubjectHashesAreLibsslsOwn) {
    using namespace der;
    const std::string test_ca = cn(kPrintable, "Test CA");
    const std::string cafe = cn(kPrintable, "Caf\xe9 Root");
    const std::string a = attribute(kCommonName, kUtf8, "a"), b = attribute(kOrganization, kUtf8, "b");
    const std::string bmp_test_ca("\0T\0e\0s\0t\0 \0C\0A", 14);
    std::string universal_test_ca;
    for (const char c : std::string_view("Test CA")) universal_test_ca += std::string(3, '\0') + c;
    struct Case {
        const char* name;
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"same bytes", test_ca, test_ca, true},
        {"UTF8String, other case", test_ca, cn(kUtf8, "test ca"), true},
        {"white space trimmed and collapsed", test_ca, cn(kUtf8, "  TEST \t  ca\n"), true},
        {"IA5String", cn(kIa5, "Test CA"), cn(kUtf8, "test  CA"), true},
        {"T61String", test_ca, cn(kT61, "TEST CA"), true},
        {"BMPString", test_ca, cn(kBmp, bmp_test_ca), true},
        {"UniversalString", test_ca, cn(kUniversal, universal_test_ca), true},
        {"Latin-1 byte in a PrintableString, UTF8String", cafe, cn(kUtf8, "CAF\xc3\xa9 ROOT"), true},
        {"Latin-1 byte in an IA5String, T61String", cn(kIa5, "caf\xe9 root"), cn(kT61, "Caf\xe9 Root"), true},
        {"Latin-1 byte against another letter", cafe, cn(kUtf8, "Cafe Root"), false},
        {"non-ASCII letters keep their case", cn(kUtf8, "\xc3\x89"), cn(kUtf8, "\xc3\xa9"), false},
        {"non-ASCII white space is kept", test_ca, cn(kUtf8, "\xc2\xa0Test CA"), false},
        {"Latin-1 no-break space, UTF-8 one", cn(kPrintable, "\xa0Test CA"), cn(kUtf8, "\xc2\xa0test ca"),
         true},
        {"multi-valued RDN, attributes in another order", name({rdn({a, b})}),
         name({rdn({attribute(kOrganization, kPrintable, "B"), attribute(kCommonName, kPrintable, "A")})}),
         true},
        {"multi-valued RDN against two RDNs", name({rdn({a, b})}), name({rdn({a}), rdn({b})}), false},
        {"RDNs in another order", name({rdn({a}), rdn({b})}), name({rdn({b}), rdn({a})}), false},
        {"empty RDNs", test_ca,
         name({rdn({}), rdn({attribute(kCommonName, kPrintable, "Test CA")}), rdn({})}), true},
        {"empty Name, Name of an empty RDN", name({}), name({rdn({})}), true},
        {"BER length of the Name", test_ca,
         tlv_long(0x30, rdn({attribute(kCommonName, kPrintable, "Test CA")})), true},
        {"BER length of a value", test_ca,
         name({rdn({seq({tlv(0x06, kCommonName), tlv_long(kPrintable, "Test CA")})})}), true},
        {"NumericString compares its bytes", cn(kNumeric, "12"), cn(kPrintable, "12"), false},
        {"NumericString: white space counts", cn(kNumeric, "1 2"), cn(kNumeric, "1  2"), false},
        {"another value", test_ca, cn(kPrintable, "Test CB"), false},
        {"inner space kept", test_ca, cn(kPrintable, "TestCA"), false},
        {"another attribute", test_ca, name({rdn({attribute(kOrganization, kPrintable, "Test CA")})}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NamePtr na = parse_name(c.a), nb = parse_name(c.b);
        ASSERT_TRUE(na && nb);
        EXPECT_EQ(X509_NAME_cmp(na.get(), nb.get()) == 0, c.equal);  // libssl's own comparison
        const auto ha = roots::subject_hash(c.a), hb = roots::subject_hash(c.b);
        ASSERT_TRUE(ha && hb);
        EXPECT_EQ(*ha, libssl_hash(na.get()));
        EXPECT_EQ(*hb, libssl_hash(nb.get()));
        EXPECT_EQ(*ha == *hb, c.equal);
    }
    // Odd values: the hash is libssl's when libssl reads the name, and there is none when it does not
    // (a VisibleString value, UTF-8 that is not well-formed, not a Name at all).
    const std::string odd[] = {
        cn(kUtf8, "\xf0\x9f\x94\x91 four-byte sequence"),
        cn(kUtf8, "\xc0\xaf overlong"),
        cn(kUtf8, "\xed\xa0\x80 surrogate"),
        cn(kUtf8, "\xf4\x90\x80\x80 past U+10FFFF"),
        cn(kUtf8, "cut short \xe2\x82"),
        cn(kUtf8, "\xff"),
        cn(kVisible, "Test CA"),
        cn(kUtf8, std::string("nul \0 inside", 12)),
        "\x30\x05junk",
    };
    for (const std::string& n : odd) {
        SCOPED_TRACE(n);
        const NamePtr parsed = parse_name(n);
        EXPECT_EQ(roots::subject_hash(n), parsed ? std::optional(libssl_hash(parsed.get())) : std::nullopt);
    }
    EXPECT_FALSE(parse_name(cn(kVisible, "Test CA")));
    EXPECT_FALSE(roots::subject_hash("\x30\x05junk"));
    // Real names: every subject of the system's bundle.
    const auto bundle = roots::pem_certificates(read_text(roots::kDefaultCertFile));
    ASSERT_TRUE(bundle && bundle->size() > 100) << "the system's CA bundle (ca-certificates) is missing";
    for (const std::string& cert : *bundle) {
        const auto anchor = roots::trust_anchor(cert);
        ASSERT_TRUE(anchor);
        const NamePtr subject = parse_name(std::string(anchor->subject));
        ASSERT_TRUE(subject);
        EXPECT_EQ(roots::subject_hash(anchor->subject), libssl_hash(subject.get()));
    }
}

// A certificate libssl reads but the DER reader refuses (BER lengths, trust settings after it)
// becomes an anchor through libssl, keeps the key check, and is found by its subject.
TEST(TrustAnchors, WhatLibsslReadsBeyondTheDerReader) {
    const TestCerts& certs = test_certs();
    const std::string ca = der_of(certs.path("ca.pem"));
    // The certificate's contents, and its TBSCertificate (both with two-byte lengths).
    ASSERT_EQ(ca.substr(0, 2), "\x30\x82");
    const std::string contents = ca.substr(4);
    const std::size_t tbs_size = 4 + (static_cast<std::size_t>(static_cast<unsigned char>(contents[2])) << 8 |
                                      static_cast<unsigned char>(contents[3]));
    const std::string tbs = contents.substr(0, tbs_size), rest = contents.substr(tbs_size);
    ASSERT_EQ(der::tlv(0x30, contents), ca);
    ASSERT_EQ(der::tlv(0x30, tbs.substr(4)), tbs);
    const std::string server_auth("\x06\x08\x2b\x06\x01\x05\x05\x07\x03\x01", 10);
    const std::string unknown_key = [&] {
        std::string der = der::tlv_long(0x30, contents);
        const std::string ec_key("\x2a\x86\x48\xce\x3d\x02\x01", 7);
        der.replace(der.find(ec_key), ec_key.size(), std::string("\x2a\x86\x48\xce\x3d\x02\x09", 7));
        return der;
    }();
    struct Case {
        const char* name;
        std::string der;
        bool anchor;
    };
    const Case cases[] = {
        {"DER", ca, true},
        {"long-form length of the certificate", der::tlv_long(0x30, contents), true},
        {"indefinite length of the certificate", der::tlv_indefinite(0x30, contents), true},
        {"long-form length of the TBSCertificate", der::tlv(0x30, der::tlv_long(0x30, tbs.substr(4)) + rest),
         true},
        {"trust settings after the certificate", ca + der::seq({der::seq({server_auth})}), true},
        {"rejected uses after the certificate", ca + der::seq({der::tlv(0xa0, server_auth)}), true},
        {"bytes that are no trust settings after the certificate", ca + std::string("\x30\x01", 2), false},
        {"BER, unknown key algorithm", unknown_key, false},
        {"BER, truncated", der::tlv_indefinite(0x30, contents).substr(0, ca.size() - 1), false},
    };
    const auto* p = reinterpret_cast<const unsigned char*>(ca.data());
    X509* original = d2i_X509(nullptr, &p, static_cast<long>(ca.size()));
    ASSERT_NE(original, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        roots::RootStore store;
        EXPECT_EQ(store.add_der(c.der), c.anchor);
        EXPECT_EQ(store.size(), c.anchor ? 1u : 0u);
        // The verifier's question: the anchors of the certificate's subject.
        X509_STORE_CTX* ctx = X509_STORE_CTX_new();
        ASSERT_TRUE(ctx != nullptr && X509_STORE_CTX_init(ctx, store.get(), nullptr, nullptr) == 1);
        X509_OBJECT* found = X509_OBJECT_new();
        const bool any =
            X509_STORE_CTX_get_by_subject(ctx, X509_LU_X509, X509_get_subject_name(original), found) == 1;
        EXPECT_EQ(any, c.anchor);
        if (any) {
            const X509* cert = X509_OBJECT_get0_X509(found);
            EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_subject_name(original)), 0);
            EXPECT_EQ(der_text(&i2d_X509_PUBKEY, X509_get_X509_PUBKEY(cert)),
                      der_text(&i2d_X509_PUBKEY, X509_get_X509_PUBKEY(original)));
        }
        X509_OBJECT_free(found);
        X509_STORE_CTX_free(ctx);
    }
    X509_free(original);
}

}  // namespace
}  // namespace orv_kestro_http_client::test
