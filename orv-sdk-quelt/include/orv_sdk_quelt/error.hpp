// The modelled errors of the token service's operations. Each operation has its own list of kinds;
// a kind the client does not know is Unhandled with the boxed cause.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/error_metadata.hpp"
#include "orv_kestro_types/retry.hpp"

namespace orv_sdk_quelt::error {

namespace detail {

/// The shared shape of an operation error: a kind index into `Names`, the service's message and
/// metadata, and for Unhandled (the last name) the boxed cause.
template <class Self, class Names>
class OperationError : public orv_kestro_types::ErrorBase<Self> {
public:
    using Kind = typename Names::Kind;

    // The shape for a kind the service names: the source stays null, so source() gives null and
    // the detail lives in the message and metadata. It is meant for the kinds before Unhandled,
    // because display() and debug() leave the message out for an Unhandled error.
    static Self modeled(Kind kind, std::optional<std::string> message, orv_kestro_types::ErrorMetadata meta) {
        return Self(kind, std::move(message), std::move(meta), nullptr);
    }
    // The counterpart of modeled(): the cause takes the place of the message, which is left unset.
    // Pass the metadata when there is any, since the code that display() prints in brackets comes
    // from it.
    static Self unhandled(orv_kestro_types::BoxError source, orv_kestro_types::ErrorMetadata meta = {}) {
        return Self(Kind::Unhandled, std::nullopt, std::move(meta), std::move(source));
    }

    Kind kind() const noexcept { return kind_; }
    // The kind's number is the index, so the enum and the array must keep the same order. In
    // AssumeRoleNames, RegionDisabledException is 3 and names[3] is its text.
    std::string_view kind_name() const noexcept { return Names::names[static_cast<int>(kind_)]; }
    const std::optional<std::string>& message() const noexcept { return message_; }
    const orv_kestro_types::ErrorMetadata& meta() const noexcept { return meta_; }

    /// The wire code of the metadata, if any.
    std::optional<std::string_view> code() const noexcept {
        if (!meta_.code()) return std::nullopt;
        // A view does not own its text, so copy it if it has to outlive this error.
        return std::string_view(*meta_.code());
    }
    /// The kinds the service marks retryable (a failed call to the identity provider).
    std::optional<orv_kestro_types::retry::ErrorKind> retryable_error_kind() const noexcept {
        return Names::retryable(kind_);
    }
    /// The kind whose wire code this is exactly, or Unhandled.
    static Kind kind_for_code(std::string_view code) noexcept {
        // The bound leaves out the last slot, which belongs to Unhandled: with five codes, i runs
        // from 0 to 3. For AssumeRole, "MalformedPolicyDocument" matches at i = 1 and becomes
        // MalformedPolicyDocumentException. The enumerator's own name, with "Exception" at the
        // end, matches nothing there and gives Unhandled.
        for (std::size_t i = 0; i + 1 < std::size(Names::codes); ++i) {
            if (Names::codes[i] == code) return static_cast<Kind>(i);
        }
        return Kind::Unhandled;
    }

