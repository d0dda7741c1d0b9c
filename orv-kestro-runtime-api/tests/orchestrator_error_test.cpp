/*
 * Checks how an error raised while a call is orchestrated becomes the SdkError envelope that a
 * caller sees, and how its kind depends on the phase. The main test is driven by a table: a row
 * holds a factory for the error, the phases to try, whether a response exists and the envelope
 * expected, and the test crosses rows with phases. The other tests cover getting the original
 * error back out of the envelope, conversions that end the process when a response or the right
 * type is absent, debug texts, and downcasts from type-erased errors and outputs to concrete ones.
 */
#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace orv_kestro_runtime_api::client::orchestrator {
namespace {

using orv_kestro_types::box_message;
using result::ConnectionStatus;
using Kind = SdkError::Kind;
using P = OrchestratorPhase;

// The groups follow what an interceptor or text error turns into: a construction failure in this
// one, a dispatch failure or response error in kTransmitting depending on whether a response
// exists, and a response error in kAfterResponse.
const std::vector<P> kBuilding = {P::BeforeSerialization, P::Serialization};
const std::vector<P> kTransmitting = {P::BeforeTransmit, P::Transmit};
const std::vector<P> kAfterResponse = {P::BeforeDeserialization, P::Deserialization, P::AfterDeserialization};
// Joins the groups in order, giving 2 + 2 + 3 = 7 phases, for rows whose result is the same in
// whichever phase the error occurs.
std::vector<P> all_phases() {
    std::vector<P> all = kBuilding;
    all.insert(all.end(), kTransmitting.begin(), kTransmitting.end());
    all.insert(all.end(), kAfterResponse.begin(), kAfterResponse.end());
    return all;
}

class ModelledError final : public orv_kestro_types::ErrorBase<ModelledError> {
public:
    // Display and debug texts differ, so a test can tell which one was used: the envelope's cause
    // is compared with this text, while DebugForms expects the other.
    std::string display() const override { return "ClusterNotFound: no such cluster"; }
    std::string debug() const override { return "ModelledError"; }
};

http::Response response() {
    // The result of try_from is dereferenced at once, so the code must be a valid status. The
    // table test looks for 503 again to confirm that the envelope kept this response.
    return http::Response(*http::StatusCode::try_from(503), orv_kestro_types::SdkBody::from_text("r"));
}

ConnectorError connected_io_error() {
    // The proxied connection marks this error. A connector error made by the conversion has an
    // Unknown connection instead, so finding is_proxied() true afterwards shows that the original
    // was carried over.
    auto metadata = connection::ConnectionMetadata::builder().proxied(true).poison_fn([] {}).build();
    return ConnectorError::io(box_message("connection reset"))
        .with_connection(ConnectionStatus::connected(metadata));
}

// What the envelope must hold: its kind, the display of its cause (for a dispatch failure around
// a new connector error: the display of that error's cause), whether it keeps the response.
struct Want {
    // Rows fill these fields by position: {Kind::DispatchFailure, "io error", false, false, true}
    // means no raw response, no new connector error, and the same connector error. Swapping the
    // bool fields would still compile but change what the rows mean.
    Kind kind;
    std::string cause;
    bool raw;
    /// Dispatch failure whose connector error was made by the conversion (Other, no retry kind, Unknown).
    bool new_connector = false;
    /// Dispatch failure carrying connected_io_error() unchanged.
    bool same_connector = false;
};

struct Row {
    const char* name;
    // Called once for each phase, because the conversion is applied to a temporary error. A row
    // that uses all_phases() therefore builds seven separate errors.
    std::function<OrchestratorError()> make;
    std::vector<P> phases;
    bool with_response;
    Want want;
};

// The expected cause is the display of the whole InterceptorError, not just its inner "hook
// failed". The arguments must stay equal to those of the hook lambda in rows().
const std::string kHookText =
    InterceptorError::read_before_transmit("probe", box_message("hook failed")).display();

// For interceptor and text errors while transmitting, the response decides the kind: without one
// the result is a dispatch failure around a new connector error, with one it is a response error
// that keeps the response. For timeouts and connector errors neither phase nor response changes
// the kind, and a supplied response is dropped.
std::vector<Row> rows() {
    auto hook = [] {
        return OrchestratorError::interceptor(
            InterceptorError::read_before_transmit("probe", box_message("hook failed")));
    };
    auto other_text = [] { return OrchestratorError::other("serializer failed"); };
    // A connector error boxed as an Other error. While transmitting, the conversion recognises it
    // and uses it as the dispatch failure's own connector error, even if a response is present.
    // While building it stays an ordinary cause of a construction failure.
    auto other_connector = [] {
        return OrchestratorError::other(std::make_unique<ConnectorError>(connected_io_error()));
    };
    return {
        {"interceptor while building", hook, kBuilding, false, {Kind::ConstructionFailure, kHookText, false}},
        {"interceptor while building, response dropped",
         hook,
         kBuilding,
         true,
         {Kind::ConstructionFailure, kHookText, false}},
        {"interceptor while transmitting, no response",
         hook,
         kTransmitting,
         false,
         {Kind::DispatchFailure, kHookText, false, true}},
        {"interceptor while transmitting, response",
         hook,
         kTransmitting,
         true,
         {Kind::ResponseError, kHookText, true}},
        {"interceptor after a response", hook, kAfterResponse, true, {Kind::ResponseError, kHookText, true}},
        {"operation error",
         [] {
             return OrchestratorError::operation(
                 orv_kestro_types::type_erasure::TypeErasedError(ModelledError()));
         },
         all_phases(),
         true,
         {Kind::ServiceError, "ClusterNotFound: no such cluster", true}},
        {"timeout, no response",
         [] { return OrchestratorError::timeout(box_message("attempt timed out")); },
         all_phases(),
         false,
         {Kind::TimeoutError, "attempt timed out", false}},
        {"timeout, response dropped",
         [] { return OrchestratorError::timeout(box_message("attempt timed out")); },
         all_phases(),
         true,
         {Kind::TimeoutError, "attempt timed out", false}},
        {"connector, response dropped",
         [] { return OrchestratorError::connector(connected_io_error()); },
         all_phases(),
         true,
         {Kind::DispatchFailure, "io error", false, false, true}},
        {"connector, no response",
         [] { return OrchestratorError::connector(connected_io_error()); },
         all_phases(),
         false,
         {Kind::DispatchFailure, "io error", false, false, true}},
        {"unreadable response",
         [] { return OrchestratorError::response(box_message("body read failed")); },
         all_phases(),
         true,
         {Kind::ResponseError, "body read failed", true}},
        {"other while building",
         other_text,
         kBuilding,
         false,
         {Kind::ConstructionFailure, "serializer failed", false}},
        {"other connector error while building",
         other_connector,
         kBuilding,
         false,
         {Kind::ConstructionFailure, "io error", false}},
        {"other while transmitting, no response",
         other_text,
         kTransmitting,
         false,
         {Kind::DispatchFailure, "serializer failed", false, true}},
        {"other while transmitting, response",
         other_text,
         kTransmitting,
         true,
         {Kind::ResponseError, "serializer failed", true}},
        {"other connector error while transmitting",
         other_connector,
         kTransmitting,
         true,
         {Kind::DispatchFailure, "io error", false, false, true}},
        {"other after a response",
         other_text,
         kAfterResponse,
         true,
         {Kind::ResponseError, "serializer failed", true}},
        {"initial request refused",
         [] { return OrchestratorError::other(kInitialRequestRefused); },
         {P::BeforeTransmit},
         false,
         {Kind::DispatchFailure, std::string(kInitialRequestRefused), false, true}},
        {"no sleep for the initial delay",
         [] { return OrchestratorError::other(kInitialDelayWithoutSleep); },
         {P::BeforeTransmit},
         false,
         {Kind::DispatchFailure, std::string(kInitialDelayWithoutSleep), false, true}},
    };
}

TEST(OrchestratorError, EnvelopeByKindAndPhase) {
    // Indexed by the numeric value of the envelope's kind, so the order of these texts must follow
    // the values of SdkError::Kind.
    static constexpr std::string_view kDisplay[] = {"failed to construct request", "request has timed out",
                                                    "dispatch failure", "response error", "service error"};
    for (const Row& row : rows()) {
        for (P phase : row.phases) {
            SCOPED_TRACE(std::string(row.name) + " in " + std::string(phase_name(phase)));
            // Moved into the conversion below, so it is made afresh for each phase. It stays empty
            // for rows without a response.
            std::optional<http::Response> resp;
            if (row.with_response) resp.emplace(response());
            SdkError e = row.make().into_sdk_error(phase, std::move(resp));
            // A wrong kind stops the whole test, since the branches below dereference
            // as_dispatch_failure() on the strength of it.
            ASSERT_EQ(e.kind(), row.want.kind);
            EXPECT_EQ(e.display(), kDisplay[static_cast<int>(row.want.kind)]);
            ASSERT_NE(e.source(), nullptr);
            EXPECT_EQ(e.raw_response() != nullptr, row.want.raw);
            if (row.want.raw) {
                EXPECT_EQ(e.raw_response()->status().as_u16(), 503);
            }
            if (row.want.new_connector) {
                // The cause sits one level deeper here. For "serializer failed" the envelope holds
                // a connector error that displays "other", and that error's source displays
                // "serializer failed".
                const ConnectorError& c = e.as_dispatch_failure()->source;
                EXPECT_EQ(c.display(), "other");
                EXPECT_TRUE(c.is_other());
                EXPECT_EQ(c.other_kind(), std::nullopt);
                EXPECT_EQ(c.connection().kind(), ConnectionStatus::Kind::Unknown);
                ASSERT_NE(c.source(), nullptr);
                EXPECT_EQ(c.source()->display(), row.want.cause);
            } else if (row.want.same_connector) {
                // Identity is judged by the io kind, the "connection reset" cause and the proxied
                // connection, so want.cause is not consulted in this branch.
                const ConnectorError& c = e.as_dispatch_failure()->source;
                EXPECT_TRUE(c.is_io());
                EXPECT_EQ(c.source()->display(), "connection reset");
                ASSERT_NE(c.connection().metadata(), nullptr);
                EXPECT_TRUE(c.connection().metadata()->is_proxied());
            } else {
                EXPECT_EQ(e.source()->display(), row.want.cause);
            }
        }
    }
}

TEST(OrchestratorError, InterceptorErrorStaysReachableThroughTheEnvelope) {
    SdkError e = OrchestratorError::interceptor(
                     InterceptorError::read_before_serialization("probe", box_message("bad")))
                     .into_sdk_error(P::Serialization, std::nullopt);
    // Takes the cause out of the envelope as an owned error. The downcast succeeds only if the
    // interceptor error was stored as itself and not flattened to text.
    BoxError source = std::move(e).into_source();
    auto hook = orv_kestro_types::downcast_box<InterceptorError>(source);
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook->source()->display(), "bad");
}

