/*
 * Checks the HTTP message types: status codes, headers, requests, responses, methods and their
 * errors. Native messages enter through try_from_http1x, where header bytes have to prove to be
 * UTF-8, and a request can leave again through try_into_http1x. Refusals come back as HttpError
 * values whose kind, display text, debug form and optional source are compared literally, so
 * rewording a message breaks these tests. The tests keep no state between them and share little
 * more than the native_map helper.
 */
#include <gtest/gtest.h>

#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime_api::http {
namespace {

namespace kt = orv_kestro_types;

// Builds a native header map that may hold bytes which Headers would refuse, such as 0xFF, because
// the raw value type accepts them. Parse results are dereferenced unchecked, so names and values
// must be acceptable to the native types. Using append keeps repeated names.
kt::HeaderMap native_map(std::initializer_list<std::pair<std::string_view, std::string>> pairs) {
    kt::HeaderMap m;
    for (const auto& [n, v] : pairs) m.append(*kt::HeaderName::parse(n), *kt::RawHeaderValue::from_bytes(v));
    return m;
}

TEST(StatusCode, RangeAndClasses) {
    struct Case {
        std::uint16_t code;
        bool valid, success, server_error;
    };
    // The rows sit on both sides of each boundary. Codes 100 to 999 are valid, 200 to 299 count as
    // success and 500 to 599 as server errors. So 600 is a valid code that belongs to neither
    // class, while 99 and 1000 are refused.
    const Case cases[] = {
        {99, false, false, false}, {100, true, false, false}, {199, true, false, false},
        {200, true, true, false},  {299, true, true, false},  {300, true, false, false},
        {499, true, false, false}, {500, true, false, true},  {599, true, false, true},
        {600, true, false, false}, {999, true, false, false}, {1000, false, false, false},
    };
    for (const Case& c : cases) {
        auto status = StatusCode::try_from(c.code);
        ASSERT_EQ(status.has_value(), c.valid) << c.code;
        if (!status) {
            EXPECT_EQ(status.error().kind(), HttpErrorKind::InvalidStatusCode);
            EXPECT_EQ(status.error().display(), "invalid HTTP status code");
            EXPECT_EQ(status.error().source(), nullptr);
            // A refused code has no value to dereference, so the checks below must be skipped.
            continue;
        }
        EXPECT_EQ(status->as_u16(), c.code);
        EXPECT_EQ(status->is_success(), c.success) << c.code;
        EXPECT_EQ(status->is_server_error(), c.server_error) << c.code;
    }
}

TEST(Headers, NamesAreLoweredAndMatchedWithoutCase) {
    Headers h;
    ASSERT_TRUE(h.insert("Content-Type", "application/json").has_value());
    // Iteration shows the stored spelling, which proves that the name was lowered on insertion and
    // not just matched loosely on lookup.
    EXPECT_EQ(h.iter().front().first, "content-type");
    EXPECT_EQ(h.get("content-type"), "application/json");
    EXPECT_EQ(h.get("CONTENT-TYPE"), "application/json");
    // The spaces make this an invalid header name. Lookup treats it like an absent header and
    // reports no error, unlike insert and append.
    EXPECT_EQ(h.get("not a name"), std::nullopt);
    EXPECT_EQ(h.get("x-missing"), std::nullopt);
}

TEST(Headers, InsertReplacesAllValuesAndAppendKeepsThem) {
    Headers h;
    // The result tells whether the name already had a value: false for the first "x-a", true for
    // "X-A" below. An error would equal neither, so these lines also check acceptance.
    EXPECT_EQ(h.append("x-a", "1"), false);
    EXPECT_EQ(h.append("x-b", "b"), false);
    EXPECT_EQ(h.append("X-A", "2"), true);
    EXPECT_EQ(h.get_all("x-a"), (std::vector<std::string_view>{"1", "2"}));

    // The result has two layers. The outer one says whether the header was accepted, the inner
    // optional holds the replaced value and is empty for a new name such as "x-new".
    auto previous = h.insert("x-a", "3");
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(*previous, "1");  // the first of the old values
    EXPECT_EQ(h.get_all("x-a"), (std::vector<std::string_view>{"3"}));
    EXPECT_EQ(h.append("x-a", "4"), true);
    EXPECT_EQ(h.insert("x-new", "n").value(), std::nullopt);

    // The two "x-a" values stand together and ahead of "x-b", although "4" was appended after
    // "x-b" was added. Replacing the values did not move the name.
    const std::vector<std::pair<std::string_view, std::string_view>> want = {
        {"x-a", "3"}, {"x-a", "4"}, {"x-b", "b"}, {"x-new", "n"}};
    EXPECT_EQ(h.iter(), want);
    // Removal drops both values but returns the first, so the second call finds nothing and two
    // entries remain.
    EXPECT_EQ(h.remove("X-A"), "3");
    EXPECT_EQ(h.remove("x-a"), std::nullopt);
    EXPECT_EQ(h.size(), 2u);
}

TEST(Headers, RefusedNamesAndValuesAreErrorsAndChangeNothing) {
    struct Case {
        std::string name, value;
        HttpErrorKind kind;
        std::string_view display, cause;
    };
    // Line feed, NUL and DEL fail as unparsable values, while 0xFF passes that check and fails as
    // non-UTF-8. Its message shows the replacement character EF BF BD, and the name is `<unknown>`
    // even though insert was given one. The NUL row passes an explicit length because a plain
    // literal would end at the zero byte. An empty cause means that no source is expected.
    const Case cases[] = {
        {"bad name", "v", HttpErrorKind::InvalidHeaderName, "invalid header name",
         "invalid HTTP header name"},
        {"", "v", HttpErrorKind::InvalidHeaderName, "invalid header name", "invalid HTTP header name"},
        {"x-a", "line\nfeed", HttpErrorKind::InvalidHeaderValue, "invalid header value",
         "failed to parse header value"},
        {"x-a", std::string("nul\0", 4), HttpErrorKind::InvalidHeaderValue, "invalid header value",
         "failed to parse header value"},
        {"x-a", "del\x7F", HttpErrorKind::InvalidHeaderValue, "invalid header value",
         "failed to parse header value"},
        {"x-a", "\xFF", HttpErrorKind::NonUtf8Header,
         "header `<unknown>=\xEF\xBF\xBD` contains non-UTF8 octet at index 0", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + "=" + c.value);
        // A fresh collection with one known value per row makes a partial change visible after
        // both operations.
        Headers h;
        ASSERT_TRUE(h.insert("x-a", "kept").has_value());
        for (int op = 0; op < 2; ++op) {
            // The error is read without checking first, so a row must hold input that both insert
            // and append refuse.
            HttpError error = op == 0 ? h.insert(c.name, c.value).error() : h.append(c.name, c.value).error();
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.display(), c.display);
            if (c.cause.empty()) {
                EXPECT_EQ(error.source(), nullptr);
            } else {
                // Asserted rather than expected, since the next line dereferences the pointer.
                ASSERT_NE(error.source(), nullptr);
                EXPECT_EQ(error.source()->display(), c.cause);
            }
        }
        EXPECT_EQ(h.get_all("x-a"), (std::vector<std::string_view>{"kept"}));
    }
}

