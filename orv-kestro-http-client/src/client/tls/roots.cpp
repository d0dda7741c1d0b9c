#include "orv_kestro_http_client/client/tls/roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "internal/bytestring.hpp"
#include "orv_lc/sha.h"

#include "orv_kestro_types/c_callback.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/utf8.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_lc_rs/tls_provider/ossl.hpp"
#include "orv_types/fd.hpp"

namespace orv_kestro_http_client::client::tls::roots {

namespace {

constexpr std::string_view kRootsTarget = "orv_kestro_http_client::client::tls::roots";
constexpr std::string_view kFileContext = "failed to read PEM from file";
constexpr std::string_view kDirContext = "failed to read directory";
constexpr std::string_view kEntryContext = "failed to read directory entry";
constexpr std::size_t kPiece = 64 * 1024;  // what one read of a file takes

// ---- PEM text as libssl reads it

// Base64 digit values; anything else (padding "=" among them) is no digit.
constexpr std::uint8_t kNoDigit = 0xff;

const std::array<std::uint8_t, 256>& base64_digits() {
    static const std::array<std::uint8_t, 256> table = [] {
        std::array<std::uint8_t, 256> t{};
        t.fill(kNoDigit);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
        return t;
    }();
    return table;
}

// The size of the BER element at the start of `bytes`: definite lengths in any form, indefinite
// ones (of constructed elements) up to their end-of-contents; nothing when it does not read.
std::optional<std::size_t> ber_element_size(std::string_view bytes, int depth = 0) {
    constexpr int kMaxDepth = 30;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t at = 0;
    if (depth > kMaxDepth || bytes.empty()) return std::nullopt;
    const bool constructed = (byte(0) & 0x20) != 0;
    if ((byte(at++) & 0x1f) == 0x1f) {  // a tag number in further bytes
        do {
            if (at == bytes.size()) return std::nullopt;
        } while ((byte(at++) & 0x80) != 0);
    }
    if (at == bytes.size()) return std::nullopt;
    const unsigned char first = byte(at++);
    if (first == 0x80) {
        if (!constructed) return std::nullopt;
        for (;;) {
            if (bytes.size() - at >= 2 && byte(at) == 0 && byte(at + 1) == 0) return at + 2;
            const auto inner = ber_element_size(bytes.substr(at), depth + 1);
            if (!inner) return std::nullopt;
            at += *inner;
        }
    }
    std::size_t length = first;
    if (first > 0x80) {
        std::size_t count = first & 0x7f;
        if (count > bytes.size() - at) return std::nullopt;
        for (; count != 0 && byte(at) == 0; --count) ++at;  // leading zero bytes
        if (count > sizeof(std::uint32_t)) return std::nullopt;
        length = 0;
        for (; count != 0; --count) length = (length << 8) | byte(at++);
    }
    if (length > bytes.size() - at) return std::nullopt;
    return at + length;
}

std::string os_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

std::function<void(const std::string&)>& file_read_hook() {
    static std::function<void(const std::string&)> hook;
    return hook;
}

// The certificates of the sections of one PEM text, as they are read.
class CertificateSections {
public:
    explicit CertificateSections(PemFile file) : file_(file) {}

    // One section: its label, whether it has header lines, its decoded bytes. False when the
    // section spoils the text: a certificate section with header lines (libssl reads those as an
    // encryption of the certificate, and fails the text). Sections of other labels are passed over.
    bool add(std::string_view label, bool has_header, std::string bytes) {
        const bool trusted = label == "TRUSTED CERTIFICATE";
        if (!trusted && label != "CERTIFICATE" && label != "X509 CERTIFICATE") return true;
        if (has_header) return false;
        // Where no trust settings may follow, what follows the certificate is not read.
        if (!trusted && file_ == PemFile::Bundle) {
            if (const auto size = ber_element_size(bytes)) bytes.resize(*size);
        }
        certs_.push_back(std::move(bytes));
        return true;
    }
    std::vector<std::string> take() { return std::move(certs_); }

private:
    PemFile file_;
    std::vector<std::string> certs_;
};

constexpr std::string_view kBeginLine = "-----BEGIN ", kEndLine = "-----END ", kDashes = "-----";
constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";  // UTF-8

// Plain PEM, the form CA bundles are written in, read fast: lines of at most kPlainLine bytes
// ending in LF or CR LF, holding no NUL and no other CR; between sections, lines that start with
// neither "-" nor a byte-order mark; in a section, its BEGIN line "-----BEGIN <label>-----"
// (capital letters, digits and single spaces), lines of base64 digits of one width (a multiple of
// four, at most 76) but for a shorter last one, padding only at its end (with unused bits of zero),
// and the END line "-----END <label>-----" (the text may end without a line end after it). libssl's
// PEM reader reads each such line whole and takes the same sections. At the first line that is not
// plain the scanner stops, at the start of a line outside every section (the BEGIN line of the
// section that holds the line), and libssl's reader reads the text from there (see `read_start`).
class PlainPemScanner {
public:
    enum class Step { Done, NotPlain };

