#include "orv_kestro_http_client/client/tls/roots.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unordered_set>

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
std::optional<std::string> base64_decode(std::string_view text) {
    static const std::array<signed char, 256> table = [] {
        std::array<signed char, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        return t;
    }();
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t digits = 0, pad = 0;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            ++pad;
            continue;
        }
        if (pad != 0) return std::nullopt;  // data after padding
        const signed char v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        ++digits;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    if ((digits + pad) % 4 != 0 || pad > 2) return std::nullopt;
    return out;
}

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// Reads a whole file; the cause text on failure.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(os_error_text(errno != 0 ? errno : EIO));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(os_error_text(EIO));
    return text;
}

class Collector {
public:
    void add(std::string der) {
        if (seen_.insert(der).second) out_.certs.push_back(std::move(der));
    }
    void error(std::string_view context, const std::filesystem::path& path, std::string cause) {
        out_.errors.push_back(CertificateError{std::string(context), path.string(), std::move(cause)});
    }
    // A PEM bundle; a missing file is an error only when `must_exist`.
    void read_pem_file(const std::filesystem::path& path, bool must_exist) {
        errno = 0;
        auto text = read_file(path);
        if (!text) {
            if (!must_exist && errno == ENOENT) return;
            error(kFileContext, path, std::move(text.error()));
            return;
        }
        auto certs = pem_certificates(*text);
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
        std::vector<std::filesystem::path> files;
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            if (ec) {
                error(kEntryContext, dir, os_error_text(ec.value()));
                break;
            }
            std::error_code type_error;
            const bool regular = std::filesystem::is_regular_file(it->path(), type_error);
            if (type_error) {
                error(kEntryContext, it->path(), os_error_text(type_error.value()));
                continue;
            }
            if (regular) files.push_back(it->path());
        }
        std::sort(files.begin(), files.end());
        for (const auto& f : files) read_pem_file(f, true);
    }
    LoadedCertificates take() { return std::move(out_); }

private:
    LoadedCertificates out_;
    std::unordered_set<std::string> seen_;
};

std::string debug_text(std::string_view text) {
    return orv_kestro_types::debug::to_string(std::string(text));
}

}  // namespace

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
        const std::string end_line = "-----END " + std::string(label) + "-----";
        const std::size_t body_start = label_end + kDashes.size();
        const std::size_t body_end = text.find(end_line, body_start);
        if (body_end == std::string_view::npos) return std::nullopt;
        if (label == "CERTIFICATE") {
            auto der = base64_decode(text.substr(body_start, body_end - body_start));
            if (!der) return std::nullopt;
            out.push_back(std::move(*der));
        }
        at = body_end + end_line.size();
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

std::vector<std::string> init_native_root_store(const proxy::EnvLookup& env) {
    LoadedCertificates loaded = load_platform_certificates(env);
    if (!loaded.errors.empty()) {
        ORV_WARN(kRootsTarget, "native root CA certificate loading errors: " + debug_errors(loaded.errors));
    }
    if (loaded.certs.empty()) ORV_WARN(kRootsTarget, "no native root CA certificates found!");
    return std::move(loaded.certs);
}

const std::vector<std::string>& NativeRootCertificates::get() {
    std::call_once(once_, [this] { certs_ = init_native_root_store(env_); });
    return certs_;
}

NativeRootCertificates& native_root_certificates() {
    static NativeRootCertificates roots(proxy::process_env());
    return roots;
}

RootStore::RootStore() : store_(X509_STORE_new()) {
    if (store_ == nullptr) orv_kestro_types::fatal("out of memory making a root store");
}

RootStore::~RootStore() {
    if (store_ != nullptr) X509_STORE_free(store_);
}

RootStore& RootStore::operator=(RootStore&& other) noexcept {
    if (this != &other) {
        if (store_ != nullptr) X509_STORE_free(store_);
        store_ = other.store_;
        other.store_ = nullptr;
    }
    return *this;
}

bool RootStore::add_der(std::string_view der) {
    X509* cert = X509_new_ex(orv_lc_rs::tls_provider::ossl::tls_library_context(), nullptr);
    if (cert == nullptr) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* parsed = d2i_X509(&cert, &p, static_cast<long>(der.size()));
    // The whole text must be the one certificate.
    const bool whole =
        parsed != nullptr && p == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
    const bool added = whole && X509_STORE_add_cert(store_, cert) == 1;
    X509_free(parsed != nullptr ? parsed : cert);
    ERR_clear_error();
    return added;
}

std::size_t RootStore::size() const {
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_);
    std::size_t n = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509) ++n;
    }
    return n;
}

RootStore load_native_root_certificates(const TrustStore& trust, NativeRootCertificates& native) {
    RootStore store;
    if (trust.enable_native_roots) {
        for (const std::string& der : native.get()) (void)store.add_der(der);
    }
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
