#include <boost/asio/awaitable.hpp>

#include "orv_kestro_types/body.hpp"
#include "orv_kestro_types/body_stream.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_types {

namespace {

const std::shared_ptr<const SdkBody::RebuildFn>& empty_rebuild() {
    static const auto fn =
        std::make_shared<const SdkBody::RebuildFn>([] { return SdkBody::Inner{SdkBody::Once{}}; });
    return fn;
}

}  // namespace

SdkBody::SdkBody() : SdkBody(Once{}, empty_rebuild(), Bytes()) {}

SdkBody::SdkBody(Inner inner, std::shared_ptr<const RebuildFn> rebuild, std::optional<Bytes> contents)
    : inner_(std::move(inner)), rebuild_(std::move(rebuild)), contents_(std::move(contents)) {}

SdkBody::SdkBody(SdkBody&&) noexcept = default;
SdkBody& SdkBody::operator=(SdkBody&&) noexcept = default;
SdkBody::~SdkBody() = default;

SdkBody SdkBody::from_bytes(Bytes bytes) {
    auto rebuild = std::make_shared<const RebuildFn>([b = bytes] { return Inner{Once{b}}; });
    Bytes contents = bytes;
    return SdkBody(Once{std::move(bytes)}, std::move(rebuild), std::move(contents));
}

SdkBody SdkBody::taken() { return SdkBody(Taken{}, nullptr, std::nullopt); }

SdkBody SdkBody::from_body(std::unique_ptr<StreamingBody> body) {
    return SdkBody(BoxBody{std::move(body)}, nullptr, std::nullopt);
}

bool SdkBody::is_end_of_stream() const {
    if (const auto* once = std::get_if<Once>(&inner_)) return !once->bytes || once->bytes->empty();
    if (const auto* box = std::get_if<BoxBody>(&inner_)) return box->body->is_end_of_stream();
    return true;
}

SizeHint SdkBody::size_hint() const {
    if (const auto* once = std::get_if<Once>(&inner_))
        return SizeHint::exact(once->bytes ? once->bytes->size() : 0);
    if (const auto* box = std::get_if<BoxBody>(&inner_)) return box->body->size_hint();
    return SizeHint::exact(0);
}

std::optional<std::uint64_t> SdkBody::content_length() const {
    if (std::holds_alternative<BoxBody>(inner_)) {
        const SizeHint hint = size_hint();
        if (hint.upper && *hint.upper == hint.lower) return hint.lower;
        return std::nullopt;
    }
    return size_hint().lower;
}

std::optional<SdkBody> SdkBody::try_clone() const {
    if (!rebuild_) return std::nullopt;
    SdkBody copy((*rebuild_)(), rebuild_, contents_);
    copy.trailers_ = trailers_;
    return copy;
}

SdkBody SdkBody::map_keeping_contents(MapFn f) && {
    std::optional<Bytes> contents = contents_;
    if (!rebuild_) {
        SdkBody mapped = f(std::move(*this));
        mapped.contents_ = std::move(contents);
        mapped.trailers_.reset();
        mapped.rebuild_.reset();
        return mapped;
    }
    // The source body now belongs to the rebuild function: each call maps a fresh copy of it.
    auto source = std::make_shared<const SdkBody>(std::move(*this));
    auto rebuild = std::make_shared<const RebuildFn>([source, f = std::move(f)] {
        SdkBody mapped = f(std::move(*source->try_clone()));
        return std::move(mapped.inner_);
    });
    Inner first = (*rebuild)();
    return SdkBody(std::move(first), std::move(rebuild), std::move(contents));
}

std::string SdkBody::debug() const {
    std::string inner;
    if (const auto* once = std::get_if<Once>(&inner_)) {
        inner = once->bytes ? "Once(Some(" + escape_byte_string(once->bytes->view()) + "))" : "Once(None)";
    } else if (std::holds_alternative<BoxBody>(inner_)) {
        inner = "BoxBody";
    } else {
        inner = "Taken";
    }
    return "SdkBody { inner: " + inner + ", retryable: " + (is_retryable() ? "true" : "false") + " }";
}

