#include "orv_kestro_http_client/client/tls/roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <unordered_map>

#include "internal/bytestring.hpp"

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"

namespace orv_kestro_http_client::client::tls::roots {

namespace {

constexpr std::string_view kRootsTarget = "orv_kestro_http_client::client::tls::roots";
constexpr std::string_view kFileContext = "failed to read PEM from file";
constexpr std::string_view kDirContext = "failed to read directory";
constexpr std::string_view kEntryContext = "failed to read directory entry";

// The standard alphabet; padding "=" ends the data. White space between lines is skipped.
constexpr std::uint8_t kSpace = 64, kPad = 65, kBad = 255;  // base64 table entries besides digits

std::optional<std::string> base64_decode(std::string_view text) {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        t.fill(kBad);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
        for (const char c : {' ', '\t', '\r', '\n'}) t[static_cast<unsigned char>(c)] = kSpace;
        t['='] = kPad;
        return t;
    }();
    std::string out(text.size() / 4 * 3 + 3, '\0');
    char* o = out.data();
    std::uint32_t quad = 0;
    std::size_t digits = 0, pad = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        // Whole groups of four digits (a PEM line is sixteen of them) take the short way.
        if (digits == 0 && i + 4 <= size) {
            const std::uint32_t v0 = table[in[i]], v1 = table[in[i + 1]], v2 = table[in[i + 2]],
                                v3 = table[in[i + 3]];
            if ((v0 | v1 | v2 | v3) < 64 && pad == 0) {
                const std::uint32_t group = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
                o[0] = static_cast<char>(group >> 16);
                o[1] = static_cast<char>(group >> 8);
                o[2] = static_cast<char>(group);
                o += 3;
                i += 4;
                continue;
            }
        }
        const std::uint8_t v = table[in[i++]];
        if (v < 64) {
            if (pad != 0) return std::nullopt;  // data after padding
            quad = (quad << 6) | v;
            if (++digits == 4) {
                o[0] = static_cast<char>(quad >> 16);
                o[1] = static_cast<char>(quad >> 8);
                o[2] = static_cast<char>(quad);
                o += 3;
                digits = 0;
                quad = 0;
            }
        } else if (v == kPad) {
            ++pad;
        } else if (v != kSpace) {
            return std::nullopt;
        }
    }
    if ((digits + pad) % 4 != 0 || pad > 2) return std::nullopt;
    if (digits == 2) {
        *o++ = static_cast<char>(quad >> 4);
    } else if (digits == 3) {
        *o++ = static_cast<char>(quad >> 10);
        *o++ = static_cast<char>(quad >> 2);
    }
    out.resize(static_cast<std::size_t>(o - out.data()));
    return out;
}

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::function<void(const std::string&)>& file_read_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// A whole file's bytes, copied into memory: nothing that happens to the file later (truncated,
// rewritten in place) reaches what is parsed. The cause text on failure (errno tells why as well).
std::optional<std::string> read_file(const std::filesystem::path& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error_text(errno);
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    text.resize(regular && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) text.resize(text.size() * 2);
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            errno = code;
            return os_error_text(code);
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // A regular file read to its size is whole: no read for the end.
        if (regular && st.st_size > 0 && used == static_cast<std::size_t>(st.st_size)) break;
    }
    ::close(fd);
    text.resize(used);
    if (file_read_hook()) file_read_hook()(path.string());
    return std::nullopt;
}

