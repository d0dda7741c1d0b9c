// Chains against libssl's own decision. Each row is a root store (a CA bundle, or a directory of
// CA files) and a chain a server sends: `openssl verify` with the same CA file or directory decides
// whether it is trusted, and our client, with SSL_CERT_FILE or SSL_CERT_DIR naming the same, must
// decide the same in a real handshake. The certificates are made here byte by byte, so that a row
// can encode a name, a length, a key or a PEM section exactly as it means to. Two rows show where
// our loader reads more than libssl does: every file of a directory, and the certificates of a
// bundle beside a malformed one.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "der.hpp"
#include "harness.hpp"
#include "orv_kestro_http_client/client/tls/config.hpp"
#include "support.hpp"
#include "tls_support.hpp"

namespace orv_kestro_http_client::test::chains {
namespace {

namespace fs = std::filesystem;
namespace tls = client::tls;
using namespace der;

struct Key {
    std::shared_ptr<EVP_PKEY> pkey;
    std::string spki;  // SubjectPublicKeyInfo
    std::string id;    // key identifier
    std::string pem;   // the private key
};

Key p256_key() {
    Key k;
    k.pkey.reset(EVP_PKEY_Q_keygen(openssl_default_context(), nullptr, "EC", "P-256"), EVP_PKEY_free);
    if (!k.pkey) std::abort();
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(k.pkey.get(), &der);
    k.spki.assign(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    unsigned char digest[32];
    std::size_t digest_size = 0;
    if (EVP_Q_digest(openssl_default_context(), "SHA256", nullptr, k.spki.data(), k.spki.size(), digest,
                     &digest_size) != 1)
        std::abort();
    k.id.assign(reinterpret_cast<const char*>(digest), 20);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, k.pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char* text = nullptr;
    const long n = BIO_get_mem_data(bio, &text);
    k.pem.assign(text, static_cast<std::size_t>(n));
    BIO_free(bio);
    return k;
}

std::string sign(const Key& key, const std::string& tbs) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t len = 0;
    std::string sig;
    if (EVP_DigestSignInit_ex(ctx, nullptr, "SHA256", openssl_default_context(), nullptr, key.pkey.get(),
                              nullptr) != 1 ||
        EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) !=
            1) {
        std::abort();
    }
    sig.resize(len);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(tbs.data()), tbs.size()) != 1) {
        std::abort();
    }
    sig.resize(len);
    EVP_MD_CTX_free(ctx);
    return sig;
}

const std::string kEcdsaSha256("\x2a\x86\x48\xce\x3d\x04\x03\x02", 8);
const std::string kServerAuth("\x2b\x06\x01\x05\x05\x07\x03\x01", 8);
const std::string kClientAuth("\x2b\x06\x01\x05\x05\x07\x03\x02", 8);

std::string oid(const std::string& contents) { return tlv(0x06, contents); }

std::string extension(const char* id, bool critical, const std::string& value) {
    return seq({oid(std::string(id, 3)), critical ? std::string("\x01\x01\xff", 3) : "", tlv(0x04, value)});
}

std::string utc_time(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char text[16];
    std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
    return tlv(0x17, text);
}

// The contents of a DER element, after its header.
std::string contents_of(const std::string& element) {
    const auto first = static_cast<unsigned char>(element[1]);
    return element.substr(2 + (first < 0x80 ? 0 : first & 0x7f));
}

// NameConstraints with one DNS subtree, permitted or excluded.
std::string dns_constraint(bool permitted, std::string_view dns) {
    return seq({tlv(permitted ? 0xa0 : 0xa1, seq({tlv(0x82, dns)}))});
}

// How a certificate is encoded: DER, or one of the BER forms libssl also reads.
enum class Form { Der, LongCertificate, IndefiniteCertificate, LongTbs, LongSubject };

struct Spec {
    std::string subject, issuer;  // Names, as they are to be written
    const Key* key;
    const Key* signer;
    bool ca = true;
    std::vector<std::string> dns_names;  // a leaf's names
    std::string name_constraints;        // a CA's NameConstraints, when not empty
    Form form = Form::Der;
};

