/*
 * Checks the small setting types by building or parsing a value and comparing its text, equality
 * and debug form. Where one rule has several cases, accepted and rejected inputs run through
 * loops. The app-name warning test differs from the rest: it relies on process-wide state and
 * needs its subscriber in place before the names are created.
 */
#include <gtest/gtest.h>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_types/account_id_endpoint_mode.hpp"
#include "orv_types/app_name.hpp"
#include "orv_types/endpoint_config.hpp"
#include "orv_types/origin.hpp"
#include "orv_types/region.hpp"

namespace orv_types {
namespace {

using orv_kestro_types::debug::to_string;

TEST(Region, StaticAndOwnedNamesPrintAlike) {
    const auto constant = region::Region::from_static("us-east-1");
    const region::Region owned(std::string("us-east-1"));
    // Equality goes by the name's text, not by whether it is a constant or an owned string.
    EXPECT_EQ(constant, owned);
    EXPECT_EQ(to_string(constant), R"(Region("us-east-1"))");
    EXPECT_EQ(owned.display(), "us-east-1");
    const region::Region copy = owned;
    EXPECT_NE(copy.name().data(), owned.name().data());  // an owned name is copied
    const region::Region constant_copy = constant;
    EXPECT_EQ(constant_copy.name().data(), constant.name().data());  // a constant is shared
    // A region serves as its own provider: the call through the base type gives an answer that is
    // ready at once. The ASSERT keeps take() from running on one that is not.
    const region::ProvideRegion& provider = owned;
    auto answer = provider.region();
    ASSERT_TRUE(answer.is_ready());
    EXPECT_EQ(answer.take(), owned);
    EXPECT_EQ(to_string(endpoint_config::UseFips{true}), "UseFips(true)");
    EXPECT_EQ(to_string(endpoint_config::EndpointUrl{"http://localhost:8080"}),
              R"(EndpointUrl("http://localhost:8080"))");
}

TEST(Origin, DebugFormShowsKindAndScope) {
    using origin::Origin;
    using origin::OriginScope;
    struct Case {
        Origin origin;
        const char* expected;
    };
    const Case cases[] = {
        {Origin::imds(), "Origin { inner: Imds }"},
        {Origin::profile_file(OriginScope::Shared), "Origin { inner: ProfileFile(Shared) }"},
        {Origin::environment_variable(OriginScope::Service),
         "Origin { inner: EnvironmentVariable(Service) }"},
        {Origin::programmatic(OriginScope::Shared), "Origin { inner: Programmatic(Shared) }"},
        {Origin::unknown(), "Origin { inner: Unknown }"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(c.origin), c.expected);
    // A programmatic origin counts as client configuration even with Service scope, while the
    // environment variable below does not.
    EXPECT_TRUE(Origin::programmatic(OriginScope::Service).is_client_config());
    EXPECT_FALSE(Origin::environment_variable(OriginScope::Shared).is_client_config());
    // The scope takes part in equality, so the same kind with another scope is a different origin.
    EXPECT_NE(Origin::programmatic(OriginScope::Service), Origin::programmatic(OriginScope::Shared));
}

TEST(AccountIdEndpointMode, ParsesAnyCaseAndNamesTheValidTexts) {
    using account_id_endpoint_mode::AccountIdEndpointMode;
    struct Case {
        std::string_view text;
        AccountIdEndpointMode expected;
    };
    const Case cases[] = {
        {"preferred", AccountIdEndpointMode::Preferred},
        {"DISABLED", AccountIdEndpointMode::Disabled},
        {"rEqUiReD", AccountIdEndpointMode::Required},
    };
    for (const auto& c : cases) {
        const auto parsed = AccountIdEndpointMode::parse(c.text);
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(*parsed, c.expected);
    }
    EXPECT_EQ(to_string(AccountIdEndpointMode(AccountIdEndpointMode::Required)), "Required");
    // text() gives the lower-case spelling that parse accepts, whereas the debug form above gives
    // the enumerator's name.
    EXPECT_EQ(AccountIdEndpointMode(AccountIdEndpointMode::Disabled).text(), "disabled");
    // Only whole words match: "require" is one letter short, the trailing space in "preferred " is
    // not trimmed, and empty text gets no default mode.
    for (std::string_view bad : {"require", "", "preferred ", "enabled"}) {
        const auto parsed = AccountIdEndpointMode::parse(bad);
        ASSERT_FALSE(parsed.has_value()) << bad;
        // The error keeps the rejected text unchanged, so the message can quote it exactly.
        EXPECT_EQ(parsed.error().mode_string(), bad);
        EXPECT_EQ(parsed.error().display(), "error parsing string `" + std::string(bad) +
                                                "` as `AccountIdEndpointMode`, valid options are: "
                                                "[\"preferred\", \"disabled\", \"required\"]");
    }
}

TEST(AppName, AcceptsTheTokenCharactersOnly) {
    using app_name::AppName;
    // The second name holds all 15 punctuation marks the error message lists, so dropping one from
    // the accepted set fails here.
    for (std::string name : {"my-app_1.0", "A!#$%&'*+-.^_`|~z", "x"}) {
        const auto made = AppName::create(name);
        ASSERT_TRUE(made.has_value()) << name;
        EXPECT_EQ(made->text(), name);
    }
    // The empty name is refused with the same message although it holds no bad character. The
    // accented letter shows that alphanumeric means ASCII only.
    for (std::string name : {"", "my app", "caf\u00e9", "a/b", "a\"b", "tab\tname"}) {
        const auto made = AppName::create(name);
        ASSERT_FALSE(made.has_value()) << name;
        const std::string text = made.error().display();
        EXPECT_EQ(text,
                  "The app name can only have alphanumeric characters, or any of '!' |  '#' |  '$' |  '%' |  "
                  "'&' |  '\\'' |  '*' |  '+' |  '-' | '.' |  '^' |  '_' |  '`' |  '|' |  '~'");
        // The count guards the uneven spacing and the backslash before the apostrophe: 62 bytes of
        // lead-in, 14 marks of 3, one of 4 and 55 of separators make 163.
        EXPECT_EQ(text.size(), 163u);
    }
    EXPECT_EQ(to_string(*AppName::create("my-app")), R"(AppName("my-app"))");
}

TEST(AppName, LongNameWarnsOncePerProcess) {
    namespace tracing = orv_kestro_types::tracing;
    tracing::CapturingSubscriber capture;
    // Declared after capture, so it is destroyed first and the subscriber outlives its
    // installation.
    tracing::ScopedSubscriber installed(capture);
    app_name::reset_long_name_warning_for_testing();  // as if no long name came before in the process
    // Three lengths around the limit: 50 bytes stays silent, 51 warns, and 52 adds nothing because
    // the warning was already given. Long names are still accepted.
    const std::string fifty(50, 'a');
    ASSERT_TRUE(app_name::AppName::create(fifty).has_value());
    EXPECT_TRUE(capture.events().empty()) << "50 bytes is within the recommendation";
    ASSERT_TRUE(app_name::AppName::create(fifty + "b").has_value());
    ASSERT_TRUE(app_name::AppName::create(fifty + "cc").has_value());
    const auto events = capture.events();
    // The ASSERT also protects the events[0] reads below when nothing was captured.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, tracing::Level::Warn);
    EXPECT_EQ(events[0].target, "orv_types::app_name");
    EXPECT_EQ(events[0].message,
              "The `app_name` set when configuring the SDK client is recommended to have no more than 50 "
              "characters.");
}

}  // namespace
}  // namespace orv_types
