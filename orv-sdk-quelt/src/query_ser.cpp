// The request writers of both operations: a form body in the service's fixed member order, sent as
// "POST /" with its content type and length.
#include "orv_kestro_http/query_writer.hpp"
#include "orv_sdk_quelt/operation/assume_role.hpp"
#include "orv_sdk_quelt/operation/assume_role_with_web_identity.hpp"

namespace orv_sdk_quelt {
namespace {

namespace http = orv_kestro_runtime_api::http;
using orv_kestro_http::query_writer::QueryBodyWriter;
using orv_kestro_http::query_writer::QueryParamWriter;
using orv_kestro_types::SdkBody;
using orv_kestro_types::SerializationError;
// Both operations pass this to QueryBodyWriter::start, so they share one protocol version.
constexpr std::string_view kQueltVersion = "2011-06-15";

// An entry without an arn still takes its place in the list but gets no arn child.
void write_policy_descriptor_entry(QueryParamWriter w, const types::PolicyDescriptorType& e) {
    if (e.arn) w.child("arn").write_text(*e.arn);
}

// Key and Value are not optional, so both are written even when they hold an empty string.
void write_tag_entry(QueryParamWriter w, const types::Tag& e) {
    w.child("Key").write_text(e.key);
    w.child("Value").write_text(e.value);
}

// The assertion is kept in a wrapper, and expose() unwraps it for the request body.
void write_provided_context_entry(QueryParamWriter w, const types::ProvidedContext& e) {
    if (e.provider_arn) w.child("ProviderArn").write_text(*e.provider_arn);
    if (e.context_assertion) w.child("ContextAssertion").write_text(e.context_assertion->expose());
}

// Distinguishes an unset list, which writes nothing, from a present but empty one, which still
// opens and closes a list writer. The entry callback gets a fresh writer for each element, in
// vector order.
template <class T, class F>
void write_list(const QueryBodyWriter& body, std::string_view name, const std::optional<std::vector<T>>& list,
                F&& entry) {
    if (!list) return;
    auto writer = body.param(name).begin_list(false);
    for (const auto& e : *list) entry(writer.next_entry(), e);
    writer.close();
}

void write_text(const QueryBodyWriter& body, std::string_view name, const std::optional<std::string>& v) {
    if (v) body.param(name).write_text(*v);
}

// The value goes through neg_int whatever its sign, so 3600 takes the same route as a negative
// number would. No range is checked here.
void write_duration(const QueryBodyWriter& body, const std::optional<std::int32_t>& v) {
    if (v) body.param("DurationSeconds").write_number(orv_kestro_types::number::Number::neg_int(*v));
}

/// POST / with the body, its content type and its length; headers already present are kept.
http::Request query_request(SdkBody body) {
    // Only the path is set here; this function does not deal with the host. The input is constant,
    // so a parse failure is treated as fatal rather than returned.
    auto uri = http::Uri::parse("/");
    if (!uri) orv_kestro_types::fatal("valid request");
    // Has to be read before the next statement moves the body into the request.
    const auto length = body.content_length();
    http::Request request(http::Method::post(), std::move(*uri), std::move(body));
    auto& headers = request.headers();
    auto add_default = [&](std::string_view name, std::string_view value) {
        if (headers.contains_key(name)) return;
        if (auto r = headers.insert(name, value); !r) orv_kestro_types::fatal("valid request");
    };
    add_default("content-type", "application/x-www-form-urlencoded");
    // A body whose length is unknown gets no content-length header. The string made by to_string
    // lives until the call returns, long enough for the view passed in.
    if (length) add_default("content-length", std::to_string(*length));
    return request;
}

}  // namespace

namespace operation::assume_role {

// Unset members are left out of the body entirely. The order of these calls is the order in the
// form, so a new member has to be placed deliberately rather than simply appended.
std::expected<SdkBody, SerializationError> write_assume_role_body(const AssumeRoleInput& input) {
    std::string out;
    // The writer appends to `out` by reference, so `out` must stay in place until the last member
    // is written and may be moved only in the return.
    const auto body = QueryBodyWriter::start(out, "AssumeRole", kQueltVersion);
    write_text(body, "RoleArn", input.role_arn);
    write_text(body, "RoleSessionName", input.role_session_name);
    write_list(body, "PolicyArns", input.policy_arns, write_policy_descriptor_entry);
    write_text(body, "Policy", input.policy);
    write_duration(body, input.duration_seconds);
    write_list(body, "Tags", input.tags, write_tag_entry);
    // Each key is written directly as the entry's text, without the Key and Value children that
    // Tags uses.
    write_list(body, "TransitiveTagKeys", input.transitive_tag_keys,
               [](QueryParamWriter w, const std::string& key) { w.write_text(key); });
    write_text(body, "ExternalId", input.external_id);
    write_text(body, "SerialNumber", input.serial_number);
    if (input.token_code) body.param("TokenCode").write_text(input.token_code->expose());
    write_text(body, "SourceIdentity", input.source_identity);
    write_list(body, "ProvidedContexts", input.provided_contexts, write_provided_context_entry);
    return SdkBody::from_string(std::move(out));
}

// The input arrives type-erased. A wrong type means the operation was wired to the wrong
// serializer and is fatal, while a failure to write the body is returned as an ordinary boxed
// error.
std::expected<http::Request, orv_kestro_types::BoxError> AssumeRoleRequestSerializer::serialize_input(
    orv_kestro_runtime_api::client::ser_de::Input input, orv_kestro_types::config_bag::ConfigBag&) const {
    auto typed = std::move(input).downcast<AssumeRoleInput>();
    if (!typed) orv_kestro_types::fatal("correct type");
    auto body = write_assume_role_body(*typed);
    if (!body) return std::unexpected(std::make_unique<SerializationError>(std::move(body.error())));
    return query_request(std::move(*body));
}

// The token code is replaced by a fixed marker, set or not. Its quotes are part of the text, so it
// prints like a string value.
void AssumeRoleInput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("AssumeRoleInput")
        .field("role_arn", role_arn)
        .field("role_session_name", role_session_name)
        .field("policy_arns", policy_arns)
        .field("policy", policy)
        .field("duration_seconds", duration_seconds)
        .field("tags", tags)
        .field("transitive_tag_keys", transitive_tag_keys)
        .field("external_id", external_id)
        .field("serial_number", serial_number)
        .field_with(
            "token_code",
            [](orv_kestro_types::debug::Formatter& g) { g.write_str("\"*** Sensitive Data Redacted ***\""); })
        .field("source_identity", source_identity)
        .field("provided_contexts", provided_contexts)
        .finish();
}

}  // namespace operation::assume_role