    // Reads the complete lines of `text` (all of them when `last`: nothing follows) and puts the
    // sections they complete to `out`. `done`: where the text not taken starts (the rest of a line,
    // or the BEGIN line of a section not complete yet), to be given again with what follows;
    // NotPlain: a line from `done` on is not plain.
    Step scan(std::string_view text, bool last, std::size_t& done, CertificateSections& out) {
        std::size_t at = 0;  // the next line outside sections, or the open section's BEGIN line
        for (;;) {
            done = at;
            if (open_) take_full_lines(text, at);
            const std::size_t from = open_ ? at + checked_ : at;
            const char* p = text.data() + from;
            const std::size_t left = text.size() - from;
            const void* newline = std::memchr(p, '\n', std::min(left, kPlainLine + 1));
            std::string_view line;
            std::size_t next = text.size();
            if (newline != nullptr) {
                line = std::string_view(p, static_cast<std::size_t>(static_cast<const char*>(newline) - p));
                next = from + line.size() + 1;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            } else if (left > kPlainLine) {
                return Step::NotPlain;
            } else if (!last) {
                return Step::Done;  // the rest of the line is still to come
            } else if (left == 0) {
                if (open_) return Step::NotPlain;  // a section without its END line
                done = text.size();
                return Step::Done;
            } else {
                line = std::string_view(p, left);  // the last line, without a line end
            }
            const bool dashes = !line.empty() && line.front() == '-';
            if (!open_) {
                if (dashes) {
                    if (newline == nullptr || !begin_line(line)) return Step::NotPlain;
                    open_ = true;
                    label_size_ = line.size() - kBeginLine.size() - kDashes.size();
                    checked_ = next - at;
                    width_ = 0;
                    ended_ = false;
                    decoded_ = 0;
                    continue;
                }
                if (line.starts_with(kByteOrderMark) ||
                    std::memchr(line.data(), '\0', line.size()) != nullptr ||
                    std::memchr(line.data(), '\r', line.size()) != nullptr) {
                    return Step::NotPlain;
                }
                at = next;
                read_start_ = false;
                continue;
            }
            if (dashes) {
                const std::string_view label = text.substr(at + kBeginLine.size(), label_size_);
                if (width_ == 0 || !end_line(line, label)) return Step::NotPlain;
                open_ = false;
                (void)out.add(label, false, std::string(der_.data(), decoded_));
                at = next;
                read_start_ = true;
                continue;
            }
            if (newline == nullptr || !decode_line(line)) return Step::NotPlain;
            checked_ = next - at;
        }
    }

    // Whether libssl's reader, reading the whole text, would start one of its reads on the line
    // where the text not taken starts: the text's first line, or the line right after an END line.
    // Not so after a line passed over between sections.
    bool read_start() const { return read_start_; }

private:
    static constexpr std::size_t kPlainLine = 200, kMaxLabel = 64, kMaxWidth = 76;

    static bool begin_line(std::string_view line) {
        if (!line.starts_with(kBeginLine) || !line.ends_with(kDashes)) return false;
        const std::string_view label =
            line.substr(kBeginLine.size(), line.size() - kBeginLine.size() - kDashes.size());
        if (label.empty() || label.size() > kMaxLabel || label.front() == ' ' || label.back() == ' ')
            return false;
        for (std::size_t i = 0; i < label.size(); ++i) {
            const char c = label[i];
            const bool ok =
                (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c == ' ' && label[i - 1] != ' ');
            if (!ok) return false;
        }
        return true;
    }

    static bool end_line(std::string_view line, std::string_view label) {
        return line.size() == kEndLine.size() + label.size() + kDashes.size() && line.starts_with(kEndLine) &&
               line.substr(kEndLine.size(), label.size()) == label && line.ends_with(kDashes);
    }

    // Decodes `n` digits (whole groups of four, no padding) to `o`; false at a byte that is no digit.
    static bool decode_digits(const unsigned char* in, std::size_t n, char* o) {
        const auto& digits = base64_digits();
        for (std::size_t i = 0; i < n; i += 4, o += 3) {
            const std::uint32_t v0 = digits[in[i]], v1 = digits[in[i + 1]], v2 = digits[in[i + 2]],
                                v3 = digits[in[i + 3]];
            if ((v0 | v1 | v2 | v3) >= 64) return false;
            const std::uint32_t group = (v0 << 18) | (v1 << 12) | (v2 << 6) | v3;
            o[0] = static_cast<char>(group >> 16);
            o[1] = static_cast<char>(group >> 8);
            o[2] = static_cast<char>(group);
        }
        return true;
    }

    // Room in `der_` for the bytes of one more line.
    char* room() {
        if (der_.size() < decoded_ + kMaxWidth / 4 * 3)
            der_.resize(std::max<std::size_t>(2 * der_.size(), 4096));
        return der_.data() + decoded_;
    }

