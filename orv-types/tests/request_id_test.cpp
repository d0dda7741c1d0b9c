/*
 * Checks the request-id lookup over headers and its copy into error metadata, with one case table
 * driving both so that the two results must agree.
 */
#include "orv_types/request_id.hpp"

#include <gtest/gtest.h>

namespace orv_types::request_id {
namespace {

using orv_kestro_runtime_api::http::Headers;

// A refused append fails the test but does not stop it, so the case still runs with the headers
// that were accepted.
Headers make(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    Headers headers;
    for (const auto& [name, value] : entries) EXPECT_TRUE(headers.append(name, value).has_value());
    return headers;
}

TEST(RequestId, FirstHeaderWinsAndGoesIntoErrorMetadata) {
    struct Case {
        const char* name;
        Headers headers;
        std::optional<std::string_view> expected;
    };
    // In the first row the losing header is appended first, so "first" can win only by header
    // name, not by position.
    Case cases[] = {
        {"both headers", make({{"x-vlr-request-id", "second"}, {"x-vlrn-requestid", "first"}}), "first"},
        {"only the older header", make({{"x-vlr-request-id", "older"}}), "older"},
        {"names compare without case", make({{"X-Vlrn-RequestId", "mixed"}}), "mixed"},
        {"neither", make({{"x-other", "v"}}), std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_id_from_headers(c.headers), c.expected) << c.name;
        auto builder = orv_kestro_types::ErrorMetadata::builder().code("Throttling");
        apply_request_id(builder, c.headers);
        const auto meta = std::move(builder).build();
        EXPECT_EQ(meta.extra("orv_request_id"), c.expected) << c.name;
        // Without an id the extras stay absent as a whole, rather than becoming an empty map.
        if (!c.expected) {
            EXPECT_FALSE(meta.extras().has_value()) << c.name;
        }
    }
}

}  // namespace
}  // namespace orv_types::request_id
