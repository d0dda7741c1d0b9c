/*
 * Pins the display text, kind name, source and debug form of CredentialsError and TokenError. The
 * two types word their messages differently, so one Expected template is filled in separately for
 * each of them. Display gives the general message alone, and the cause is reached through source
 * or display_chain. The last test checks that a boxed error can be recovered by its concrete type.
 */
#include "orv_credential_types/provider_error.hpp"

#include <gtest/gtest.h>

namespace orv_credential_types {
namespace {

using namespace std::chrono;
using orv_kestro_types::box_message;

template <class E>
struct Expected {
    // Serves both as the expected kind_name and as the label printed when a case fails.
    const char* kind_debug;
    E error;
    const char* display;
};

TEST(ProviderError, CredentialsErrorTextsAndSources) {
    // The timeout of 5900 ms is displayed as 5 seconds: the message drops the fraction and does
    // not round up.
    Expected<CredentialsError> cases[] = {
        {"CredentialsNotLoaded", CredentialsError::not_loaded("no env vars"),
         "the credential provider was not enabled"},
        {"ProviderTimedOut", CredentialsError::provider_timed_out(milliseconds(5900)),
         "credentials provider timed out after 5 seconds"},
        {"InvalidConfiguration", CredentialsError::invalid_configuration(box_message("bad profile")),
         "the credentials provider was not properly configured"},
        {"ProviderError", CredentialsError::provider_error("connection refused"),
         "an error occurred while loading credentials"},
        {"Unhandled", CredentialsError::unhandled("boom"), "unexpected credentials error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display) << c.kind_debug;
        EXPECT_EQ(c.error.kind_name(), c.kind_debug);
        // A timeout carries a duration and no underlying error, so it is the one kind here without
        // a source.
        if (c.error.kind() == ProviderErrorKind::ProviderTimedOut) {
            EXPECT_EQ(c.error.source(), nullptr);
        } else {
            ASSERT_NE(c.error.source(), nullptr) << c.kind_debug;
        }
    }
    EXPECT_EQ(cases[0].error.source()->display(), "no env vars");
    // The chain joins the general message and its cause with a colon, which is how the detail
    // missing from display reaches a log.
    EXPECT_EQ(orv_kestro_types::display_chain(cases[3].error),
              "an error occurred while loading credentials: connection refused");
}

TEST(ProviderError, TokenErrorTexts) {
    Expected<TokenError> cases[] = {
        {"TokenNotLoaded", TokenError::not_loaded("no sso"), "the access token provider was not enabled"},
        {"ProviderTimedOut", TokenError::provider_timed_out(seconds(3)),
         "access token provider timed out after 3 seconds"},
        {"InvalidConfiguration", TokenError::invalid_configuration("x"),
         "the access token provider was not properly configured"},
        {"ProviderError", TokenError::provider_error("x"), "an error occurred while loading an access token"},
        {"Unhandled", TokenError::unhandled("x"), "unexpected access token providererror"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display) << c.kind_debug;
        EXPECT_EQ(c.error.kind_name(), c.kind_debug);
    }
}

TEST(ProviderError, DebugFormNamesTheKindAndItsOneField) {
    // Debug keeps the precision that display drops: 5900 ms prints as 5.9s, and 250 ms, being
    // under a second, prints in milliseconds.
    EXPECT_EQ(CredentialsError::provider_timed_out(milliseconds(5900)).debug(),
              "ProviderTimedOut(ProviderTimedOut { timeout_duration: 5.9s })");
    EXPECT_EQ(TokenError::provider_timed_out(milliseconds(250)).debug(),
              "ProviderTimedOut(ProviderTimedOut { timeout_duration: 250ms })");
    EXPECT_EQ(CredentialsError::not_loaded("no env vars").debug(),
              "CredentialsNotLoaded(CredentialsNotLoaded { source: no env vars })");
    EXPECT_EQ(TokenError::not_loaded("x").debug(), "TokenNotLoaded(TokenNotLoaded { source: x })");
}

TEST(ProviderError, IsDowncastableFromABox) {
    // Once boxed, the static type is gone and callers have only downcast to find out which error
    // they hold.
    orv_kestro_types::BoxError boxed = std::make_unique<CredentialsError>(CredentialsError::not_loaded("x"));
    const auto* as_credentials = boxed->downcast<CredentialsError>();
    ASSERT_NE(as_credentials, nullptr);
    EXPECT_EQ(as_credentials->kind(), ProviderErrorKind::NotLoaded);
    // Asking for the other error type gives null, even though both types have a not-loaded kind.
    EXPECT_EQ(boxed->downcast<TokenError>(), nullptr);
}

}  // namespace
}  // namespace orv_credential_types