std::string certificate(const Spec& s) {
    static int serial = 0;
    const std::time_t now = std::time(nullptr);
    const std::string algorithm = seq({oid(kEcdsaSha256)});
    std::string extensions = extension("\x55\x1d\x0e", false, tlv(0x04, s.key->id)) +
                             extension("\x55\x1d\x23", false, seq({tlv(0x80, s.signer->id)}));
    if (s.ca) {
        extensions += extension("\x55\x1d\x13", true, seq({std::string("\x01\x01\xff", 3)})) +
                      extension("\x55\x1d\x0f", true, std::string("\x03\x02\x01\x06", 4));
        if (!s.name_constraints.empty()) extensions += extension("\x55\x1d\x1e", true, s.name_constraints);
    } else {
        std::string names;
        for (const auto& n : s.dns_names) names += tlv(0x82, n);
        extensions += extension("\x55\x1d\x13", true, seq({})) +
                      extension("\x55\x1d\x0f", true, std::string("\x03\x02\x07\x80", 4)) +
                      extension("\x55\x1d\x25", false, seq({oid(kServerAuth)})) +
                      extension("\x55\x1d\x11", false, tlv(0x30, names));
    }
    const std::string subject =
        s.form == Form::LongSubject ? tlv_long(0x30, contents_of(s.subject)) : s.subject;
    const std::string tbs_contents =
        cat({tlv(0xa0, tlv(0x02, "\x02")), tlv(0x02, std::string(1, static_cast<char>(++serial))), algorithm,
             s.issuer, seq({utc_time(now - 86400), utc_time(now + 30 * 86400)}), subject, s.key->spki,
             tlv(0xa3, tlv(0x30, extensions))});
    const std::string tbs = s.form == Form::LongTbs ? tlv_long(0x30, tbs_contents) : tlv(0x30, tbs_contents);
    const std::string contents = tbs + algorithm + tlv(0x03, '\0' + sign(*s.signer, tbs));
    switch (s.form) {
        case Form::LongCertificate:
            return tlv_long(0x30, contents);
        case Form::IndefiniteCertificate:
            return tlv_indefinite(0x30, contents);
        default:
            return tlv(0x30, contents);
    }
}

std::string root(const std::string& subject, const Key& key, Form form = Form::Der,
                 std::string constraints = "") {
    return certificate({subject, subject, &key, &key, true, {}, std::move(constraints), form});
}

std::string leaf(const std::string& issuer, const Key& signer, const Key& key,
                 std::vector<std::string> names = {"localhost"}) {
    return certificate({cn(kUtf8, "localhost"), issuer, &key, &signer, false, std::move(names)});
}

std::string pem(std::string_view bytes, std::string_view label = "CERTIFICATE") {
    std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                                        static_cast<int>(bytes.size()))));
    std::string out = "-----BEGIN " + std::string(label) + "-----\n";
    for (std::size_t at = 0; at < b64.size(); at += 64) out += b64.substr(at, 64) + "\n";
    return out + "-----END " + std::string(label) + "-----\n";
}

// A P-256 key whose public key's last byte ends in three zero bits, and the same key with its key
// information declaring those bits unused: libssl reads the same key from both.
std::pair<Key, Key> key_with_unused_bits() {
    for (;;) {
        Key key = p256_key();
        if ((static_cast<unsigned char>(key.spki.back()) & 0x07) != 0) continue;
        Key declared = key;
        const std::size_t at = declared.spki.find(std::string("\x03\x42\x00\x04", 4));
        if (at == std::string::npos) std::abort();
        declared.spki[at + 2] = '\x03';
        return {key, declared};
    }
}

// The name `openssl rehash` gives a CA file: its subject's hash, then ".0".
std::string hash_file_name(const std::string& cert) {
    const auto* p = reinterpret_cast<const unsigned char*>(cert.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    if (x == nullptr) std::abort();
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0",
                  X509_NAME_hash_ex(X509_get_subject_name(x), openssl_default_context(), nullptr, nullptr));
    X509_free(x);
    return name;
}