    // The lines of the open section (its BEGIN line at `at`) that are as wide as its first and hold
    // only digits, as many as `text` holds whole: the common line, read without a search for its
    // end. Any other line is left to `scan`.
    void take_full_lines(std::string_view text, std::size_t at) {
        if (width_ == 0 || ended_) return;
        std::size_t from = at + checked_;
        while (text.size() - from > width_) {
            const auto* in = reinterpret_cast<const unsigned char*>(text.data() + from);
            std::size_t next = from + width_ + 1;
            if (in[width_] == '\r' && next < text.size() && in[width_ + 1] == '\n') {
                ++next;
            } else if (in[width_] != '\n') {
                return;
            }
            if (!decode_digits(in, width_, room())) return;
            decoded_ += width_ / 4 * 3;
            from = next;
            checked_ = from - at;
        }
    }

    // A line of base64 digits, decoded after the bytes of `der_` decoded so far; padding ends the
    // section's lines.
    bool decode_line(std::string_view line) {
        const std::size_t n = line.size();
        if (ended_ || n == 0 || n % 4 != 0 || n > kMaxWidth || (width_ != 0 && n > width_)) return false;
        if (width_ == 0) width_ = n;
        ended_ = n < width_;
        const auto* in = reinterpret_cast<const unsigned char*>(line.data());
        char* o = room();
        if (decode_digits(in, n, o)) {
            decoded_ += n / 4 * 3;
            return true;
        }
        // Padding, in the last group: "xx==" holds one byte, "xxx=" two; the unused bits are zero.
        if (!decode_digits(in, n - 4, o)) return false;
        const auto& digits = base64_digits();
        const unsigned char* last = in + n - 4;
        const std::uint32_t v0 = digits[last[0]], v1 = digits[last[1]], v2 = digits[last[2]];
        if ((v0 | v1) >= 64 || last[3] != '=') return false;
        o += (n - 4) / 4 * 3;
        decoded_ += (n - 4) / 4 * 3;
        if (last[2] == '=') {
            if ((v1 & 0x0f) != 0) return false;
            o[0] = static_cast<char>((v0 << 2) | (v1 >> 4));
            decoded_ += 1;
        } else {
            if (v2 >= 64 || (v2 & 0x03) != 0) return false;
            o[0] = static_cast<char>((v0 << 2) | (v1 >> 4));
            o[1] = static_cast<char>(((v1 & 0x0f) << 4) | (v2 >> 2));
            decoded_ += 2;
        }
        ended_ = true;
        return true;
    }

    bool read_start_ = true;  // see read_start()
    // The open section; its text is given again from its BEGIN line on every call.
    bool open_ = false;
    std::size_t label_size_ = 0;  // the label follows "-----BEGIN "
    std::size_t checked_ = 0;     // bytes from the BEGIN line on already read
    std::size_t width_ = 0;       // digits of a full line
    bool ended_ = false;          // a shorter line or padding came: the END line must follow
    std::string der_;             // the bytes decoded so far (a buffer kept for every section)
    std::size_t decoded_ = 0;     // of `der_`, bytes decoded
};

// Frees what libcrypto allocated.
struct OpensslFree {
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};

// libssl's PEM reader (the reading of PEM_read_bio, through libssl's file BIO) over `stream`: every
// section to `out`. False when a section is malformed; libssl reads no further then. A BIO that
// libcrypto has no memory for throws std::bad_alloc.
bool libssl_sections(FILE* stream, CertificateSections& out) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> owned(BIO_new_fp(stream, BIO_NOCLOSE), &BIO_free);
    BIO* bio = owned.get();
    if (bio == nullptr) throw std::bad_alloc();
    bool ok = true;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long size = 0;
        ERR_clear_error();
        if (PEM_read_bio_ex(bio, &name, &header, &data, &size, PEM_FLAG_EAY_COMPATIBLE) != 1) {
            const unsigned long e = ERR_peek_last_error();
            ok = ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE;  // the end
            ERR_clear_error();
            break;
        }
        const std::unique_ptr<char, OpensslFree> owned_name(name);
        const std::unique_ptr<char, OpensslFree> owned_header(header);
        const std::unique_ptr<unsigned char, OpensslFree> owned_data(data);
        ok = out.add(name, header[0] != '\0',
                     std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)));
        if (!ok) break;
    }
    return ok;
}

// A file read once from its start, in pieces: a regular file up to the size it had when opened
// (a file that shrinks meanwhile just ends sooner), anything else (a pipe, a device, a file of no
// stated size) up to its end, but never past kMaxStream bytes.
class FileInput {
public:
    static constexpr std::size_t kMaxStream = 32 * 1024 * 1024;

    FileInput(int fd, const struct stat& st) : fd_(fd) {
        sized_ = S_ISREG(st.st_mode) && st.st_size > 0;
        left_ = sized_ ? static_cast<std::size_t>(st.st_size) : kMaxStream;
    }
    // Up to `size` bytes, as read(2) gives them; 0 at the end (or the limit), -1 on a read error
    // (kept).
    ssize_t read(char* into, std::size_t size) {
        if (ended_) return 0;
        const ssize_t n = read_some(into, std::min(size, left_));
        if (n <= 0) {
            ended_ = true;
            return n;
        }
        left_ -= static_cast<std::size_t>(n);
        if (left_ == 0) {
            ended_ = true;
            char probe = 0;
            too_large_ = !sized_ && read_some(&probe, 1) > 0;
        }
        return n;
    }
    // The size of the next piece: a regular file's rest when it is smaller than a piece.
    std::size_t piece(std::size_t size) const { return std::max<std::size_t>(std::min(size, left_), 1); }
    bool at_end() const { return ended_; }
    int error() const { return error_; }
    bool too_large() const { return too_large_; }

private:
    ssize_t read_some(char* into, std::size_t size) {
        ssize_t n = 0;
        do {
            n = ::read(fd_, into, size);
        } while (n < 0 && errno == EINTR);
        if (n < 0) error_ = errno;
        return n;
    }

