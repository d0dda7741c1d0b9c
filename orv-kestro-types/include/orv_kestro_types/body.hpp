// SdkBody: the body of every SDK request and response. In-memory bodies hold one shared buffer and
// can be rebuilt for every retry; streaming bodies (from the transport) are read once; a Taken body
// marks a body that was moved out to a consumer. Reading is asynchronous and lives in
// body_stream.hpp, so this header stays free of the asynchronous run time's headers.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "orv_kestro_types/bytes.hpp"
#include "orv_kestro_types/header_map.hpp"

namespace orv_kestro_types::debug {
class Formatter;
}  // namespace orv_kestro_types::debug

namespace orv_kestro_types {

class StreamingBody;  // body_stream.hpp

/// Remaining size of a body: a lower bound and, when known, an upper bound (never below it).
struct SizeHint {
    std::uint64_t lower = 0;
    std::optional<std::uint64_t> upper;
    static SizeHint exact(std::uint64_t n) noexcept { return {n, n}; }
    friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

/// One step of a streaming body: data or trailers.
class Frame {
public:
    static Frame data(Bytes bytes) { return Frame(std::move(bytes)); }
    static Frame trailers(HeaderMap map) { return Frame(std::move(map)); }
    bool is_data() const noexcept { return value_.index() == 0; }
    bool is_trailers() const noexcept { return value_.index() == 1; }
    const Bytes* data_ref() const noexcept { return std::get_if<Bytes>(&value_); }
    const HeaderMap* trailers_ref() const noexcept { return std::get_if<HeaderMap>(&value_); }
    Bytes into_data() && { return std::get<Bytes>(std::move(value_)); }
    HeaderMap into_trailers() && { return std::get<HeaderMap>(std::move(value_)); }

private:
    explicit Frame(Bytes b) : value_(std::move(b)) {}
    explicit Frame(HeaderMap m) : value_(std::move(m)) {}
    std::variant<Bytes, HeaderMap> value_;
};

class SdkBody {
public:
    /// In-memory content: the bytes still to be delivered, or nothing more.
    struct Once {
        std::optional<Bytes> bytes;
    };
    /// A streaming body object.
    struct BoxBody {
        std::unique_ptr<StreamingBody> body;
    };
    /// The content was moved out to a consumer; reading it is an error.
    struct Taken {};
    using Inner = std::variant<Once, BoxBody, Taken>;
    /// Produces a fresh content; shared by every copy of a retryable body, called from any thread.
    using RebuildFn = std::function<Inner()>;
    /// The function `map_keeping_contents` applies; must not change the data.
    using MapFn = std::function<SdkBody(SdkBody)>;

    /// The empty body.
    SdkBody();
    static SdkBody empty() { return SdkBody(); }
    /// An in-memory body over the buffer (no copy; every rebuild shares the buffer).
    static SdkBody from_bytes(Bytes bytes);
    /// An in-memory body over a copy of the text.
    static SdkBody from_text(std::string_view text) { return from_bytes(Bytes::copy_from(text)); }
    /// An in-memory body that takes the string's storage over.
    static SdkBody from_string(std::string owned) { return from_bytes(Bytes(std::move(owned))); }
    static SdkBody taken();
    /// A streaming body; not retryable.
    static SdkBody from_body(std::unique_ptr<StreamingBody> body);

    SdkBody(SdkBody&&) noexcept;
    SdkBody& operator=(SdkBody&&) noexcept;
    SdkBody(const SdkBody&) = delete;
    SdkBody& operator=(const SdkBody&) = delete;
    ~SdkBody();

    bool is_end_of_stream() const;
    SizeHint size_hint() const;
    /// The exact length when it is known.
    std::optional<std::uint64_t> content_length() const;

    /// Retryable exactly when the body has a rebuild function.
    bool is_retryable() const noexcept { return static_cast<bool>(rebuild_); }
    bool is_streaming() const noexcept { return std::holds_alternative<BoxBody>(inner_); }
    bool is_taken() const noexcept { return std::holds_alternative<Taken>(inner_); }
    /// A fresh, independent body when retryable, nothing otherwise.
    std::optional<SdkBody> try_clone() const;
    /// Wraps the body with `f` so that every copy of the result is `f` over a fresh copy of this
    /// body; the known contents carry over.
    SdkBody map_keeping_contents(MapFn f) &&;
    /// The complete bytes of an in-memory body.
    const Bytes* bytes() const noexcept { return contents_ ? &*contents_ : nullptr; }

    /// SdkBody { inner: Once(Some(b"abc")), retryable: true }
    std::string debug() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    friend class BodyAccess;
    SdkBody(Inner inner, std::shared_ptr<const RebuildFn> rebuild, std::optional<Bytes> contents);

    Inner inner_;
    /// Trailers met while reading data; present from the first trailers frame a data read met.
    std::optional<std::deque<HeaderMap>> trailers_;
    std::shared_ptr<const RebuildFn> rebuild_;
    std::optional<Bytes> contents_;
};

}  // namespace orv_kestro_types
