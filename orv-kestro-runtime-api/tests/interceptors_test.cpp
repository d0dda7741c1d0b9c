/*
 * Tests how interceptors are called, switched off and reported when they fail. SharedInterceptor
 * wraps an interceptor and forwards the hooks of a run to it, handing over views that expose the
 * parts of the context which should exist at that stage. Hook failures surface as an
 * InterceptorError made of a kind, an optional interceptor name and a cause. Whether an
 * interceptor runs at all is decided by a check that reads switches from the ConfigBag.
 */
#include "orv_kestro_runtime_api/client/interceptors.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"

namespace orv_kestro_runtime_api::client::testing {
namespace {

using namespace interceptors;
using namespace interceptors::context;

TEST(InterceptorError, TwentyThreeKindsDisplayTheirTexts) {
    struct Case {
        InterceptorErrorKind kind;
        const char* name;
        const char* text;
    };
    // Rows must follow the order of the enum, because the loop compares each kind's numeric value
    // with its index. The hook texts begin with a space so that an interceptor name can be put
    // directly in front.
    const Case cases[] = {
        {InterceptorErrorKind::ReadBeforeExecution, "ReadBeforeExecution",
         " read_before_execution interceptor encountered an error"},
        {InterceptorErrorKind::ModifyBeforeSerialization, "ModifyBeforeSerialization",
         " modify_before_serialization interceptor encountered an error"},
        {InterceptorErrorKind::ReadBeforeSerialization, "ReadBeforeSerialization",
         " read_before_serialization interceptor encountered an error"},
        {InterceptorErrorKind::ReadAfterSerialization, "ReadAfterSerialization",
         " read_after_serialization interceptor encountered an error"},
        {InterceptorErrorKind::ModifyBeforeRetryLoop, "ModifyBeforeRetryLoop",
         " modify_before_retry_loop interceptor encountered an error"},
        {InterceptorErrorKind::ReadBeforeAttempt, "ReadBeforeAttempt",
         " read_Before_attempt interceptor encountered an error"},
        {InterceptorErrorKind::ModifyBeforeSigning, "ModifyBeforeSigning",
         " modify_before_signing interceptor encountered an error"},
        {InterceptorErrorKind::ReadBeforeSigning, "ReadBeforeSigning",
         " read_before_signing interceptor encountered an error"},
        {InterceptorErrorKind::ReadAfterSigning, "ReadAfterSigning",
         " read_after_signing interceptor encountered an error"},
        {InterceptorErrorKind::ModifyBeforeTransmit, "ModifyBeforeTransmit",
         " modify_before_transmit interceptor encountered an error"},
        {InterceptorErrorKind::ReadBeforeTransmit, "ReadBeforeTransmit",
         " read_before_transmit interceptor encountered an error"},
        {InterceptorErrorKind::ReadAfterTransmit, "ReadAfterTransmit",
         " read_after_transmit interceptor encountered an error"},
        {InterceptorErrorKind::ModifyBeforeDeserialization, "ModifyBeforeDeserialization",
         " modify_before_deserialization interceptor encountered an error"},
        {InterceptorErrorKind::ReadBeforeDeserialization, "ReadBeforeDeserialization",
         " read_before_deserialization interceptor encountered an error"},
        {InterceptorErrorKind::ReadAfterDeserialization, "ReadAfterDeserialization",
         " read_after_deserialization interceptor encountered an error"},
        {InterceptorErrorKind::ModifyBeforeAttemptCompletion, "ModifyBeforeAttemptCompletion",
         " modify_before_attempt_completion interceptor encountered an error"},
        {InterceptorErrorKind::ReadAfterAttempt, "ReadAfterAttempt",
         " read_after_attempt interceptor encountered an error"},
        {InterceptorErrorKind::ModifyBeforeCompletion, "ModifyBeforeCompletion",
         " modify_before_completion interceptor encountered an error"},
        {InterceptorErrorKind::ReadAfterExecution, "ReadAfterExecution",
         " read_after_execution interceptor encountered an error"},
        {InterceptorErrorKind::InvalidRequestAccess, "InvalidRequestAccess",
         "tried to access the request before request serialization"},
        {InterceptorErrorKind::InvalidResponseAccess, "InvalidResponseAccess",
         "tried to access the response before transmitting a request"},
        {InterceptorErrorKind::InvalidInputAccess, "InvalidInputAccess",
         "tried to access the input after request serialization"},
        {InterceptorErrorKind::InvalidOutputAccess, "InvalidOutputAccess",
         "tried to access the output before response deserialization"},
    };
    // Together with the index check in the loop this pins the table to 23 kinds numbered 0 to 22.
    // A new kind needs a row here and a new count.
    ASSERT_EQ(std::size(cases), 23u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(static_cast<std::size_t>(c.kind), i);
        // The first 19 rows, 0 to 18, belong to hooks. The last four report access to a part of
        // the context at the wrong stage, and their text ignores the interceptor name.
        const bool access = i >= 19;
        InterceptorError named(c.kind, "my-interceptor", nullptr);
        EXPECT_EQ(named.display(), access ? std::string(c.text) : "my-interceptor" + std::string(c.text))
            << c.name;
        // Without a name the hook texts keep their leading space, so the display equals the table
        // text unchanged.
        InterceptorError unnamed(c.kind, std::nullopt, nullptr);
        EXPECT_EQ(unnamed.display(), c.text) << c.name;
        EXPECT_EQ(unnamed.debug(), "InterceptorError { kind: " + std::string(c.name) +
                                       ", interceptor_name: None, source: None }");
    }
}

TEST(InterceptorError, CarriesTheHookErrorAsCause) {
    auto e = InterceptorError::read_after_attempt("ua", orv_kestro_types::box_message("boom"));
    EXPECT_EQ(e.kind(), InterceptorErrorKind::ReadAfterAttempt);
    // The display text covers just the error itself. display_chain adds the cause after a colon,
    // giving "...encountered an error: boom".
    EXPECT_EQ(orv_kestro_types::display_chain(e),
              "ua read_after_attempt interceptor encountered an error: boom");
    EXPECT_EQ(
        e.debug(),
        "InterceptorError { kind: ReadAfterAttempt, interceptor_name: Some(\"ua\"), source: Some(boom) }");
    EXPECT_EQ(InterceptorError::invalid_output_access().display(),
              "tried to access the output before response deserialization");

    // Works the same way with free text in place of a kind: display shows the context, and the
    // chain adds "missing region".
    ContextAttachedError attached("endpoint params could not be built",
                                  orv_kestro_types::box_message("missing region"));
    EXPECT_EQ(attached.display(), "endpoint params could not be built");
    EXPECT_EQ(orv_kestro_types::display_chain(attached),
              "endpoint params could not be built: missing region");
    EXPECT_EQ(attached.debug(),
              "ContextAttachedError { context: \"endpoint params could not be built\", source: Some(missing "
              "region) }");
}

/// Implements only modify_before_signing and counts its calls.
struct SigningOnly final : Intercept {
    // The counter is shared because the interceptor is handed over to SharedInterceptor, and the
    // test still needs to read the count afterwards.
    explicit SigningOnly(std::shared_ptr<int> calls) : calls(std::move(calls)) {}
    std::shared_ptr<int> calls;
    void debug_fmt(debug::Formatter& f) const override { f.write_str("SigningOnly"); }
    std::string_view name() const override { return "signing-only"; }
    Fallible modify_before_signing(BeforeTransmitViewMut&, const RuntimeComponents&,
                                   ConfigBag&) const override {
        // Changes the int behind the pointer, which a const hook may do.
        ++*calls;
        // Returning an error lets the test see that the hook's result is passed back unchanged,
        // and not just that the hook was called.
        return std::unexpected(orv_kestro_types::box_message("signing hook ran"));
    }
};

TEST(SharedInterceptor, ForwardsOnlyTheHooksAnInterceptorImplements) {
    auto calls = std::make_shared<int>(0);
    SharedInterceptor shared(SigningOnly{calls});
    EXPECT_EQ(debug::to_string(shared), "SharedInterceptor { interceptor: SigningOnly }");
    EXPECT_EQ(shared.name(), "signing-only");

    // Most hooks take a RuntimeComponents reference, so a complete set has to be built even though
    // none of the hooks here reads it.
    auto components = complete_builder("c").build();
    ASSERT_TRUE(components.has_value());
    ConfigBag cfg;
    // Slots without any context behind them. Building views on them is harmless, because a view
    // looks into its slots when an accessor is called, and neither the default hooks nor
    // SigningOnly call one.
    const ContextSlots none;
    BeforeSerializationView ser(none);
    BeforeSerializationViewMut ser_mut(none);
    BeforeTransmitView tx(none);
    BeforeTransmitViewMut tx_mut(none);
    BeforeDeserializationView de(none);
    BeforeDeserializationViewMut de_mut(none);
    AfterDeserializationView after(none);
    CompletionView done(none);
    CompletionViewMut done_mut(none);
    const RuntimeComponents& rc = *components;
    // The calls follow the order of the kinds in the table above, and the view type changes as the
    // run moves from serialization through transmission and deserialization to completion. This
    // first hook is the one that gets no runtime components.
    EXPECT_TRUE(shared.read_before_execution(ser, cfg));
    EXPECT_TRUE(shared.modify_before_serialization(ser_mut, rc, cfg));
    EXPECT_TRUE(shared.read_before_serialization(ser, rc, cfg));
    EXPECT_TRUE(shared.read_after_serialization(tx, rc, cfg));
    EXPECT_TRUE(shared.modify_before_retry_loop(tx_mut, rc, cfg));
    EXPECT_TRUE(shared.read_before_attempt(tx, rc, cfg));
    // Six hooks have run by now without touching the counter, so the defaults succeed without
    // reaching the signing hook.
    EXPECT_EQ(*calls, 0);
    auto signing = shared.modify_before_signing(tx_mut, rc, cfg);
    ASSERT_FALSE(signing.has_value());
    EXPECT_EQ(signing.error()->display(), "signing hook ran");
    EXPECT_EQ(*calls, 1);
    EXPECT_TRUE(shared.read_before_signing(tx, rc, cfg));
    EXPECT_TRUE(shared.read_after_signing(tx, rc, cfg));
    EXPECT_TRUE(shared.modify_before_transmit(tx_mut, rc, cfg));
    EXPECT_TRUE(shared.read_before_transmit(tx, rc, cfg));
    EXPECT_TRUE(shared.read_after_transmit(de, rc, cfg));
    EXPECT_TRUE(shared.modify_before_deserialization(de_mut, rc, cfg));
    EXPECT_TRUE(shared.read_before_deserialization(de, rc, cfg));
    EXPECT_TRUE(shared.read_after_deserialization(after, rc, cfg));
    EXPECT_TRUE(shared.modify_before_attempt_completion(done_mut, rc, cfg));
    EXPECT_TRUE(shared.read_after_attempt(done, rc, cfg));
    EXPECT_TRUE(shared.modify_before_completion(done_mut, rc, cfg));
    EXPECT_TRUE(shared.read_after_execution(done, rc, cfg));
    // Still 1 after the remaining eleven hooks, so none of them was forwarded to the signing hook
    // by mistake.
    EXPECT_EQ(*calls, 1);
}

TEST(ContextViews, ExposeWhatExistsAndStopOnWhatMustExist) {
    std::optional<Input> input;
    std::optional<Request> request(Request{});
    std::optional<Response> response;
    std::optional<OutputOrError> output;
    // The slots hold the addresses of these four locals, which must outlive each view made from
    // them. Just the request has a value; the other three optionals are present but empty.
    const ContextSlots slots{&input, &request, &response, &output};

    BeforeTransmitViewMut tx(slots);
    ASSERT_TRUE(tx.request_mut().headers().insert("x-hook", "1").has_value());
    EXPECT_EQ(request->headers().get("x-hook"), "1");  // a modify hook changes the run's request

    CompletionViewMut done(slots);
    // Completion views return pointers, so a hook that runs after an early failure can test for
    // null. The request is there, while response and output are not.
    EXPECT_NE(done.request(), nullptr);
    EXPECT_EQ(done.response(), nullptr);  // completion views tolerate absence
    EXPECT_EQ(done.output_or_error_mut(), nullptr);

    // The statement runs in a child process, so its abort does not end the test. The expected text
    // is matched as a regular expression against that process's error output.
    EXPECT_DEATH(BeforeDeserializationView(slots).response(),
                 "`response` wasn't set in the underlying interceptor context. This is a bug.");
    EXPECT_DEATH(BeforeSerializationView(slots).input(),
                 "`input` wasn't set in the underlying interceptor context. This is a bug.");
    // Default slots are used here instead of an empty optional, and the outcome is the same. The
    // message names the accessor that was called, `request_mut`, rather than the slot.
    EXPECT_DEATH(BeforeTransmitViewMut(ContextSlots{}).request_mut(),
                 "`request_mut` wasn't set in the underlying interceptor context. This is a bug.");
}

TEST(SharedInterceptor, StandardCheckHonoursTheSwitchOfItsType) {
    auto calls = std::make_shared<int>(0);
    SharedInterceptor shared(SigningOnly{calls});
    ConfigBag cfg;
    // An empty bag holds no switch, and absence means enabled.
    EXPECT_TRUE(shared.enabled(cfg));
    // The switch is stored under the interceptor's type, so it would apply to any other
    // SigningOnly that uses the standard check with this bag.
    cfg.interceptor_state().put(disable_interceptor<SigningOnly>());
    EXPECT_FALSE(shared.enabled(cfg));
    // if_enabled joins the check and the access in one step: a disabled interceptor yields null,
    // so callers must test the pointer.
    EXPECT_EQ(shared.if_enabled(cfg), nullptr);
    cfg.interceptor_state().mark_unset<InterceptorSwitch<SigningOnly>>();  // unset counts as absent
    EXPECT_TRUE(shared.enabled(cfg));
    cfg.interceptor_state().put(disable_interceptor<int>());  // another type's switch
    EXPECT_TRUE(shared.enabled(cfg));

    // A check given by the caller takes the place of the standard one. It returns false even
    // though the bag has no active switch for SigningOnly at this point.
    SharedInterceptor never(shared.interceptor(), [](const ConfigBag&) { return false; });
    SharedInterceptor copy = never;  // copies share the check
    EXPECT_FALSE(copy.enabled(cfg));
}

}  // namespace
}  // namespace orv_kestro_runtime_api::client::testing