class Collector {
public:
    void add(std::string der) {
        const std::size_t hash = std::hash<std::string>{}(der);
        auto [from, to] = seen_.equal_range(hash);
        for (auto it = from; it != to; ++it) {
            if (out_.certs[it->second] == der) return;
        }
        seen_.emplace(hash, out_.certs.size());
        out_.certs.push_back(std::move(der));
    }
    void error(std::string_view context, const std::filesystem::path& path, std::string cause) {
        out_.errors.push_back(CertificateError{std::string(context), path.string(), std::move(cause)});
    }
    // A PEM bundle; a missing file is an error only when `must_exist`. A file already read under
    // another name (through a link, or the bundle again in the directory) is not read twice.
    void read_pem_file(const std::filesystem::path& path, bool must_exist, bool seen_checked = false) {
        struct stat st {};
        if (!seen_checked && ::stat(path.c_str(), &st) == 0 && !first_visit(st)) return;
        errno = 0;
        std::string text;
        if (auto failed = read_file(path, text)) {
            if (!must_exist && errno == ENOENT) return;
            error(kFileContext, path, std::move(*failed));
            return;
        }
        auto certs = pem_certificates(text);
        if (!certs) {
            error(kFileContext, path, "malformed PEM section");
            return;
        }
        for (auto& der : *certs) add(std::move(der));
    }
    // Every file of a directory (links followed), in name order.
    void read_dir(const std::filesystem::path& dir, bool must_exist) {
        std::error_code ec;
        std::filesystem::directory_iterator it(dir, ec);
        if (ec) {
            if (!must_exist && ec == std::errc::no_such_file_or_directory) return;
            error(kDirContext, dir, os_error_text(ec.value()));
            return;
        }
        std::vector<std::pair<std::filesystem::path, FileId>> files;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) {
                error(kEntryContext, dir, os_error_text(ec.value()));
                break;
            }
            struct stat st {};
            if (::stat(it->path().c_str(), &st) != 0) {
                // A link to nothing is passed over.
                if (errno != ENOENT) error(kEntryContext, it->path(), os_error_text(errno));
                continue;
            }
            if (S_ISREG(st.st_mode)) files.emplace_back(it->path(), std::make_pair(st.st_dev, st.st_ino));
        }
        std::sort(files.begin(), files.end());
        for (const auto& [f, id] : files) {
            if (seen_files_.insert(id).second) read_pem_file(f, true, true);
        }
    }
    LoadedCertificates take() { return std::move(out_); }

private:
    using FileId = std::pair<dev_t, ino_t>;
    bool first_visit(const struct stat& st) { return seen_files_.insert({st.st_dev, st.st_ino}).second; }

    LoadedCertificates out_;
    std::set<FileId> seen_files_;
    std::unordered_multimap<std::size_t, std::size_t> seen_;  // hash of a certificate, its index
};

std::string debug_text(std::string_view text) {
    return orv_kestro_types::debug::to_string(std::string(text));
}

// ---- trust anchors straight from the DER

constexpr std::uint32_t kContext0 = ORV_LC_ASN1_CONSTRUCTED | ORV_LC_ASN1_CONTEXT_SPECIFIC | 0;
constexpr std::uint32_t kContext1 = ORV_LC_ASN1_CONTEXT_SPECIFIC | 1;
constexpr std::uint32_t kContext2 = ORV_LC_ASN1_CONTEXT_SPECIFIC | 2;
constexpr std::uint32_t kContext3 = ORV_LC_ASN1_CONSTRUCTED | ORV_LC_ASN1_CONTEXT_SPECIFIC | 3;
constexpr std::uint32_t kSet = 0x11u | ORV_LC_ASN1_CONSTRUCTED;

// Key algorithms the TLS library verifies with: rsaEncryption, RSASSA-PSS, id-ecPublicKey,
// Ed25519, Ed448 (object identifier contents).
constexpr std::string_view kKeyAlgorithms[] = {
    "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01", "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0a",
    "\x2a\x86\x48\xce\x3d\x02\x01", "\x2b\x65\x70", "\x2b\x65\x71"};
constexpr std::string_view kEcPublicKey = "\x2a\x86\x48\xce\x3d\x02\x01";
constexpr std::string_view kNameConstraints = "\x55\x1d\x1e";

std::string_view view_of(const CBS_VIEW& cbs) {
    return {reinterpret_cast<const char*>(orv_lc::cbs_cursor(&cbs)), orv_lc::cbs_remaining(&cbs)};
}