    int fd_;
    bool sized_ = false;
    std::size_t left_ = 0;  // bytes that may still be read
    bool ended_ = false;
    int error_ = 0;
    bool too_large_ = false;
};

// What libssl's reader reads through a stdio stream: `lead`, then `pending` (bytes already read and
// not taken), then the rest of `file` when there is one.
struct StreamSource {
    std::string_view lead;
    std::string_view pending;
    FileInput* file = nullptr;
};

// The lead of libssl's reading of a text from where `scanner` stopped. libssl's reader drops a
// byte-order mark from the first line of each of its reads; where a reading of the whole text
// would have begun that read on an earlier line (one the scanner passed over), an empty line,
// which the reader passes over as it would those, comes first, so that a mark is kept there too.
std::string_view lead_for(const PlainPemScanner& scanner) { return scanner.read_start() ? "" : "\n"; }

ssize_t read_source(void* cookie, char* into, std::size_t size) {
    auto* source = static_cast<StreamSource*>(cookie);
    for (std::string_view* part : {&source->lead, &source->pending}) {
        if (part->empty()) continue;
        const std::size_t n = std::min(size, part->size());
        std::memcpy(into, part->data(), n);
        part->remove_prefix(n);
        return static_cast<ssize_t>(n);
    }
    return source->file != nullptr ? source->file->read(into, size) : 0;
}

// libssl's reader over a source.
bool read_with_libssl(StreamSource source, CertificateSections& out) {
    cookie_io_functions_t io{};
    io.read = &read_source;
    const std::unique_ptr<FILE, decltype(&std::fclose)> stream(::fopencookie(&source, "r", io), &std::fclose);
    if (stream == nullptr) throw std::bad_alloc();  // the C library had no memory for the stream
    (void)std::setvbuf(stream.get(), nullptr, _IOFBF, kPiece);
    return libssl_sections(stream.get(), out);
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
    // A PEM file; a missing file is an error only when `must_exist`. A file already read under
    // another name (through a link, or the bundle again in the directory) is not read twice. As
    // libssl reads them: a bundle with a malformed section gives nothing, a file of a directory
    // the certificates before it.
    void read_pem_file(const std::filesystem::path& path, bool must_exist, PemFile kind = PemFile::Bundle,
                       bool seen_checked = false) {
        struct stat st {};
        if (!seen_checked && ::stat(path.c_str(), &st) == 0 && !first_visit(st)) return;
        // Read once, in pieces through one small buffer: a large bundle costs no more memory than a
        // piece and the section being read, and nothing that happens to the file meanwhile
        // (truncated, rewritten in place) reaches bytes already read. A pipe is read as it is
        // written (opening one waits for its writer).
        // Owned, so that memory that runs out while the file is read (a buffer, libssl's reader)
        // closes it as it unwinds.
        const orv_types::fs::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            if (!must_exist && errno == ENOENT) return;
            error(kFileContext, path, os_error_text(errno));
            return;
        }
        if (::fstat(fd.get(), &st) != 0) st = {};
        FileInput input(fd.get(), st);
        CertificateSections certs(kind);
        PlainPemScanner scanner;
        std::size_t kept = 0, done = 0;  // bytes of `buffer_` read; of those, taken
        bool plain = true;
        for (bool first = true;; first = false) {
            const std::size_t want = input.piece(kPiece);
            if (buffer_.size() < kept + want) buffer_.resize(kept + want);
            const ssize_t n = input.read(buffer_.data() + kept, want);
            if (n < 0) break;
            kept += static_cast<std::size_t>(n);
            const bool last = n == 0 || input.at_end();
            if (first && file_read_hook()) file_read_hook()(path.string());
            if (scanner.scan(std::string_view(buffer_.data(), kept), last, done, certs) ==
                PlainPemScanner::Step::NotPlain) {
                plain = false;
                break;
            }
            std::memmove(buffer_.data(), buffer_.data() + done, kept - done);
            kept -= done;
            if (last) break;
        }
        // What is not plain, libssl's reader reads, from the line where plain text stopped on.
        bool well_formed = true;
        if (!plain) {
            well_formed = read_with_libssl(
                StreamSource{lead_for(scanner), std::string_view(buffer_.data() + done, kept - done), &input},
                certs);
        }
        if (input.error() != 0) {
            error(kFileContext, path, os_error_text(input.error()));
        } else if (input.too_large()) {
            error(kFileContext, path, "more than " + std::to_string(FileInput::kMaxStream) + " bytes");
        } else if (!well_formed) {
            error(kFileContext, path, "malformed PEM section");
        }
        const bool whole = well_formed && input.error() == 0 && !input.too_large();
        if (!whole && kind == PemFile::Bundle) return;
        for (auto& der : certs.take()) add(std::move(der));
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
            if (seen_files_.insert(id).second) read_pem_file(f, true, PemFile::DirectoryEntry, true);
        }
    }
    LoadedCertificates take() { return std::move(out_); }

