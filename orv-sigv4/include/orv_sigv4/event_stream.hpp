// Signatures of event-stream messages: every message is wrapped in a message carrying its
// signature (over the previous one, the date and the encoded message) and the date.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "orv_kestro_async/time.hpp"
#include "orv_kestro_eventstream/frame.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_sigv4/sign/v4.hpp"

namespace orv_sigv4::event_stream {

using orv_kestro_eventstream::frame::Message;
using orv_kestro_runtime_api::client::identity::Identity;
/// Event-stream signing takes no settings.
using SigningParams = sign::v4::SigningParams<std::monostate>;

struct SignedMessage {
    Message message;
    std::string signature;
};

/// Wraps the message. Fails when the identity holds no credentials ("only 'ORV credentials' are
/// supported for signing") or when the message cannot be encoded (the encoder's error).
std::expected<SignedMessage, orv_kestro_types::BoxError> sign_event_message(
    const Message& message, std::string_view previous_signature, const SigningParams& params);
/// The signed end-of-stream message (empty payload).
std::expected<SignedMessage, orv_kestro_types::BoxError> sign_empty_event_message(
    std::string_view previous_signature, const SigningParams& params);

/// Signs the messages of one stream in order. Belongs to one stream at a time.
class MessageSigner {
public:
    virtual ~MessageSigner() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    virtual std::expected<Message, orv_kestro_types::BoxError> sign_message(Message message) = 0;
    /// The signed end-of-stream message, or the signing error (the chain is then unchanged).
    virtual std::expected<Message, orv_kestro_types::BoxError> sign_empty() = 0;
};

/// Reads its clock afresh for every message.
class SigV4MessageSigner final : public MessageSigner {
public:
    SigV4MessageSigner(std::string seed_signature, Identity identity, std::string signing_region,
                       std::string signing_name, orv_kestro_async::time::SharedTimeSource time);
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override;
    std::expected<Message, orv_kestro_types::BoxError> sign_message(Message message) override;
    std::expected<Message, orv_kestro_types::BoxError> sign_empty() override;
    const std::string& running_signature() const noexcept { return running_signature_; }

private:
    std::string running_signature_;
    Identity identity_;
    std::string signing_region_;
    std::string signing_name_;
    orv_kestro_async::time::SharedTimeSource time_;
};

}  // namespace orv_sigv4::event_stream
