/*
 * Checks the bytes that write_message_to produces for a Message, and the limits at which it
 * refuses one. Most byte checks go through encode, which writes into an empty string, and hex,
 * which makes whole frames comparable as text. The limit tests call write_message_to directly,
 * because they need the returned error and a buffer that already has content.
 */
#include "orv_kestro_eventstream/frame.hpp"

#include <gtest/gtest.h>

namespace orv_kestro_eventstream::frame {
namespace {

std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Taking each byte as unsigned keeps c >> 4 within 0 to 15; a negative char would index
    // outside kHex.
    for (unsigned char c : bytes) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

std::string encode(const Message& m) {
    std::string out;
    auto ok = write_message_to(m, out);
    // The message operand is evaluated only when the check fails, so error() is not called on a
    // success.
    EXPECT_TRUE(ok.has_value()) << ok.error().display();
    return out;
}

TEST(Frame, ExactBytes) {
    EXPECT_EQ(hex(encode(Message{})), "000000100000000005c248eb7d98c8ff");
    // Total length 0x16 is 22: 12 bytes before the headers, 4 of headers, 2 of payload and 4 at
    // the end.
    EXPECT_EQ(hex(encode(Message{{{":a", true}}, "hi"})), "00000016000000048def7952023a61006869fcf2e0c5");

    Uuid uuid;
    for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<std::uint8_t>(i);
    // The headers take 13+12+5+7+9+13+7+19 = 85 bytes (0x55); with 16 bytes of framing and the
    // payload "{}" that makes 103 (0x67).
    const Message every_type{{{"name", std::string("value")},
                              {"ts", orv_kestro_types::DateTime::from_millis(1500)},
                              {"i8", std::int8_t{-1}},
                              {"i16", std::int16_t{-2}},
                              {"i32", std::int32_t{65536}},
                              {"i64", std::int64_t{-2}},
                              {"b", ByteArray{std::string("\x00\x01", 2)}},
                              {"u", uuid}},
                             "{}"};
    EXPECT_EQ(
        hex(encode(every_type)),
        "00000067000000555531d14f046e616d6507000576616c75650274730800000000000005dc02693802ff0369313603fffe03"
        "69333204000100000369363405fffffffffffffffe01620600020001017509000102030405060708090a0b0c0d0e0f7b7d5e"
        "6"
        "0aa9f");
}

TEST(Frame, HeaderEncodingAndOrder) {
    const std::string t = encode(Message{{{":a", true}}, ""});
    // Headers start at offset 12. The explicit length 4 keeps the trailing zero byte, which is the
    // type code for true.
    EXPECT_EQ(t.substr(12, 4), std::string("\x02:a\x00", 4));
    const std::string f = encode(Message{{{":a", false}}, ""});
    EXPECT_EQ(f.substr(12, 4), std::string("\x02:a\x01", 4));
    // Repeated names are both kept, in insertion order.
    const std::string dup = encode(Message{{{"x", true}, {"x", false}}, ""});
    EXPECT_EQ(dup.substr(12, 6), std::string("\x01x\x00\x01x\x01", 6));
    // Frames append: two messages in one buffer.
    std::string two;
    ASSERT_TRUE(write_message_to(Message{}, two).has_value());
    ASSERT_TRUE(write_message_to(Message{}, two).has_value());
    EXPECT_EQ(hex(two), "000000100000000005c248eb7d98c8ff000000100000000005c248eb7d98c8ff");
}

TEST(Frame, Limits) {
    std::string out = "keep";
    // 65535 is the largest length the two-byte value length field can hold.
    const std::string max_value(65535, 'v');
    EXPECT_TRUE(write_message_to(Message{{{"s", max_value}}, ""}, out).has_value());
    out = "keep";
    // The valid header comes first, so a writer that appended as it went would leave part of a
    // frame behind "keep".
    auto too_long = write_message_to(Message{{{"ok", true}, {"s", std::string(65536, 'v')}}, ""}, out);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().kind(), FrameError::Kind::HeaderValueTooLong);
    EXPECT_EQ(out, "keep");  // nothing written
    auto bytes_too_long = write_message_to(Message{{{"b", ByteArray{std::string(65536, 'v')}}}, ""}, out);
    EXPECT_EQ(bytes_too_long.error().kind(), FrameError::Kind::HeaderValueTooLong);
    auto name = write_message_to(Message{{{std::string(256, 'n'), true}}, ""}, out);
    EXPECT_EQ(name.error().kind(), FrameError::Kind::InvalidHeaderNameLength);
    EXPECT_TRUE(write_message_to(Message{{{std::string(255, 'n'), true}}, ""}, out).has_value());
    // INT64_MAX seconds, times 1000, does not fit the signed 64-bit millisecond field.
    auto ts = write_message_to(Message{{{"t", orv_kestro_types::DateTime::from_secs(INT64_MAX)}}, ""}, out);
    ASSERT_FALSE(ts.has_value());
    EXPECT_EQ(ts.error().kind(), FrameError::Kind::TimestampValueTooLarge);
}

}  // namespace
}  // namespace orv_kestro_eventstream::frame
