// classify_transport_error over every rule, with the warning for unrecognised protocol errors.
#include <gtest/gtest.h>

#include <functional>

#include "orv_kestro_http_client/client/error.hpp"
#include "orv_kestro_http_client/legacy.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http_client::client::error {
namespace {

using orv_kestro_runtime_api::client::result::ConnectionStatus;
using orv_kestro_runtime_api::client::result::HttpTimeoutError;
using orv_kestro_types::box_message;
using orv_kestro_types::retry::ErrorKind;
using PKind = ProtocolError::Kind;

// Builds a T and hands it back as the owning base type the classifiers take. The arguments are
// forwarded, so a BoxError passed as a cause moves into the outer error; nested calls thus build a
// chain from the inside out, with the outermost error as the result.
template <class T, class... A>
BoxError boxed(A&&... args) {
    return std::make_unique<T>(std::forward<A>(args)...);
}
// Without a source the error has no cause beneath it, so in rows such as "canceled" or "incomplete
// message" the kind alone has to decide the result.
BoxError protocol(PKind kind, BoxError source = nullptr) {
    return boxed<ProtocolError>(kind, std::move(source));
}
// The I/O cause for rows that need one beneath another error. The code is made directly, so no
// socket has to fail.
BoxError io_failure() {
    return boxed<IoError>(boost::system::errc::make_error_code(boost::system::errc::connection_reset));
}

// The number in a row's name is the rule it exercises. Some rows match more than one rule and so
// pin the order: a user error with an I/O cause stays User, though an I/O cause under the Io kind
// gives Io.
TEST(ClassifyTransportError, RulesInOrder) {
    struct Case {
        const char* name;
        // A factory and not a ready error, because the classifier takes ownership of its input
        // while the rows are const; the loop builds the error when it reaches the row.
        std::function<BoxError()> error;
        ConnectorError::Kind kind;
        // Empty both for kinds other than Other and for an Other that carries no retry kind: "3.5"
        // expects TransientError, "3.7" expects Other with nothing.
        std::optional<ErrorKind> retry_kind;
        bool warns;
    };
    const Case cases[] = {
        {"1: read time-out", [] { return boxed<HttpTimeoutError>("HTTP read", std::chrono::seconds(1)); },
         ConnectorError::Kind::Timeout, std::nullopt, false},
        {"1: connect time-out inside a failed connect",
         [] {
             // The outermost error is a failed connect, which in row "4: connect" gives Io. The
             // time-out beneath it has to win, so this row expects Timeout.
             return boxed<PoolError>(PoolError::Kind::Connect,
                                     boxed<HttpTimeoutError>("HTTP connect", std::chrono::seconds(1)));
         },
         ConnectorError::Kind::Timeout, std::nullopt, false},
        {"3.1: the machinery's own time-out", [] { return protocol(PKind::Parse, boxed<ProtocolTimeout>()); },
         ConnectorError::Kind::Timeout, std::nullopt, false},
        {"3.2: canceled", [] { return protocol(PKind::Canceled); }, ConnectorError::Kind::Io, std::nullopt,
         false},
        {"3.2: channel closed", [] { return protocol(PKind::ChannelClosed); }, ConnectorError::Kind::Io,
         std::nullopt, false},
        {"3.3: user error stays one with an I/O cause", [] { return protocol(PKind::User, io_failure()); },
         ConnectorError::Kind::User, std::nullopt, false},
        {"3.4: I/O error beneath", [] { return protocol(PKind::Io, io_failure()); }, ConnectorError::Kind::Io,
         std::nullopt, false},
        {"3.5: incomplete message", [] { return protocol(PKind::IncompleteMessage); },
         ConnectorError::Kind::Other, ErrorKind::TransientError, false},
        {"3: found beneath another error",
         [] { return boxed<PoolError>(PoolError::Kind::Other, protocol(PKind::IncompleteMessage)); },
         ConnectorError::Kind::Other, ErrorKind::TransientError, false},
        {"3.6: GOAWAY", [] { return protocol(PKind::Parse, boxed<Http2Error>(Http2Error::go_away(0))); },
         ConnectorError::Kind::Io, std::nullopt, false},
        {"3.6: REFUSED_STREAM",
         [] { return protocol(PKind::Parse, boxed<Http2Error>(Http2Error::reset(7))); },
         ConnectorError::Kind::Io, std::nullopt, false},
        {"3.7: another reset", [] { return protocol(PKind::Parse, boxed<Http2Error>(Http2Error::reset(2))); },
         ConnectorError::Kind::Other, std::nullopt, true},
        {"4: connect", [] { return boxed<PoolError>(PoolError::Kind::Connect, box_message("refused")); },
         ConnectorError::Kind::Io, std::nullopt, false},
        {"4: I/O beneath the pool", [] { return boxed<PoolError>(PoolError::Kind::Other, io_failure()); },
         ConnectorError::Kind::Io, std::nullopt, false},
        {"4: anything else from the pool",
         [] { return boxed<PoolError>(PoolError::Kind::Other, box_message("x")); },
         ConnectorError::Kind::Other, std::nullopt, false},
        {"5: unknown", [] { return box_message("mystery"); }, ConnectorError::Kind::Other, std::nullopt,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // New for each row, so a warning from one row can't be counted in the next. It is declared
        // before the guard that refers to it, and so outlives it.
        orv_kestro_types::tracing::CapturingSubscriber events;
        orv_kestro_types::tracing::ScopedSubscriber guard(events);
        BoxError input = c.error();
        // Taken before the move, since input no longer holds the error afterwards. The address
        // lets the source check below test identity, not just equal text.
        const Error* original = input.get();
        const ConnectorError out = classify_transport_error(std::move(input));
        EXPECT_EQ(out.kind(), c.kind);
        EXPECT_EQ(out.other_kind(), c.retry_kind);
        EXPECT_EQ(out.source(), original);  // the whole input is kept as the source
        // A bare transport error says nothing of its connection, so the status stays Unknown; the
        // test after this one shows a status that was already set being kept.
        EXPECT_EQ(out.connection().kind(), ConnectionStatus::Kind::Unknown);
        const auto warnings = events.find(
            "HTTP machinery error not recognized; if this error should be retried, please file an issue");
        // An ASSERT, because the lines below index the first warning; a wrong count ends the test
        // here instead of reading past the end.
        ASSERT_EQ(warnings.size(), c.warns ? 1U : 0U);
        if (c.warns) {
            ASSERT_NE(warnings[0].field("err"), nullptr);
            // This exact text fits just the one row that warns, "3.7" with reset(2): the error and
            // its cause as a message, then the debug form in parentheses, each showing code 0x2.
            // Another warning row in this table would need its own expected text.
            EXPECT_EQ(
                *warnings[0].field("err"),
                "invalid HTTP response: stream reset, code 0x2 (ProtocolError { kind: Parse, source: stream "
                "reset, code 0x2 })");
        }
    }
}

TEST(ClassifyTransportError, ConnectorErrorPassesUnchanged) {
    // ThrottlingError and NeverConnected are values that no row of the table above yields, so
    // finding them in the result shows they came from the input and were not worked out again.
    auto given =
        std::make_unique<ConnectorError>(ConnectorError::other(box_message("x"), ErrorKind::ThrottlingError)
                                             .with_connection(ConnectionStatus::never_connected()));
    const ConnectorError out = classify_transport_error(std::move(given));
    EXPECT_TRUE(out.is_other());
    EXPECT_EQ(out.other_kind(), ErrorKind::ThrottlingError);
    EXPECT_EQ(out.connection().kind(), ConnectionStatus::Kind::NeverConnected);
    // The source is still the inner "x". Had the error been classified like the others, the source
    // would be the whole ConnectorError that was passed in.
    EXPECT_EQ(out.source()->display(), "x");
}

// An error of another layer carrying the machinery's error as its source.
class Wrapped final : public orv_kestro_types::ErrorBase<Wrapped> {
public:
    explicit Wrapped(BoxError inner) : inner_(std::move(inner)) {}
    std::string display() const override { return "wrapped"; }
    std::string debug() const override { return "Wrapped"; }
    // A borrowed pointer: inner_ keeps ownership, so it is valid only while this object lives. It
    // is what lets a walk along the sources reach the wrapped error.
    const Error* source() const noexcept override { return inner_.get(); }

private:
    BoxError inner_;
};

// The legacy stack judges the machinery's error only where it is outermost, and gives the connect
// kind no rule of its own.
TEST(ClassifyLegacyTransportError, OutermostOnly) {
    struct Case {
        const char* name;
        std::function<BoxError()> error;
        ConnectorError::Kind kind;
        std::optional<ErrorKind> retry_kind;
        bool warns;
    };
    // Two inputs also stand in the table above with other results: an incomplete message beneath a
    // pool error loses its TransientError and warns, and a connect that was "refused" becomes
    // Other with a warning instead of Io.
    const Case cases[] = {
        {"a time-out anywhere",
         [] {
             // Time-outs are the exception to looking at the outermost error alone: this one lies
             // beneath a pool error and still gives Timeout.
             return boxed<PoolError>(PoolError::Kind::Connect,
                                     boxed<HttpTimeoutError>("HTTP connect", std::chrono::seconds(1)));
         },
         ConnectorError::Kind::Timeout, std::nullopt, false},
        {"the machinery's own time-out", [] { return protocol(PKind::Parse, boxed<ProtocolTimeout>()); },
         ConnectorError::Kind::Timeout, std::nullopt, false},
        {"canceled", [] { return protocol(PKind::Canceled); }, ConnectorError::Kind::Io, std::nullopt, false},
        {"user", [] { return protocol(PKind::User, io_failure()); }, ConnectorError::Kind::User, std::nullopt,
         false},
        {"I/O beneath", [] { return protocol(PKind::Io, io_failure()); }, ConnectorError::Kind::Io,
         std::nullopt, false},
        {"incomplete message", [] { return protocol(PKind::IncompleteMessage); }, ConnectorError::Kind::Other,
         ErrorKind::TransientError, false},
        {"incomplete message beneath another error: not looked for",
         [] { return boxed<PoolError>(PoolError::Kind::Other, protocol(PKind::IncompleteMessage)); },
         ConnectorError::Kind::Other, std::nullopt, true},
        {"beneath a foreign error: kind other, no warning",
         [] { return boxed<Wrapped>(protocol(PKind::Parse, boxed<Http2Error>(Http2Error::reset(2)))); },
         ConnectorError::Kind::Other, std::nullopt, false},
        {"connect with I/O beneath", [] { return boxed<PoolError>(PoolError::Kind::Connect, io_failure()); },
         ConnectorError::Kind::Io, std::nullopt, false},
        {"connect with a failed TLS handshake beneath",
         [] {
             // The type of the cause decides here: a TlsError beneath the connect gives Io, while
             // the plain message in the next row gives Other and a warning.
             return boxed<PoolError>(
                 PoolError::Kind::Connect,
                 boxed<TlsError>("certificate verify failed", box_message("hostname mismatch")));
         },
         ConnectorError::Kind::Io, std::nullopt, false},
        {"connect without a cause it knows",
         [] { return boxed<PoolError>(PoolError::Kind::Connect, box_message("refused")); },
         ConnectorError::Kind::Other, std::nullopt, true},
        {"REFUSED_STREAM", [] { return protocol(PKind::Parse, boxed<Http2Error>(Http2Error::reset(7))); },
         ConnectorError::Kind::Io, std::nullopt, false},
        {"GOAWAY", [] { return protocol(PKind::Parse, boxed<Http2Error>(Http2Error::go_away(0))); },
         ConnectorError::Kind::Io, std::nullopt, false},
        {"another reset", [] { return protocol(PKind::Parse, boxed<Http2Error>(Http2Error::reset(2))); },
         ConnectorError::Kind::Other, std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orv_kestro_types::tracing::CapturingSubscriber events;
        orv_kestro_types::tracing::ScopedSubscriber guard(events);
        BoxError input = c.error();
        const Error* original = input.get();
        const ConnectorError out = legacy::classify_legacy_transport_error(std::move(input));
        EXPECT_EQ(out.kind(), c.kind);
        EXPECT_EQ(out.other_kind(), c.retry_kind);
        EXPECT_EQ(out.source(), original);
        EXPECT_EQ(out.connection().kind(), ConnectionStatus::Kind::Unknown);
        // Only the number of warnings is compared, not their text, as several rows with different
        // errors warn. Nothing is indexed afterwards, so an EXPECT is enough and the remaining
        // rows still run.
        EXPECT_EQ(
            events
                .find("HTTP machinery error not recognized; if this error should be retried, please file an "
                      "issue")
                .size(),
            c.warns ? 1U : 0U);
    }
}

}  // namespace
}  // namespace orv_kestro_http_client::client::error