CBS_VIEW cbs_of(std::string_view bytes) {
    CBS_VIEW cbs;
    orv_lc::cbs_init_span(&cbs, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return cbs;
}

// One element with exactly `tag`: its whole encoding (header included) and its contents.
bool read_element(CBS_VIEW* cbs, std::uint32_t tag, CBS_VIEW* whole, CBS_VIEW* contents) {
    CBS_VIEW element;
    std::uint32_t got = 0;
    std::size_t header = 0;
    if (orv_lc::cbs_read_der_element(cbs, &element, &got, &header) != 1 || got != tag) return false;
    if (whole != nullptr) *whole = element;
    if (contents != nullptr) {
        *contents = element;
        if (orv_lc::cbs_advance(contents, header) != 1) return false;
    }
    return true;
}

bool usable_key_info(CBS_VIEW spki) {
    CBS_VIEW algorithm, oid, key;
    if (!read_element(&spki, ORV_LC_ASN1_SEQUENCE, nullptr, &algorithm) ||
        !read_element(&algorithm, ORV_LC_ASN1_OBJECT, nullptr, &oid) ||
        !read_element(&spki, ORV_LC_ASN1_BITSTRING, nullptr, &key) || orv_lc::cbs_remaining(&spki) != 0) {
        return false;
    }
    const std::string_view id = view_of(oid);
    if (std::find(std::begin(kKeyAlgorithms), std::end(kKeyAlgorithms), id) == std::end(kKeyAlgorithms)) {
        return false;
    }
    // An EC key names its curve; the others take no parameters or NULL (PSS may restrict itself).
    if (id == kEcPublicKey && orv_lc::cbs_remaining(&algorithm) == 0) return false;
    std::uint8_t unused = 0xff;
    return orv_lc::cbs_read_byte(&key, &unused) == 1 && unused == 0 && orv_lc::cbs_remaining(&key) > 0;
}

// Extensions ::= SEQUENCE OF SEQUENCE { OID, critical BOOLEAN DEFAULT FALSE, OCTET STRING }.
bool read_extensions(CBS_VIEW explicit3, std::optional<std::string_view>& name_constraints) {
    CBS_VIEW list;
    if (!read_element(&explicit3, ORV_LC_ASN1_SEQUENCE, nullptr, &list) ||
        orv_lc::cbs_remaining(&explicit3) != 0)
        return false;
    while (orv_lc::cbs_remaining(&list) != 0) {
        CBS_VIEW ext, oid, value;
        if (!read_element(&list, ORV_LC_ASN1_SEQUENCE, nullptr, &ext) ||
            !read_element(&ext, ORV_LC_ASN1_OBJECT, nullptr, &oid)) {
            return false;
        }
        if (orv_lc::cbs_next_tag_is(&ext, ORV_LC_ASN1_BOOLEAN) == 1 &&
            !read_element(&ext, ORV_LC_ASN1_BOOLEAN, nullptr, nullptr)) {
            return false;
        }
        if (!read_element(&ext, ORV_LC_ASN1_OCTETSTRING, nullptr, &value) || orv_lc::cbs_remaining(&ext) != 0)
            return false;
        if (view_of(oid) == kNameConstraints) {
            if (name_constraints) return false;  // twice: the TLS library refuses such a certificate
            name_constraints = view_of(value);
        }
    }
    return true;
}

// Appends `code` in UTF-8.
void put_utf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xc0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xe0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (code & 0x3f));
    }
}

