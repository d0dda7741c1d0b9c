// Event-stream message frames: a prelude with the lengths and its own CRC-32, typed headers, the
// payload and a CRC-32 over the whole frame. The system only writes frames (the message signer
// encodes each message before signing its bytes).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_eventstream::frame {

/// A byte-array header value (wire type 6); a std::string value is a text (wire type 7).
struct ByteArray {
    std::string bytes;
    friend bool operator==(const ByteArray&, const ByteArray&) = default;
};

/// A 128-bit UUID, its bytes in big-endian order.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

/// Wire types: true 0, false 1, byte 2, int16 3, int32 4, int64 5, byte array 6, text 7, timestamp 8, UUID 9.
using HeaderValue = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, ByteArray,
                                 std::string, orv_kestro_types::DateTime, Uuid>;

struct Header {
    std::string name;  // at most 255 bytes
    HeaderValue value;
};

struct Message {
    std::vector<Header> headers;  // written in this order; duplicates are kept
    std::string payload;
};

class FrameError final : public orv_kestro_types::ErrorBase<FrameError> {
public:
    enum class Kind : std::uint8_t {
        HeadersTooLong,
        HeaderValueTooLong,
        InvalidHeaderNameLength,
        InvalidHeaderValue,
        InvalidHeaderValueType,
        InvalidHeadersLength,
        InvalidMessageLength,
        InvalidUtf8String,
        MessageChecksumMismatch,
        MessageTooLong,
        PayloadTooLong,
        PreludeChecksumMismatch,
        TimestampValueTooLarge,
        Marshalling,
        Unmarshalling,
    };

    explicit FrameError(Kind kind) : kind_(kind) {}
    static FrameError timestamp_too_large(orv_kestro_types::DateTime t) {
        FrameError e(Kind::TimestampValueTooLarge);
        e.timestamp_ = t;
        return e;
    }
    Kind kind() const noexcept { return kind_; }
    std::string display() const override;
    std::string debug() const override;

private:
    Kind kind_;
    orv_kestro_types::DateTime timestamp_;
};

/// Appends one frame for the message; on error nothing is appended.
std::expected<void, FrameError> write_message_to(const Message& message, std::string& out);

}  // namespace orv_kestro_eventstream::frame