// Googletest runs suites whose names end in DeathTest before the others. The conversions here pass
// no response although the error kind or the phase calls for one, and must end the process with
// the given message.
TEST(OrchestratorErrorDeathTest, KindsThatNeedAResponseRequireOne) {
    EXPECT_DEATH(
        OrchestratorError::operation(orv_kestro_types::type_erasure::TypeErasedError(ModelledError()))
            .into_sdk_error(P::Deserialization, std::nullopt),
        "phase has a response");
    EXPECT_DEATH(OrchestratorError::other("x").into_sdk_error(P::AfterDeserialization, std::nullopt),
                 "phase has a response");
    // This kind fails on reading the empty optional itself, so the text matched is the standard
    // library's and not the phase message.
    EXPECT_DEATH(
        OrchestratorError::response(box_message("x")).into_sdk_error(P::Deserialization, std::nullopt),
        "bad optional access");
}

TEST(OrchestratorError, DebugForms) {
    // The cause is printed through its own debug form, which for a plain message is the bare text
    // without quotes.
    EXPECT_EQ(OrchestratorError::other("boom").debug(), "OrchestratorError { kind: Other { source: boom } }");
    EXPECT_EQ(OrchestratorError::timeout(box_message("t")).debug(),
              "OrchestratorError { kind: Timeout { source: t } }");
    EXPECT_EQ(orv_kestro_types::debug::to_string(P::BeforeTransmit), "BeforeTransmit");
    OrchestratorError op =
        OrchestratorError::operation(orv_kestro_types::type_erasure::TypeErasedError(ModelledError()));
    EXPECT_EQ(op.kind(), OrchestratorError::Kind::Operation);
    ASSERT_NE(op.as_operation_error(), nullptr);
    EXPECT_TRUE(op.as_operation_error()->holds<ModelledError>());
    EXPECT_EQ(op.debug(), "OrchestratorError { kind: Operation { err: TypeErasedError:ModelledError } }");
}