// A directory string in the form names are compared in; nothing for a tag that is not one.
std::optional<std::string> canonical_string(std::uint32_t tag, std::string_view bytes) {
    std::string text;  // the value in UTF-8, when it is not already
    bool converted = true;
    switch (tag) {
        case 0x0c:  // UTF8String
        case 0x13:  // PrintableString
        case 0x16:  // IA5String
        case 0x1a:  // VisibleString
            converted = false;
            break;
        case 0x14:  // T61String, read as Latin-1
            for (const unsigned char c : bytes) put_utf8(text, c);
            break;
        case 0x1e:  // BMPString
            if (bytes.size() % 2 != 0) return std::nullopt;
            for (std::size_t i = 0; i < bytes.size(); i += 2)
                put_utf8(text, (static_cast<unsigned char>(bytes[i]) << 8) |
                                   static_cast<unsigned char>(bytes[i + 1]));
            break;
        case 0x1c:  // UniversalString
            if (bytes.size() % 4 != 0) return std::nullopt;
            for (std::size_t i = 0; i < bytes.size(); i += 4) {
                std::uint32_t c = 0;
                for (std::size_t j = 0; j < 4; ++j) c = (c << 8) | static_cast<unsigned char>(bytes[i + j]);
                if (c > 0x10ffff) return std::nullopt;
                put_utf8(text, c);
            }
            break;
        default:
            return std::nullopt;
    }
    const std::string_view source = converted ? std::string_view(text) : bytes;
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::string out;
    bool gap = false;
    for (const char c : source) {
        if (space(c)) {
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

void put_length_prefixed(std::string& out, char kind, std::string_view bytes) {
    out += kind;
    const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    out += bytes;
}

}  // namespace

std::optional<TrustAnchor> trust_anchor(std::string_view der) {
    CBS_VIEW input = cbs_of(der), cert, tbs, field, subject, spki;
    if (!read_element(&input, ORV_LC_ASN1_SEQUENCE, nullptr, &cert) || orv_lc::cbs_remaining(&input) != 0 ||
        !read_element(&cert, ORV_LC_ASN1_SEQUENCE, nullptr, &tbs) ||
        !read_element(&cert, ORV_LC_ASN1_SEQUENCE, nullptr, nullptr) ||   // signatureAlgorithm
        !read_element(&cert, ORV_LC_ASN1_BITSTRING, nullptr, nullptr) ||  // signatureValue
        orv_lc::cbs_remaining(&cert) != 0) {
        return std::nullopt;
    }
    if (orv_lc::cbs_next_tag_is(&tbs, kContext0) == 1 && !read_element(&tbs, kContext0, nullptr, nullptr))
        return std::nullopt;
    if (!read_element(&tbs, ORV_LC_ASN1_INTEGER, nullptr, nullptr) ||   // serialNumber
        !read_element(&tbs, ORV_LC_ASN1_SEQUENCE, nullptr, nullptr) ||  // signature
        !read_element(&tbs, ORV_LC_ASN1_SEQUENCE, nullptr, nullptr) ||  // issuer
        !read_element(&tbs, ORV_LC_ASN1_SEQUENCE, nullptr, nullptr) ||  // validity
        !read_element(&tbs, ORV_LC_ASN1_SEQUENCE, &subject, &field) ||  // subject
        !read_element(&tbs, ORV_LC_ASN1_SEQUENCE, &spki, &field) || !usable_key_info(field)) {
        return std::nullopt;
    }
    TrustAnchor anchor{view_of(subject), view_of(spki), std::nullopt};
    for (const std::uint32_t unique_id : {kContext1, kContext2}) {
        if (orv_lc::cbs_next_tag_is(&tbs, unique_id) == 1 && !read_element(&tbs, unique_id, nullptr, nullptr))
            return std::nullopt;
    }
    if (orv_lc::cbs_next_tag_is(&tbs, kContext3) == 1) {
        if (!read_element(&tbs, kContext3, nullptr, &field) ||
            !read_extensions(field, anchor.name_constraints))
            return std::nullopt;
    }
    if (orv_lc::cbs_remaining(&tbs) != 0) return std::nullopt;
    return anchor;
}

std::string subject_key(std::string_view name_der) {
    std::string key;
    CBS_VIEW input = cbs_of(name_der), name;
    bool ok =
        read_element(&input, ORV_LC_ASN1_SEQUENCE, nullptr, &name) && orv_lc::cbs_remaining(&input) == 0;
    while (ok && orv_lc::cbs_remaining(&name) != 0) {
        CBS_VIEW rdn;
        ok = read_element(&name, kSet, nullptr, &rdn);
        key += '{';
        while (ok && orv_lc::cbs_remaining(&rdn) != 0) {
            CBS_VIEW atv, oid, value;
            std::uint32_t tag = 0;
            std::size_t header = 0;
            ok = read_element(&rdn, ORV_LC_ASN1_SEQUENCE, nullptr, &atv) &&
                 read_element(&atv, ORV_LC_ASN1_OBJECT, nullptr, &oid) &&
                 orv_lc::cbs_read_der_element(&atv, &value, &tag, &header) == 1 &&
                 orv_lc::cbs_remaining(&atv) == 0;
            if (!ok) break;
            put_length_prefixed(key, 'o', view_of(oid));
            const std::string_view whole = view_of(value);
            if (auto text = canonical_string(tag, whole.substr(header))) {
                put_length_prefixed(key, 's', *text);
            } else {
                put_length_prefixed(key, 'v', whole);
            }
        }
    }
    // A name that does not read equals only itself.
    if (!ok) {
        key.clear();
        put_length_prefixed(key, 'x', name_der);
    }
    return key;
}

std::string CertificateError::debug() const {
    std::string out = "CertificateError { context: " + debug_text(context);
    if (path) out += ", path: " + debug_text(*path);
    out += ", cause: " + debug_text(cause) + " }";
    return out;
}

std::string debug_errors(const std::vector<CertificateError>& errors) {
    std::string out = "[";
    for (std::size_t i = 0; i < errors.size(); ++i) {
        if (i != 0) out += ", ";
        out += errors[i].debug();
    }
    return out + "]";
}

std::optional<std::vector<std::string>> pem_certificates(std::string_view text) {
    constexpr std::string_view kBegin = "-----BEGIN ";
    constexpr std::string_view kDashes = "-----";
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = text.find(kBegin, at)) != std::string_view::npos) {
        const std::size_t label_start = at + kBegin.size();
        const std::size_t label_end = text.find(kDashes, label_start);
        if (label_end == std::string_view::npos) return std::nullopt;
        const std::string_view label = text.substr(label_start, label_end - label_start);
        if (label.find('\n') != std::string_view::npos) return std::nullopt;
        // The first "-----END <label>-----" after the body.
        constexpr std::string_view kEnd = "-----END ";
        const std::size_t body_start = label_end + kDashes.size();
        std::size_t body_end = body_start;
        for (;; ++body_end) {
            body_end = text.find(kEnd, body_end);
            if (body_end == std::string_view::npos) return std::nullopt;
            const std::string_view rest = text.substr(body_end + kEnd.size());
            if (rest.starts_with(label) && rest.substr(label.size()).starts_with(kDashes)) break;
        }
        const std::size_t end_line_size = kEnd.size() + label.size() + kDashes.size();
        if (label == "CERTIFICATE") {
            auto der = base64_decode(text.substr(body_start, body_end - body_start));
            if (!der) return std::nullopt;
            out.push_back(std::move(*der));
        }
        at = body_end + end_line_size;
    }
    return out;
}