// `text` with `from` (which it must hold) replaced by `to`.
std::string edited(std::string text, std::string_view from, std::string_view to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) std::abort();
    return text.replace(at, from.size(), to);
}

// Trust settings that follow a certificate in a TRUSTED CERTIFICATE section: uses trusted, or
// rejected.
std::string trusted_for(const std::string& use) { return seq({seq({oid(use)})}); }
std::string rejected_for(const std::string& use) { return seq({tlv(0xa0, oid(use))}); }

struct Row {
    std::string what;
    std::string bundle;                                    // SSL_CERT_FILE, when `dir` is empty
    std::vector<std::pair<std::string, std::string>> dir;  // SSL_CERT_DIR: file names and texts
    std::string chain;                                     // PEM: the leaf, then what is sent with it
    bool accepted;                                         // libssl's decision
    bool differs = false;  // a difference of our loader: our client decides the other way
    bool hashed = true;    // `openssl rehash` names the directory's files for libssl
    bool loads = true;     // libssl loads the roots (else nothing is trusted: openssl verify exits 1)
};

// The peer (tests/chainpeer.py) with one listener per chain.
class ChainPeer {
public:
    explicit ChainPeer(std::vector<std::string> args) : child_(python_script("chainpeer.py", args)) {
        for (std::size_t i = 0; i < args.size() / 2; ++i) ports_.push_back(read_port(child_, "chain peer"));
    }
    std::uint16_t port(std::size_t i) const { return ports_.at(i); }
    std::string next() {
        auto line = child_.read_line(kPeerStartWait);
        return line ? *line : "(nothing)";
    }

private:
    Child child_;
    std::vector<std::uint16_t> ports_;
};