namespace operation::assume_role_with_web_identity {

// Compared with AssumeRole, this adds the token and ProviderId, and has no tags, external id,
// serial number, source identity or provided contexts. The token is unwrapped only here, as it
// enters the body.
std::expected<SdkBody, SerializationError> write_assume_role_with_web_identity_body(
    const AssumeRoleWithWebIdentityInput& input) {
    std::string out;
    const auto body = QueryBodyWriter::start(out, "AssumeRoleWithWebIdentity", kQueltVersion);
    write_text(body, "RoleArn", input.role_arn);
    write_text(body, "RoleSessionName", input.role_session_name);
    if (input.web_identity_token)
        body.param("WebIdentityToken").write_text(input.web_identity_token->expose());
    write_text(body, "ProviderId", input.provider_id);
    write_list(body, "PolicyArns", input.policy_arns, write_policy_descriptor_entry);
    write_text(body, "Policy", input.policy);
    write_duration(body, input.duration_seconds);
    return SdkBody::from_string(std::move(out));
}

// Keeps the same split as the AssumeRole serializer: a type mismatch is fatal, a write error is
// returned.
std::expected<http::Request, orv_kestro_types::BoxError>
AssumeRoleWithWebIdentityRequestSerializer::serialize_input(
    orv_kestro_runtime_api::client::ser_de::Input input, orv_kestro_types::config_bag::ConfigBag&) const {
    auto typed = std::move(input).downcast<AssumeRoleWithWebIdentityInput>();
    if (!typed) orv_kestro_types::fatal("correct type");
    auto body = write_assume_role_with_web_identity_body(*typed);
    if (!body) return std::unexpected(std::make_unique<SerializationError>(std::move(body.error())));
    return query_request(std::move(*body));
}

}  // namespace operation::assume_role_with_web_identity

// Needed because AssumeRoleInput prints its provided contexts through this method; the assertion
// would otherwise show up in that output.
void types::ProvidedContext::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("ProvidedContext")
        .field("provider_arn", provider_arn)
        .field_with(
            "context_assertion",
            [](orv_kestro_types::debug::Formatter& g) { g.write_str("\"*** Sensitive Data Redacted ***\""); })
        .finish();
}

}  // namespace orv_sdk_quelt