LoadedCertificates load_platform_certificates(const proxy::EnvLookup& env) {
    Collector collector;
    const std::optional<std::string> file = env("SSL_CERT_FILE");
    const std::optional<std::string> dirs = env("SSL_CERT_DIR");
    if (!file && !dirs) {
        collector.read_pem_file(kDefaultCertFile, false);
        collector.read_dir(kDefaultCertDir, false);
        return collector.take();
    }
    if (file && !file->empty()) collector.read_pem_file(*file, true);
    if (dirs) {
        std::string_view rest = *dirs;
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view one = rest.substr(0, colon);
            if (!one.empty()) collector.read_dir(std::filesystem::path(one), true);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return collector.take();
}

void set_file_read_hook_for_testing(std::function<void(const std::string& path)> hook) {
    file_read_hook() = std::move(hook);
}

std::vector<std::string> init_native_root_store(const proxy::EnvLookup& env) {
    LoadedCertificates loaded = load_platform_certificates(env);
    if (!loaded.errors.empty()) {
        ORV_WARN(kRootsTarget, "native root CA certificate loading errors: " + debug_errors(loaded.errors));
    }
    if (loaded.certs.empty()) ORV_WARN(kRootsTarget, "no native root CA certificates found!");
    return std::move(loaded.certs);
}

const std::vector<std::string>& NativeRootCertificates::get() {
    std::call_once(once_, [this] {
        certs_ = std::make_shared<const std::vector<std::string>>(init_native_root_store(env_));
    });
    return *certs_;
}

NativeRootCertificates& native_root_certificates() {
    static NativeRootCertificates roots(proxy::process_env());
    return roots;
}

// Anchors read once, each with its certificate of the TLS library made on first demand and kept
// as long as the set: stores that share the set share those certificates too.
class AnchorSet {
public:
    AnchorSet() = default;
    AnchorSet(const AnchorSet&) = delete;
    AnchorSet& operator=(const AnchorSet&) = delete;
    ~AnchorSet() {
        for (const Entry& e : entries_) {
            if (e.cert != nullptr) X509_free(e.cert);
        }
    }

    // Adds the anchor of a certificate held elsewhere (by an owner this set keeps).
    bool add_view(std::string_view der) {
        const std::optional<TrustAnchor> anchor = trust_anchor(der);
        if (!anchor) return false;
        Entry& entry = entries_.emplace_back();
        entry.der = der;
        entry.anchor = *anchor;
        index_.emplace(std::hash<std::string>{}(subject_key(anchor->subject)), entries_.size() - 1);
        return true;
    }
    // Adds the anchor of a certificate the set then holds.
    bool add(std::string der) {
        owned_.push_back(std::move(der));
        if (add_view(owned_.back())) return true;
        owned_.pop_back();
        return false;
    }
    void keep(std::shared_ptr<const void> owner) { owners_.push_back(std::move(owner)); }

    std::size_t size() const noexcept { return entries_.size(); }

    // Calls `f` with the certificate of every anchor whose subject key is `key` (borrowed: the set
    // keeps its reference). An anchor whose certificate the TLS library does not take is passed over.
    template <typename F>
    void each_with_subject(const std::string& key, F&& f) const {
        auto [from, to] = index_.equal_range(std::hash<std::string>{}(key));
        std::vector<std::size_t> found;
        for (auto it = from; it != to; ++it) {
            if (subject_key(entries_[it->second].anchor.subject) == key) found.push_back(it->second);
        }
        std::sort(found.begin(), found.end());  // in the order the anchors were added
        for (const std::size_t i : found) {
            if (X509* cert = certificate(entries_[i])) f(cert);
        }
    }

private:
    struct Entry {
        std::string_view der;
        TrustAnchor anchor;
        std::once_flag once;
        X509* cert = nullptr;
    };

    static X509* certificate(Entry& e) {
        std::call_once(e.once, [&e] {
            X509* cert = X509_new_ex(orv_lc_rs::tls_provider::ossl::tls_library_context(), nullptr);
            if (cert == nullptr) return;
            const auto* p = reinterpret_cast<const unsigned char*>(e.der.data());
            if (d2i_X509(&cert, &p, static_cast<long>(e.der.size())) == nullptr) {
                ERR_clear_error();
                return;  // d2i has freed it
            }
            e.cert = cert;
        });
        return e.cert;
    }

    std::vector<std::shared_ptr<const void>> owners_;
    std::deque<std::string> owned_;      // a deque: adding never moves what entries point into
    mutable std::deque<Entry> entries_;  // built in place: an entry's once flag never moves
    std::unordered_multimap<std::size_t, std::size_t> index_;  // hash of a subject key, entry
};

std::shared_ptr<const AnchorSet> NativeRootCertificates::anchors() {
    (void)get();
    std::call_once(anchors_once_, [this] {
        // The anchors point into the certificates, which they keep.
        auto set = std::make_shared<AnchorSet>();
        set->keep(certs_);
        for (const std::string& der : *certs_) (void)set->add_view(der);
        anchors_ = std::move(set);
    });
    return anchors_;
}

// What a store's lookup searches: shared sets, then the store's own anchors.
struct RootStore::Sources {
    std::vector<std::shared_ptr<const AnchorSet>> shared;
    std::shared_ptr<AnchorSet> own = std::make_shared<AnchorSet>();
};

namespace {

// By subject: every anchor with the asked subject goes into the store (where the verifier's later
// searches for the same subject find them, as they find certificates added up front), and the
// first is the answer. The answer holds no reference of its own: the set's and the store's keep it.
int anchors_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509) return 0;
    const auto* sources = static_cast<const RootStore::Sources*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    const unsigned char* der = nullptr;
    std::size_t len = 0;
    if (sources == nullptr || store == nullptr || X509_NAME_get0_der(name, &der, &len) != 1) return 0;
    const std::string key = subject_key(std::string_view(reinterpret_cast<const char*>(der), len));
    X509* first = nullptr;
    const auto take = [&](X509* cert) {
        (void)X509_STORE_add_cert(store, cert);  // a certificate already there is no failure
        if (first == nullptr) first = cert;
    };
    for (const auto& set : sources->shared) set->each_with_subject(key, take);
    sources->own->each_with_subject(key, take);
    ERR_clear_error();
    if (first == nullptr || X509_OBJECT_set1_X509(ret, first) != 1) return 0;
    X509_free(first);  // the reference set1 took; the set's own keeps the certificate alive
    return 1;
}