    /// "ExpiredTokenException: <message>", "ExpiredTokenException" without a message;
    /// "unhandled error (<code>)" for Unhandled, "unhandled error" without a code.
    std::string display() const override {
        // Unhandled is dealt with first, so its entry in the display table is not used here. The
        // cause is not part of this text; callers reach it through source().
        if (kind_ == Kind::Unhandled) {
            return meta_.code() ? "unhandled error (" + *meta_.code() + ")" : std::string("unhandled error");
        }
        std::string out(Names::display[static_cast<int>(kind_)]);
        // A message that is set but empty still adds the colon and the space.
        if (message_) out += ": " + *message_;
        return out;
    }
    /// "ExpiredTokenException(ExpiredTokenException { message: .., meta: .. })",
    /// "Unhandled(Unhandled { source: .., meta: .. })".
    std::string debug() const override {
        const std::string name(kind_name());
        std::string out = name + "(" + name + " { ";
        if (kind_ == Kind::Unhandled) {
            // Unhandled may hold a null cause, which prints as None instead of being dereferenced.
            out += "source: " + (source_ ? source_->debug() : std::string("None"));
        } else {
            out += "message: " + orv_kestro_types::debug::to_string(message_);
        }
        return out + ", meta: " + meta_.debug() + " })";
    }
    // The pointer stays owned by this error and is valid no longer than it. Modelled kinds end the
    // cause chain here with null.
    const orv_kestro_types::Error* source() const noexcept override {
        if (kind_ == Kind::Unhandled) return source_.get();
        return nullptr;
    }

protected:
    // Protected, so outside code builds errors through modeled() and unhandled(), which pair each
    // kind with the right fields.
    OperationError(Kind kind, std::optional<std::string> message, orv_kestro_types::ErrorMetadata meta,
                   orv_kestro_types::BoxError source)
        : kind_(kind), message_(std::move(message)), meta_(std::move(meta)), source_(std::move(source)) {}

private:
    // Decides which of message_ and source_ is reported: the source for Unhandled, the message for
    // the other kinds.
    Kind kind_;
    std::optional<std::string> message_;
    orv_kestro_types::ErrorMetadata meta_;
    orv_kestro_types::BoxError source_;
};

// The enum and the three arrays are parallel tables. A new kind needs an entry at the same
// position in all four, and Unhandled must stay last because kind_for_code() skips the last slot.
// Nothing here checks the lengths against each other.
struct AssumeRoleNames {
    enum class Kind {
        ExpiredTokenException,
        MalformedPolicyDocumentException,
        PackedPolicyTooLargeException,
        RegionDisabledException,
        Unhandled,
    };
    static constexpr std::string_view names[] = {"ExpiredTokenException", "MalformedPolicyDocumentException",
                                                 "PackedPolicyTooLargeException", "RegionDisabledException",
                                                 "Unhandled"};
    static constexpr std::string_view display[] = {
        "ExpiredTokenException", "MalformedPolicyDocumentException", "PackedPolicyTooLargeException",
        "RegionDisabledException", "Unhandled"};
    // These are the codes as sent by the service, not the enumerator names: positions 1 and 2 lack
    // the "Exception" ending.
    static constexpr std::string_view codes[] = {"ExpiredTokenException", "MalformedPolicyDocument",
                                                 "PackedPolicyTooLarge", "RegionDisabledException", ""};
    // No kind of this operation asks for a retry, so the argument is ignored.
    static constexpr std::optional<orv_kestro_types::retry::ErrorKind> retryable(Kind) noexcept {
        return std::nullopt;
    }
};

// Follows the same layout as AssumeRoleNames, with the identity provider's kinds added. Positions
// differ between the two, so a kind's number must not be carried from one operation to the other:
// RegionDisabledException is 3 there and 6 here.
struct AssumeRoleWithWebIdentityNames {
    enum class Kind {
        ExpiredTokenException,
        IdpCommunicationErrorException,
        IdpRejectedClaimException,
        InvalidIdentityTokenException,
        MalformedPolicyDocumentException,
        PackedPolicyTooLargeException,
        RegionDisabledException,
        Unhandled,
    };
    static constexpr std::string_view names[] = {"ExpiredTokenException",
                                                 "IdpCommunicationErrorException",
                                                 "IdpRejectedClaimException",
                                                 "InvalidIdentityTokenException",
                                                 "MalformedPolicyDocumentException",
                                                 "PackedPolicyTooLargeException",
                                                 "RegionDisabledException",
                                                 "Unhandled"};
    // Differs from names at positions 1 and 2, where the service's own spelling follows in
    // brackets. Since debug() reads names and display() reads this array, only display() shows
    // both spellings.
    static constexpr std::string_view display[] = {
        "ExpiredTokenException",
        "IdpCommunicationErrorException [IDPCommunicationErrorException]",
        "IdpRejectedClaimException [IDPRejectedClaimException]",
        "InvalidIdentityTokenException",
        "MalformedPolicyDocumentException",
        "PackedPolicyTooLargeException",
        "RegionDisabledException",
        "Unhandled"};
    // Matching is case-sensitive, so the capital "IDP" matters: "IDPRejectedClaim" gives position
    // 2, while "IdpRejectedClaim" gives Unhandled.
    static constexpr std::string_view codes[] = {
        "ExpiredTokenException",   "IDPCommunicationError", "IDPRejectedClaim",        "InvalidIdentityToken",
        "MalformedPolicyDocument", "PackedPolicyTooLarge",  "RegionDisabledException", ""};
    static constexpr std::optional<orv_kestro_types::retry::ErrorKind> retryable(Kind kind) noexcept {
        // The one retryable kind, reported as a server error. A rejected claim or an invalid token
        // gets no retry kind.
        if (kind == Kind::IdpCommunicationErrorException)
            return orv_kestro_types::retry::ErrorKind::ServerError;
        return std::nullopt;
    }
};

}  // namespace detail

class AssumeRoleError final : public detail::OperationError<AssumeRoleError, detail::AssumeRoleNames> {
    // The base's modeled() and unhandled() construct this derived class, and the friendship lets
    // them use its non-public constructors.
    friend class detail::OperationError<AssumeRoleError, detail::AssumeRoleNames>;
    using OperationError::OperationError;
};

// A type apart from AssumeRoleError, even where the kinds share names, so the two cannot be mixed
// up or compared by kind.
class AssumeRoleWithWebIdentityError final
    : public detail::OperationError<AssumeRoleWithWebIdentityError, detail::AssumeRoleWithWebIdentityNames> {
    friend class detail::OperationError<AssumeRoleWithWebIdentityError,
                                        detail::AssumeRoleWithWebIdentityNames>;
    using OperationError::OperationError;
};

}  // namespace orv_sdk_quelt::error
