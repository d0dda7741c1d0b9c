// The reply reader, the error reader with its metadata, the request body, the shapes and the
// classifiers, each as a table of replies and what they read as.
#include <gtest/gtest.h>

#include "orv_kestro_runtime_api/client/interceptors/orchestrator_context.hpp"
#include "orv_sdk_keyvorav2/client_template/classifiers.hpp"
#include "orv_sdk_keyvorav2/client_template/json_errors.hpp"
#include "orv_sdk_keyvorav2/operation/describe_clusters.hpp"

namespace orv_sdk_keyvorav2::reader_test {
namespace {

using namespace operation::describe_clusters;
namespace http = orv_kestro_runtime_api::http;

// Builds the header set for both readers. The check on insert is non-fatal, so a rejected name or
// value marks the test as failed while the loop goes on with the remaining pairs.
http::Headers headers(std::vector<std::pair<std::string, std::string>> items = {}) {
    http::Headers h;
    for (const auto& [n, v] : items) EXPECT_TRUE(h.insert(n, v).has_value());
    return h;
}

// The reading error's text, or the debug form of what was read.
std::string read(std::string_view body) {
    // No headers are passed, which is why the expected success texts all show _request_id: None.
    auto out = parse_describe_clusters_output(body, headers());
    if (out) return orv_kestro_types::debug::to_string(*out);
    // The outer error prints only "unhandled error" for a parse failure; the detail the tables
    // compare sits in its source. A null source becomes "?" so that a missing cause shows up as a
    // mismatch instead of a null dereference.
    const auto* source = out.error().source();
    EXPECT_TRUE(out.error().is_unhandled());
    EXPECT_EQ(out.error().display(), "unhandled error");
    const auto* de = source ? source->downcast<orv_kestro_json::deserialize::DeserializeError>() : nullptr;
    // For the Custom kind the bare message is compared; other kinds, and sources that are not a
    // DeserializeError, fall through to display().
    if (de && de->kind() == orv_kestro_json::deserialize::DeserializeError::Kind::Custom)
        return "error: " + de->message();
    return "error: " + (source ? source->display() : std::string("?"));
}

// An empty body reads as an output with nothing set, but blanks, null or an array fail because an
// object must start. Explicit null leaves a member None, while [] gives Some([]). An Hsm without
// HsmId, or with a null one, and a Tag without Key fail the whole reply with "Response was
// invalid".
TEST(DescribeClustersReader, SuccessBodies) {
    const struct {
        std::string body;
        std::string expected;
    } cases[] = {
        {"", "DescribeClustersOutput { clusters: None, next_token: None, _request_id: None }"},
        {"null", "error: expected StartObject"},
        {"  ", "error: expected StartObject"},
        {"[]", "error: expected StartObject"},
        {"{} {}", "error: found more JSON tokens after completing parsing"},
        {R"({"Clusters":null,"NextToken":"t"})",
         R"(DescribeClustersOutput { clusters: None, next_token: Some("t"), _request_id: None })"},
        {R"({"Clusters":[]})",
         "DescribeClustersOutput { clusters: Some([]), next_token: None, _request_id: None }"},
        {R"({"Clusters":["x"]})", "error: expected start object or null"},
        {R"({"Clusters":{}})", "error: expected start array or null"},
        {R"({"Clusters":[{"Hsms":[{"EniIp":"1.2.3.4"}]}]})", "error: Response was invalid"},
        {R"({"Clusters":[{"Hsms":[{"HsmId":null}]}]})", "error: Response was invalid"},
        {R"({"Clusters":[{"TagList":[{"Value":"v"}]}]})", "error: Response was invalid"},
        {R"({"Clusters":[{"State":3}]})", "error: expected ValueString or ValueNull"},
        {R"({"Clusters":[{"CreateTimestamp":"1"}]})",
         "error: only `Infinity`, `-Infinity`, `NaN` can represent a float as a string but found `1`"},
        {R"({"Clusters":[{"SubnetMapping":{"a":1}}]})", "error: expected ValueString or ValueNull"},
        {R"({"Clusters":[{)", "error: Error at offset 14: unexpected end of stream"},
    };
    for (const auto& c : cases) {
        const std::string got = read(c.body);
        if (c.expected.starts_with("error: ")) {
            // substr(7) drops the "error: " prefix, so the expected text may also sit at the end
            // of a longer message, such as one that begins with an offset. In the truncated case
            // the offset 14 is the length of the body, the point where input ran out.
            EXPECT_TRUE(got.starts_with(c.expected) || got.ends_with(c.expected.substr(7)))
                << c.body << " -> " << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.body;
        }
    }
}

TEST(DescribeClustersReader, MembersEnumerationsNullsAndUnknownMembers) {
    auto out = parse_describe_clusters_output(
        R"({"Skip":{"a":[1,{"b":[]}]},"Clusters":[null,{"Cluster\u0049d":"c-1","State":"active",)"
        R"("Mode":"FIPS",)"
        R"("CreateTimestamp":1.5,"PreCoPassword":"secret","SubnetMapping":{"a":"x","a":"y","b":null},)"
        R"("Hsms":[{"HsmId":"h","State":""},{"HsmId":"h2","State":"DEGRADED","EniIp":"10.0.0.7",)"
        R"("Extra":[[]]}],)"
        R"("TagList":[{"Key":"k","Value":"v"}],"BackupRetentionPolicy":{"Type":"DAYS","Value":"7"},)"
        R"("Certificates":{"ClusterCsr":"csr"},"NetworkType":"IPV6"}],"NextToken":"n"})",
        headers({{"x-vlr-request-id", "rid"}}));
    // Fatal assertions guard the dereferences below: out must hold a value, and clusters must not
    // be empty before front() is called.
    ASSERT_TRUE(out.has_value()) << out.error().debug();
    // The reply lists two elements, null and an object; the null is dropped rather than kept as an
    // empty cluster.
    ASSERT_EQ(out->clusters->size(), 1u);
    const auto& c = out->clusters->front();
    EXPECT_EQ(c.cluster_id, "c-1");
    // An unrecognised enumeration value is not an error. Its text is kept verbatim in Unknown, so
    // a value added by the service later still reads.
    EXPECT_EQ(orv_kestro_types::debug::to_string(c.state), R"(Some(Unknown(UnknownVariantValue("active"))))");
    EXPECT_EQ(c.mode, types::ClusterMode::Kind::Fips);
    EXPECT_EQ(orv_kestro_types::debug::to_string(c.network_type),
              R"(Some(Unknown(UnknownVariantValue("IPV6"))))");
    // The timestamp 1.5 splits into 1 second and 500000000 nanoseconds.
    EXPECT_EQ(c.create_timestamp->secs(), 1);
    EXPECT_EQ(c.create_timestamp->subsec_nanos(), 500000000u);
    // The map source has "a" twice and a null "b". The later "a" replaces the earlier one, and the
    // null entry is left out, so one entry remains.
    EXPECT_EQ(c.subnet_mapping->size(), 1u);
    EXPECT_EQ(c.subnet_mapping->at("a"), "y");
    EXPECT_EQ(c.hsms->size(), 2u);
    // An empty string counts as a present, unknown value, not as None.
    EXPECT_EQ(orv_kestro_types::debug::to_string(c.hsms->at(0).state),
              R"(Some(Unknown(UnknownVariantValue(""))))");
    EXPECT_EQ(orv_kestro_types::debug::to_string(c.hsms->at(1).state), "Some(Degraded)");
    EXPECT_EQ(c.tag_list->at(0).value, "v");
    EXPECT_EQ(c.backup_retention_policy->value, "7");
    EXPECT_EQ(c.certificates->cluster_csr, "csr");
    EXPECT_EQ(out->next_token, "n");
    EXPECT_EQ(out->_request_id, "rid");
    // The password must not appear in debug text, and the placeholder must, which shows that the
    // member is still printed in redacted form.
    const std::string debug = orv_kestro_types::debug::to_string(c);
    EXPECT_EQ(debug.find("secret"), std::string::npos) << debug;
    EXPECT_NE(debug.find("*** Sensitive Data Redacted ***"), std::string::npos);
}

// Both bodies are balanced JSON, so the failure has to come from their depth. A reader that
// recursed without a limit could exhaust the stack here and take down the test process.
TEST(DescribeClustersReader, HostileNestingIsAnErrorNotACrash) {
    const std::size_t depth = 100000;
    std::string body = R"({"Unknown":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    auto out = parse_describe_clusters_output(body, headers());
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().is_unhandled());
    // The first body nests arrays under an unknown top-level member; this one nests objects under
    // an unknown member of a cluster, so skipping is checked at both levels.
    std::string objects = R"({"Clusters":[{"X":)";
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1";
    objects += std::string(depth, '}');
    objects += "}]}";
    EXPECT_FALSE(parse_describe_clusters_output(objects, headers()));
}

// The status is fixed at 400, so the display text varies only with the headers and the body.
std::string error_text(std::string_view body, std::vector<std::pair<std::string, std::string>> h = {}) {
    return read_describe_clusters_error(400, headers(std::move(h)), body).display();
}

// The error type header wins over the body, and code wins over __type in either order. An empty
// body is fine with the header, but a malformed one, or a non-string Message, gives a plain
// unhandled error even when the code is known. An escaped message key is recognised, an escaped
// code key is not. "a#" leaves an empty code, shown as "()", unlike no code at all.
TEST(DescribeClustersErrors, CodesMessagesAndUnhandled) {
    using H = std::vector<std::pair<std::string, std::string>>;
    const struct {
        std::string body;
        H headers;
        std::string display;
    } cases[] = {
        {R"({"__type":"ns#KeyvoraAccessDeniedException","message":"denied"})",
         {},
         "KeyvoraAccessDeniedException: denied"},
        {R"({"__type":"KeyvoraInternalFailureException","Message":"m"})",
         {},
         "KeyvoraInternalFailureException: m"},
        {R"({"__type":"KeyvoraInvalidRequestException","errorMessage":"e"})",
         {},
         "KeyvoraInvalidRequestException: e"},
        {R"({"__type":"KeyvoraServiceException"})", {}, "KeyvoraServiceException"},
        {R"({"code":"KeyvoraTagException:extra","__type":"x"})", {}, "KeyvoraTagException"},
        {R"({"__type":"x","code":"KeyvoraTagException"})", {}, "KeyvoraTagException"},
        {R"({"__type":"KeyvoraTagException"})",
         {{"x-vlrn-errortype", "KeyvoraServiceException"}},
         "KeyvoraServiceException"},
        {"", {{"x-vlrn-errortype", "KeyvoraServiceException"}}, "KeyvoraServiceException"},
        {R"({"__type":"Nope:x"})", {}, "unhandled error (Nope)"},
        {R"({"__type":"keyvoraservicexception"})", {}, "unhandled error (keyvoraservicexception)"},
        {R"({"__type":"a#"})", {}, "unhandled error ()"},
        {R"({"message":"no code"})", {}, "unhandled error"},
        {"<html>", {}, "unhandled error"},
        {"[]", {}, "unhandled error"},
        {"[]", {{"x-vlrn-errortype", "KeyvoraServiceException"}}, "unhandled error"},
        {R"({"__type":"KeyvoraServiceException"} {})", {}, "unhandled error"},
        {R"({"__type":"KeyvoraServiceException","Message":1})", {}, "unhandled error"},
        {R"({"__type":"KeyvoraServiceException","Message":"M","message":"m"})",
         {},
         "KeyvoraServiceException: M"},
        {R"({"__type":"KeyvoraServiceException","Message":null,"message":"m"})",
         {},
         "KeyvoraServiceException: m"},
        {R"({"__type":"KeyvoraServiceException","Mess\u0061ge":"esc"})", {}, "KeyvoraServiceException: esc"},
        {R"({"c\u006fde":"KeyvoraServiceException"})", {}, "unhandled error"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.body, c.headers), c.display) << c.body;

    // With both request id headers present, x-vlrn-requestid supplies the id. An unmodelled code
    // is still readable through code(), but yields no retry kind.
    auto e = read_describe_clusters_error(
        400, headers({{"x-vlrn-requestid", "a"}, {"x-vlr-request-id", "b"}}), R"({"__type":"Nope"})");
    EXPECT_EQ(e.meta().extra("orv_request_id"), "a");
    EXPECT_EQ(e.code(), "Nope");
    EXPECT_FALSE(e.retryable_error_kind());
    EXPECT_EQ(client_template::sanitize_error_code("namespace#Name:rest#more"), "Name");
    // The cut at the colon comes before the cut at the hash: "a:b#c" becomes "a". In the opposite
    // order it would give "c".
    EXPECT_EQ(client_template::sanitize_error_code("a:b#c"), "a");
}

// Unset members are omitted, yet set but empty ones are written: an empty map as {} and an empty
// list as []. MaxResults is written as given, including 0 and -1, with no range check, and quotes
// inside values are escaped.
TEST(DescribeClustersRequest, BodyMembers) {
    const struct {
        DescribeClustersInput input;
        std::string body;
    } cases[] = {
        {{}, "{}"},
        {{Filters{}, std::nullopt, std::nullopt}, R"({"Filters":{}})"},
        {{Filters{{"k", {}}}, std::nullopt, std::nullopt}, R"({"Filters":{"k":[]}})"},
        {{Filters{{"clusterIds", {"c\"1"}}}, "t", -1},
         R"({"Filters":{"clusterIds":["c\"1"]},"NextToken":"t","MaxResults":-1})"},
        {{std::nullopt, std::nullopt, 0}, R"({"MaxResults":0})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_describe_clusters_input(c.input), c.body);
}

TEST(Shapes, BuildersAndEnumerations) {
    // Both members are missing here, but build() reports only key.
    EXPECT_EQ(types::TagBuilder{}.build().error().display(),
              "key was missing: key was not specified but it is required when building Tag");
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    EXPECT_EQ((types::TagBuilder{"k", std::nullopt}.build().error().display()),
              "value was missing: value was not specified but it is required when building Tag");
    // Setting hsm_id alone is enough for build() to succeed; the other members are optional.
    types::HsmBuilder hsm;
    hsm.hsm_id = "h";
    EXPECT_TRUE(std::move(hsm).build().has_value());
    EXPECT_EQ(types::HsmBuilder{}.build().error().display(),
              "hsm_id was missing: hsm_id was not specified but it is required when building Hsm");
    EXPECT_EQ(types::ClusterState::from_str("UPDATE_IN_PROGRESS"),
              types::ClusterState::Kind::UpdateInProgress);
    // A known value converts back to the same text it was read from.
    EXPECT_EQ(types::HsmState::from_str("ACTIVE").as_str(), "ACTIVE");
    EXPECT_EQ(types::BackupPolicy::from_str("DEFAULT"), types::BackupPolicy::Kind::Default);
}

}  // namespace
}  // namespace orv_sdk_keyvorav2::reader_test