void free_sources(X509_LOOKUP* lookup) {
    delete static_cast<RootStore::Sources*>(X509_LOOKUP_get_method_data(lookup));
}

X509_LOOKUP_METHOD* anchor_lookup_method() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("trust anchors");
        if (m == nullptr || X509_LOOKUP_meth_set_get_by_subject(m, &anchors_by_subject) != 1 ||
            X509_LOOKUP_meth_set_free(m, &free_sources) != 1) {
            orv_kestro_types::fatal("out of memory making a root store");
        }
        return m;
    }();
    return method;
}

}  // namespace

RootStore::RootStore() : store_(X509_STORE_new()), sources_(nullptr) {
    if (store_ == nullptr) orv_kestro_types::fatal("out of memory making a root store");
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store_, anchor_lookup_method());
    if (lookup == nullptr) orv_kestro_types::fatal("out of memory making a root store");
    sources_ = new Sources();
    if (X509_LOOKUP_set_method_data(lookup, sources_) != 1) {
        delete sources_;
        orv_kestro_types::fatal("out of memory making a root store");
    }
}

RootStore::~RootStore() {
    if (store_ != nullptr) X509_STORE_free(store_);
}

RootStore::RootStore(RootStore&& other) noexcept : store_(other.store_), sources_(other.sources_) {
    other.store_ = nullptr;
    other.sources_ = nullptr;
}