int run_quietly(const std::string& command) {
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(RootsAgainstLibssl, SameChainsAcceptedAsOpensslVerify) {
    const Key k1 = p256_key(), k2 = p256_key(), kb = p256_key(), leaf_key = p256_key();
    const std::string cafe_printable = cn(kPrintable, "Caf\xe9 Root"),
                      cafe_utf8 = cn(kUtf8, "Caf\xc3\xa9 Root");
    const std::string plain = cn(kUtf8, "Plain Root");
    const std::string plain_root = root(plain, k1), plain_leaf = leaf(plain, k1, leaf_key);
    const std::string cn_attr = attribute(kCommonName, kUtf8, "Multi Root"),
                      org_attr = attribute(kOrganization, kUtf8, "Test");
    const std::string junk("\x05\x00junk", 6);  // after a certificate: no trust settings
    const std::string bmp_plain("\0P\0l\0a\0i\0n\0 \0R\0o\0o\0t", 20);
    // Re-keyed: two roots of one subject; cross-signed: B's key certified by A as well.
    const std::string rekeyed = cn(kUtf8, "Rekeyed Root");
    const std::string old_root = root(rekeyed, k1), new_root = root(rekeyed, k2);
    const std::string cross_a = cn(kUtf8, "Cross Root A"), cross_b = cn(kUtf8, "Cross Root B");
    const std::string root_a = root(cross_a, k1), root_b = root(cross_b, kb);
    const std::string b_by_a = certificate({cross_b, cross_a, &kb, &k1});
    const std::string leaf_of_b = leaf(cross_b, kb, leaf_key);
    // Name constraints, on a root and on an intermediate.
    const std::string nc = cn(kUtf8, "Constrained Root");
    const std::string nc_issuer = cn(kUtf8, "Constrained Intermediate");
    const std::string nc_intermediate =
        certificate({nc_issuer, plain, &k2, &k1, true, {}, dns_constraint(true, "localhost")});
    // PEM text around the root: what libssl passes over, and what it refuses.
    const std::string root_pem = pem(plain_root);
    const std::string bad_section = "-----BEGIN CERTIFICATE-----\nAAA*\n-----END CERTIFICATE-----\n";
    const std::string long_label(257, 'X');
    const std::string bom = "\xef\xbb\xbf", blanks(200, ' ');
    // An EC root whose key bit string declares unused bits.
    const auto [even_key, unused_bits_key] = key_with_unused_bits();

    const std::vector<Row> rows = {
        // Names: the root's subject and the leaf's issuer encoded differently.
        {"Latin-1 byte in a PrintableString subject, UTF8String issuer",
         pem(root(cafe_printable, k1)),
         {},
         pem(leaf(cafe_utf8, k1, leaf_key)),
         true},
        {"UTF8String subject, Latin-1 byte in a PrintableString issuer",
         pem(root(cafe_utf8, k1)),
         {},
         pem(leaf(cafe_printable, k1, leaf_key)),
         true},
        {"Latin-1 byte in an IA5String subject, UTF8String issuer",
         pem(root(cn(kIa5, "Caf\xe9 Root"), k1)),
         {},
         pem(leaf(cafe_utf8, k1, leaf_key)),
         true},
        {"Latin-1 byte against another letter",
         pem(root(cafe_printable, k1)),
         {},
         pem(leaf(cn(kUtf8, "Cafe Root"), k1, leaf_key)),
         false},
        {"multi-valued RDN, attributes in another order",
         pem(root(name({rdn({cn_attr, org_attr})}), k1)),
         {},
         pem(leaf(name({rdn({org_attr, cn_attr})}), k1, leaf_key)),
         true},
        {"empty RDN in the issuer",
         pem(plain_root),
         {},
         pem(leaf(name({rdn({}), rdn({attribute(kCommonName, kUtf8, "Plain Root")})}), k1, leaf_key)),
         true},
        {"empty RDN in the subject",
         pem(root(name({rdn({attribute(kCommonName, kUtf8, "Plain Root")}), rdn({})}), k1)),
         {},
         pem(plain_leaf),
         true},
        {"BER length of the issuer",
         pem(plain_root),
         {},
         pem(leaf(tlv_long(0x30, contents_of(plain)), k1, leaf_key)),
         true},
        {"case and white space",
         pem(root(cn(kPrintable, "Spaced  ROOT"), k1)),
         {},
         pem(leaf(cn(kUtf8, " spaced root "), k1, leaf_key)),
         true},
        {"non-ASCII letters of another case",
         pem(root(cn(kUtf8,
                     "\xc3\x89"
                     "cole Root"),
                  k1)),
         {},
         pem(leaf(cn(kUtf8,
                     "\xc3\xa9"
                     "cole Root"),
                  k1, leaf_key)),
         false},
        {"BMPString issuer", pem(plain_root), {}, pem(leaf(cn(kBmp, bmp_plain), k1, leaf_key)), true},
        // Roots in BER.
        {"BER root: long-form length of the certificate",
         pem(root(plain, k1, Form::LongCertificate)),
         {},
         pem(plain_leaf),
         true},
        {"BER root: indefinite length of the certificate",
         pem(root(plain, k1, Form::IndefiniteCertificate)),
         {},
         pem(plain_leaf),
         true},
        {"BER root: long-form length of the TBSCertificate",
         pem(root(plain, k1, Form::LongTbs)),
         {},
         pem(plain_leaf),
         true},
        {"BER root: long-form length of the subject",
         pem(root(plain, k1, Form::LongSubject)),
         {},
         pem(plain_leaf),
         true},
        // PEM sections.
        {"TRUSTED CERTIFICATE without trust settings",
         pem(plain_root, "TRUSTED CERTIFICATE"),
         {},
         pem(plain_leaf),
         true},
        {"TRUSTED CERTIFICATE trusted for servers",
         pem(plain_root + trusted_for(kServerAuth), "TRUSTED CERTIFICATE"),
         {},
         pem(plain_leaf),
         true},
        {"TRUSTED CERTIFICATE rejected for servers",
         pem(plain_root + rejected_for(kServerAuth), "TRUSTED CERTIFICATE"),
         {},
         pem(plain_leaf),
         false},
        {"TRUSTED CERTIFICATE trusted for clients only",
         pem(plain_root + trusted_for(kClientAuth), "TRUSTED CERTIFICATE"),
         {},
         pem(plain_leaf),
         false},
        {"X509 CERTIFICATE", pem(plain_root, "X509 CERTIFICATE"), {}, pem(plain_leaf), true},
        {"bytes after the certificate in its section", pem(plain_root + junk), {}, pem(plain_leaf), true},
        {"directory", "", {{"root.pem", pem(plain_root)}}, pem(plain_leaf), true},
        {"directory: bytes after the certificate in its section",
         "",
         {{"root.pem", pem(plain_root + junk)}},
         pem(plain_leaf),
         false},
        {"directory: TRUSTED CERTIFICATE trusted for servers",
         "",
         {{"root.pem", pem(plain_root + trusted_for(kServerAuth), "TRUSTED CERTIFICATE")}},
         pem(plain_leaf),
         true},
        {"directory: TRUSTED CERTIFICATE rejected for servers",
         "",
         {{"root.pem", pem(plain_root + rejected_for(kServerAuth), "TRUSTED CERTIFICATE")}},
         pem(plain_leaf),
         false},
        // Re-keyed and cross-signed roots.
        {"re-keyed root: old and new, old first",
         pem(old_root) + pem(new_root),
         {},
         pem(leaf(rekeyed, k2, leaf_key)),
         true},
        {"re-keyed root: new and old, new first",
         pem(new_root) + pem(old_root),
         {},
         pem(leaf(rekeyed, k2, leaf_key)),
         true},
        {"re-keyed root: the old one only", pem(old_root), {}, pem(leaf(rekeyed, k2, leaf_key)), false},
        {"re-keyed root: old one in BER, new one in DER",
         pem(root(rekeyed, k1, Form::IndefiniteCertificate)) + pem(new_root),
         {},
         pem(leaf(rekeyed, k2, leaf_key)),
         true},
        {"cross-signed: the cross-signing root", pem(root_a), {}, pem(leaf_of_b) + pem(b_by_a), true},
        {"cross-signed: the cross-signed root", pem(root_b), {}, pem(leaf_of_b) + pem(b_by_a), true},
        {"cross-signed: neither root", pem(plain_root), {}, pem(leaf_of_b) + pem(b_by_a), false},
        {"an intermediate alone is no root", pem(b_by_a), {}, pem(leaf_of_b), false},
        // Name constraints.
        {"constrained root, leaf inside",
         pem(root(nc, k1, Form::Der, dns_constraint(true, "localhost"))),
         {},
         pem(leaf(nc, k1, leaf_key)),
         true},
        {"constrained root, leaf with a name outside",
         pem(root(nc, k1, Form::Der, dns_constraint(true, "localhost"))),
         {},
         pem(leaf(nc, k1, leaf_key, {"localhost", "elsewhere.test"})),
         false},
        {"root excluding the leaf's name",
         pem(root(nc, k1, Form::Der, dns_constraint(false, "localhost"))),
         {},
         pem(leaf(nc, k1, leaf_key)),
         false},
        {"BER root whose constraints leave the leaf out",
         pem(root(nc, k1, Form::LongSubject, dns_constraint(true, "example.test"))),
         {},
         pem(leaf(nc, k1, leaf_key)),
         false},
        {"constrained intermediate, leaf inside",
         pem(plain_root),
         {},
         pem(leaf(nc_issuer, k2, leaf_key)) + pem(nc_intermediate),
         true},
        {"constrained intermediate, leaf with a name outside",
         pem(plain_root),
         {},
         pem(leaf(nc_issuer, k2, leaf_key, {"localhost", "elsewhere.test"})) + pem(nc_intermediate),
         false},
        // PEM lines libssl passes over: the roots after them count.
        {"a comment line that mentions -----BEGIN ",
         "# the line -----BEGIN CERTIFICATE----- starts a root\n" + root_pem,
         {},
         pem(plain_leaf),
         true},
        {"a BEGIN line without its closing dashes",
         "-----BEGIN CERTIFICATE\n" + root_pem,
         {},
         pem(plain_leaf),
         true},
        {"a BEGIN line with text after its dashes",
         "-----BEGIN CERTIFICATE-----!\n" + root_pem,
         {},
         pem(plain_leaf),
         true},
        {"a BEGIN line whose label is over 256 characters",
         "-----BEGIN " + long_label + "-----\nAAAA\n-----END " + long_label + "-----\n" + root_pem,
         {},
         pem(plain_leaf),
         true},
        // A byte-order mark: libssl drops it from the first line of each read (the file's first
        // line, the line after an END line) and keeps it anywhere else, where it spoils the line.
        {"a byte-order mark on the first line", bom + root_pem, {}, pem(plain_leaf), true},
        {"a byte-order mark right after an END line",
         pem(root_a) + bom + root_pem,
         {},
         pem(plain_leaf),
         true},
        {"a comment, then a byte-order mark on a BEGIN line of a real section",
         "# roots\n" + bom + root_pem,
         {},
         pem(plain_leaf),
         false,
         false,
         true,
         false},
        {"a comment, a BEGIN line with a byte-order mark, then a real section",
         "# roots\n" + bom + "-----BEGIN CERTIFICATE-----\n" + root_pem,
         {},
         pem(plain_leaf),
         true},
        {"a BEGIN line with a byte-order mark and trailing blanks, first",
         bom + edited(root_pem, "-----\n", "-----" + blanks + "\n"),
         {},
         pem(plain_leaf),
         true},
        {"hashed directory: a byte-order mark on the first line",
         "",
         {{hash_file_name(plain_root), bom + root_pem}},
         pem(plain_leaf),
         true,
         false,
         false},
        {"hashed directory: a byte-order mark right after an END line",
         "",
         {{hash_file_name(plain_root), pem(root_a) + bom + root_pem}},
         pem(plain_leaf),
         true,
         false,
         false},
        {"hashed directory: a BEGIN line with a byte-order mark and trailing blanks after a blank line",
         "",
         {{hash_file_name(plain_root), "\n" + bom + edited(root_pem, "-----\n", "-----" + blanks + "\n")}},
         pem(plain_leaf),
         false,
         false,
         false},
        {"hashed directory: a BEGIN line with a byte-order mark, then a real section",
         "",
         {{hash_file_name(plain_root), bom + "-----BEGIN CERTIFICATE-----\n" + root_pem}},
         pem(plain_leaf),
         false,
         false,
         false},
        {"hashed directory: a root, then a malformed section",
         "",
         {{hash_file_name(plain_root), root_pem + bad_section}},
         pem(plain_leaf),
         true,
         false,
         false},
        // PEM text libssl refuses: it loads no root.
        {"a BEGIN line that does not start its line",
         "x" + root_pem,
         {},
         pem(plain_leaf),
         false,
         false,
         true,
         false},
        {"an END line joined to the last base64 line",
         edited(root_pem, "\n-----END", "-----END"),
         {},
         pem(plain_leaf),
         false,
         false,
         true,
         false},
        {"text after the END line",
         edited(root_pem, "-----END CERTIFICATE-----", "-----END CERTIFICATE-----junk"),
         {},
         pem(plain_leaf),
         false,
         false,
         true,
         false},
        {"lines ended by CR alone",
         [&] {
             std::string text = root_pem;
             std::replace(text.begin(), text.end(), '\n', '\r');
             return text;
         }(),
         {},
         pem(plain_leaf),
         false,
         false,
         true,
         false},
        {"a BEGIN line with a byte-order mark and trailing blanks after a blank line",
         "\n" + bom + edited(root_pem, "-----\n", "-----" + blanks + "\n"),
         {},
         pem(plain_leaf),
         false,
         false,
         true,
         false},
        {"a BEGIN line with a byte-order mark, then a real section",
         bom + "-----BEGIN CERTIFICATE-----\n" + root_pem,
         {},
         pem(plain_leaf),
         false,
         false,
         true,
         false},
        {"a blank line inside the base64",
         edited(root_pem, root_pem.substr(28, 65), root_pem.substr(28, 65) + "\n"),
         {},
         pem(plain_leaf),
         false,
         false,
         true,
         false},
        // Keys.
        {"EC root whose key bit string declares unused bits (the key unchanged)",
         pem(root(plain, unused_bits_key)),
         {},
         pem(leaf(plain, even_key, leaf_key)),
         true},
        // Where our loader reads more than libssl.
        {"a malformed certificate beside the root (libssl drops the whole bundle)",
         pem(std::string("\x30\x03\x02\x01\x01", 5)) + pem(plain_root),
         {},
         pem(plain_leaf),
         false,
         true,
         true,
         false},
        {"a directory file under a name that is not its subject's hash",
         "",
         {{"root.pem", pem(plain_root)}},
         pem(plain_leaf),
         false,
         true,
         false},
    };

    const fs::path dir = fs::temp_directory_path() / ("roots-chains-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::shared_ptr<void> cleanup(nullptr, [&dir](void*) {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    });
    const std::string key_file = (dir / "leaf.key").string();
    write_file(key_file, leaf_key.pem);
    std::vector<std::string> peer_args;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const fs::path chain = dir / ("chain" + std::to_string(i) + ".pem");
        write_file(chain, rows[i].chain);
        peer_args.insert(peer_args.end(), {chain.string(), key_file});
    }
    ChainPeer peer(peer_args);
    boost::asio::io_context io;
    ManualClock clock;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        const fs::path base = dir / std::to_string(i);
        fs::create_directories(base);
        // libssl's decision: `openssl verify` as a TLS client checks a server, with the same roots.
        const std::string leaf_pem = row.chain.substr(0, row.chain.find("-----END CERTIFICATE-----\n") + 26);
        const std::string sent_with = row.chain.substr(leaf_pem.size());
        write_file(base / "leaf.pem", leaf_pem);
        write_file(base / "untrusted.pem", sent_with);
        std::string roots_option, variable, value;
        if (row.dir.empty()) {
            write_file(base / "bundle.pem", row.bundle);
            roots_option = "-no-CApath -no-CAstore -CAfile " + (base / "bundle.pem").string();
            variable = "SSL_CERT_FILE";
            value = (base / "bundle.pem").string();
        } else {
            fs::create_directories(base / "roots");
            for (const auto& [file, text] : row.dir) write_file(base / "roots" / file, text);
            if (row.hashed) {
                ASSERT_EQ(run_quietly("openssl rehash " + (base / "roots").string()), 0);
            }
            roots_option = "-no-CAfile -no-CAstore -CApath " + (base / "roots").string();
            variable = "SSL_CERT_DIR";
            value = (base / "roots").string();
        }
        const int verify =
            run_quietly("openssl verify -purpose sslserver -verify_hostname localhost " + roots_option +
                        (sent_with.empty() ? "" : " -untrusted " + (base / "untrusted.pem").string()) + " " +
                        (base / "leaf.pem").string());
        // 0: trusted; 2: not; 1: the roots did not load, which leaves nothing trusted.
        ASSERT_TRUE(row.loads ? verify == 0 || verify == 2 : verify == 1)
            << "openssl verify exited with " << verify;
        EXPECT_EQ(verify == 0, row.accepted) << "libssl's decision";

        // Ours: a handshake with the peer, the roots read from the same file or directory.
        tls::roots::NativeRootCertificates native([&](std::string_view name) -> std::optional<std::string> {
            if (name == variable) return value;
            return std::nullopt;
        });
        ConnectorBuilder b;
        b.sleep_impl = clock.async_sleep();
        b.tls = tls::tls_handshake(tls::tls_client_config({}, native));
        const auto connector =
            std::make_shared<const Connector>(client::connector::build_connector(std::move(b)));
        auto response =
            run(io, send_on(connector, request("https://localhost:" + std::to_string(peer.port(i)) + "/")));
        const std::string got = response ? run(io, body_text(std::move(*response)))
                                         : "error: " + orv_kestro_types::display_chain(response.error());
        const bool ours = row.accepted != row.differs;
        if (ours) {
            EXPECT_EQ(got, "tls");
            EXPECT_EQ(peer.next(), "OK " + std::to_string(i));
        } else {
            EXPECT_NE(got.find("certificate verify failed"), std::string::npos) << got;
            EXPECT_EQ(peer.next().rfind("FAIL " + std::to_string(i) + " ", 0), 0u);
        }
    }
}

}  // namespace
}  // namespace orv_kestro_http_client::test::chains
