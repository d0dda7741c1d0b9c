// The reply readers: success documents into outputs, error envelopes into typed errors, each as a
// table of bodies and what they read as.
#include <gtest/gtest.h>

#include "orv_kestro_xml/decode.hpp"
#include "orv_sdk_quelt/operation/assume_role.hpp"
#include "orv_sdk_quelt/operation/assume_role_with_web_identity.hpp"

namespace orv_sdk_quelt::reply_test {
namespace {

namespace http = orv_kestro_runtime_api::http;
using namespace operation::assume_role;
using namespace operation::assume_role_with_web_identity;

// Reports a test failure when a name or value is refused, since a header missing from the set
// would otherwise make a later check misleading.
http::Headers headers(std::vector<std::pair<std::string, std::string>> items = {}) {
    http::Headers h;
    for (const auto& [n, v] : items) EXPECT_TRUE(h.insert(n, v).has_value());
    return h;
}

// Puts the members inside a complete AssumeRole document with a default namespace, so the cases
// need to spell out only what they vary.
std::string wrap(std::string_view inner) {
    return "<AssumeRoleResponse xmlns=\"https://quelt.velmarnet.com/doc/2011-06-15/\"><AssumeRoleResult>" +
           std::string(inner) + "</AssumeRoleResult></AssumeRoleResponse>";
}

// The reading error's text (with its kind), or the read output's members.
std::string read_ar(std::string_view body) {
    // Status and headers are fixed, so the result depends on the body alone.
    auto out = read_assume_role_output(200, headers(), body);
    if (!out) {
        // Checked for every body that fails: a reply that cannot be read is an unhandled error
        // without a code, and the reason is found only in its source.
        EXPECT_EQ(out.error().kind(), AssumeRoleError::Kind::Unhandled);
        EXPECT_FALSE(out.error().meta().code().has_value());
        const auto* source = out.error().source();
        return "error: " + (source ? source->display() : std::string("?"));
    }
    // Only members that are present add text, so an empty result means a document that was read
    // but held nothing. Each part after the credentials starts with a space, which is why some
    // expected texts do too.
    std::string r;
    if (out->credentials) {
        const auto& c = *out->credentials;
        // Absent credential members read as empty strings and an absent expiration as the epoch,
        // so "creds(,,,1970-01-01T00:00:00Z)" stands for an empty Credentials element.
        r += "creds(" + c.access_key_id + "," + std::string(c.secret_access_key.expose()) + "," +
             std::string(c.session_token.expose()) + "," + c.expiration.display() + ")";
    }
    if (out->assumed_role_user)
        r += " user(" + out->assumed_role_user->assumed_role_id + "," + out->assumed_role_user->arn + ")";
    if (out->packed_policy_size) r += " size(" + std::to_string(*out->packed_policy_size) + ")";
    if (out->source_identity) r += " si(" + *out->source_identity + ")";
    return r;
}

// Shared by the integer rows, which all fail with the same text whatever is wrong with the number.
constexpr std::string_view kInt =
    "error: error parsing XML: expected (integer: `com.velmarnet.quelt#nonNegativeIntegerType`)";

TEST(AssumeRoleReply, SuccessBodies) {
    // A repeated element keeps its last value, so x then y gives y. Text is unescaped but not
    // trimmed, and an offset is converted: 12:00 at +02:00 becomes 10:00Z. A value ends at the
    // first thing that is not text, so a comment cuts "ab" to "a" and CDATA gives an empty value.
    // Unknown elements, prefixes and a byte order mark are passed over, and nothing after the
    // result element has to be well formed.
    const std::pair<std::string, std::string> cases[] = {
        {wrap("<Credentials><AccessKeyId>AK</AccessKeyId><SecretAccessKey>SK</"
              "SecretAccessKey><SessionToken>ST</"
              "SessionToken><Expiration>2024-05-01T12:00:00+02:00</Expiration></Credentials>"
              "<AssumedRoleUser><AssumedRoleId>ID:s</AssumedRoleId><Arn> a&amp;b </Arn></AssumedRoleUser>"
              "<PackedPolicySize>+7</PackedPolicySize><SourceIdentity>x</SourceIdentity><SourceIdentity>y</"
              "SourceIdentity>"),
         "creds(AK,SK,ST,2024-05-01T10:00:00Z) user(ID:s, a&b ) size(7) si(y)"},
        {wrap("<Credentials></Credentials>"), "creds(,,,1970-01-01T00:00:00Z)"},
        {wrap("<Credentials><AccessKeyId>AK</AccessKeyId></Credentials>"),
         "creds(AK,,,1970-01-01T00:00:00Z)"},
        {wrap("<PackedPolicySize>-3</PackedPolicySize>"), " size(-3)"},
        {wrap(
             "<Unknown><Deep><Deeper>t</Deeper></Deep></Unknown><SourceIdentity>a<!--c-->b</SourceIdentity>"),
         " si(a)"},
        {wrap("<SourceIdentity><![CDATA[x]]></SourceIdentity>"), " si()"},
        {wrap("<SourceIdentity> <x/></SourceIdentity>"), " si( )"},
        {"<AssumeRoleResponse><AssumeRoleResult/></AssumeRoleResponse>", ""},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?><!-- c --><q:AssumeRoleResponse "
         "xmlns:q=\"u\"><q:AssumeRoleResult>"
         "<q:SourceIdentity>p</q:SourceIdentity></q:AssumeRoleResult><q:ResponseMetadata/></"
         "q:AssumeRoleResponse>",
         " si(p)"},
        {"<AssumeRoleResponse><AssumeRoleResult><SourceIdentity>p</SourceIdentity></AssumeRoleResult><More>",
         " si(p)"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(read_ar(body), expected) << body;
}

TEST(AssumeRoleReply, UnreadableBodies) {
    // An empty or blank body has no root, while plain text or JSON is a parse error. Integers
    // allow no space, fraction or empty value, and 2147483648 is one above the largest signed
    // 32-bit number. A timestamp needs the T between date and time.
    const std::pair<std::string, std::string> cases[] = {
        {"", "error: error parsing XML: no root element"},
        {"  \n", "error: error parsing XML: no root element"},
        {"just text", "error: XML parse error"},
        {"{\"a\":1}", "error: XML parse error"},
        {wrap("<PackedPolicySize> 7</PackedPolicySize>"), std::string(kInt)},
        {wrap("<PackedPolicySize>7.0</PackedPolicySize>"), std::string(kInt)},
        {wrap("<PackedPolicySize></PackedPolicySize>"), std::string(kInt)},
        {wrap("<PackedPolicySize>2147483648</PackedPolicySize>"), std::string(kInt)},
        {wrap("<Credentials><Expiration>2024-05-01 12:00:00Z</Expiration></Credentials>"),
         "error: error parsing XML: expected (timestamp: `com.velmarnet.quelt#dateType`)"},
        {"\xff<a/>", "error: error parsing XML"},
    };
    for (const auto& [body, expected] : cases) EXPECT_EQ(read_ar(body), expected) << body;

    // Texts that name a start element: only the fixed part is checked.
    const std::pair<std::string, std::string> prefixes[] = {
        {"<ErrorResponse><Error><Code>C</Code></Error></ErrorResponse>",
         "error: error parsing XML: invalid root, expected AssumeRoleResponse got "},
        {"<AssumeRoleResponse><Other/><AssumeRoleResult/></AssumeRoleResponse>",
         "error: error parsing XML: invalid result, expected AssumeRoleResult got "},
        {"<AssumeRoleResponse></AssumeRoleResponse>",
         "error: error parsing XML: expected AssumeRoleResult tag"},
        {wrap("<SourceIdentity><x/></SourceIdentity>"),
         "error: error parsing XML: looking for a data element, found: "},
    };
    // Taking the start by the prefix's length is fine for shorter texts too: substr then returns
    // the whole text, and the comparison fails as it should.
    for (const auto& [body, prefix] : prefixes)
        EXPECT_EQ(read_ar(body).substr(0, prefix.size()), prefix) << body;
}

// Cut-off documents are errors: never credentials with members missing.
TEST(AssumeRoleReply, TruncatedBodiesAreErrors) {
    // Both keys are complete here, so an error below can come only from the cut.
    const std::string full =
        wrap("<Credentials><AccessKeyId>AK</AccessKeyId><SecretAccessKey>SK</SecretAccessKey></Credentials>");
    // The cuts fall between two members, before the closing Credentials tag, and inside the secret
    // key, where the body ends in "<SecretAccessKey>S". A reader that took what it had would
    // return half a key in the last case.
    for (std::size_t cut :
         {full.find("<SecretAccessKey>"), full.find("</Credentials>"), full.find("SK<") + 1}) {
        const std::string body = full.substr(0, cut);
        EXPECT_TRUE(read_ar(body).starts_with("error: ")) << body;
    }
    // Losing the last five characters damages only the closing root tag. The result element is
    // already complete by then, so the credentials are accepted.
    EXPECT_EQ(read_ar(full.substr(0, full.size() - 5)), "creds(AK,SK,,1970-01-01T00:00:00Z)");
}

// Covers where the request id comes from and what the output's debug text may show.
TEST(AssumeRoleReply, RequestIdAndRedactedDebug) {
    const std::string body = wrap(
        "<Credentials><AccessKeyId>AKID</AccessKeyId><SecretAccessKey>SECRET</SecretAccessKey>"
        "<SessionToken>TOKEN</SessionToken></Credentials>");
    // When both headers are present x-vlrn-requestid wins; x-vlr-request-id is used only without
    // it. With neither, the id stays absent and the reply still reads normally.
    const std::pair<std::vector<std::pair<std::string, std::string>>, std::optional<std::string>> cases[] = {
        {{{"x-vlrn-requestid", "a"}, {"x-vlr-request-id", "b"}}, "a"},
        {{{"x-vlr-request-id", "b"}}, "b"},
        {{}, std::nullopt},
    };
    for (const auto& [items, id] : cases) {
        auto out = read_assume_role_output(200, headers(items), body);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->_request_id, id);
    }
    auto out = read_assume_role_output(200, headers(), body);
    const std::string printed = orv_kestro_types::debug::to_string(*out);
    EXPECT_TRUE(printed.starts_with("AssumeRoleOutput { credentials: *** Sensitive Data Redacted ***, "))
        << printed;
    // The access key id is searched for as well, since the credentials print as one mask and not
    // member by member.
    for (std::string_view secret : {"SECRET", "TOKEN", "AKID"})
        EXPECT_EQ(printed.find(secret), std::string::npos);
}

// The members that only this operation has are read along with those it shares with AssumeRole,
// such as the credentials and the packed policy size.
TEST(AssumeRoleWithWebIdentityReply, ReadsItsOwnMembers) {
    const std::string body =
        "<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult>"
        "<SubjectFromWebIdentityToken>sub</SubjectFromWebIdentityToken><Provider>p</Provider>"
        "<Audience>aud</Audience><PackedPolicySize>5</PackedPolicySize>"
        "<Credentials><AccessKeyId>AK</AccessKeyId></Credentials>"
        "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>";
    auto out = read_assume_role_with_web_identity_output(200, headers(), body);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->subject_from_web_identity_token, "sub");
    EXPECT_EQ(out->provider, "p");
    EXPECT_EQ(out->audience, "aud");
    EXPECT_EQ(out->packed_policy_size, 5);
    EXPECT_EQ(out->credentials->access_key_id, "AK");
    // The helper builds an AssumeRole document, which has the same shape but another root name. It
    // must be refused and not read as an empty output.
    auto wrong = read_assume_role_with_web_identity_output(200, headers(), wrap(""));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(wrong.error().source()->display().starts_with(
        "error parsing XML: invalid root, expected AssumeRoleWithWebIdentityResponse got "));
}

// Type and RequestId are the same in each envelope, so the cases differ only in the code and
// message they pass in.
std::string envelope(std::string_view error_children) {
    return "<ErrorResponse><Error><Type>Sender</Type>" + std::string(error_children) +
           "</Error><RequestId>r</RequestId></ErrorResponse>";
}

// Puts everything a caller can ask of an error on one line, with a hyphen for what is absent. The
// error's own message and the one in its metadata are printed separately because they can differ,
// and the source appears only when there is one.
template <class E>
std::string describe(const E& e) {
    std::string r = e.display();
    r += " | code=" + std::string(e.code().value_or("-"));
    r += " | msg=" + e.message().value_or("-");
    r += " | meta.msg=" + e.meta().message().value_or("-");
    if (e.source()) r += " | source=" + e.source()->display();
    return r;
}

TEST(QueltErrorReply, AssumeRoleErrors) {
    // A code has to match exactly, so another letter case or a leading space gives an unhandled
    // error that keeps the code as it was sent. The error's name may differ from its code, as with
    // PackedPolicyTooLarge. The modelled message takes the lower case element N over M while the
    // metadata keeps M. InvalidIdentityToken belongs to the other operation and is unhandled here.
    const std::pair<std::string, std::string> cases[] = {
        {envelope("<Code>ExpiredTokenException</Code><Message>M</Message>"),
         "ExpiredTokenException: M | code=ExpiredTokenException | msg=M | meta.msg=M"},
        {envelope("<Code>ExpiredTokenException</Code>"),
         "ExpiredTokenException | code=ExpiredTokenException | msg=- | meta.msg=-"},
        {envelope("<Code>ExpiredTokenException</Code><Message>M</Message><message>N</message>"),
         "ExpiredTokenException: N | code=ExpiredTokenException | msg=N | meta.msg=M"},
        {envelope("<Code>MalformedPolicyDocument</Code>"),
         "MalformedPolicyDocumentException | code=MalformedPolicyDocument | msg=- | meta.msg=-"},
        {envelope("<Code>PackedPolicyTooLarge</Code>"),
         "PackedPolicyTooLargeException | code=PackedPolicyTooLarge | msg=- | meta.msg=-"},
        {envelope("<Code>RegionDisabledException</Code>"),
         "RegionDisabledException | code=RegionDisabledException | msg=- | meta.msg=-"},
        {envelope("<Code>C</Code><Message>M</Message>"),
         "unhandled error (C) | code=C | msg=- | meta.msg=M | source=Error { code: \"C\", message: \"M\" }"},
        {envelope("<Code>expiredtokenexception</Code>"),
         "unhandled error (expiredtokenexception) | code=expiredtokenexception | msg=- | meta.msg=- | "
         "source=Error { "
         "code: \"expiredtokenexception\" }"},
        {envelope("<Code> ExpiredTokenException</Code>"),
         "unhandled error ( ExpiredTokenException) | code= ExpiredTokenException | msg=- | meta.msg=- | "
         "source=Error { "
         "code: \" ExpiredTokenException\" }"},
        {envelope("<Code>InvalidIdentityToken</Code>"),
         "unhandled error (InvalidIdentityToken) | code=InvalidIdentityToken | msg=- | meta.msg=- | "
         "source=Error { "
         "code: \"InvalidIdentityToken\" }"},
        {envelope("<Message>M</Message>"),
         "unhandled error | code=- | msg=- | meta.msg=- | source=Error { message: \"M\" }"},
        {"", "unhandled error | code=- | msg=- | meta.msg=- | source=error parsing XML: no root element"},
        {"<Other><Error><Code>ExpiredTokenException</Code></Error></Other>",
         "unhandled error | code=- | msg=- | meta.msg=- | source=error parsing XML: expected ErrorResponse "
         "as root"},
    };
    for (const auto& [body, expected] : cases)
        EXPECT_EQ(describe(read_assume_role_error(400, headers(), body)), expected) << body;
}

TEST(QueltErrorReply, WebIdentityCodesAndRetryableKind) {
    // The left side is the code on the wire and the right side the display text, which for the IDP
    // errors shows two spellings of the name. The last row sends an error's name instead of its
    // code, and that is not recognised.
    const std::pair<std::string, std::string> cases[] = {
        {"IDPCommunicationError", "IdpCommunicationErrorException [IDPCommunicationErrorException]"},
        {"IDPRejectedClaim", "IdpRejectedClaimException [IDPRejectedClaimException]"},
        {"InvalidIdentityToken", "InvalidIdentityTokenException"},
        {"ExpiredTokenException", "ExpiredTokenException"},
        {"IdpCommunicationErrorException", "unhandled error (IdpCommunicationErrorException)"},
    };
    for (const auto& [code, display] : cases) {
        auto e =
            read_assume_role_with_web_identity_error(400, headers(), envelope("<Code>" + code + "</Code>"));
        EXPECT_EQ(e.display(), display);
        // Exactly one code is marked retryable. The others, including the unhandled one, must
        // report no kind.
        EXPECT_EQ(e.retryable_error_kind().has_value(), code == "IDPCommunicationError") << code;
    }
    auto idp = read_assume_role_with_web_identity_error(400, headers(),
                                                        envelope("<Code>IDPCommunicationError</Code>"));
    // This kind comes from the error and not from the status, which is 400 here. It lets a call be
    // retried although its status alone would not suggest it.
    EXPECT_EQ(idp.retryable_error_kind(), orv_kestro_types::retry::ErrorKind::ServerError);
}

TEST(QueltErrorReply, RequestIdExtraAndBrokenEnvelopes) {
    auto e = read_assume_role_error(400, headers({{"x-vlr-request-id", "rid"}}),
                                    envelope("<Code>ExpiredTokenException</Code>"));
    // The id comes from the response headers; the RequestId element inside the envelope, which
    // holds r, is not what is returned.
    EXPECT_EQ(e.meta().extra("orv_request_id"), "rid");
    // A half body: never a modelled error with what was read before the cut.
    const std::string full = envelope("<Code>ExpiredTokenException</Code><Message>M</Message>");
    // The tag <Message> has nine characters, so adding twelve keeps M and the first two characters
    // of the closing tag, and the body ends in "<Message>M</". The code had been read in full
    // before that point.
    auto cut = read_assume_role_error(400, headers(), full.substr(0, full.find("<Message>") + 12));
    EXPECT_EQ(cut.kind(), AssumeRoleError::Kind::Unhandled);
    EXPECT_FALSE(cut.code().has_value());
    // A child element inside Code makes the code unreadable, even though text follows it. The
    // error then has no code to show and the reason is in its source.
    auto child = read_assume_role_error(400, headers(), envelope("<Code><x/>C</Code>"));
    EXPECT_EQ(child.display(), "unhandled error");
    EXPECT_TRUE(
        child.source()->display().starts_with("error parsing XML: looking for a data element, found: "));
}

}  // namespace
}  // namespace orv_sdk_quelt::reply_test