private:
    using FileId = std::pair<dev_t, ino_t>;
    std::string buffer_;  // holds what is read of a file and not parsed yet (reused: its size only grows)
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
    // The bit string may declare unused bits (at most seven): libssl reads the key with them cleared.
    std::uint8_t unused = 0xff;
    return orv_lc::cbs_read_byte(&key, &unused) == 1 && unused <= 7 && orv_lc::cbs_remaining(&key) > 0;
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

// Appends a DER length.
void put_der_length(std::string& out, std::size_t n) {
    if (n < 0x80) {
        out += static_cast<char>(n);
        return;
    }
    int bytes = 0;
    for (std::size_t rest = n; rest != 0; rest >>= 8) ++bytes;
    out += static_cast<char>(0x80 | bytes);
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((n >> (8 * i)) & 0xff);
}

// String types libssl compares as text.
bool compared_as_text(std::uint32_t tag) {
    switch (tag) {
        case 0x0c:  // UTF8String
        case 0x13:  // PrintableString
        case 0x14:  // T61String
        case 0x16:  // IA5String
            return true;
        default:
            return false;
    }
}

// The size of a DER length.
std::size_t der_length_size(std::size_t n) {
    std::size_t size = 1;
    if (n >= 0x80) {
        for (; n != 0; n >>= 8) ++size;
    }
    return size;
}

