// Root certificates: the operating system's CA certificates, read once per process (from
// SSL_CERT_FILE / SSL_CERT_DIR when set, else the Debian locations), and the root store a TLS
// client configuration verifies servers against. A store holds trust anchors (subject, public key
// information, name constraints): a well-formed DER certificate's are read straight from the DER,
// and what that reader refuses is left to libssl's own parser, so that the anchors are those libssl
// would make of the same files. libssl's verifier asks the store for the anchors of one subject at a
// time, and only those become certificates of the TLS library (in the library context of
// orv-lc-rs), once per process. No OpenSSL header is included here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kestro_http_client/client/proxy.hpp"

struct x509_store_st;  // OpenSSL's X509_STORE

namespace orv_kestro_http_client::client::tls::roots {

/// A trust anchor as a CA certificate gives it: views into the certificate's DER.
struct TrustAnchor {
    std::string_view subject;                          ///< the subject Name, header included
    std::string_view spki;                             ///< the SubjectPublicKeyInfo, header included
    std::optional<std::string_view> name_constraints;  ///< the NameConstraints value, when present
};

/// The anchor of a DER certificate, read in one pass without decoding the key; nothing when the
/// text is not exactly one well-formed DER certificate, or its key information is not usable (an
/// algorithm the TLS library verifies with, and a key bit string that declares at most seven unused
/// bits: libssl reads the key with those bits clear, and its verifier decides whether that key
/// serves). A store leaves a certificate this refuses to libssl's parser (the key check stays).
std::optional<TrustAnchor> trust_anchor(std::string_view der);

/// libssl's hash of a Name (X509_NAME_hash_ex: the first four bytes of the SHA-1 of its canonical
/// form), under which names libssl counts as equal (X509_NAME_cmp) are equal: string values in
/// UTF-8 (the 8-bit string types read as Latin-1), ASCII lower-cased, white space trimmed and runs
/// of it made one space, the attributes of an RDN in sorted order, empty RDNs dropped. A DER Name
/// of one-attribute RDNs whose values are UTF8, Printable, T61 or IA5 strings (well-formed UTF-8
/// in a UTF8String) is hashed here; any other is read by libssl. Nothing when libssl cannot read
/// the name.
std::optional<std::uint32_t> subject_hash(std::string_view name_der);

class AnchorSet;

/// The trust store of a connector's TLS context.
/// Thread safety of TrustAnchor, TrustStore, CertificateError and LoadedCertificates: plain
/// values. Distinct objects: safe. Shared objects: unsafe while one is changed.
struct TrustStore {
    /// Extra CA certificates, each text in PEM form holding one or more certificates.
    std::vector<std::string> custom_certs;
    /// Whether the operating system's root certificates are included.
    bool enable_native_roots = true;
};

/// One problem the loader met: what it was doing, the path concerned (when there is one) and why.
struct CertificateError {
    std::string context;
    std::optional<std::string> path;
    std::string cause;
    /// CertificateError { context: "failed to read PEM from file", path: "/x.pem", cause: "..." }
    std::string debug() const;
};

/// What the loader found: the certificates in the order read (each as `pem_certificates` gives it),
/// and the problems met.
struct LoadedCertificates {
    std::vector<std::string> certs;
    std::vector<CertificateError> errors;
};

/// The debug form of an error list: [CertificateError { .. }, CertificateError { .. }].
std::string debug_errors(const std::vector<CertificateError>& errors);

/// Default bundle and directory read when neither variable is set (Debian's ca-certificates).
inline constexpr const char* kDefaultCertFile = "/etc/ssl/certs/ca-certificates.crt";
inline constexpr const char* kDefaultCertDir = "/etc/ssl/certs";

/// The platform loader. SSL_CERT_FILE names a PEM bundle, SSL_CERT_DIR one or more directories
/// separated by ":" whose files are each read as PEM (`PemFile::DirectoryEntry`); when either is set
/// only what they name is read, else the default bundle and directory. Each file is read once, as
/// `pem_certificates` reads its text: a bundle with a malformed section gives none of its
/// certificates, a directory's file those before the malformed section. A file that is no regular
/// file (a pipe, a device) is read as it comes, up to 32 MiB. A certificate met twice is kept once.
/// Never fails: problems are listed in the result.
LoadedCertificates load_platform_certificates(const proxy::EnvLookup& env);

/// For tests: called with the path of each file the loader reads once it has read the file's first
/// bytes, before it parses them (an empty function removes it). Set it while no loader runs.
void set_file_read_hook_for_testing(std::function<void(const std::string& path)> hook);

/// Runs the loader once and reports: a warning with the error list when there are errors, and a
/// warning when no certificate was found. Returns the certificates, possibly none.
std::vector<std::string> init_native_root_store(const proxy::EnvLookup& env);

/// The operating system's certificates, read on first use and then kept: later changes of the
/// files or variables are not seen. Concurrent first users wait for the one that reads. A read that
/// runs out of memory throws std::bad_alloc and keeps nothing: the next use reads again.
/// Thread safety: distinct objects: safe. Shared objects: safe (each part is made under a lock of
/// its own, the anchors' before the certificates', and never changed after).
class NativeRootCertificates {
public:
    explicit NativeRootCertificates(proxy::EnvLookup env) : env_(std::move(env)) {}
    const std::vector<std::string>& get();
    /// The anchors of those certificates, read once and shared by every store made from them; a
    /// certificate that gives no anchor is left out.
    std::shared_ptr<const AnchorSet> anchors();

private:
    proxy::EnvLookup env_;
    std::mutex certs_mutex_;  // over the reading of `certs_`
    std::shared_ptr<const std::vector<std::string>> certs_;
    std::mutex anchors_mutex_;  // over the making of `anchors_`
    std::shared_ptr<const AnchorSet> anchors_;
};

/// The process-wide list, over the process environment.
NativeRootCertificates& native_root_certificates();

/// Trust anchors, and the X509_STORE that hands them to libssl's verifier: the store starts
/// empty and, when the verifier asks for the issuer of a certificate, takes in the certificates of
/// the anchors whose subject libssl counts equal to the asked name, all of them at once. An anchor
/// whose certificate libcrypto does not make (memory it could not get; a certificate it does not
/// read, or whose key it does not decode) is asked for again at the next search, and until every
/// anchor that may have that subject has its certificate the store takes in none of them, so that
/// it never answers the subject without one of its anchors. Owns one reference to the store.
/// Thread safety: distinct objects: safe. Shared objects: unsafe while anchors are added (`add_der`,
/// `add_set`, done before the store is handed to a TLS context); after that the store serves
/// libssl's verifiers on any thread at once (each anchor's certificate is made under its set's
/// lock and kept once made whole).
class RootStore {
public:
    /// An empty store; std::bad_alloc when libcrypto has no memory for it.
    RootStore();
    ~RootStore();
    RootStore(RootStore&& other) noexcept;
    RootStore& operator=(RootStore&& other) noexcept;
    RootStore(const RootStore&) = delete;
    RootStore& operator=(const RootStore&) = delete;