void SdkBody::debug_fmt(debug::Formatter& f) const { f.write_str(debug()); }

// Reading needs the body's parts; kept out of the public interface.
class BodyAccess {
public:
    static SdkBody::Inner& inner(SdkBody& b) noexcept { return b.inner_; }
    static std::optional<std::deque<HeaderMap>>& trailers(SdkBody& b) noexcept { return b.trailers_; }
};

boost::asio::awaitable<DataResult> poll_data(SdkBody& body) {
    SdkBody::Inner& inner = BodyAccess::inner(body);
    if (auto* once = std::get_if<SdkBody::Once>(&inner)) {
        std::optional<Bytes> bytes = std::exchange(once->bytes, std::nullopt);
        if (!bytes || bytes->empty()) co_return std::optional<Bytes>{};
        co_return std::move(bytes);
    }
    if (std::holds_alternative<SdkBody::Taken>(inner)) {
        co_return std::unexpected(box_message("A `Taken` body should never be polled"));
    }
    auto& trailers = BodyAccess::trailers(body);
    if (trailers) co_return std::optional<Bytes>{};  // data is over once trailers were seen
    FrameResult frame = co_await std::get<SdkBody::BoxBody>(inner).body->poll_frame();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!*frame) co_return std::optional<Bytes>{};
    if ((*frame)->is_data()) co_return std::move(**frame).into_data();
    trailers.emplace();
    trailers->push_back(std::move(**frame).into_trailers());
    co_return std::optional<Bytes>{};
}

boost::asio::awaitable<TrailersResult> poll_trailers(SdkBody& body) {
    SdkBody::Inner& inner = BodyAccess::inner(body);
    if (std::holds_alternative<SdkBody::Once>(inner)) co_return std::optional<HeaderMap>{};
    if (std::holds_alternative<SdkBody::Taken>(inner)) {
        co_return std::unexpected(box_message("A `Taken` body should never be polled for trailers"));
    }
    auto& trailers = BodyAccess::trailers(body);
    if (trailers && !trailers->empty()) {
        HeaderMap first = std::move(trailers->front());
        trailers->pop_front();
        co_return std::move(first);
    }
    FrameResult frame = co_await std::get<SdkBody::BoxBody>(inner).body->poll_frame();
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    if (!*frame) co_return std::optional<HeaderMap>{};
    if ((*frame)->is_data())
        co_return std::unexpected(box_message("Trailers polled while body still has data"));
    co_return std::move(**frame).into_trailers();
}

boost::asio::awaitable<FrameResult> poll_frame(SdkBody& body) {
    DataResult data = co_await poll_data(body);
    if (!data) co_return std::unexpected(std::move(data.error()));
    if (*data) co_return Frame::data(std::move(**data));
    TrailersResult trailers = co_await poll_trailers(body);
    if (!trailers) co_return std::unexpected(std::move(trailers.error()));
    if (!*trailers) co_return std::optional<Frame>{};
    co_return Frame::trailers(std::move(**trailers));
}

void CollectedBytes::push(Bytes chunk) {
    remaining_ += chunk.size();
    chunks_.push_back(std::move(chunk));
}

Bytes CollectedBytes::into_bytes() && {
    if (chunks_.size() == 1) return std::move(chunks_.front());
    std::string joined;
    joined.reserve(remaining_);
    for (const Bytes& chunk : chunks_) joined.append(chunk.view());
    chunks_.clear();
    remaining_ = 0;
    return Bytes(std::move(joined));
}

boost::asio::awaitable<std::expected<CollectedBytes, BoxError>> collect(SdkBody& body) {
    CollectedBytes collected;
    for (;;) {
        DataResult chunk = co_await poll_data(body);
        if (!chunk) co_return std::unexpected(std::move(chunk.error()));
        if (!*chunk) co_return std::move(collected);
        collected.push(std::move(**chunk));
    }
}

}  // namespace orv_kestro_types