TEST(Headers, AcceptsTabAndNonAsciiText) {
    Headers h;
    EXPECT_TRUE(h.insert("x-tab", "a\tb").has_value());
    // C3 A9 and E2 82 AC are complete UTF-8 sequences for é and €, so the value is accepted and
    // comes back byte for byte.
    EXPECT_TRUE(h.insert("x-text", "caf\xC3\xA9 \xE2\x82\xAC").has_value());
    EXPECT_EQ(h.get("x-text"), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST(HeaderValue, KeepsSensitiveFlagAndHidesItInDebug) {
    auto raw = *kt::RawHeaderValue::from_bytes("secret");
    // The flag must be set before the value is moved on. It then has to survive two steps, into
    // HeaderValue and into Headers, and it affects just the debug output: get still returns the
    // text.
    raw.set_sensitive(true);
    auto value = HeaderValue::from_native(std::move(raw));
    ASSERT_TRUE(value);
    EXPECT_TRUE(value->is_sensitive());
    EXPECT_EQ(value->debug(), "HeaderValue { _private: Sensitive }");
    Headers h;
    ASSERT_TRUE(h.insert("authorization", std::move(*value)).has_value());
    EXPECT_EQ(h.get("authorization"), "secret");
    EXPECT_EQ(h.debug(), "Headers { headers: {\"authorization\": Sensitive} }");

    // The byte C3 opens a two-byte sequence that the text never finishes. Two valid bytes precede
    // it, giving 2 as the valid length, and the missing error length means that the input ended
    // too early. No name is recorded because the value is converted on its own.
    auto bad = HeaderValue::from_native(*kt::RawHeaderValue::from_bytes("ok\xC3"));
    ASSERT_FALSE(bad);
    const NonUtf8Header* record = bad.error().non_utf8_header();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->error, (kt::Utf8Error{2, std::nullopt}));
    EXPECT_EQ(record->name, std::nullopt);
}

TEST(Response, NonTextHeaderFailsTheConversionNamingTheHeader) {
    // The acceptable header comes first, so the error has to single out "x-h" and not simply
    // report the first entry.
    NativeResponse native{*StatusCode::try_from(200),
                          native_map({{"x-ok", "fine"}, {"x-h", "\xFF"}}),
                          kt::SdkBody::from_text("body"),
                          {}};
    auto response = Response::try_from_http1x(std::move(native));
    ASSERT_FALSE(response.has_value());
    const HttpError& e = response.error();
    EXPECT_EQ(e.kind(), HttpErrorKind::NonUtf8Header);
    EXPECT_EQ(e.display(), "header `x-h=\xEF\xBF\xBD` contains non-UTF8 octet at index 0");
    ASSERT_NE(e.non_utf8_header(), nullptr);
    // No UTF-8 sequence can start with FF, so nothing before it is valid and the error is one byte
    // long.
    EXPECT_EQ(e.non_utf8_header()->error, (kt::Utf8Error{0, 1}));
    EXPECT_EQ(e.non_utf8_header()->value, "\xFF");
    EXPECT_EQ(e.non_utf8_header()->name, "x-h");
    // The debug form lists the raw bytes as numbers, [255], where the display form puts the
    // replacement character.
    EXPECT_EQ(e.debug(),
              "HttpError { kind: NonUtf8Header(NonUtf8Header { error: Utf8Error { valid_up_to: 0, error_len: "
              "Some(1) }, "
              "value: [255], name: Some(\"x-h\") }), source: None }");
}

TEST(Response, ConvertsFromNativeAndPrints) {
    kt::HeaderMap headers = native_map({{"Content-Type", "text/plain"}});
    http::Extensions ext;
    // Extensions are looked up by type, so this value is found again through get<int>().
    ext.insert(42);
    auto response = Response::try_from_http1x(
        {*StatusCode::try_from(503), std::move(headers), kt::SdkBody::from_text("hi"), std::move(ext)});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status().as_u16(), 503);
    EXPECT_EQ(response->headers().get("content-type"), "text/plain");
    ASSERT_NE(response->extensions().get<int>(), nullptr);
    EXPECT_EQ(*response->extensions().get<int>(), 42);
    // The stored 42 does not appear: extensions print as a bare word, whatever they hold.
    EXPECT_EQ(response->debug(),
              "Response { status: StatusCode(503), headers: Headers { headers: {\"content-type\": "
              "\"text/plain\"} }, "
              "body: SdkBody { inner: Once(Some(b\"hi\")), retryable: true }, extensions: Extensions }");
    EXPECT_EQ(orv_kestro_types::debug::to_string(*response),
              response->debug());  // holders print it the same way
}

