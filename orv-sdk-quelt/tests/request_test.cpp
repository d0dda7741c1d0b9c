// The request writers: bodies in the service's member order, the request line and headers, and the
// redacted debug forms of the inputs.
#include <gtest/gtest.h>

#include "orv_kestro_types/config_bag.hpp"
#include "orv_sdk_quelt/operation/assume_role.hpp"
#include "orv_sdk_quelt/operation/assume_role_with_web_identity.hpp"

namespace orv_sdk_quelt::request_test {
namespace {

using operation::assume_role::AssumeRoleInput;
using operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityInput;
using types::PolicyDescriptorType;

// Gives the body as text so it can be compared with a literal. When bytes() returns null there is
// nothing in memory to view, and the placeholder then differs from every form body expected here.
std::string body_text(const orv_kestro_types::SdkBody& body) {
    const auto* bytes = body.bytes();
    return bytes ? std::string(bytes->view()) : std::string("<streaming>");
}

// Runs the body writer directly, without the serializer, so a mismatch points at the member
// encoding and not at headers or the request line.
std::string ar_body(const AssumeRoleInput& input) {
    auto body = operation::assume_role::write_assume_role_body(input);
    // EXPECT, not ASSERT: the fatal macros return without a value and so do not compile in a
    // function that returns a string. The next line therefore has to handle a failed result
    // itself, by returning an empty string.
    EXPECT_TRUE(body.has_value());
    return body ? body_text(*body) : std::string();
}

std::string wi_body(const AssumeRoleWithWebIdentityInput& input) {
    auto body = operation::assume_role_with_web_identity::write_assume_role_with_web_identity_body(input);
    EXPECT_TRUE(body.has_value());
    return body ? body_text(*body) : std::string();
}

TEST(AssumeRoleRequest, WorkedExampleRequestLineAndHeaders) {
    AssumeRoleInput input;
    input.role_arn = "role/demo";
    input.role_session_name = "s 1";
    // Makes the list present but empty, which differs from leaving it unset: it adds a bare
    // "PolicyArns=" to the body.
    input.policy_arns.emplace();
    orv_kestro_types::config_bag::ConfigBag bag;
    // The serializer takes its input type-erased, and the input is moved into the box, so it must
    // not be read after this call.
    auto request = operation::assume_role::AssumeRoleRequestSerializer().serialize_input(
        orv_kestro_types::type_erasure::TypeErasedBox(std::move(input)), bag);
    // Must be fatal, since every later check dereferences the request.
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method(), "POST");
    EXPECT_EQ(request->uri().as_string(), "/");
    const std::string body = body_text(request->body());
    EXPECT_EQ(body,
              "Action=AssumeRole&Version=2011-06-15&RoleArn=role%2Fdemo&RoleSessionName=s%201&PolicyArns=");
    // The size counts escaped bytes: 36 for action and version, 20 for "&RoleArn=role%2Fdemo", 22
    // for "&RoleSessionName=s%201" and 12 for "&PolicyArns=". The content-length header has to
    // state the same 90.
    EXPECT_EQ(body.size(), 90u);
    EXPECT_EQ(request->headers().get("content-length"), "90");
    EXPECT_EQ(request->headers().get("content-type"), "application/x-www-form-urlencoded");
}

TEST(AssumeRoleWithWebIdentityRequest, HeadersAndBody) {
    AssumeRoleWithWebIdentityInput input;
    // The trailing newline is part of the token and is sent as "%0A", not trimmed.
    input.web_identity_token.emplace("tok\n");
    orv_kestro_types::config_bag::ConfigBag bag;
    auto request = operation::assume_role_with_web_identity::AssumeRoleWithWebIdentityRequestSerializer()
                       .serialize_input(orv_kestro_types::type_erasure::TypeErasedBox(std::move(input)), bag);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(body_text(request->body()),
              "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&WebIdentityToken=tok%0A");
    // 51 bytes of action and version plus 24 for "&WebIdentityToken=tok%0A".
    EXPECT_EQ(request->headers().get("content-length"), "75");
}

TEST(AssumeRoleRequest, BodiesInMemberOrder) {
    AssumeRoleInput full;
    full.role_arn = "arn:x:iam::1:role/r+=&";
    // The two UTF-8 bytes of one character; each is escaped separately, giving "%C3%A9".
    full.role_session_name = "\xc3\xa9";
    // The first entry has no ARN and writes nothing, yet still uses up its index, so the second
    // comes out as member.2.
    full.policy_arns = std::vector<PolicyDescriptorType>{{std::nullopt}, {"p:2"}};
    full.policy = "{}";
    full.duration_seconds = -5;
    // Empty strings are still set values: the second tag writes "Key=" and "Value=" with nothing
    // after them, unlike an unset optional.
    full.tags = std::vector<types::Tag>{{"k", "v"}, {"", ""}};
    full.transitive_tag_keys = std::vector<std::string>{"a", "b"};
    full.external_id = "e";
    full.serial_number = "sn";
    full.token_code.emplace("123456");
    full.source_identity = "si";
    full.provided_contexts = std::vector<types::ProvidedContext>{{"pa", orv_kestro_types::WipingText("ca")},
                                                                 {std::nullopt, std::nullopt}};
    AssumeRoleInput empty_texts;
    empty_texts.role_arn = "";
    empty_texts.tags.emplace();
    // Zero and the empty ARN above count as set and are written; only unset members are left out.
    empty_texts.duration_seconds = 0;
    const std::pair<AssumeRoleInput, std::string_view> cases[] = {
        {AssumeRoleInput{}, "Action=AssumeRole&Version=2011-06-15"},
        {full,
         "Action=AssumeRole&Version=2011-06-15&RoleArn=arn%3Ax%3Aiam%3A%3A1%3Arole%2Fr%2B%3D%26"
         "&RoleSessionName=%C3%A9&PolicyArns.member.2.arn=p%3A2&Policy=%7B%7D&DurationSeconds=-5"
         "&Tags.member.1.Key=k&Tags.member.1.Value=v&Tags.member.2.Key=&Tags.member.2.Value="
         "&TransitiveTagKeys.member.1=a&TransitiveTagKeys.member.2=b&ExternalId=e&SerialNumber=sn"
         "&TokenCode=123456&SourceIdentity=si&ProvidedContexts.member.1.ProviderArn=pa"
         "&ProvidedContexts.member.1.ContextAssertion=ca"},
        {empty_texts, "Action=AssumeRole&Version=2011-06-15&RoleArn=&DurationSeconds=0&Tags="},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(ar_body(input), expected);
    EXPECT_EQ(ar_body(AssumeRoleInput{}).size(), 36u);
}

TEST(AssumeRoleWithWebIdentityRequest, BodiesInMemberOrder) {
    AssumeRoleWithWebIdentityInput full;
    full.role_arn = "r";
    full.role_session_name = "s";
    full.web_identity_token.emplace("a.b/c");
    full.provider_id = "pid";
    full.policy_arns = std::vector<PolicyDescriptorType>{{"x"}};
    full.policy = "p";
    // The largest signed 32-bit value, written in full as plain decimal digits.
    full.duration_seconds = 2147483647;
    const std::pair<AssumeRoleWithWebIdentityInput, std::string_view> cases[] = {
        {AssumeRoleWithWebIdentityInput{}, "Action=AssumeRoleWithWebIdentity&Version=2011-06-15"},
        {full,
         "Action=AssumeRoleWithWebIdentity&Version=2011-06-15&RoleArn=r&RoleSessionName=s"
         "&WebIdentityToken=a.b%2Fc&ProviderId=pid&PolicyArns.member.1.arn=x&Policy=p"
         "&DurationSeconds=2147483647"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(wi_body(input), expected);
    EXPECT_EQ(wi_body(AssumeRoleWithWebIdentityInput{}).size(), 51u);
}

TEST(QueltInputs, SecretsPrintRedacted) {
    AssumeRoleInput ar;
    ar.token_code.emplace("123456");
    ar.provided_contexts =
        std::vector<types::ProvidedContext>{{"pa", orv_kestro_types::WipingText("ctx-secret")}};
    const std::string printed = orv_kestro_types::debug::to_string(ar);
    // Absence alone would also hold if the field were not printed at all, so the checks below
    // require the redaction marker in its place.
    EXPECT_EQ(printed.find("123456"), std::string::npos);
    EXPECT_EQ(printed.find("ctx-secret"), std::string::npos);
    EXPECT_NE(printed.find("token_code: \"*** Sensitive Data Redacted ***\""), std::string::npos) << printed;
    // Redaction also has to reach structs nested in a list, while the provider ARN beside the
    // secret stays readable.
    EXPECT_NE(printed.find("ProvidedContext { provider_arn: Some(\"pa\"), context_assertion: \"*** Sensitive "
                           "Data Redacted ***\" }"),
              std::string::npos)
        << printed;
    AssumeRoleWithWebIdentityInput wi;
    wi.web_identity_token.emplace("secret-token");
    const std::string wprinted = orv_kestro_types::debug::to_string(wi);
    EXPECT_EQ(wprinted.find("secret-token"), std::string::npos);
    EXPECT_NE(wprinted.find("web_identity_token: \"*** Sensitive Data Redacted ***\""), std::string::npos);
}

}  // namespace
}  // namespace orv_sdk_quelt::request_test
