// The request side of GetRoleCredentials and the debug forms of its values.
#include "orv_kestro_http/query.hpp"
#include "orv_kestro_runtime_api/http/headers.hpp"
#include "orv_sdk_sso/operation/get_role_credentials.hpp"

namespace orv_sdk_sso {

namespace {
// Stands in for the secret itself in all three debug forms, which never look at the hidden field.
constexpr std::string_view kSensitive = "*** Sensitive Data Redacted ***";
}

void types::RoleCredentials::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("RoleCredentials")
        .field("access_key_id", access_key_id)
        .field("secret_access_key", kSensitive)
        .field("session_token", kSensitive)
        .field("expiration", expiration)
        .finish();
}

namespace operation::get_role_credentials {

namespace http = orv_kestro_runtime_api::http;
using api::result::InputBuildError;

void GetRoleCredentialsInput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("GetRoleCredentialsInput")
        .field("role_name", role_name)
        .field("account_id", account_id)
        .field("access_token", kSensitive)
        .finish();
}

void GetRoleCredentialsOutput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("GetRoleCredentialsOutput")
        .field("role_credentials", kSensitive)
        .field("_request_id", _request_id)
        .finish();
}

std::expected<http::Request, InputBuildError> write_get_role_credentials_request(
    const GetRoleCredentialsInput& input) {
    // Path and query only: scheme and host come later from the resolved endpoint.
    std::string uri = "/federation/credentials";
    // The fields are checked in query order, so an input lacking both names is reported for
    // role_name.
    if (!input.role_name || input.role_name->empty())
        return std::unexpected(InputBuildError::missing_field("role_name", "cannot be empty or unset"));
    // Encoding keeps a character such as "&" or "#" in the name from ending the value early and
    // changing the query.
    uri += "?role_name=" + orv_kestro_http::query::encode_query_value(*input.role_name);
    if (!input.account_id || input.account_id->empty())
        return std::unexpected(InputBuildError::missing_field("account_id", "cannot be empty or unset"));
    uri += "&account_id=" + orv_kestro_http::query::encode_query_value(*input.account_id);

    std::optional<http::HeaderValue> token;
    // A missing token is no error here: the request is then built without the bearer header.
    if (input.access_token) {
        // The token goes on the wire as it is but is never printed: a value no header can carry is
        // reported by a fixed text, and the header is marked sensitive for every debug form.
        auto value = http::HeaderValue::from_text(std::string(input.access_token->expose()));
        // For example "abc\ndef" is refused because of its line feed, before any request exists.
        if (!value) {
            return std::unexpected(InputBuildError::invalid_field(
                "access_token",
                "`*** Sensitive Data Redacted ***` cannot be used as a header value: failed to "
                "parse header value"));
        }
        value->set_sensitive(true);
        token = std::move(*value);
    }

    // The names arrive encoded, so only their length can make the URI unparsable.
    auto parsed = http::Uri::parse(uri);
    // The parser's error is kept as the source, so the caller sees why the URI was refused.
    if (!parsed)
        return std::unexpected(InputBuildError::other(std::make_unique<http::UriError>(parsed.error())));
    http::Request request(http::Method::get(), std::move(*parsed), orv_kestro_types::SdkBody::empty());
    if (token) {
        // The header name is a constant and the value has passed its check, so a refused insert is
        // a broken invariant and not an input error.
        if (!request.headers().insert(kBearerTokenHeader, std::move(*token)))
            orv_kestro_types::fatal("valid request");
    }
    return request;
}

std::expected<http::Request, BoxError> GetRoleCredentialsRequestSerializer::serialize_input(
    api::ser_de::Input input, orv_kestro_types::config_bag::ConfigBag&) const {
    auto typed = std::move(input).downcast<GetRoleCredentialsInput>();
    // The input arrives type-erased. Another type means the operation was wired wrongly, which no
    // caller could handle, so it goes to fatal; the dereference below relies on that call not
    // returning.
    if (!typed) orv_kestro_types::fatal("correct type");
    auto request = write_get_role_credentials_request(*typed);
    // Boxed to fit the serializer interface, which is shared by all operations and knows only
    // BoxError.
    if (!request) return std::unexpected(std::make_unique<InputBuildError>(std::move(request.error())));
    return std::move(*request);
}

}  // namespace operation::get_role_credentials
}  // namespace orv_sdk_sso