// The text form of a string value, written to `out` when it is not null; its size: in UTF-8 (the
// 8-bit types read as Latin-1), trimmed, runs of ASCII white space made one space, ASCII letters
// lower-cased. Nothing for a UTF8String that is not well-formed.
std::optional<std::size_t> canonical_text(std::uint32_t tag, std::string_view bytes, char* out) {
    const bool latin1 = tag != 0x0c;
    if (!latin1 && !orv_kestro_types::is_utf8(bytes)) return std::nullopt;
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::size_t size = 0;
    const auto put = [&](char c) {
        if (out != nullptr) out[size] = c;
        ++size;
    };
    bool gap = false;
    for (const char c : bytes) {
        if (space(c)) {
            gap = size != 0;
            continue;
        }
        if (gap) put(' ');
        gap = false;
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 && latin1) {
            put(static_cast<char>(0xc0 | (u >> 6)));
            put(static_cast<char>(0x80 | (u & 0x3f)));
        } else {
            put((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }
    return size;
}

// libssl's canonical encoding of a DER Name whose every RDN holds one attribute with a value of a
// type compared as text: each RDN as SET { SEQUENCE { type, UTF8String text } }, one after the
// other. Nothing for any other Name (libssl itself reads those).
std::optional<std::string> plain_canonical_name(std::string_view name_der) {
    CBS_VIEW input = cbs_of(name_der), name;
    if (!read_element(&input, ORV_LC_ASN1_SEQUENCE, nullptr, &name) || orv_lc::cbs_remaining(&input) != 0)
        return std::nullopt;
    std::string out;
    out.reserve(2 * name_der.size() + 32);  // Latin-1 text may double; lengths may grow
    while (orv_lc::cbs_remaining(&name) != 0) {
        CBS_VIEW rdn, attribute, oid, value;
        std::uint32_t tag = 0;
        std::size_t header = 0;
        if (!read_element(&name, kSet, nullptr, &rdn) ||
            !read_element(&rdn, ORV_LC_ASN1_SEQUENCE, nullptr, &attribute) ||
            orv_lc::cbs_remaining(&rdn) != 0 ||
            !read_element(&attribute, ORV_LC_ASN1_OBJECT, &oid, nullptr) ||
            orv_lc::cbs_read_der_element(&attribute, &value, &tag, &header) != 1 ||
            orv_lc::cbs_remaining(&attribute) != 0 || !compared_as_text(tag)) {
            return std::nullopt;
        }
        const std::string_view bytes = view_of(value).substr(header), type = view_of(oid);
        const std::optional<std::size_t> text = canonical_text(tag, bytes, nullptr);
        if (!text) return std::nullopt;
        const std::size_t attribute_size = type.size() + 1 + der_length_size(*text) + *text;
        out += '\x31';
        put_der_length(out, 1 + der_length_size(attribute_size) + attribute_size);
        out += '\x30';
        put_der_length(out, attribute_size);
        out += type;
        out += '\x0c';
        put_der_length(out, *text);
        const std::size_t at = out.size();
        out.resize(at + *text);
        (void)canonical_text(tag, bytes, out.data() + at);
    }
    return out;
}

// libssl's hash of a name (X509_NAME_hash_ex): the first four bytes of the SHA-1 of its canonical
// encoding, little-endian.
std::uint32_t hash_of_canonical(std::string_view canonical) {
    orv_lc::SHA1_STATE state;
    std::uint8_t digest[20];  // SHA-1
    orv_lc::sha1_init(&state);
    orv_lc::sha1_update(&state, canonical.data(), canonical.size());
    orv_lc::sha1_final(digest, &state);
    return static_cast<std::uint32_t>(digest[0]) | (static_cast<std::uint32_t>(digest[1]) << 8) |
           (static_cast<std::uint32_t>(digest[2]) << 16) | (static_cast<std::uint32_t>(digest[3]) << 24);
}

std::optional<std::uint32_t> name_hash(const X509_NAME* name) {
    int ok = 0;
    const unsigned long hash =
        X509_NAME_hash_ex(name, orv_lc_rs::tls_provider::ossl::tls_library_context(), nullptr, &ok);
    ERR_clear_error();
    if (ok != 1) return std::nullopt;
    return static_cast<std::uint32_t>(hash);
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

std::optional<std::uint32_t> subject_hash(std::string_view name_der) {
    if (const auto canonical = plain_canonical_name(name_der)) return hash_of_canonical(*canonical);
    const auto* p = reinterpret_cast<const unsigned char*>(name_der.data());
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(name_der.size()));
    if (name == nullptr) {
        ERR_clear_error();
        return std::nullopt;
    }
    const std::optional<std::uint32_t> hash = name_hash(name);
    X509_NAME_free(name);
    return hash;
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

std::optional<std::vector<std::string>> pem_certificates(std::string_view text, PemFile file) {
    CertificateSections certs(file);
    PlainPemScanner scanner;
    std::size_t done = 0;
    if (scanner.scan(text, true, done, certs) == PlainPemScanner::Step::NotPlain &&
        !read_with_libssl(StreamSource{lead_for(scanner), text.substr(done), nullptr}, certs) &&
        file == PemFile::Bundle) {
        return std::nullopt;
    }
    return certs.take();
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
    const std::lock_guard lock(certs_mutex_);
    if (!certs_) certs_ = std::make_shared<const std::vector<std::string>>(init_native_root_store(env_));
    return *certs_;
}

NativeRootCertificates& native_root_certificates() {
    static NativeRootCertificates roots(proxy::process_env());
    return roots;
}

namespace {

// A certificate as libssl reads one with its trust settings (d2i_X509_AUX): the certificate, then,
// when bytes follow, the settings; nothing when either does not read.
X509* parse_certificate(std::string_view der) {
    X509* cert = X509_new_ex(orv_lc_rs::tls_provider::ossl::tls_library_context(), nullptr);
    if (cert == nullptr) return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    if (d2i_X509_AUX(&cert, &p, static_cast<long>(der.size())) == nullptr) {
        // A certificate that does not read is freed (and the pointer cleared); one whose trust
        // settings do not read is left to the caller.
        X509_free(cert);
        ERR_clear_error();
        return nullptr;
    }
    // libcrypto makes the certificate even when it cannot decode the key (memory it could not
    // get among the reasons), and never decodes it again. Without its key a certificate issues
    // nothing (libssl's verifier passes over such an issuer): it is no certificate of an anchor.
    if (X509_get0_pubkey(cert) == nullptr) {
        X509_free(cert);
        ERR_clear_error();
        return nullptr;
    }
    return cert;
}

// What libcrypto works out about a certificate at its first use and then keeps for its life, as the
// verifier reads it: the extensions decoded, the fingerprint, whether it is self-signed, the
// signature's and the key's strength. Nothing when libcrypto marked the certificate invalid (an
// extension that does not decode, a fingerprint it could not take), which no chain gets past.
struct WorkedOut {
    std::uint32_t flags = 0;
    long path_length = 0;
    std::uint32_t key_usage = 0, extended_key_usage = 0;
    int signature_known = 0, digest = 0, key_type = 0, signature_bits = 0;
    std::uint32_t signature_flags = 0;
    int key_bits = 0, key_security_bits = 0;
    bool operator==(const WorkedOut&) const = default;
};

std::optional<WorkedOut> worked_out(X509* cert) {
    if (X509_check_purpose(cert, -1, 0) != 1) return std::nullopt;
    WorkedOut w;
    w.flags = X509_get_extension_flags(cert);
    if ((w.flags & (EXFLAG_INVALID | EXFLAG_NO_FINGERPRINT)) != 0) return std::nullopt;
    w.path_length = X509_get_pathlen(cert);
    w.key_usage = X509_get_key_usage(cert);
    w.extended_key_usage = X509_get_extended_key_usage(cert);
    w.signature_known =
        X509_get_signature_info(cert, &w.digest, &w.key_type, &w.signature_bits, &w.signature_flags);
    const EVP_PKEY* key = X509_get0_pubkey(cert);
    w.key_bits = EVP_PKEY_get_bits(key);
    w.key_security_bits = EVP_PKEY_get_security_bits(key);
    return w;
}

// An anchor's certificate, made whole or not at all. The verifier would have libcrypto work out the
// state above at the anchor's first use, and every later verification would read what it kept.
// Short of memory libcrypto marks a certificate invalid (an extension it could not decode), or
// leaves part of that state unset without a word (the self-signed mark, the signature's strength):
// either way the anchor would verify nothing for as long as its set lives. So the state is worked
// out as the certificate is made, and a second making must come to the same; a certificate marked
// invalid, or one whose two makings differ, is not made (one libcrypto marks invalid every time
// costs one making per search, as one it never reads does).
X509* anchor_certificate(std::string_view der) {
    X509* cert = parse_certificate(der);
    if (cert == nullptr) return nullptr;
    const std::optional<WorkedOut> state = worked_out(cert);
    bool whole = state.has_value();
    if (whole) {
        X509* again = parse_certificate(der);
        whole = again != nullptr && worked_out(again) == state;
        if (again != nullptr) X509_free(again);
    }
    ERR_clear_error();
    if (whole) return cert;
    X509_free(cert);
    return nullptr;
}

// The key check of the DER reader, on a certificate libssl has read.
bool usable_key(const X509* cert) {
    unsigned char* spki = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &spki);
    if (len <= 0) {
        ERR_clear_error();
        return false;
    }
    CBS_VIEW input =
        cbs_of(std::string_view(reinterpret_cast<const char*>(spki), static_cast<std::size_t>(len)));
    CBS_VIEW contents;
    const bool usable =
        read_element(&input, ORV_LC_ASN1_SEQUENCE, nullptr, &contents) && usable_key_info(contents);
    OPENSSL_free(spki);
    return usable;
}

}  // namespace

// Anchors read once, each with its certificate of the TLS library made on first demand and kept
// as long as the set: stores that share the set share those certificates too. A well-formed DER
// certificate is read without libssl (and its certificate made only when asked for); anything
// else is left to libssl, which reads BER and the trust settings that may follow a certificate.
class AnchorSet {
public:
    AnchorSet() = default;
    AnchorSet(const AnchorSet&) = delete;
    AnchorSet& operator=(const AnchorSet&) = delete;
    ~AnchorSet() {
        for (const Entry& e : entries_) {
            if (X509* cert = e.cert.load(std::memory_order_relaxed)) X509_free(cert);
        }
    }

    // Adds the anchor of a certificate held elsewhere (by an owner this set keeps).
    bool add_view(std::string_view der) {
        if (const std::optional<TrustAnchor> anchor = trust_anchor(der)) {
            const std::optional<std::uint32_t> hash = subject_hash(anchor->subject);
            if (!hash) return false;  // a subject libssl does not read
            append(der, *hash, nullptr);
            return true;
        }
        // libcrypto reads the others. It refuses a certificate it cannot read and one it has no
        // memory for alike, so a refused one is read once more: a certificate refused twice gives no
        // anchor, one refused only once was refused for memory that ran out for a moment.
        for (int attempt = 0; attempt < 2; ++attempt) {
            X509* cert = anchor_certificate(der);
            if (cert == nullptr) continue;
            const std::optional<std::uint32_t> hash = name_hash(X509_get_subject_name(cert));
            if (!hash || !usable_key(cert)) {
                X509_free(cert);
                continue;
            }
            append(der, *hash, cert);
            return true;
        }
        return false;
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

    // Calls `f` with the certificate of every anchor whose subject libssl counts equal to `name`
    // (X509_NAME_cmp), `hash` being that name's hash (borrowed: the set keeps its reference), in the
    // order the anchors were added. An anchor whose certificate the TLS library does not make now is
    // passed over; the answer is whether every anchor that may have that subject (every one with its
    // hash) has its certificate.
    template <typename F>
    bool each_with_subject(const X509_NAME* name, std::uint32_t hash, F&& f) const {
        auto [from, to] = index_.equal_range(hash);
        std::vector<std::size_t> found;
        for (auto it = from; it != to; ++it) found.push_back(it->second);
        std::sort(found.begin(), found.end());
        bool every = true;
        for (const std::size_t i : found) {
            X509* cert = certificate(entries_[i]);
            every = every && cert != nullptr;
            if (cert != nullptr && X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) f(cert);
        }
        return every;
    }

private:
    struct Entry {
        std::string_view der;
        std::atomic<X509*> cert{nullptr};  // made once, then kept
    };

    void append(std::string_view der, std::uint32_t hash, X509* cert) {
        Entry& entry = entries_.emplace_back();
        entry.der = der;
        entry.cert.store(cert, std::memory_order_relaxed);  // before the set is shared
        index_.emplace(hash, entries_.size() - 1);
    }

    // A certificate libcrypto does not make (memory it could not get, or one it does not read) is
    // asked for again at the next demand: an entry keeps only a certificate made whole. Made under
    // the set's lock, so that threads asking at once make it once.
    X509* certificate(Entry& e) const {
        if (X509* cert = e.cert.load(std::memory_order_acquire)) return cert;
        const std::lock_guard lock(making_);
        X509* cert = e.cert.load(std::memory_order_relaxed);
        if (cert == nullptr) {
            cert = anchor_certificate(e.der);
            e.cert.store(cert, std::memory_order_release);
        }
        return cert;
    }

    std::vector<std::shared_ptr<const void>> owners_;
    std::deque<std::string> owned_;      // a deque: adding never moves what entries point into
    mutable std::deque<Entry> entries_;  // built in place: an entry never moves
    std::unordered_multimap<std::uint32_t, std::size_t> index_;  // subject hash, entry
    mutable std::mutex making_;                                  // over the making of certificates
};

std::shared_ptr<const AnchorSet> NativeRootCertificates::anchors() {
    const std::lock_guard lock(anchors_mutex_);
    if (!anchors_) {
        (void)get();
        // The anchors point into the certificates, which they keep.
        auto set = std::make_shared<AnchorSet>();
        set->keep(certs_);
        for (const std::string& der : *certs_) (void)set->add_view(der);
        anchors_ = std::move(set);
    }
    return anchors_;
}

// What a store's lookup searches: shared sets, then the store's own anchors.
struct RootStore::Sources {
    std::vector<std::shared_ptr<const AnchorSet>> shared;
    std::shared_ptr<AnchorSet> own = std::make_shared<AnchorSet>();
};

namespace {

// Frees an X509_OBJECT.
struct ObjectFree {
    void operator()(X509_OBJECT* object) const noexcept { X509_OBJECT_free(object); }
};

// Puts the certificates into the store all at once or not at all: the verifier answers a subject
// from the store alone once it holds one certificate of it, so a store left holding some of a
// subject's anchors would never be asked for the others.
bool add_all(X509_STORE* store, const std::vector<X509*>& certs) {
    std::vector<std::unique_ptr<X509_OBJECT, ObjectFree>> objects;
    objects.reserve(certs.size());
    for (X509* cert : certs) {
        objects.emplace_back(X509_OBJECT_new());
        if (objects.back() == nullptr || X509_OBJECT_set1_X509(objects.back().get(), cert) != 1) return false;
    }
    // Under the store's lock, as libcrypto changes its objects; with the room reserved, each push
    // succeeds without allocating.
    if (X509_STORE_lock(store) != 1) return false;
    STACK_OF(X509_OBJECT)* held = X509_STORE_get0_objects(store);
    const bool room = sk_X509_OBJECT_reserve(held, static_cast<int>(objects.size())) == 1;
    if (room) {
        for (auto& object : objects) {
            if (X509_OBJECT_retrieve_match(held, object.get()) == nullptr)
                (void)sk_X509_OBJECT_push(held, object.release());
        }
    }
    X509_STORE_unlock(store);
    return room;
}

// By subject: every anchor with the asked subject goes into the store (where the verifier's later
// searches for the same subject find them, as they find certificates added up front), and the
// first is the answer. When an anchor that may have that subject has no certificate yet (libcrypto
// had no memory for it), none goes into the store, so that the next search asks for it again; the
// answer is then the first certificate made. The answer holds no reference of its own: the set's
// and the store's keep it.
int anchors_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
    if (type != X509_LU_X509) return 0;
    const auto* sources = static_cast<const RootStore::Sources*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    const unsigned char* der = nullptr;
    std::size_t len = 0;
    if (sources == nullptr || store == nullptr || X509_NAME_get0_der(name, &der, &len) != 1) return 0;
    const std::optional<std::uint32_t> hash =
        subject_hash(std::string_view(reinterpret_cast<const char*>(der), len));
    if (!hash) return 0;
    std::vector<X509*> found;
    const auto take = [&](X509* cert) { found.push_back(cert); };
    bool every = true;
    for (const auto& set : sources->shared) every = set->each_with_subject(name, *hash, take) && every;
    every = sources->own->each_with_subject(name, *hash, take) && every;
    if (every && !found.empty()) (void)add_all(store, found);
    ERR_clear_error();
    if (found.empty() || X509_OBJECT_set1_X509(ret, found.front()) != 1) return 0;
    X509_free(found.front());  // the reference set1 took; the set's own keeps the certificate alive
    return 1;
}

void free_sources(X509_LOOKUP* lookup) {
    delete static_cast<RootStore::Sources*>(X509_LOOKUP_get_method_data(lookup));
}

// Made once; when libcrypto has no memory for it, std::bad_alloc, and the next store tries again.
X509_LOOKUP_METHOD* anchor_lookup_method() {
    static X509_LOOKUP_METHOD* method = [] {
        std::unique_ptr<X509_LOOKUP_METHOD, decltype(&X509_LOOKUP_meth_free)> m(
            X509_LOOKUP_meth_new("trust anchors"), &X509_LOOKUP_meth_free);
        if (m == nullptr ||
            X509_LOOKUP_meth_set_get_by_subject(m.get(), orv_kestro_types::c_callback<&anchors_by_subject>) !=
                1 ||
            X509_LOOKUP_meth_set_free(m.get(), orv_kestro_types::c_callback<&free_sources>) != 1) {
            throw std::bad_alloc();
        }
        return m.release();
    }();
    return method;
}

}  // namespace

RootStore::RootStore() : store_(nullptr), sources_(nullptr) {
    // What libcrypto cannot get memory for throws std::bad_alloc, as an allocation of ours would.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    if (store == nullptr) throw std::bad_alloc();
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), anchor_lookup_method());
    if (lookup == nullptr) throw std::bad_alloc();
    auto sources = std::make_unique<Sources>();
    if (X509_LOOKUP_set_method_data(lookup, sources.get()) != 1) throw std::bad_alloc();
    sources_ = sources.release();  // the lookup's now
    store_ = store.release();
    ERR_clear_error();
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
