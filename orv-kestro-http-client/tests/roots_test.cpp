// Root certificates: what the loader reads for each setting of SSL_CERT_FILE / SSL_CERT_DIR, the
// exact warnings, the once-per-process reading, and which certificates become trust anchors; the
// anchor read from the DER and the subject form names are matched in, against the TLS library.
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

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

// A bundle rewritten in place (truncated, then written shorter) once the loader has its bytes: the
// loader parses what it read. In a child process, so that a fault shows as a failed exit.
TEST(NativeRoots, BundleRewrittenAfterReadingIsParsedAsRead) {
    const TestCerts& certs = test_certs();
    Scratch scratch;
    const fs::path bundle = scratch.dir / "bundle.pem";
    // Large enough for any reading strategy that maps big files; the certificates come last.
    std::string text;
    while (text.size() < 512 * 1024) text += "# filler line between sections, of no certificate at all\n";
    write_text(bundle, text + read_text(certs.path("ca.pem")) + read_text(certs.path("other-ca.pem")));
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
    };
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roots::pem_certificates(c.text), c.want);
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
        {"key bit string with unused bits",
         replaced(ca, std::string("\x03\x42\x00\x04", 4), std::string("\x03\x42\x01\x04", 4)), false},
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

// A Name of RDNs, each one attribute: (type OID contents, value tag, value bytes).
std::string name_der(std::initializer_list<std::tuple<std::string, unsigned char, std::string>> rdns) {
    const auto element = [](unsigned char tag, const std::string& contents) {
        std::string out(1, static_cast<char>(tag));
        out += static_cast<char>(contents.size());  // short form: every test name is small
        return out + contents;
    };
    std::string seq;
    for (const auto& [oid, tag, value] : rdns) {
        seq += element(0x31, element(0x30, element(0x06, oid) + element(tag, value)));
    }
    return element(0x30, seq);
}

// Names the TLS library counts as equal share a subject key, and only those.
TEST(TrustAnchors, SubjectKeysMatchWhatTheTlsLibraryCountsEqual) {
    const std::string cn = "\x55\x04\x03", org = "\x55\x04\x0a";
    const std::string test_ca = name_der({{cn, 0x13, "Test CA"}});
    struct Case {
        const char* name;
        std::string a, b;
        bool equal;
    };
    const Case cases[] = {
        {"same bytes", test_ca, test_ca, true},
        {"UTF8String, other case", test_ca, name_der({{cn, 0x0c, "test ca"}}), true},
        {"white space trimmed and collapsed", test_ca, name_der({{cn, 0x0c, "  TEST \t  ca "}}), true},
        {"BMPString", test_ca, name_der({{cn, 0x1e, std::string("\0T\0e\0s\0t\0 \0C\0A", 14)}}), true},
        {"T61String, Latin-1 letter", name_der({{cn, 0x14, "caf\xe9"}}),
         name_der({{cn, 0x0c, "CAF\xc3\xa9"}}), true},
        {"another value", test_ca, name_der({{cn, 0x13, "Test CB"}}), false},
        {"inner space kept", test_ca, name_der({{cn, 0x13, "TestCA"}}), false},
        {"another attribute", test_ca, name_der({{org, 0x13, "Test CA"}}), false},
        {"RDNs in another order", name_der({{cn, 0x13, "a"}, {org, 0x13, "b"}}),
         name_der({{org, 0x13, "b"}, {cn, 0x13, "a"}}), false},
        {"non-ASCII letters keep their case", name_der({{cn, 0x0c, "\xc3\x89"}}),
         name_der({{cn, 0x0c, "\xc3\xa9"}}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(roots::subject_key(c.a) == roots::subject_key(c.b), c.equal);
        // The TLS library's own comparison agrees.
        const auto* pa = reinterpret_cast<const unsigned char*>(c.a.data());
        const auto* pb = reinterpret_cast<const unsigned char*>(c.b.data());
        X509_NAME* a = d2i_X509_NAME(nullptr, &pa, static_cast<long>(c.a.size()));
        X509_NAME* b = d2i_X509_NAME(nullptr, &pb, static_cast<long>(c.b.size()));
        ASSERT_TRUE(a != nullptr && b != nullptr);
        EXPECT_EQ(X509_NAME_cmp(a, b) == 0, c.equal);
        X509_NAME_free(a);
        X509_NAME_free(b);
    }
    // A name that does not read matches only itself.
    EXPECT_EQ(roots::subject_key("\x30\x05junk"), roots::subject_key("\x30\x05junk"));
    EXPECT_NE(roots::subject_key("\x30\x05junk"), roots::subject_key("\x30\x05junq"));
}

}  // namespace
}  // namespace orv_kestro_http_client::test
