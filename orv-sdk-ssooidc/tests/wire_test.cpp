// CreateToken on the wire: the request body and headers, the reply reader with its number bounds,
// the error selection and readers, the reasons, and the debug forms with their redactions.
#include <gtest/gtest.h>

#include "orv_kestro_runtime_api/http/headers.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_sdk_ssooidc/operation/create_token.hpp"

namespace orv_sdk_ssooidc::operation::create_token {
namespace {

using orv_kestro_types::display_chain;
using orv_kestro_types::debug::to_string;
namespace http = orv_kestro_runtime_api::http;

// Copies the bytes into a string because the body is a temporary that ends with the return
// statement, and a view into it would dangle.
std::string body_of(const CreateTokenInput& input) {
    return std::string(create_token_body(input).bytes()->view());
}

// Three inputs cover a partly filled request, one with all members set, and one whose text needs
// escaping. Members that were not set are left out of the body altogether.
TEST(CreateTokenRequest, BodyHoldsTheSetMembersInNameOrder) {
    CreateTokenInput example;
    example.client_id = "id1";
    example.grant_type = "refresh_token";
    example.scope = std::vector<std::string>{"a", "b"};
    CreateTokenInput all;
    // An empty list is set, and so differs from an absent one: it must be written as "scope":[].
    // The empty redirect_uri below is likewise written as "".
    all.scope = std::vector<std::string>{};
    all.refresh_token.emplace("r");
    all.redirect_uri = "";
    all.grant_type = "g";
    all.device_code = "d";
    all.code_verifier.emplace("v");
    all.code = "c";
    all.client_secret.emplace("s");
    all.client_id = "i";
    CreateTokenInput escaped;
    // Holds a quote, a backslash followed by the letter n, a real newline, the control byte 1 and
    // a two-byte UTF-8 letter. The first four must be escaped, with backslash-n and newline
    // staying distinct, while the UTF-8 bytes pass through as they are.
    escaped.client_id = "q\"b\\n\n\x01\xc3\xbc";
    // Points to the inputs above instead of copying them; they live until the end of the test.
    const std::pair<const CreateTokenInput*, std::string> cases[] = {
        {&example, R"({"clientId":"id1","grantType":"refresh_token","scope":["a","b"]})"},
        {&all, R"({"clientId":"i","clientSecret":"s","code":"c","codeVerifier":"v","deviceCode":"d",)"
               R"("grantType":"g","redirectUri":"","refreshToken":"r","scope":[]})"},
        {&escaped, "{\"clientId\":\"q\\\"b\\\\n\\n\\u0001\xc3\xbc\"}"},
    };
    for (const auto& [input, body] : cases) EXPECT_EQ(body_of(*input), body);
    // A cross-check on the length: 17 characters up to and including "id1", 28 more through
    // "refresh_token" with its comma and key, then 19 for the scope member, its comma and the
    // closing brace.
    EXPECT_EQ(body_of(example).size(), 64u);
}

// Runs the serializer alone, without a client, so the request shows just what the serializer
// itself contributes.
TEST(CreateTokenRequest, SerializerWritesPostTokenWithTwoHeadersOfItsOwn) {
    struct Case {
        CreateTokenInput input;
        std::string length;
    };
    Case cases[2];
    cases[0].length = "2";                  // nothing set: "{}"
    // The body {"clientId":"ü"} has 16 characters but 17 bytes. Content-Length counts bytes, so 16
    // would cut off the closing brace.
    cases[1].input.client_id = "\xc3\xbc";  // two bytes, one character
    cases[1].length = "17";
    // The reference is not const because the input is moved into the box, so each case can be
    // serialized only once.
    for (auto& c : cases) {
        orv_kestro_types::config_bag::ConfigBag bag;
        auto request = CreateTokenRequestSerializer().serialize_input(
            orv_kestro_types::type_erasure::TypeErasedBox(std::move(c.input)), bag);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(std::string(request->method()), "POST");
        // Only the path is set at this stage. The host comes from the resolved endpoint, as the
        // full URL in the client test shows.
        EXPECT_EQ(request->uri().as_string(), "/token");
        // Comparing the debug text of the whole header map also proves that no other header was
        // added.
        EXPECT_EQ(request->headers().debug(),
                  "Headers { headers: {\"content-type\": \"application/json\", "
                  "\"content-length\": \"" +
                      c.length + "\"} }");
    }
}

// Turns a reply body into one comparable string: the error chain when reading fails, otherwise the
// debug form of the output plus its two tokens.
std::string output_outcome(std::string_view body) {
    // The request id comes from the headers and not from the body, so it appears in the output
    // even when the body is empty.
    http::Headers headers;
    (void)headers.insert("x-vlrn-requestid", "rid");
    auto out = read_create_token_output(body, headers);
    if (!out) return "error: " + display_chain(out.error());
    // The debug form hides the tokens, so they are exposed separately here; "-" marks one that was
    // not set. Without this a wrong token would go unnoticed.
    return to_string(*out) +
           " access=" + (out->access_token ? std::string(out->access_token->expose()) : "-") +
           " refresh=" + (out->refresh_token ? std::string(out->refresh_token->expose()) : "-");
}

TEST(CreateTokenReply, ReadsTheOutputAndBoundsExpiresIn) {
    const std::string none =
        "CreateTokenOutput { access_token: \"*** Sensitive Data Redacted ***\", token_type: None, ";
    const std::string tail =
        ", refresh_token: \"*** Sensitive Data Redacted ***\", id_token: \"*** Sensitive Data "
        "Redacted ***\", _request_id: Some(\"rid\") }";
    // Builds the expected text for an output in which nothing but expires_in varies and both
    // tokens are unset.
    auto expires = [&](std::string_view n) {
        return none + "expires_in: " + std::string(n) + tail + " access=- refresh=-";
    };
    // An empty body and a null both give 0. The number must be whole and fit 32 signed bits:
    // 2147483647 passes, 2147483648 does not, and 900.0 counts as 900 while 900.5 fails. Offset 13
    // is where the value starts, after the 13 bytes of {"expiresIn":. When a member is repeated
    // the last one wins, so accessToken ends up unset, and unknown members are skipped with all
    // their nesting.
    const std::pair<std::string_view, std::string> cases[] = {
        {"", expires("0")},
        {R"({"expiresIn":null})", expires("0")},
        {R"({"expiresIn":2147483647})", expires("2147483647")},
        {R"({"expiresIn":-2147483648})", expires("-2147483648")},
        {R"({"expiresIn":900.0})", expires("900")},
        {R"({"expiresIn":2147483648})", "error: unhandled error: Error at offset 13: invalid number"},
        {R"({"expiresIn":-2147483649})", "error: unhandled error: Error at offset 13: invalid number"},
        {R"({"expiresIn":900.5})", "error: unhandled error: Error at offset 13: invalid number"},
        {R"({"expiresIn":"NaN"})", "error: unhandled error: Error at offset 13: invalid number"},
        {R"({"expiresIn":"900"})",
         "error: unhandled error: Error at offset 13: failed to parse JSON: only `Infinity`, `-Infinity`, "
         "`NaN` can represent a float "
         "as a string but found `900`"},
        {R"({"accessToken":"a","accessToken":null,"x":{"y":[1,{}]},"refreshToken":"r\u0041",)"
         R"("tokenType":"B"})",
         "CreateTokenOutput { access_token: \"*** Sensitive Data Redacted ***\", token_type: Some(\"B\"), "
         "expires_in: 0" +
             tail + " access=- refresh=rA"},
        {R"({"accessToken":5})",
         "error: unhandled error: failed to parse JSON: expected ValueString or ValueNull"},
        {R"([])", "error: unhandled error: Error at offset 0: failed to parse JSON: expected StartObject"},
        {R"({"accessToken":"a"} {})",
         "error: unhandled error: failed to parse JSON: found more JSON tokens after "
         "completing parsing"},
    };
    // The body doubles as the name of the case in a failure message.
    for (const auto& [body, outcome] : cases) EXPECT_EQ(output_outcome(body), outcome) << body;
}

// One error reply and the text it must lead to. The body is a view, so it has to refer to text
// that outlives the case, such as a literal.
struct ErrorCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view body;
    std::string chain;
};

// Parses the reply and returns its text. Pass keep to receive the error itself as well, for checks
// on its fields.
std::string error_chain(const ErrorCase& c, CreateTokenError* keep = nullptr) {
    http::Headers headers;
    for (const auto& [n, v] : c.headers) (void)headers.insert(n, v);
    // The status is the same for all cases, so differences in the result can come only from the
    // headers and the body.
    auto e = parse_create_token_error(400, headers, c.body);
    // A modelled error's source is its own shape (same text); Unhandled's is the cause.
    const std::string out =
        e.is_unhandled() && e.source() ? e.display() + ": " + display_chain(*e.source()) : e.display();
    // The move has to come after the text was built, since it leaves e without its content.
    if (keep) *keep = std::move(e);
    return out;
}

TEST(CreateTokenErrors, CodeSelectsTheKindAndItsReaderFillsIt) {
    using H = std::vector<std::pair<std::string, std::string>>;
    // Most cases that test a reader name the kind in this header, so the body is free to be empty
    // or malformed without affecting which kind is chosen.
    const H grant{{"x-vlrn-errortype", "InvalidGrantException"}};
    // The code is taken from the header first, then from code, then from __type, and is stripped
    // of the namespace before # and the suffix after the colon. An empty body is accepted under a
    // header code, but one of blanks is not. If the reader for the chosen kind fails, the result
    // is an unhandled error, as with a numeric Message. In the array case offset 1 is due to the
    // leading space.
    const ErrorCase cases[] = {
        {"empty body, code in the header", grant, "", "InvalidGrantException"},
        {"all three fields", grant, R"({"Message":"m","error":"e","error_description":"d"})",
         "InvalidGrantException: m"},
        {"Message null, message from the envelope", grant, R"({"Message":null,"message":"env"})",
         "InvalidGrantException: env"},
        {"a numeric Message", grant, R"({"Message":5})",
         "unhandled error: failed to parse JSON: expected ValueString or ValueNull"},
        {"namespace and suffix around the code",
         {},
         R"({"__type":"ns.x#SlowDownException:extra","message":"slow"})",
         "SlowDownException: slow"},
        {"header over code over __type",
         {{"x-vlrn-errortype", "ExpiredTokenException"}},
         R"({"code":"InvalidGrantException","__type":"InvalidScopeException"})",
         "ExpiredTokenException"},
        {"code over __type",
         {},
         R"({"code":"InvalidScopeException","__type":"InvalidGrantException"})",
         "InvalidScopeException"},
        {"another letter case is unknown",
         {{"x-vlrn-errortype", "invalidgrantexception"}},
         "{}",
         "unhandled error (invalidgrantexception): Error { code: \"invalidgrantexception\" }"},
        {"a throttling code is unknown here",
         {{"x-vlrn-errortype", "ThrottlingException"}},
         "{}",
         "unhandled error (ThrottlingException): Error { code: \"ThrottlingException\" }"},
        {"no code at all; the request id survives in the source",
         {{"x-vlrn-requestid", "rid"}},
         R"({"error":"e","error_description":"d"})",
         "unhandled error: Error { orv_request_id: \"rid\" }"},
        {"blank body under a header code", grant, "  ",
         "unhandled error: failed to parse JSON: expected StartObject"},
        {"an array under a header code", grant, " []",
         "unhandled error: Error at offset 1: failed to parse JSON: expected StartObject"},
        {"an unreadable envelope",
         {},
         "{\"code\"",
         "unhandled error: Error at offset 7: unexpected end of stream"},
        {"a key with an invalid escape", grant, R"({"x\q":1})",
         "unhandled error: failed to unescape JSON string: invalid JSON escape: \\q"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_chain(c), c.chain) << c.name;
}

TEST(CreateTokenErrors, ShapesKeepTheirFieldsMetadataAndReason) {
    // Only a placeholder that the first error_chain call overwrites through keep.
    CreateTokenError e = CreateTokenError::unhandled(nullptr);
    // The returned text is ignored here because the error kept in e is what gets checked. The
    // member error appears twice, and the later null must clear the earlier value.
    error_chain({"",
                 {{"x-vlrn-errortype", "AccessDeniedException"}, {"x-vlrn-requestid", "rid"}},
                 R"({"reason":"HARL_AccessDeniedException","error":"e","error":null,"Message":"m"})",
                 ""},
                &e);
    // Has to be an assertion, because the lines below dereference shape().
    ASSERT_NE(e.shape(), nullptr);
    EXPECT_EQ(e.code(), "AccessDeniedException");
    // The message shows up both in the shape and in its metadata, while the request id from the
    // header is kept only among the extras.
    EXPECT_EQ(e.debug(),
              "AccessDeniedException(AccessDeniedException { error: None, reason: Some(HarlAccessDenied), "
              "error_description: None, message: Some(\"m\"), meta: ErrorMetadata { code: "
              "Some(\"AccessDeniedException\"), message: Some(\"m\"), extras: Some({\"orv_request_id\": "
              "\"rid\"}) } "
              "})");
    // Checks identity and not just equal text: the source is the very object that shape() returns.
    // The cast to the base class makes both sides the same pointer type.
    EXPECT_EQ(e.source(), static_cast<const orv_kestro_types::Error*>(e.shape()));
    // The chain ends at the shape. Because the shape repeats the text of the error, error_chain
    // prints only display() for modelled errors.
    EXPECT_EQ(e.shape()->source(), nullptr);

    error_chain({"", {{"x-vlrn-errortype", "InvalidRequestException"}}, R"({"reason":"HARL_Other"})", ""},
                &e);
    // An unlisted reason is no failure. Its wire text is kept, so a value added by the service
    // later still reaches the caller.
    EXPECT_EQ(to_string(e.shape()->invalid_request_reason()),
              "Some(Unknown(UnknownVariantValue(\"HARL_Other\")))");
    // A reason in a kind without one is skipped like any unknown member; a numeric one fails.
    error_chain({"", {{"x-vlrn-errortype", "InvalidGrantException"}}, R"({"reason":5})", ""}, &e);
    EXPECT_EQ(e.display(), "InvalidGrantException");
    error_chain({"", {{"x-vlrn-errortype", "AccessDeniedException"}}, R"({"reason":5})", ""}, &e);
    EXPECT_TRUE(e.is_unhandled());

    // The wire text has to match exactly, letter case included, and the names are not always
    // derived from it: HARL_NotFoundException maps to HarlKeyNotFound. Text that does not match,
    // even an empty string, is kept as Unknown.
    const std::pair<std::string_view, std::string> reasons[] = {
        {"HARL_NotFoundException", "HarlKeyNotFound"},
        {"HARL_DisabledException", "HarlDisabledKey"},
        {"HARL_InvalidKeyUsageException", "HarlInvalidKeyUsage"},
        {"HARL_InvalidStateException", "HarlInvalidState"},
        {"harl_notfoundexception", "Unknown(UnknownVariantValue(\"harl_notfoundexception\"))"},
        {"", "Unknown(UnknownVariantValue(\"\"))"},
    };
    for (const auto& [wire, name] : reasons)
        EXPECT_EQ(to_string(InvalidRequestReason::from_wire(wire)), name);
    // The leading space is not trimmed, so a listed value with one in front of it becomes Unknown
    // too.
    EXPECT_EQ(to_string(AccessDeniedReason::from_wire(" HARL_AccessDeniedException")),
              "Unknown(UnknownVariantValue(\" HARL_AccessDeniedException\"))");

    // No kind is modelled as retryable.
    EXPECT_FALSE(e.retryable_error_kind().has_value());
}

// An unset secret prints the same text as a set one, so a log does not even reveal whether it was
// given. Members that are not redacted print None.
TEST(CreateTokenDebug, SecretsAreRedactedSetOrNot) {
    CreateTokenInput empty;
    EXPECT_EQ(
        to_string(empty),
        "CreateTokenInput { client_id: None, client_secret: \"*** Sensitive Data Redacted ***\", grant_type: "
        "None, device_code: None, code: None, refresh_token: \"*** Sensitive Data Redacted ***\", scope: "
        "None, "
        "redirect_uri: None, code_verifier: \"*** Sensitive Data Redacted ***\" }");
    CreateTokenInput set;
    // The three values share the ending -value, so the single search below finds a leak of any of
    // them.
    set.client_secret.emplace("cs-value");
    set.refresh_token.emplace("rt-value");
    set.code_verifier.emplace("cv-value");
    // Prints through the type-erased box, the form in which the serializer receives its input. The
    // box has to pass on to the input's own redacting debug form.
    const std::string text = to_string(orv_kestro_types::type_erasure::TypeErasedBox(std::move(set)));
    EXPECT_EQ(text.find("-value"), std::string::npos) << text;
}

}  // namespace
}  // namespace orv_sdk_ssooidc::operation::create_token
