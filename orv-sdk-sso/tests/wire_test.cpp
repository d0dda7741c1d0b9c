// The portal's wire forms without a client: the request writer (query order and encoding, the
// bearer-token header and its refusals), the reply and error readers and the endpoint rules.
#include <gtest/gtest.h>

#include "orv_kestro_json/deserialize.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_sdk_keyvorav2/endpoint_lib/partition.hpp"
#include "orv_sdk_sso/config.hpp"
#include "orv_sdk_sso/config/endpoint.hpp"
#include "orv_sdk_sso/operation/get_role_credentials.hpp"

namespace orv_sdk_sso::wire_test {
namespace {

namespace op = operation::get_role_credentials;
namespace http = orv_kestro_runtime_api::http;

// Builds the operation input for the request tests. A nullopt argument leaves its field unset,
// while an empty string still sets it. The tables rely on that difference: an empty token is sent
// as an empty header, an absent one adds no header.
op::GetRoleCredentialsInput input(std::optional<std::string> role, std::optional<std::string> account,
                                  std::optional<std::string> token) {
    op::GetRoleCredentialsInput in;
    in.role_name = std::move(role);
    in.account_id = std::move(account);
    // The token field is filled only when a token was given, so input("r", "1", "") and input("r",
    // "1", std::nullopt) end up as two different inputs.
    if (token) in.access_token.emplace(*token);
    return in;
}

// ---- request

TEST(GetRoleCredentialsRequest, QueryAndHeaderOrRefusal) {
    // Each row fixes the whole outcome in one string. Encoding is per byte, so the two UTF-8 bytes
    // of é become %C3%A9. Length counts after encoding: 22000 slashes at three characters each
    // (%2F) make 66000, which is refused although the raw text is far shorter. Rows with two
    // faults pin the order of the checks: role name, then account id, then token.
    const struct {
        const char* name;
        op::GetRoleCredentialsInput in;
        std::string expected;  // "URI | token header" or "error: display"
    } cases[] = {
        {"plain", input("Admin", "123456789012", "tok"),
         "/federation/credentials?role_name=Admin&account_id=123456789012 | tok"},
        {"slash and space", input("a/b c", "1", "t"),
         "/federation/credentials?role_name=a%2Fb%20c&account_id=1 | t"},
        {"two bytes of one letter", input("é", "1", "t"),
         "/federation/credentials?role_name=%C3%A9&account_id=1 | t"},
        {"plus and the kept four", input("+~-._", "=&", "t"),
         "/federation/credentials?role_name=%2B~-._&account_id=%3D%26 | t"},
        {"empty token still sent", input("r", "1", ""),
         "/federation/credentials?role_name=r&account_id=1 | "},
        {"absent token adds no header", input("r", "1", std::nullopt),
         "/federation/credentials?role_name=r&account_id=1 | <none>"},
        {"a tab is sent", input("r", "1", "a\tb"), "/federation/credentials?role_name=r&account_id=1 | a\tb"},
        {"bytes above 0x7f are sent", input("r", "1", "t\xc3\xa9"),
         "/federation/credentials?role_name=r&account_id=1 | t\xc3\xa9"},
        {"both names absent: the role name is reported", input(std::nullopt, std::nullopt, "t"),
         "error: role_name was missing: cannot be empty or unset"},
        {"empty role name", input("", "1", "t"), "error: role_name was missing: cannot be empty or unset"},
        {"empty account id", input("r", "", "t"), "error: account_id was missing: cannot be empty or unset"},
        {"absent account id", input("r", std::nullopt, "t"),
         "error: account_id was missing: cannot be empty or unset"},
        {"a line feed in the token", input("r", "1", "sec\nret"),
         "error: invalid field in input: access_token (details: `*** Sensitive Data Redacted ***` cannot be "
         "used "
         "as a header value: failed to parse header value)"},
        {"a DEL byte in the token", input("r", "1", "sec\x7fret"),
         "error: invalid field in input: access_token (details: `*** Sensitive Data Redacted ***` cannot be "
         "used "
         "as a header value: failed to parse header value)"},
        {"the names are checked before the token", input("r", "", "sec\nret"),
         "error: account_id was missing: cannot be empty or unset"},
        {"a role name too long for a request URI", input(std::string(70000, 'x'), "1", "t"),
         "error: error during request construction: uri too long"},
        {"an account id too long once encoded", input("r", std::string(22000, '/'), "t"),
         "error: error during request construction: uri too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = op::write_get_role_credentials_request(c.in);
        if (!request) {
            // A refused request is compared through its full error chain, with the causes joined
            // by a colon. The "error: " prefix means a row that expects a URI fails here if the
            // writer refuses it.
            EXPECT_EQ("error: " + orv_kestro_types::display_chain(request.error()), c.expected);
            // The refused tokens are "sec" and "ret" around one bad byte, so either half turning
            // up in an error would be a leak. Both checks run for every refused row, so a new row
            // whose error text happens to contain "sec" or "ret" would fail here.
            EXPECT_EQ(request.error().display().find("sec"), std::string::npos);
            EXPECT_EQ(request.error().debug().find("ret"), std::string::npos);
            // There is no request to inspect after a refusal, so the checks below must be skipped.
            continue;
        }
        const auto token = request->headers().get("x-vlr-sso_bearer_token");
        EXPECT_EQ(std::string(request->uri().as_string()) + " | " + std::string(token.value_or("<none>")),
                  c.expected);
        EXPECT_EQ(request->method(), "GET");
        // This must be a fatal check because the next line dereferences the pointer. A failure
        // ends the whole test, so later rows do not run.
        ASSERT_NE(request->body().bytes(), nullptr);
        EXPECT_TRUE(request->body().bytes()->view().empty());
        // The token is the only header the writer may add. Any extra header, such as a content
        // type, would make the count differ from 1 with a token or 0 without one.
        EXPECT_EQ(request->headers().size(), token ? 1u : 0u);
    }
}

// The token has to stay out of each printed form yet still reach the wire, so the test checks the
// redaction and the stored header value together.
TEST(GetRoleCredentialsRequest, DebugFormsNeverShowTheToken) {
    auto in = input("Admin", "123456789012", "bearer-secret-1");
    EXPECT_EQ(orv_kestro_types::debug::to_string(in),
              "GetRoleCredentialsInput { role_name: Some(\"Admin\"), account_id: Some(\"123456789012\"), "
              "access_token: \"*** Sensitive Data Redacted ***\" }");
    auto request = op::write_get_role_credentials_request(in);
    ASSERT_TRUE(request.has_value());
    // The header map is printed on its own as well as inside the request, since each is a separate
    // way for the token to reach a log.
    for (const std::string& text : {request->debug(), orv_kestro_types::debug::to_pretty_string(*request),
                                    request->headers().debug()}) {
        EXPECT_EQ(text.find("bearer-secret-1"), std::string::npos) << text;
    }
    // Without this lookup the loop above would also pass if the token had never been put in the
    // request.
    EXPECT_EQ(request->headers().get("x-vlr-sso_bearer_token"), "bearer-secret-1");
}

// ---- replies

http::Headers headers(std::vector<std::pair<std::string, std::string>> pairs) {
    http::Headers h;
    for (const auto& [n, v] : pairs) {
        // A refused pair is reported and left out, and the rest are still added. The fatal ASSERT
        // macros cannot be used here because they return void and this function returns a value.
        if (!h.append(n, v)) ADD_FAILURE() << n;
    }
    return h;
}

// Flattens a reply into one comparable line: "error: " plus the chain when reading fails, "none"
// when there are no credentials, otherwise key id, secret, session token and expiration separated
// by spaces. A missing string prints as "-". The expiration is a plain number, so a missing or
// null one prints as 0.
std::string output_text(std::string_view body) {
    auto out = op::read_get_role_credentials_output(headers({{"x-vlrn-requestid", "rid"}}), body);
    if (!out) return "error: " + orv_kestro_types::display_chain(out.error());
    if (!out->role_credentials) return "none";
    const auto& c = *out->role_credentials;
    // The secret and the session token need expose() to give up their text, while the key id is
    // read directly.
    return c.access_key_id.value_or("-") + " " +
           (c.secret_access_key ? std::string(c.secret_access_key->expose()) : "-") + " " +
           (c.session_token ? std::string(c.session_token->expose()) : "-") + " " +
           std::to_string(c.expiration);
}

TEST(GetRoleCredentialsReply, SuccessBodies) {
    // An empty body reads like an empty object, unknown keys are skipped at any depth, and the
    // last of two duplicate keys wins. Numbers differ by how they are written: 9223372036854775808
    // is one past the i64 maximum and is refused as an integer, but the same value written as
    // 9.223372036854775808e18 is a float and is clamped to 9223372036854775807. The string "NaN"
    // is taken as a float and then refused because it is not a whole number.
    const std::pair<std::string, std::string> cases[] = {
        {"", "none"},
        {"{}", "none"},
        {R"({"other":{"x":[1,{"y":null}]}})", "none"},
        {R"({"roleCredentials":null})", "none"},
        {R"({"roleCredentials":{"accessKeyId":"AK","secretAccessKey":"S\/K","sessionToken":"T",)"
         R"("expiration":1700000000123}})",
         "AK S/K T 1700000000123"},
        {R"({"roleCredentials":{"accessKeyId":null,"expiration":null,"x":[{}]}})", "- - - 0"},
        {R"({"roleCredentials":{"expiration":1.7e12}})", "- - - 1700000000000"},
        {R"({"roleCredentials":{"expiration":-5}})", "- - - -5"},
        {R"({"roleCredentials":{"expiration":9223372036854775807}})", "- - - 9223372036854775807"},
        {R"({"roleCredentials":{"expiration":9.223372036854775808e18}})", "- - - 9223372036854775807"},
        {R"({"roleCredentials":{"accessKeyId":"A"},"roleCredentials":{"accessKeyId":"B"}})", "B - - 0"},
        {R"({"roleCredentials":{"expiration":1.5}})",
         "error: unhandled error: failed to parse JSON: expected i64, found a float that is not an integer"},
        {R"({"roleCredentials":{"expiration":9223372036854775808}})",
         "error: unhandled error: failed to parse JSON: expected i64, found an unsigned integer out of "
         "range"},
        {R"({"roleCredentials":{"expiration":"NaN"}})",
         "error: unhandled error: failed to parse JSON: expected i64, found a float that is not an integer"},
        {R"({"roleCredentials":{"accessKeyId":5}})",
         "error: unhandled error: failed to parse JSON: expected ValueString or ValueNull"},
        {R"({"roleCredentials":[]})",
         "error: unhandled error: failed to parse JSON: expected start object or null"},
        {"{}{}",
         "error: unhandled error: failed to parse JSON: found more JSON tokens after completing parsing"},
        {"[]", "error: unhandled error: failed to parse JSON: expected StartObject"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(output_text(body), expected) << body;
    }
    auto out = op::read_get_role_credentials_output(headers({{"x-vlrn-requestid", "rid"}}),
                                                    R"({"roleCredentials":{"secretAccessKey":"SECRET"}})");
    ASSERT_TRUE(out.has_value());
    // The output redacts the credentials as a whole, so not even the field names appear, while the
    // request id taken from the reply header stays readable.
    EXPECT_EQ(
        orv_kestro_types::debug::to_string(*out),
        "GetRoleCredentialsOutput { role_credentials: \"*** Sensitive Data Redacted ***\", _request_id: "
        "Some(\"rid\") }");
    // The credentials are also printed alone, because the outer redaction does not apply once a
    // caller prints the inner struct.
    EXPECT_EQ(orv_kestro_types::debug::to_string(*out->role_credentials).find("SECRET"), std::string::npos);
}

TEST(GetRoleCredentialsReply, ErrorDispatch) {
    using H = std::vector<std::pair<std::string, std::string>>;
    // The rows pin where the code comes from: the header first, then "code", then "__type". The
    // code is cut at a colon and loses a namespace ending in "#", so
    // "com.example#ResourceNotFoundException" becomes "ResourceNotFoundException". Matching is
    // case-sensitive. An empty header still counts as a code and hides the one in the body. If the
    // shape body cannot be read, the code found in the header is dropped too.
    const struct {
        const char* name;
        H h;
        std::string body;
        std::string display;
        std::string code;  // "<none>" when absent
    } cases[] = {
        {"header code with a URL, body message",
         {{"x-vlrn-errortype", "UnauthorizedException:http://x/y"}},
         R"({"message":"Session token not found or invalid"})",
         "UnauthorizedException: Session token not found or invalid",
         "UnauthorizedException"},
        {"__type with a namespace",
         {},
         R"({"__type":"com.example#ResourceNotFoundException"})",
         "ResourceNotFoundException",
         "ResourceNotFoundException"},
        {"code beats __type",
         {},
         R"({"__type":"ns#ResourceNotFoundException","code":"InvalidRequestException"})",
         "InvalidRequestException",
         "InvalidRequestException"},
        {"the header beats both",
         {{"x-vlrn-errortype", "TooManyRequestsException"}},
         R"({"__type":"ResourceNotFoundException","code":"InvalidRequestException"})",
         "TooManyRequestsException",
         "TooManyRequestsException"},
        {"lower case is unhandled",
         {},
         R"({"__type":"unauthorizedexception"})",
         "unhandled error (unauthorizedexception)",
         "unauthorizedexception"},
        {"an empty header code wins",
         {{"x-vlrn-errortype", ""}},
         R"({"__type":"UnauthorizedException"})",
         "unhandled error ()",
         ""},
        {"no code at all", {}, "", "unhandled error", "<none>"},
        {"an HTML body", {}, "<html>", "unhandled error", "<none>"},
        {"capital Message reaches the shape through the metadata",
         {},
         R"({"__type":"InvalidRequestException","Message":"bad"})",
         "InvalidRequestException: bad",
         "InvalidRequestException"},
        {"message beats Message",
         {},
         R"({"__type":"InvalidRequestException","Message":"b","message":"a"})",
         "InvalidRequestException: a",
         "InvalidRequestException"},
        {"a shape body that is not an object after its code came from the header",
         {{"x-vlrn-errortype", "UnauthorizedException"}},
         "[]",
         "unhandled error",
         "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row is const, so its headers are copied before the request id is added.
        auto h = c.h;
        h.emplace_back("x-vlr-request-id", "rid-7");
        const auto error = op::read_get_role_credentials_error(headers(h), c.body);
        EXPECT_EQ(error.display(), c.display);
        EXPECT_EQ(std::string(error.code().value_or("<none>")), c.code);
        if (!error.is_unhandled() || error.code()) {
            EXPECT_EQ(error.meta().extra("orv_request_id"), "rid-7");
        }
    }
    const auto shaped = op::read_get_role_credentials_error(
        headers({{"x-vlrn-errortype", "UnauthorizedException"}}), R"({"message":"m"})");
    // Compares pointers: the source of a modelled error is the shape object held by the error
    // itself, not a copy.
    EXPECT_EQ(shaped.source(), shaped.shape());
    EXPECT_TRUE(
        shaped.debug().starts_with("UnauthorizedException(UnauthorizedException { message: Some(\"m\"), "
                                   "meta: "))
        << shaped.debug();
    const auto html = op::read_get_role_credentials_error(headers({}), "<html>");
    ASSERT_NE(html.source(), nullptr);
    // For a body that is not JSON, the parse error must stay reachable as the source by its
    // concrete type, since the display text says only "unhandled error".
    EXPECT_NE(html.source()->downcast<orv_kestro_json::deserialize::DeserializeError>(), nullptr);
    EXPECT_TRUE(html.debug().starts_with("Unhandled(Unhandled { source: ")) << html.debug();
}

// ---- endpoint rules

std::string resolve(const config::endpoint::Params& params,
                    const orv_sdk_keyvorav2::endpoint_lib::PartitionResolver& p,
                    std::string* cause = nullptr) {
    orv_sdk_keyvorav2::endpoint_lib::EndpointDiagnostics diagnostics;
    auto out = config::endpoint::resolve_endpoint_rules(params, diagnostics, p);
    if (cause) *cause = diagnostics.last().value_or("<none>");
    if (!out) return "error: " + out.error();
    // The rules yield a bare URL, so every successful row also checks that no properties or
    // headers came with it.
    EXPECT_TRUE(out->properties().empty());
    EXPECT_TRUE(out->headers().empty());
    return std::string(out->url());
}

config::endpoint::Params params(std::optional<std::string> region, bool fips = false, bool dual = false,
                                std::optional<std::string> endpoint = std::nullopt) {
    // The helper takes fips before dual, but Params holds dual before fips. Both are bool, so a
    // swap would compile without complaint. For example, params("x", true) must give dual false
    // and fips true.
    return config::endpoint::Params{std::move(region), dual, fips, std::move(endpoint)};
}

TEST(SsoEndpoint, RulesOverTheBuiltInTable) {
    auto table = config::endpoint::load_partitions();
    ASSERT_TRUE(table.has_value());
    // A custom endpoint is returned unchanged, trailing slash included, and needs no region. With
    // both flags set the FIPS refusal comes first, and a missing region is reported before the
    // flags matter. FIPS changes the host to "sso-fips" and dual stack puts "api" before the
    // suffix, but us-gov-west-1 with FIPS alone keeps the plain host. The unknown zz-nowhere-9
    // still resolves, with the default suffix.
    const std::pair<config::endpoint::Params, std::string> cases[] = {
        {params("us-north-1"), "https://portal.sso.us-north-1.orvcloud.example"},
        {params("us-north-1", true), "https://portal.sso-fips.us-north-1.orvcloud.example"},
        {params("us-north-1", false, true), "https://portal.sso.us-north-1.api.orvcloud.example"},
        {params("us-north-1", true, true), "https://portal.sso-fips.us-north-1.api.orvcloud.example"},
        {params("us-gov-west-1"), "https://portal.sso.us-gov-west-1.orvcloud.example"},
        {params("us-gov-west-1", true), "https://portal.sso.us-gov-west-1.orvcloud.example"},
        {params("us-gov-west-1", true, true), "https://portal.sso-fips.us-gov-west-1.api.orvcloud.example"},
        {params("cn-north-1"), "https://portal.sso.cn-north-1.orvcloud.example.cn"},
        {params("zz-nowhere-9"), "https://portal.sso.zz-nowhere-9.orvcloud.example"},
        {params(std::nullopt, false, false, "http://x:1/p/"), "http://x:1/p/"},
        {params("us-north-1", false, false, "http://x:1"), "http://x:1"},
        {params(std::nullopt, true, true, "http://x:1"),
         "error: Invalid Configuration: FIPS and custom endpoint are not supported"},
        {params(std::nullopt, false, true, "http://x:1"),
         "error: Invalid Configuration: Dualstack and custom endpoint are not supported"},
        {params(std::nullopt), "error: Invalid Configuration: Missing Region"},
        {params(std::nullopt, true, true), "error: Invalid Configuration: Missing Region"},
    };
    for (const auto& [p, expected] : cases)
        EXPECT_EQ(resolve(p, *table), expected) << orv_kestro_types::debug::to_string(p);
}

TEST(SsoEndpoint, FailuresOfAReplacementTable) {
    // A single partition that covers only the region "x" and supports neither FIPS nor dual stack.
    // This reaches the refusals that the built-in table does not trigger above.
    auto table = orv_sdk_keyvorav2::endpoint_lib::parse_partitions_json(
        R"({"partitions":[{"id":"other","regionRegex":"^x$","regions":{},"outputs":{"name":"other",)"
        R"("dnsSuffix":"d",)"
        R"("dualStackDnsSuffix":"dd","supportsFIPS":false,"supportsDualStack":false,)"
        R"("implicitGlobalRegion":"x"}}]})");
    ASSERT_TRUE(table.has_value()) << table.error().display();
    // With both flags set, the combined message is expected rather than the FIPS one, so that case
    // has to be decided before the single-flag ones.
    const std::pair<config::endpoint::Params, std::string> cases[] = {
        {params("x", true, true),
         "error: FIPS and DualStack are enabled, but this partition does not support one or both"},
        {params("x", true), "error: FIPS is enabled but this partition does not support FIPS"},
        {params("x", false, true),
         "error: DualStack is enabled but this partition does not support DualStack"},
        {params("x"), "https://portal.sso.x.d"},
    };
    for (const auto& [p, expected] : cases) EXPECT_EQ(resolve(p, *table), expected);

    // A region nothing covers, with no "orv" partition to fall back on: rule 3 with its cause.
    std::string cause;
    EXPECT_EQ(resolve(params("y"), *table, &cause),
              "error: No rules matched these parameters. This is a bug. Params { region: Some(\"y\"), "
              "use_dual_stack: "
              "false, use_fips: false, endpoint: None }");
    EXPECT_EQ(cause, "no ORV partition!");
    // The table is moved into the resolver, so every direct use of it has to come before this
    // line.
    const config::endpoint::DefaultResolver resolver(std::move(*table));
    auto failed = resolver.resolve_endpoint(params("y"));
    ASSERT_FALSE(failed.has_value());
    // The resolver reports the same failure as the direct call, but carries the diagnostic as the
    // cause of its error, so the chain ends in ": no ORV partition!".
    EXPECT_EQ(orv_kestro_types::display_chain(*failed.error()),
              "No rules matched these parameters. This is a bug. Params { region: Some(\"y\"), "
              "use_dual_stack: false, "
              "use_fips: false, endpoint: None }: no ORV partition!");
}

}  // namespace
}  // namespace orv_sdk_sso::wire_test
