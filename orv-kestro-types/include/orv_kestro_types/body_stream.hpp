// Reading an SdkBody, and the streaming-body interface the transport implements. Reads are
// coroutines on the asynchronous run time: a pending read is a suspended co_await.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>

#include "orv_kestro_types/body.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_types {

/// A frame, or nothing at the end of the stream, or the stream's error.
using FrameResult = std::expected<std::optional<Frame>, BoxError>;
using DataResult = std::expected<std::optional<Bytes>, BoxError>;
using TrailersResult = std::expected<std::optional<HeaderMap>, BoxError>;

class StreamingBody {
public:
    virtual ~StreamingBody() = default;
    virtual boost::asio::awaitable<FrameResult> poll_frame() = 0;
    virtual bool is_end_of_stream() const { return false; }
    virtual SizeHint size_hint() const { return {}; }
};

/// The next data chunk (never an empty one from an in-memory body), or nothing at the end.
/// A trailers frame met here ends the data and is kept for `poll_trailers`.
boost::asio::awaitable<DataResult> poll_data(SdkBody& body);
/// The trailers, or nothing when the body has none.
boost::asio::awaitable<TrailersResult> poll_trailers(SdkBody& body);
/// Data first, then trailers, then nothing.
boost::asio::awaitable<FrameResult> poll_frame(SdkBody& body);

/// The chunks of a body read so far.
class CollectedBytes {
public:
    void push(Bytes chunk);
    std::size_t remaining() const noexcept { return remaining_; }
    /// The remaining bytes joined in order; a single chunk is handed over without copying.
    Bytes into_bytes() &&;

private:
    std::deque<Bytes> chunks_;
    std::size_t remaining_ = 0;
};

/// Reads every data chunk of the body (trailers are left in the body).
boost::asio::awaitable<std::expected<CollectedBytes, BoxError>> collect(SdkBody& body);

}  // namespace orv_kestro_types
