/*
 * Passes the trace ID from the environment on to outgoing requests as a header. It acts only if
 * the request has no such header yet and both environment variables are set; otherwise the request
 * stays unchanged.
 */
#include "orv_runtime/recursion_detection.hpp"

#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"

namespace orv_runtime::recursion_detection {

std::string encode_trace_id(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : value) {
        // char may be signed, so without this cast bytes from 0x80 up could be negative and break
        // the range test and the kHex index.
        const auto c = static_cast<unsigned char>(ch);
        // Control characters, DEL and non-ASCII bytes are escaped: a line feed becomes "%0A". A
        // "%" already present passes through as it is.
        if (c <= 0x1f || c >= 0x7f) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

api::client::Fallible RecursionDetectionInterceptor::modify_before_signing(
    api::client::interceptors::BeforeTransmitViewMut& context,
    const api::client::interceptors::RuntimeComponents&, api::client::ConfigBag&) const {
    auto& request = context.request_mut();
    if (request.headers().contains_key("x-vlrn-trace-id")) return {};
    if (!env_.get("ORV_TARVEL_FUNCTION_NAME")) return {};
    const auto trace_id = env_.get("_X_VLRN_TRACE_ID");
    if (!trace_id) return {};
    if (!request.headers().insert("x-vlrn-trace-id", encode_trace_id(*trace_id))) {
        orv_kestro_types::fatal("header is encoded, header must be valid");
    }
    return {};
}

}  // namespace orv_runtime::recursion_detection
