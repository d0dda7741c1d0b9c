/*
 * Serialises a message into one binary frame and gives the error type its texts. Headers are
 * encoded first into a buffer of their own, since their total size goes into the prelude ahead of
 * them. Once the size checks pass, the frame is appended as total length, headers length, prelude
 * CRC, headers, payload and message CRC, with the numbers in big-endian order. One running CRC
 * serves both checksums, so the order of those steps matters.
 */
#include "orv_kestro_eventstream/frame.hpp"

#include <zlib.h>

#include <limits>

namespace orv_kestro_eventstream::frame {
namespace {

// Going through the unsigned type makes the shifts plain bit moves for negative values: an int16
// of -2 becomes 0xFFFE and is written as FF FE. shift must be signed, because the loop ends when
// it drops below zero.
template <class T>
void put_be(std::string& out, T value) {
    using U = std::make_unsigned_t<T>;
    const U v = static_cast<U>(value);
    for (int shift = (sizeof(U) - 1) * 8; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

// Continues a CRC-32 from crc, with 0 to begin a new one, so feeding one piece and then another
// gives the CRC of the two joined. Empty input returns crc unchanged.
std::uint32_t crc_update(std::uint32_t crc, std::string_view bytes) {
    // zlib takes lengths as uInt; feed large inputs in pieces.
    while (!bytes.empty()) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
        crc = static_cast<std::uint32_t>(
            ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
        bytes.remove_prefix(n);
    }
    return crc;
}

// Appends name length, name, type byte and value. A failure can leave the name already in out, so
// the caller must pass a scratch buffer and drop it on error.
std::expected<void, FrameError> write_header(const Header& header, std::string& out) {
    // The name's length is written as a single byte, hence the limit of 255.
    if (header.name.size() > 255)
        return std::unexpected(FrameError(FrameError::Kind::InvalidHeaderNameLength));
    out += static_cast<char>(header.name.size());
    out += header.name;
    auto bytes_value = [&](char type, const std::string& bytes) -> std::expected<void, FrameError> {
        // The length field is 16 bits wide. The text abc is written as 07 00 03 61 62 63.
        if (bytes.size() > 65535) return std::unexpected(FrameError(FrameError::Kind::HeaderValueTooLong));
        out += type;
        put_be(out, static_cast<std::uint16_t>(bytes.size()));
        out += bytes;
        return {};
    };
    return std::visit(
        [&](const auto& v) -> std::expected<void, FrameError> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                out += static_cast<char>(v ? 0 : 1);
            } else if constexpr (std::is_same_v<T, std::int8_t>) {
                out += '\x02';
                out += static_cast<char>(v);
            } else if constexpr (std::is_same_v<T, std::int16_t>) {
                out += '\x03';
                put_be(out, v);
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                out += '\x04';
                put_be(out, v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                out += '\x05';
                put_be(out, v);
            } else if constexpr (std::is_same_v<T, ByteArray>) {
                return bytes_value('\x06', v.bytes);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return bytes_value('\x07', v);
            } else if constexpr (std::is_same_v<T, orv_kestro_types::DateTime>) {
                auto millis = v.to_millis();
                if (!millis) return std::unexpected(FrameError::timestamp_too_large(v));
                out += '\x08';
                put_be(out, *millis);
            } else {
                // Uuid is the one alternative left for this branch. Its size is fixed at 16 bytes,
                // so no length is written.
                out += '\x09';
                out.append(reinterpret_cast<const char*>(v.bytes.data()), v.bytes.size());
            }
            return {};
        },
        header.value);
}

}  // namespace

std::string FrameError::display() const {
    switch (kind_) {
        case Kind::HeadersTooLong:
            return "headers too long to fit in event stream frame";
        case Kind::HeaderValueTooLong:
            return "header value too long to fit in event stream frame";
        case Kind::InvalidHeaderNameLength:
            return "invalid header name length";
        case Kind::InvalidHeaderValue:
            return "invalid header value";
        case Kind::InvalidHeaderValueType:
            return "invalid header value type";
        case Kind::InvalidHeadersLength:
            return "invalid headers length";
        case Kind::InvalidMessageLength:
            return "invalid message length";
        case Kind::InvalidUtf8String:
            return "encountered invalid UTF-8 in a string header value";
        case Kind::MessageChecksumMismatch:
            return "message checksum didn't match the expected checksum";
        case Kind::MessageTooLong:
            return "message too long to fit in event stream frame";
        case Kind::PayloadTooLong:
            return "message payload too long to fit in event stream frame";
        case Kind::PreludeChecksumMismatch:
            return "prelude checksum didn't match the expected checksum";
        case Kind::TimestampValueTooLarge:
            return "timestamp value " + timestamp_.debug() + " is too large to fit into an i64";
        case Kind::Marshalling:
            return "failed to marshall message";
        case Kind::Unmarshalling:
            return "failed to unmarshall message";
    }
    return {};
}

std::string FrameError::debug() const {
    // Indexed by the enumerator's value, so the names must stay in the order of Kind:
    // HeaderValueTooLong is 1 and picks the second entry.
    static constexpr const char* kNames[] = {"HeadersTooLong",
                                             "HeaderValueTooLong",
                                             "InvalidHeaderNameLength",
                                             "InvalidHeaderValue",
                                             "InvalidHeaderValueType",
                                             "InvalidHeadersLength",
                                             "InvalidMessageLength",
                                             "InvalidUtf8String",
                                             "MessageChecksumMismatch",
                                             "MessageTooLong",
                                             "PayloadTooLong",
                                             "PreludeChecksumMismatch",
                                             "TimestampValueTooLarge",
                                             "Marshalling",
                                             "Unmarshalling"};
    std::string kind = kNames[static_cast<int>(kind_)];
    if (kind_ == Kind::TimestampValueTooLarge) kind += "(" + timestamp_.debug() + ")";
    return "FrameError { kind: " + kind + " }";
}

std::expected<void, FrameError> write_message_to(const Message& message, std::string& out) {
    // Encoding here rather than straight into out is what keeps out untouched when a later header
    // fails.
    std::string headers;
    for (const Header& header : message.headers) {
        if (auto ok = write_header(header, headers); !ok) return ok;
    }
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 32;
    if (headers.size() >= kLimit) return std::unexpected(FrameError(FrameError::Kind::HeadersTooLong));
    if (message.payload.size() >= kLimit)
        return std::unexpected(FrameError(FrameError::Kind::PayloadTooLong));
    // 16 is two lengths and two CRCs of 4 bytes each. Both parts are below 2^32 here, so the
    // 64-bit sum cannot wrap. A header named a with the value true takes 3 bytes, so with the
    // payload hi the total is 16 + 3 + 2 = 21.
    const std::uint64_t total = 16 + static_cast<std::uint64_t>(headers.size()) + message.payload.size();
    if (total >= kLimit) return std::unexpected(FrameError(FrameError::Kind::MessageTooLong));

    // out may already hold other bytes; the CRCs must cover this frame only, from start.
    const std::size_t start = out.size();
    out.reserve(start + total);
    put_be(out, static_cast<std::uint32_t>(total));
    put_be(out, static_cast<std::uint32_t>(headers.size()));
    std::uint32_t crc = crc_update(0, std::string_view(out).substr(start, 8));
    put_be(out, crc);
    // crc already covers the 8 length bytes, so adding the 4 bytes of the prelude CRC just
    // written, then headers and payload, gives the CRC of all that precedes the last field.
    crc = crc_update(crc, std::string_view(out).substr(start + 8, 4));
    crc = crc_update(crc, headers);
    crc = crc_update(crc, message.payload);
    out += headers;
    out += message.payload;
    put_be(out, crc);
    return {};
}

}  // namespace orv_kestro_eventstream::frame