    /// Adds the anchor of a certificate (as `pem_certificates` gives it: trust settings may follow);
    /// false when it gives none.
    bool add_der(std::string_view der);
    /// Adds every anchor of a shared set (kept by reference).
    void add_set(std::shared_ptr<const AnchorSet> set);
    /// Trust anchors held.
    std::size_t size() const;
    /// The store itself (the caller takes a reference of its own when it keeps it).
    x509_store_st* get() const noexcept { return store_; }

    /// What the store's lookup searches (kept by the lookup, freed with the store).
    struct Sources;

private:
    x509_store_st* store_;
    Sources* sources_;  // owned by the store's lookup
};

/// The root store for a trust store: the native certificates (read once per process through
/// `native`) added leniently, a certificate that does not parse skipped without a message; then
/// each extra PEM text's certificates added strictly. An extra text that is not PEM ends the
/// process with "valid PEM certificate", an extra certificate that does not parse with
/// "cert parsable".
RootStore load_native_root_certificates(const TrustStore& trust,
                                        NativeRootCertificates& native = native_root_certificates());

/// Where a PEM text comes from, which decides, as in libssl, what may follow a certificate in its
/// section: in a bundle (SSL_CERT_FILE, an extra text) a "TRUSTED CERTIFICATE" section's trust
/// settings, and nothing that is read after a "CERTIFICATE" or "X509 CERTIFICATE" section's
/// certificate; in a file of a certificate directory, trust settings after every certificate.
enum class PemFile { Bundle, DirectoryEntry };

/// Every certificate section ("CERTIFICATE", "X509 CERTIFICATE", "TRUSTED CERTIFICATE") of a PEM
/// text, as libssl's PEM reader finds the sections (its rules for BEGIN, base64 and END lines; a
/// line that does not begin a section for it is passed over): the certificate's encoding, followed
/// by its trust settings where they may be (bytes that are not read are cut off). A section libssl's
/// reader fails on (a bad END line or base64 body, no END line, header lines in a certificate
/// section) ends the reading: in a bundle the text gives nothing, in a file of a directory the
/// certificates before that section. Other sections are passed over.
std::optional<std::vector<std::string>> pem_certificates(std::string_view text,
                                                         PemFile file = PemFile::Bundle);

}  // namespace orv_kestro_http_client::client::tls::roots