// A type known just to these tests, which shows that extensions can carry arbitrary caller types.
struct Capture {
    int id = 0;
};

TEST(Request, ConvertsBothWaysKeepingExtensions) {
    NativeRequest native{Method::post(),
                         *Uri::parse("https://h/token"),
                         native_map({{"X-A", "1"}}),
                         kt::SdkBody::from_text("{}"),
                         {}};
    native.extensions.insert(Capture{7});
    auto request = Request::try_from_http1x(std::move(native));
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method(), "POST");
    EXPECT_EQ(request->headers().get("x-a"), "1");
    // Conversion consumes the request, so it must not be read after this line.
    auto back = std::move(*request).try_into_http1x();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->method, Method::post());
    EXPECT_EQ(back->uri.as_string(), "https://h/token");
    ASSERT_NE(back->extensions.get<Capture>(), nullptr);
    EXPECT_EQ(back->extensions.get<Capture>()->id, 7);
    EXPECT_EQ(back->headers.get("x-a")->bytes(), "1");
    EXPECT_EQ(*back->body.bytes(), "{}");

    // C3 needs a continuation byte and "(" is not one. Just the C3 is therefore replaced in the
    // message, and the parenthesis survives behind it.
    NativeRequest bad{Method::get(), Uri(), native_map({{"x-h", "\xC3("}}), {}, {}};
    auto refused = Request::try_from_http1x(std::move(bad));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "header `x-h=\xEF\xBF\xBD(` contains non-UTF8 octet at index 0");
}

