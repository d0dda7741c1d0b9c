// Chunk, trailer and event-stream chains. Every expected value comes from tests/known_answers.py.
#include <gtest/gtest.h>

#include "orv_credential_types/credentials.hpp"
#include "orv_credential_types/credentials_identity.hpp"
#include "orv_kestro_runtime_api/http/headers.hpp"
#include "orv_sigv4/chunk_signing.hpp"
#include "orv_sigv4/event_stream.hpp"

namespace orv_sigv4 {
namespace {

using namespace std::chrono_literals;
namespace frame = orv_kestro_eventstream::frame;
using orv_kestro_async::time::SharedTimeSource;
using orv_kestro_async::time::StaticTimeSource;

constexpr std::string_view kSeed = "40568e978dc410b59d3cdad158824cf0399e84fb4362adedaebf418669842571";
const auto kNoon = std::chrono::system_clock::time_point{} + 1704110400s;  // 2024-01-01T12:00:00Z

orv_kestro_runtime_api::client::identity::Identity credentials_identity() {
    return orv_credential_types::into_identity(orv_credential_types::Credentials(
        "TESTKEYID0001", "testsecret/abc+123", std::nullopt, std::nullopt, "test"));
}

orv_kestro_runtime_api::http::Headers trailers() {
    orv_kestro_runtime_api::http::Headers h;
    EXPECT_TRUE(h.append("X-B", "  v 1  "));
    EXPECT_TRUE(h.append("x-a", "2"));
    EXPECT_TRUE(h.append("x-a", "\xc2\xa0one\xc2\xa0"));
    return h;
}

TEST(ChunkSigner, ChainsFromTheRequestSignature) {
    // The signer keeps the request's signing time, however late the chunks are signed.
    chunk_signing::SigV4ChunkSigner signer(std::string(kSeed), credentials_identity(), "xx-test-1", "keyvora",
                                           SharedTimeSource(StaticTimeSource(kNoon)), {});
    EXPECT_EQ(signer.sign_chunk("hello"), "696505ccc472f0fdb517ddab78647b2d563386c9630e01a44d1aa08e9104c556");
    EXPECT_EQ(signer.sign_chunk(""), "868f58f38580837941cb5a682ad4fb61cce585f06268f91d7ac21d3ca7019238");
    EXPECT_EQ(signer.sign_chunk("world!"),
              "88520847a4ed4b9a12200a110f60db9fe257ec405fd6dd484e2b5b290bf270d4");
    EXPECT_EQ(signer.sign_trailer(trailers()),
              "3bd57b8189cf1ba3149e82d8e73d6d552e0f57f600a2973c153b5654fc553816");
    EXPECT_EQ(signer.running_signature(), "3bd57b8189cf1ba3149e82d8e73d6d552e0f57f600a2973c153b5654fc553816");

    // The same bytes after another signature sign differently.
    const auto id = credentials_identity();
    const http_request::SigningParams params{&id, "xx-test-1", "keyvora", kNoon, {}};
    EXPECT_EQ(chunk_signing::sign_chunk_payload(
                  params, "696505ccc472f0fdb517ddab78647b2d563386c9630e01a44d1aa08e9104c556", "hello"),
              "34b2c725c3ae8a142c9a55acd0ee71dda9c3b4ed423f8ff3ad1403a741451d8c");
    EXPECT_EQ(chunk_signing::sign_chunk_trailer(params, kSeed, {}),
              "9f1583d58b06ca04c6cc7893e71341a52cecdb0bb9ffd177b2a2ee93f8b0efd6");
}

TEST(ChunkSigner, CanonicalTrailers) {
    EXPECT_EQ(chunk_signing::canonical_trailer_headers(trailers()), "x-a:2\nx-a:one\nx-b:v 1\n");
    EXPECT_EQ(chunk_signing::canonical_trailer_headers({}), "");
    orv_kestro_runtime_api::http::Headers prefix;
    ASSERT_TRUE(prefix.append("x-ab", "1"));
    ASSERT_TRUE(prefix.append("x-a", "\tin  side\t"));
    EXPECT_EQ(chunk_signing::canonical_trailer_headers(prefix), "x-a:in  side\nx-ab:1\n");
}

TEST(MessageSigner, SignsTheEncodedMessageAtTheWholeSecond) {
    const auto clock = SharedTimeSource(StaticTimeSource(kNoon + 700ms));
    event_stream::SigV4MessageSigner signer(std::string(kSeed), credentials_identity(), "xx-test-1",
                                            "keyvora", clock);
    const auto signed_ = signer.sign_message(frame::Message{{}, "hi"});
    ASSERT_TRUE(signed_.has_value());
    const std::string framed("\x00\x00\x00\x12\x00\x00\x00\x00\x7f\x02\x1b\x8b\x68\x69\x54\xa7\xf4\x15", 18);
    EXPECT_EQ(signed_->payload, framed);
    ASSERT_EQ(signed_->headers.size(), 2u);
    EXPECT_EQ(signed_->headers[0].name, ":chunk-signature");
    EXPECT_EQ(signer.running_signature(), "607a2918041c30028c098ecece632804e2a817e76bb8ba2935d117a2cb143222");
    const auto* raw = std::get_if<frame::ByteArray>(&signed_->headers[0].value);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(
        sign::v4::hex_lower(reinterpret_cast<const std::uint8_t*>(raw->bytes.data()), raw->bytes.size()),
        signer.running_signature());
    EXPECT_EQ(signed_->headers[1].name, ":date");
    EXPECT_EQ(std::get<orv_kestro_types::DateTime>(signed_->headers[1].value),
              orv_kestro_types::DateTime::from_secs(1704110400));

    const auto end = signer.sign_empty();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(signer.running_signature(), "42684af2cf1c483fe1bc93f628c2756f51fbb906c3b1fb04aa2b43c5748d73cc");
    EXPECT_TRUE(end->payload.empty());
    ASSERT_EQ(end->headers.size(), 2u);
    EXPECT_EQ(end->headers[0].name, ":chunk-signature");
    EXPECT_EQ(end->headers[1].name, ":date");
}

/// A clock the test moves.
struct MovableClock final : orv_kestro_async::time::TimeSource {
    std::shared_ptr<std::chrono::system_clock::time_point> now_ =
        std::make_shared<std::chrono::system_clock::time_point>(kNoon);
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("MovableClock"); }
    std::chrono::system_clock::time_point now() const override { return *now_; }
};

TEST(MessageSigner, ReadsTheClockForEveryMessage) {
    const MovableClock clock;
    event_stream::SigV4MessageSigner signer(std::string(kSeed), credentials_identity(), "xx-test-1",
                                            "keyvora", SharedTimeSource(clock));
    const auto first = signer.sign_message(frame::Message{{}, "a"});
    *clock.now_ += 3min;
    const auto second = signer.sign_message(frame::Message{{}, "b"});
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(std::get<orv_kestro_types::DateTime>(first->headers[1].value),
              orv_kestro_types::DateTime::from_secs(1704110400));
    EXPECT_EQ(std::get<orv_kestro_types::DateTime>(second->headers[1].value),
              orv_kestro_types::DateTime::from_secs(1704110400 + 180));
}

TEST(MessageSigner, FailuresLeaveTheChainAlone) {
    const orv_kestro_runtime_api::client::identity::Identity token(std::string("bearer"), std::nullopt);
    event_stream::SigV4MessageSigner signer(std::string(kSeed), token, "xx-test-1", "keyvora",
                                            SharedTimeSource(StaticTimeSource(kNoon)));
    const auto failed = signer.sign_message(frame::Message{{}, "hi"});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error()->display(), "only 'ORV credentials' are supported for signing");
    const auto empty = signer.sign_empty();
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error()->display(), "only 'ORV credentials' are supported for signing");
    EXPECT_EQ(signer.running_signature(), kSeed);

    // A message the encoder refuses (a header name over 255 bytes) is the encoder's error.
    event_stream::SigV4MessageSigner ok(std::string(kSeed), credentials_identity(), "xx-test-1", "keyvora",
                                        SharedTimeSource(StaticTimeSource(kNoon)));
    frame::Message too_long{{frame::Header{std::string(300, 'h'), true}}, ""};
    EXPECT_FALSE(ok.sign_message(std::move(too_long)).has_value());
    EXPECT_EQ(ok.running_signature(), kSeed);
}

}  // namespace
}  // namespace orv_sigv4
