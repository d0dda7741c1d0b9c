/*
 * Signs event stream messages as a chain in which each signature covers the one before it. A
 * message is serialized whole and becomes the payload of an outer message that carries the
 * signature and the date as headers. SigV4MessageSigner keeps the chain's state: it starts from a
 * seed signature, hands the running signature to the free functions and replaces it after each
 * success. The order of signing calls is therefore the order in which the signatures link up.
 */
#include "orv_sigv4/event_stream.hpp"

#include "orv_credential_types/credentials.hpp"
#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_sigv4/http_request/sign.hpp"

namespace orv_sigv4::event_stream {
namespace {

namespace v4 = sign::v4;
namespace frame = orv_kestro_eventstream::frame;
constexpr std::string_view kEventStreamTarget = "orv_sigv4::event_stream";

// A null message stands for an empty payload, which is hashed and signed the same way. Missing
// credentials, a failed serialization or a time that cannot be turned into milliseconds end the
// call with an error before any signature is made.
std::expected<SignedMessage, orv_kestro_types::BoxError> sign_payload(const Message* message,
                                                                      std::string_view previous_signature,
                                                                      const SigningParams& params) {
    // Cut to whole seconds so that the key, the string to sign and the :date header rest on the
    // same instant: 12.9 s is signed and sent as 12 s.
    const auto t = std::chrono::floor<std::chrono::seconds>(params.time);
    const auto* creds = params.identity->data<orv_credential_types::Credentials>();
    if (creds == nullptr) {
        return std::unexpected(std::make_unique<http_request::SigningError>(
            http_request::SigningError::unsupported_identity_type()));
    }
    const auto key = v4::generate_signing_key(creds->secret_access_key(), t, params.region, params.name);
    std::string payload;
    if (message != nullptr) {
        if (auto written = frame::write_message_to(*message, payload); !written) {
            return std::unexpected(std::make_unique<frame::FrameError>(std::move(written.error())));
        }
    }
    const auto date = orv_kestro_types::DateTime::from_system_time(t);
    const auto millis = date.to_millis();
    if (!millis)
        return std::unexpected(
            std::make_unique<orv_kestro_types::date_time::ConversionError>(millis.error()));
    // Holds the :date header as the bytes to be hashed: the name's length 5, the name, one type
    // byte, then the milliseconds in eight bytes, highest first, so 1000 ends in 03 E8. It must
    // agree with the :date header put on the message below, or the signature covers a different
    // date.
    std::string date_header("\x05:date\x08", 7);
    for (int shift = 56; shift >= 0; shift -= 8) {
        date_header.push_back(static_cast<char>(static_cast<std::uint64_t>(*millis) >> shift));
    }
    std::string to_sign = "ORV4-HMAC-SHA256-PAYLOAD\n";
    to_sign.append(v4::format_date_time(t)).push_back('\n');
    to_sign.append(v4::format_date(t)).append("/").append(params.region).append("/").append(params.name);
    to_sign.append("/orv4_request\n");
    to_sign.append(previous_signature).push_back('\n');
    to_sign.append(v4::sha256_hex_string(date_header)).push_back('\n');
    to_sign.append(v4::sha256_hex_string(payload));
    std::string signature = v4::calculate_signature(key, to_sign);

    std::string raw;
    // The header takes the signature as raw bytes, so two hex digits become one byte: "a3" gives
    // 0xA3. The hex form goes back to the caller, since the next string to sign needs it as text.
    for (std::size_t i = 0; i + 1 < signature.size(); i += 2) {
        raw.push_back(static_cast<char>(std::stoi(signature.substr(i, 2), nullptr, 16)));
    }
    SignedMessage out;
    out.message.headers.push_back(frame::Header{":chunk-signature", frame::ByteArray{std::move(raw)}});
    out.message.headers.push_back(frame::Header{":date", date});
    out.message.payload = std::move(payload);
    ORV_TRACE(kEventStreamTarget, "calculated signing parameters",
              orv_kestro_types::tracing::field("string_to_sign", to_sign));
    out.signature = std::move(signature);
    return out;
}

}  // namespace

std::expected<SignedMessage, orv_kestro_types::BoxError> sign_event_message(
    const Message& message, std::string_view previous_signature, const SigningParams& params) {
    return sign_payload(&message, previous_signature, params);
}

std::expected<SignedMessage, orv_kestro_types::BoxError> sign_empty_event_message(
    std::string_view previous_signature, const SigningParams& params) {
    return sign_payload(nullptr, previous_signature, params);
}

SigV4MessageSigner::SigV4MessageSigner(std::string seed_signature, Identity identity,
                                       std::string signing_region, std::string signing_name,
                                       orv_kestro_async::time::SharedTimeSource time)
    : running_signature_(std::move(seed_signature)),
      identity_(std::move(identity)),
      signing_region_(std::move(signing_region)),
      signing_name_(std::move(signing_name)),
      time_(std::move(time)) {}

void SigV4MessageSigner::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("SigV4MessageSigner")
        .field("running_signature", running_signature_)
        .field("identity", identity_)
        .field("signing_region", signing_region_)
        .field("signing_name", signing_name_)
        .field("time", time_)
        .field("signing_settings", orv_kestro_types::debug::Raw{"()"})
        .finish();
}

std::expected<Message, orv_kestro_types::BoxError> SigV4MessageSigner::sign_message(Message message) {
    const SigningParams params{&identity_, signing_region_, signing_name_, time_.now(), {}};
    auto signed_ = sign_event_message(message, running_signature_, params);
    if (!signed_) return std::unexpected(std::move(signed_.error()));
    // Replaced only on success, so a failed call leaves the chain where it was. Signing reads the
    // old value through a view, so the new one cannot be stored any earlier.
    running_signature_ = std::move(signed_->signature);
    return std::move(signed_->message);
}

// Advances the chain just as sign_message does, so the message after an empty one builds on the
// empty one's signature.
std::expected<Message, orv_kestro_types::BoxError> SigV4MessageSigner::sign_empty() {
    const SigningParams params{&identity_, signing_region_, signing_name_, time_.now(), {}};
    auto signed_ = sign_empty_event_message(running_signature_, params);
    if (!signed_) return std::unexpected(std::move(signed_.error()));
    running_signature_ = std::move(signed_->signature);
    return std::move(signed_->message);
}

}  // namespace orv_sigv4::event_stream
