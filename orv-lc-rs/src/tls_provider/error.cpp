/*
 * Turns a TlsError into the text shown to people, fixed for each kind except General, which
 * carries its own message.
 */
#include "orv_lc_rs/tls_provider/error.hpp"

namespace orv_lc_rs::tls_provider {

std::string TlsError::display() const {
    switch (kind_) {
        case Kind::PeerMisbehaved:
            // Any misbehaviour other than InvalidKeyShare gets the second text, so a new value
            // needs its own case here.
            return misbehaviour_ == Misbehaviour::InvalidKeyShare
                       ? "peer misbehaved: invalid key share"
                       : "peer misbehaved: illegal TLS inner plaintext";
        case Kind::DecryptError:
            return "cannot decrypt peer's message";
        case Kind::EncryptError:
            return "cannot encrypt message";
        case Kind::PeerSentOversizedRecord:
            return "peer sent oversized record";
        case Kind::FailedToGetRandomBytes:
            return "failed to get random bytes";
        case Kind::General:
            return message_;
    }
    return message_;
}

}  // namespace orv_lc_rs::tls_provider
