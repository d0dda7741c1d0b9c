// The counting body behind content-length enforcement, and the header value parser.
#include <limits>

#include "orv_kestro_runtime/client/http/body/content_length_enforcement.hpp"
#include "orv_kestro_types/body_stream.hpp"

namespace orv_kestro_runtime::client::http::body::content_length_enforcement {

namespace {

using orv_kestro_types::BoxError;
using orv_kestro_types::FrameResult;
using orv_kestro_types::SdkBody;

// Passes frames through unchanged while adding up the bytes of data they carry. The total is
// compared with the expected length only when the inner stream reports its end, so frames already
// handed out are not taken back, and a body that is too long is reported at its end just like one
// that is too short.
class ContentLengthCountingBody final : public orv_kestro_types::StreamingBody {
public:
    ContentLengthCountingBody(SdkBody inner, std::uint64_t expected)
        : inner_(std::move(inner)), expected_(expected) {}

    boost::asio::awaitable<FrameResult> poll_frame() override {
        FrameResult frame = co_await orv_kestro_types::poll_frame(inner_);
        if (!frame) co_return frame;
        // A frame result holding no frame marks the end of the stream. With 10 bytes expected and
        // 7 received, the reader gets a ContentLengthError in place of the normal end.
        if (!*frame) {
            if (received_ != expected_) {
                co_return std::unexpected(
                    BoxError(std::make_unique<ContentLengthError>(expected_, received_)));
            }
            co_return frame;
        }
        // A frame without data, such as trailers, has no data pointer and adds nothing to the
        // count.
        if (const auto* data = (*frame)->data_ref()) received_ += data->size();
        co_return frame;
    }
    bool is_end_of_stream() const override { return inner_.is_end_of_stream(); }
    orv_kestro_types::SizeHint size_hint() const override { return inner_.size_hint(); }

private:
    SdkBody inner_;
    std::uint64_t expected_;
    std::uint64_t received_ = 0;
};

}  // namespace

std::string ContentLengthError::display() const {
    return "Invalid Content-Length: Expected " + std::to_string(expected_) + " bytes but " +
           std::to_string(received_) + " bytes were received";
}
std::string ContentLengthError::debug() const {
    return "ContentLengthError { expected: " + std::to_string(expected_) +
           ", received: " + std::to_string(received_) + " }";
}

SdkBody enforce_content_length(SdkBody body, std::uint64_t expected_length) {
    return std::move(body).map_keeping_contents([expected_length](SdkBody inner) {
        return SdkBody::from_body(
            std::make_unique<ContentLengthCountingBody>(std::move(inner), expected_length));
    });
}

std::expected<std::uint64_t, BoxError> parse_content_length(std::string_view value) {
    // One leading plus is dropped, so "+12" gives 12. A lone "+" is then reported as empty, while
    // "++1" and " 5" fail on the digit check.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty())
        return std::unexpected(orv_kestro_types::box_message("cannot parse integer from empty string"));
    std::uint64_t n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9')
            return std::unexpected(orv_kestro_types::box_message("invalid digit found in string"));
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
        // 1844674407370955161, a next digit of 5 still fits and gives the 64-bit maximum, but 6
        // lowers the limit to 1844674407370955160 and is rejected.
        if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return std::unexpected(orv_kestro_types::box_message("number too large to fit in target type"));
        }
        n = n * 10 + digit;
    }
    return n;
}

}  // namespace orv_kestro_runtime::client::http::body::content_length_enforcement
