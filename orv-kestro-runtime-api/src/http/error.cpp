/*
 * Turns HTTP errors into text, in a readable display() form and a structural debug() form.
 * HttpError carries a kind that selects the message, and may also hold a source error or the
 * details of a header that was not UTF-8. In that last case both of its forms pass the work on to
 * NonUtf8Header.
 */
#include "orv_kestro_runtime_api/http/error.hpp"

namespace orv_kestro_runtime_api::http {

std::string NonUtf8Header::display() const {
    // The value is known not to be valid UTF-8, so it is converted lossily to keep the message
    // readable, and the index points at the offending octet. A value checked without its header
    // name prints as `<unknown>`.
    return "header `" + name.value_or("<unknown>") + "=" + orv_kestro_types::utf8_lossy(value) +
           "` contains non-UTF8 octet at index " + std::to_string(error.valid_up_to);
}

std::string NonUtf8Header::debug() const {
    std::string bytes = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i) bytes += ", ";
        // Bytes print as unsigned numbers, so 'a' followed by 0xFF gives "[97, 255]". Without the
        // cast, 0xFF would print as -1 where char is signed.
        bytes += std::to_string(static_cast<unsigned char>(value[i]));
    }
    bytes += "]";
    return "NonUtf8Header { error: " + error.debug() + ", value: " + bytes +
           ", name: " + (name ? "Some(\"" + *name + "\")" : std::string("None")) + " }";
}

HttpError HttpError::non_utf8_header(NonUtf8Header header) {
    HttpError e(HttpErrorKind::NonUtf8Header, nullptr);
    // Filled in together with the kind, because display() dereferences header_ for this kind
    // without testing it.
    e.header_ = std::move(header);
    return e;
}

std::string_view kind_name(HttpErrorKind kind) noexcept {
    switch (kind) {
        case HttpErrorKind::InvalidExtensions:
            return "InvalidExtensions";
        case HttpErrorKind::InvalidHeaderName:
            return "InvalidHeaderName";
        case HttpErrorKind::InvalidHeaderValue:
            return "InvalidHeaderValue";
        case HttpErrorKind::InvalidStatusCode:
            return "InvalidStatusCode";
        case HttpErrorKind::InvalidUri:
            return "InvalidUri";
        case HttpErrorKind::InvalidUriParts:
            return "InvalidUriParts";
        case HttpErrorKind::MissingAuthority:
            return "MissingAuthority";
        case HttpErrorKind::MissingScheme:
            return "MissingScheme";
        case HttpErrorKind::NonUtf8Header:
            return "NonUtf8Header";
    }
    // Reached only by a value that matches none of the cases, since each case returns.
    return "";
}

std::string HttpError::display() const {
    switch (kind_) {
        case HttpErrorKind::InvalidExtensions:
            return "Extensions were provided during initialization. This prevents the request format from "
                   "being converted.";
        case HttpErrorKind::InvalidHeaderName:
            return "invalid header name";
        case HttpErrorKind::InvalidHeaderValue:
            return "invalid header value";
        case HttpErrorKind::InvalidStatusCode:
            return "invalid HTTP status code";
        case HttpErrorKind::InvalidUri:
            return "endpoint is not a valid URI";
        case HttpErrorKind::InvalidUriParts:
            return "endpoint parts are not valid";
        case HttpErrorKind::MissingAuthority:
            return "endpoint must contain authority";
        case HttpErrorKind::MissingScheme:
            return "endpoint must contain scheme";
        case HttpErrorKind::NonUtf8Header:
            return header_->display();
    }
    return "";
}

std::string HttpError::debug() const {
    std::string kind(kind_name(kind_));
    // The payload follows the kind in parentheses, as in "NonUtf8Header(NonUtf8Header { ... })";
    // kinds without a header print the bare name.
    if (header_) kind += "(" + header_->debug() + ")";
    return "HttpError { kind: " + kind +
           ", source: " + (source_ ? "Some(" + source_->debug() + ")" : std::string("None")) + " }";
}

}  // namespace orv_kestro_runtime_api::http