TEST(Request, CloneCopiesEverythingButExtensionsAndNeedsARebuildableBody) {
    Request request(Method::put(), *Uri::parse("https://h/a?b=1"), kt::SdkBody::from_text("payload"));
    // Two values under one name let the comparison of iter() below catch a clone that keeps just
    // one of them.
    ASSERT_TRUE(request.headers().append("x-a", "1").has_value());
    ASSERT_TRUE(request.headers().append("x-a", "2").has_value());
    request.add_extension(Capture{1});

    std::optional<Request> copy = request.try_clone();
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->method(), "PUT");
    EXPECT_EQ(copy->uri().as_string(), "https://h/a?b=1");
    EXPECT_EQ(copy->headers().iter(), request.headers().iter());
    EXPECT_EQ(*copy->body().bytes(), "payload");
    // The original holds a Capture, so an empty set here shows that extensions are left behind on
    // cloning.
    EXPECT_TRUE(copy->extensions().empty());

    // The copy is independent of the original.
    ASSERT_TRUE(copy->headers().insert("x-a", "changed").has_value());
    EXPECT_EQ(request.headers().get("x-a"), "1");

    // Once the body has been taken there is nothing to rebuild it from, and try_clone answers with
    // an empty optional instead of a request without its body.
    request.take_body();
    EXPECT_TRUE(request.body().is_taken());
    EXPECT_FALSE(request.try_clone().has_value());
}

TEST(Request, DebugForm) {
    Request request(Method::get(), *Uri::parse("/"), kt::SdkBody::empty());
    ASSERT_TRUE(request.headers().insert("host", "h").has_value());
    // An empty body prints as Once(None), in contrast to Once(Some(...)) for text, and still
    // counts as retryable.
    EXPECT_EQ(request.debug(),
              "Request { body: SdkBody { inner: Once(None), retryable: true }, uri: Uri { as_string: \"/\", "
              "parsed: / }, "
              "method: GET, extensions: Extensions, headers: Headers { headers: {\"host\": \"h\"} } }");
}

TEST(Method, StandardAndExtensionNames) {
    // A name without an accessor of its own is still accepted if it is well formed. An empty name
    // or one with a space is not.
    EXPECT_EQ(Method::from_name("PROPFIND")->as_str(), "PROPFIND");
    EXPECT_EQ(*Method::from_name("GET"), Method::get());
    EXPECT_FALSE(Method::from_name("").has_value());
    EXPECT_FALSE(Method::from_name("GE T").has_value());
}

TEST(HttpError, DisplayIsTheKindTextWhateverTheSource) {
    using orv_kestro_types::box_message;
    struct Case {
        HttpError error;
        std::string_view display;
    };
    // Order matters, because the debug checks after the loop pick rows 4 and 6 by index. The
    // "detail" causes must not show in the display text.
    Case cases[] = {
        {HttpError::invalid_extensions(),
         "Extensions were provided during initialization. This prevents the request format from being "
         "converted."},
        {HttpError::invalid_header_name(box_message("detail")), "invalid header name"},
        {HttpError::invalid_header_value(box_message("detail")), "invalid header value"},
        {HttpError::invalid_status_code(), "invalid HTTP status code"},
        {HttpError::invalid_uri(box_message("detail")), "endpoint is not a valid URI"},
        {HttpError::invalid_uri_parts(box_message("detail")), "endpoint parts are not valid"},
        {HttpError::missing_authority(), "endpoint must contain authority"},
        {HttpError::missing_scheme(), "endpoint must contain scheme"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
    // The debug form is where the cause becomes visible, as Some(detail) or None.
    EXPECT_EQ(cases[4].error.debug(), "HttpError { kind: InvalidUri, source: Some(detail) }");
    EXPECT_EQ(cases[6].error.debug(), "HttpError { kind: MissingAuthority, source: None }");
}

}  // namespace
}  // namespace orv_kestro_runtime_api::http