RootStore& RootStore::operator=(RootStore&& other) noexcept {
    if (this != &other) {
        if (store_ != nullptr) X509_STORE_free(store_);
        store_ = other.store_;
        sources_ = other.sources_;
        other.store_ = nullptr;
        other.sources_ = nullptr;
    }
    return *this;
}

bool RootStore::add_der(std::string_view der) { return sources_->own->add(std::string(der)); }

void RootStore::add_set(std::shared_ptr<const AnchorSet> set) {
    if (set && set->size() != 0) sources_->shared.push_back(std::move(set));
}

std::size_t RootStore::size() const {
    std::size_t n = sources_->own->size();
    for (const auto& set : sources_->shared) n += set->size();
    return n;
}

RootStore load_native_root_certificates(const TrustStore& trust, NativeRootCertificates& native) {
    RootStore store;
    if (trust.enable_native_roots) store.add_set(native.anchors());
    for (const std::string& text : trust.custom_certs) {
        auto certs = pem_certificates(text);
        if (!certs) orv_kestro_types::fatal("valid PEM certificate");
        for (const std::string& der : *certs) {
            if (!store.add_der(der)) orv_kestro_types::fatal("cert parsable");
        }
    }
    return store;
}

}  // namespace orv_kestro_http_client::client::tls::roots
