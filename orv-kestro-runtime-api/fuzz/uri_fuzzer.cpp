// Endpoint texts come from configuration files and the environment: the URI parser and the
// endpoint update must never crash, and whatever they accept must print to text that parses back
// to the same URI. Input: a URI, optionally a line feed and an endpoint to apply to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orv_kestro_runtime_api/http/uri.hpp"

using orv_kestro_runtime_api::http::Uri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t split = text.find('\n');
    auto uri = Uri::parse(text.substr(0, split));
    if (uri) {
        auto again = Uri::parse(uri->as_string());
        if (!again || again->as_string() != uri->as_string()) std::abort();
    }
    if (split != std::string_view::npos) {
        Uri request = uri ? *uri : Uri();
        const std::string before(request.as_string());
        auto applied = request.set_endpoint(text.substr(split + 1));
        if (!applied && request.as_string() != before) std::abort();
        if (applied && !Uri::parse(request.as_string())) std::abort();
    }
    return 0;
}
