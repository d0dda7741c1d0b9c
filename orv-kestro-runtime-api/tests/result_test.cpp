/*
 * Checks the error types a client call can end with: their fixed display texts, their debug forms
 * and the chain of causes reached through source(). Two small local errors supply a typed service
 * error and a link with a cause of its own, so that chains of known depth can be built. The later
 * tests put such errors into the ServiceCallError envelope and confirm that kind, cause and raw
 * response survive reading, unpacking and conversion to another service error type.
 */
#include "orv_kestro_runtime_api/client/result.hpp"

#include <gtest/gtest.h>

#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/type_erasure.hpp"

namespace orv_kestro_runtime_api::client::result {
namespace {

using orv_kestro_types::box_message;
using orv_kestro_types::retry::ErrorKind;

// A modelled service error with a message of its own.
class ThrottledError final : public ErrorBase<ThrottledError> {
public:
    explicit ThrottledError(std::string m) : message_(std::move(m)) {}
    std::string display() const override { return "Throttled: " + message_; }
    std::string debug() const override { return "ThrottledError"; }
    // Not part of the Error interface, so it can be called only where the concrete type is known.
    // Tests use it to show that the envelope hands back the typed error.
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

// An error with a cause of its own.
class Wrapped final : public ErrorBase<Wrapped> {
public:
    Wrapped(std::string text, BoxError cause) : text_(std::move(text)), cause_(std::move(cause)) {}
    std::string display() const override { return text_; }
    std::string debug() const override { return "Wrapped"; }
    // Returns a borrowed pointer that is valid as long as this object lives. An empty cause_ would
    // give null, which marks the end of a chain.
    const Error* source() const noexcept override { return cause_.get(); }

private:
    std::string text_;
    BoxError cause_;
};

using Envelope = ServiceCallError<ThrottledError, http::Response>;

// The status is dereferenced without a check, so callers must pass a number that try_from accepts,
// such as 200 or 429.
http::Response response(std::uint16_t status) { return http::Response(*http::StatusCode::try_from(status)); }

TEST(ConnectorError, DisplayDependsOnTheKindAlone) {
    struct Case {
        ConnectorError error;
        // debug_kind is the part of the debug text between "kind: " and the next comma, so it
        // includes the retry kind for Other errors.
        std::string_view display, debug_kind;
    };
    Case cases[] = {
        {ConnectorError::timeout(box_message("t")), "timeout", "Timeout"},
        {ConnectorError::user(box_message("u")), "user error", "User"},
        {ConnectorError::io(box_message("i")), "io error", "Io"},
        {ConnectorError::other(box_message("o"), std::nullopt), "other", "Other(None)"},
        {ConnectorError::other(box_message("o"), ErrorKind::TransientError), "other",
         "Other(Some(TransientError))"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        // The trailing comma makes the match cover the whole kind: for "Io" the text searched for
        // is "kind: Io,". On failure the full debug form is printed.
        EXPECT_NE(c.error.debug().find("kind: " + std::string(c.debug_kind) + ","), std::string::npos)
            << c.error.debug();
        // A connector error starts with an Unknown connection until one is attached.
        EXPECT_EQ(c.error.connection().kind(), ConnectionStatus::Kind::Unknown);
    }
    // These checks pick cases by index, so reordering the table means updating them too. Cases 3
    // and 4 have the same display and differ only in the optional retry kind.
    EXPECT_TRUE(cases[0].error.is_timeout());
    EXPECT_TRUE(cases[1].error.is_user());
    EXPECT_TRUE(cases[2].error.is_io());
    EXPECT_TRUE(cases[4].error.is_other());
    EXPECT_EQ(cases[4].error.other_kind(), ErrorKind::TransientError);
    EXPECT_EQ(cases[3].error.other_kind(), std::nullopt);
    EXPECT_EQ(cases[2].error.source()->display(), "i");
}

TEST(ConnectorError, CarriesTheConnectionItFailedOn) {
    auto metadata = connection::ConnectionMetadata::builder().proxied(true).poison_fn([] {}).build();
    // with_connection is chained on the new error and yields the error itself, now carrying the
    // connection, so it can be used directly in an initialiser.
    ConnectorError e =
        ConnectorError::io(box_message("reset")).with_connection(ConnectionStatus::connected(metadata));
    ASSERT_NE(e.connection().metadata(), nullptr);
    EXPECT_TRUE(e.connection().metadata()->is_proxied());
    EXPECT_EQ(e.debug(),
              "ConnectorError { kind: Io, source: reset, connection: Connected(KestroConnection { "
              "is_proxied: true, "
              "remote_addr: None, local_addr: None }) }");
    // Replaces the connection of an existing error in place; the connected metadata set earlier no
    // longer shows.
    e.set_connection(ConnectionStatus::never_connected());
    EXPECT_EQ(e.connection().debug(), "NeverConnected");
}

TEST(HttpTimeoutError, NamesTheLimitAndIsCausedByATimeOut) {
    using namespace std::chrono_literals;
    HttpTimeoutError read("HTTP read", 500ms);
    EXPECT_EQ(read.display(), "HTTP read timeout occurred after 500ms");
    // Durations of a second or more print in seconds with a fraction, so 3100ms becomes 3.1s,
    // while the 500ms above stays in milliseconds.
    EXPECT_EQ(HttpTimeoutError("HTTP connect", 3100ms).display(), "HTTP connect timeout occurred after 3.1s");
    EXPECT_EQ(read.debug(), "HttpTimeoutError { kind: \"HTTP read\", duration: 500ms }");
    ASSERT_NE(read.source(), nullptr);
    EXPECT_EQ(read.source()->display(), "timed out");
    EXPECT_EQ(read.source()->debug(), "TimedOutError");

    // The transport recognises a time-out anywhere in a chain.
    Wrapped deep("send failed", std::make_unique<HttpTimeoutError>("HTTP read", 1s));
    // The chain is Wrapped, then HttpTimeoutError, then the TimedOutError that is its source, so
    // the search has to look past the outermost error. The next check has a chain that ends in a
    // plain message and finds nothing.
    EXPECT_TRUE(has_timed_out_cause(deep));
    EXPECT_FALSE(has_timed_out_cause(Wrapped("send failed", box_message("reset"))));
}

TEST(InputBuildError, Texts) {
    EXPECT_EQ(InputBuildError::missing_field("cluster_id", "cluster_id is required").display(),
              "cluster_id was missing: cluster_id is required");
    EXPECT_EQ(InputBuildError::invalid_field("max_results", "must be positive").display(),
              "invalid field in input: max_results (details: must be positive)");
    InputBuildError ser = InputBuildError::serialization_error(box_message("unknown variant"));
    // The display leaves out the cause, which is reachable only through source(). The field errors
    // are the opposite: their details are part of the text, and a missing field has no source at
    // all.
    EXPECT_EQ(ser.display(), "failed to serialize input");
    EXPECT_EQ(ser.source()->display(), "unknown variant");
    EXPECT_EQ(InputBuildError::other(box_message("x")).display(), "error during request construction");
    EXPECT_EQ(InputBuildError::missing_field("a", "b").source(), nullptr);
    EXPECT_EQ(InputBuildError::missing_field("a", "b").debug(),
              "InputBuildError { kind: MissingField { field: \"a\", details: \"b\" } }");
}

TEST(ErrorChainDisplay, DisplayTextsThenTheDebugForm) {
    // The display texts are joined with ": " from the outermost error inwards, then the debug form
    // of the outermost error follows in brackets. An error without a cause gives just its own text
    // and debug form.
    EXPECT_EQ(ErrorChainDisplay(ConnectorError::timeout(box_message("slow"))).to_string(),
              "timeout: slow (ConnectorError { kind: Timeout, source: slow, connection: Unknown })");
    Wrapped three("outer", std::make_unique<Wrapped>("middle", box_message("inner")));
    EXPECT_EQ(ErrorChainDisplay(three).to_string(), "outer: middle: inner (Wrapped)");
    EXPECT_EQ(ErrorChainDisplay(TimedOutError()).to_string(), "timed out (TimedOutError)");
}

TEST(ServiceCallError, EachKindDisplaysItsFixedTextAndExposesItsCause) {
    struct Case {
        Envelope error;
        Envelope::Kind kind;
        // cause is the display of the direct source only. For the dispatch failure that is the
        // connector error's "io error", not the "reset" beneath it.
        std::string_view display, cause;
        bool has_raw;
    };
    Case cases[] = {
        {Envelope::construction_failure(box_message("bad input")), Envelope::Kind::ConstructionFailure,
         "failed to construct request", "bad input", false},
        {Envelope::timeout_error(box_message("deadline")), Envelope::Kind::TimeoutError,
         "request has timed out", "deadline", false},
        {Envelope::dispatch_failure(ConnectorError::io(box_message("reset"))),
         Envelope::Kind::DispatchFailure, "dispatch failure", "io error", false},
        {Envelope::response_error(box_message("unreadable"), response(200)), Envelope::Kind::ResponseError,
         "response error", "unreadable", true},
        {Envelope::service_error(ThrottledError("slow down"), response(400)), Envelope::Kind::ServiceError,
         "service error", "Throttled: slow down", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.display(), c.display);
        // Must hold before the next line dereferences the source; a failure ends the test at this
        // case.
        ASSERT_NE(c.error.source(), nullptr);
        EXPECT_EQ(c.error.source()->display(), c.cause);
        // Only the response and service kinds are built with a response, so the others must report
        // null here.
        EXPECT_EQ(c.error.raw_response() != nullptr, c.has_raw);
        EXPECT_EQ(c.error.as_service_error() != nullptr, c.kind == Envelope::Kind::ServiceError);
    }
    EXPECT_EQ(cases[4].error.as_service_error()->message(), "slow down");
    EXPECT_EQ(cases[4].error.raw_response()->status().as_u16(), 400);
}

TEST(ServiceCallError, IntoSourceGivesTheCauseAsOneOwnedError) {
    auto metadata = connection::ConnectionMetadata::builder().proxied(false).poison_fn([] {}).build();
    // into_source() is called on a temporary envelope and gives its cause as one owned error. The
    // retry kind, inner cause and connection are checked afterwards to show that nothing was lost
    // on the way.
    BoxError dispatch =
        Envelope::dispatch_failure(ConnectorError::other(box_message("refused"), ErrorKind::ServerError)
                                       .with_connection(ConnectionStatus::connected(metadata)))
            .into_source();
    auto connector = orv_kestro_types::downcast_box<ConnectorError>(dispatch);
    ASSERT_NE(connector, nullptr);  // the same connector error, not a wrapper
    EXPECT_EQ(connector->other_kind(), ErrorKind::ServerError);
    EXPECT_EQ(connector->source()->display(), "refused");
    EXPECT_NE(connector->connection().metadata(), nullptr);

    BoxError service = Envelope::service_error(ThrottledError("m"), response(429)).into_source();
    // The service error comes out as its concrete type, without the response that was stored
    // beside it.
    ASSERT_TRUE(service->is<ThrottledError>());
    BoxError timeout = Envelope::timeout_error(std::make_unique<TimedOutError>()).into_source();
    EXPECT_TRUE(timeout->is<TimedOutError>());
}

TEST(ServiceCallError, MapServiceErrorConvertsOnlyTheServiceKind) {
    using Erased = ServiceCallError<orv_kestro_types::type_erasure::TypeErasedError, http::Response>;
    auto to_typed = [](orv_kestro_types::type_erasure::TypeErasedError e) {
        // The downcast result is dereferenced directly, so the erased error has to hold a
        // ThrottledError.
        return *std::move(e).downcast<ThrottledError>();
    };
    Envelope typed = Erased::service_error(
                         orv_kestro_types::type_erasure::TypeErasedError(ThrottledError("x")), response(503))
                         .map_service_error(to_typed);
    ASSERT_NE(typed.as_service_error(), nullptr);
    EXPECT_EQ(typed.as_service_error()->message(), "x");
    EXPECT_EQ(typed.raw_response()->status().as_u16(), 503);

    // The envelope's type changes from erased to typed even though there is no service error to
    // convert. Kind, cause and response 200 carry over as they were.
    Envelope passed = Erased::response_error(box_message("r"), response(200)).map_service_error(to_typed);
    EXPECT_EQ(passed.kind(), Envelope::Kind::ResponseError);
    EXPECT_EQ(passed.source()->display(), "r");
    EXPECT_EQ(passed.raw_response()->status().as_u16(), 200);
}

TEST(ServiceCallError, DebugFormNamesKindAndRecord) {
    // The record prints its source by debug form, hence "ThrottledError" and not "Throttled: m". A
    // response built from a status alone shows empty headers and a body of Once(None).
    EXPECT_EQ(Envelope::service_error(ThrottledError("m"), response(400)).debug(),
              "ServiceError(ServiceError { source: ThrottledError, raw: Response { status: StatusCode(400), "
              "headers: "
              "Headers { headers: {} }, body: SdkBody { inner: Once(None), retryable: true }, extensions: "
              "Extensions } })");
    EXPECT_EQ(Envelope::construction_failure(box_message("x")).debug(),
              "ConstructionFailure(ConstructionFailure { source: x })");
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::result