TEST(TypedResult, DowncastsServiceErrorAndOutput) {
    SdkError erased =
        SdkError::service_error(orv_kestro_types::type_erasure::TypeErasedError(ModelledError()), response());
    result::ServiceCallError<ModelledError, http::Response> typed =
        downcast_service_error<ModelledError>(std::move(erased));
    ASSERT_NE(typed.as_service_error(), nullptr);
    EXPECT_EQ(typed.display(), "service error");
    EXPECT_EQ(typed.source()->display(), "ClusterNotFound: no such cluster");

    // Only a service error needs its type restored; a timeout passes through with its kind
    // unchanged, whatever error type is asked for.
    auto passed = downcast_service_error<ModelledError>(SdkError::timeout_error(box_message("late")));
    using Typed = result::ServiceCallError<ModelledError, http::Response>;
    EXPECT_EQ(passed.kind(), Typed::Kind::TimeoutError);

    EXPECT_EQ(downcast_output<std::string>(orv_kestro_types::type_erasure::TypeErasedBox(std::string("out"))),
              "out");
}

// Asking for a type other than the stored one is treated as a programming error: ModelledError
// requested as InterceptorError, or a string as int, ends the process instead of returning a
// failure.
TEST(TypedResultDeathTest, MismatchedTypesEndTheProcess) {
    EXPECT_DEATH(downcast_service_error<InterceptorError>(SdkError::service_error(
                     orv_kestro_types::type_erasure::TypeErasedError(ModelledError()), response())),
                 "correct error type");
    EXPECT_DEATH(downcast_output<int>(orv_kestro_types::type_erasure::TypeErasedBox(std::string("out"))),
                 "correct output type");
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::orchestrator
