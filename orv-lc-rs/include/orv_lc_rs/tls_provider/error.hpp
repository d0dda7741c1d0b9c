// The TLS client's error kinds as the provider's objects report them: one error type.
#pragma once

#include <string>

#include "orv_kestro_types/error.hpp"

namespace orv_lc_rs::tls_provider {

// Carries a failure as a kind plus optional detail: a misbehaviour for PeerMisbehaved, a message
// for General. The constructor is private, so callers build errors through the static factories,
// which keep kind and detail consistent and leave unused details at their defaults.
class TlsError final : public orv_kestro_types::ErrorBase<TlsError> {
public:
    enum class Kind {
        PeerMisbehaved,
        DecryptError,
        EncryptError,
        PeerSentOversizedRecord,
        FailedToGetRandomBytes,
        General,
    };
    enum class Misbehaviour { InvalidKeyShare, IllegalTlsInnerPlaintext };

    static TlsError peer_misbehaved(Misbehaviour what) { return TlsError(Kind::PeerMisbehaved, what, {}); }
    static TlsError decrypt_error() { return TlsError(Kind::DecryptError, {}, {}); }
    static TlsError encrypt_error() { return TlsError(Kind::EncryptError, {}, {}); }
    static TlsError peer_sent_oversized_record() { return TlsError(Kind::PeerSentOversizedRecord, {}, {}); }
    static TlsError failed_to_get_random_bytes() { return TlsError(Kind::FailedToGetRandomBytes, {}, {}); }
    static TlsError general(std::string message) { return TlsError(Kind::General, {}, std::move(message)); }

    Kind kind() const { return kind_; }
    // Meaningful only when kind() is PeerMisbehaved. The other factories pass an empty
    // initializer, which is the zero enumerator, so a decrypt error also reads as InvalidKeyShare
    // here.
    Misbehaviour misbehaviour() const { return misbehaviour_; }
    const std::string& message() const { return message_; }

    std::string display() const override;
    // The misbehaviour counts only for PeerMisbehaved, but messages are always compared: two
    // general errors with different texts are unequal.
    bool operator==(const TlsError& other) const {
        return kind_ == other.kind_ &&
               (kind_ != Kind::PeerMisbehaved || misbehaviour_ == other.misbehaviour_) &&
               message_ == other.message_;
    }

private:
    TlsError(Kind kind, Misbehaviour misbehaviour, std::string message)
        : kind_(kind), misbehaviour_(misbehaviour), message_(std::move(message)) {}
    Kind kind_;
    Misbehaviour misbehaviour_;
    std::string message_;
};

}  // namespace orv_lc_rs::tls_provider
