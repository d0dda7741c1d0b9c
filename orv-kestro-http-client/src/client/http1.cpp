#include "http1.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http2.hpp"
#include "orv_kestro_http_client/client/connection.hpp"
#include "signal.hpp"
#include "orv_kestro_http_client/client/error.hpp"
#include "orv_kestro_types/body_stream.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http_client::client::http1 {

namespace {

namespace beast_http = boost::beast::http;
using connection::CaptureMarker;
using connection::PoisonSwitch;
using error::IoError;
using error::PoolError;
using error::ProtocolError;
using orv_kestro_runtime_api::http::NativeRequest;
using orv_kestro_runtime_api::http::NativeResponse;
using orv_kestro_runtime_api::http::StatusCode;
using orv_kestro_runtime_api::http::Uri;
using orv_kestro_types::BoxError;
using orv_kestro_types::Bytes;
using orv_kestro_types::FrameResult;
using orv_kestro_types::HeaderMap;
using orv_kestro_types::HeaderName;
using orv_kestro_types::RawHeaderValue;
using orv_kestro_types::SdkBody;

constexpr std::string_view kHttp1Target = "orv_kestro_http_client::client::http1";
constexpr std::size_t kReadChunk = 16 * 1024;

BoxError io_error(boost::system::error_code ec, BoxError cause = nullptr) {
    return std::make_unique<IoError>(ec, std::move(cause));
}

[[noreturn]] void rethrow_cancelled() {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// One connection with the bytes read from it but not yet parsed.
struct Conn {
    std::unique_ptr<stream::Stream> io;
    stream::ConnectionFacts facts;
    PoisonSwitch poison = std::make_shared<std::atomic<bool>>(false);
    std::string buffer;
    std::chrono::nanoseconds idle_since{};  // read from the pool's clock
    std::uint64_t idle_generation = 0;
    bool poisoned() const noexcept { return poison->load(std::memory_order_acquire); }
};

}  // namespace

class Pool : public std::enable_shared_from_this<Pool> {
public:
    explicit Pool(PoolSettings settings) : settings_(settings) {}
    ~Pool() {
        for (auto& [key, list] : idle_) {
            for (auto& conn : list) conn->io->close();
        }
    }

    // An idle connection to the destination that is still usable, or null.
    std::shared_ptr<Conn> checkout(const std::string& key) {
        std::vector<std::shared_ptr<Conn>> dropped;
        std::shared_ptr<Conn> found;
        {
            std::lock_guard lock(mutex_);
            auto it = idle_.find(key);
            if (it == idle_.end()) return nullptr;
            auto& list = it->second;
            const std::chrono::nanoseconds now = settings_.clock.now();
            while (!list.empty()) {
                std::shared_ptr<Conn> conn = std::move(list.back());
                list.pop_back();
                conn->io->unwatch();
                ++conn->idle_generation;
                const bool expired =
                    settings_.idle_timeout && now - conn->idle_since >= *settings_.idle_timeout;
                if (conn->poisoned() || expired || conn->io->idle_unusable()) {
                    dropped.push_back(std::move(conn));
                    continue;
                }
                found = std::move(conn);
                break;
            }
            if (list.empty()) idle_.erase(it);
        }
        for (auto& conn : dropped) conn->io->close();
        return found;
    }

    void checkin(const std::string& key, std::shared_ptr<Conn> conn) {
        if (conn->poisoned() || conn->io->idle_unusable()) {
            conn->io->close();
            return;
        }
        std::unique_lock lock(mutex_);
        auto& list = idle_[key];
        if (settings_.max_idle_per_host && list.size() >= *settings_.max_idle_per_host) {
            lock.unlock();
            conn->io->close();
            return;
        }
        conn->idle_since = settings_.clock.now();
        const std::uint64_t generation = ++conn->idle_generation;
        list.push_back(conn);
        std::weak_ptr<Pool> weak_pool = weak_from_this();
        std::weak_ptr<Conn> weak_conn = conn;
        conn->io->watch_idle([weak_pool, weak_conn, key, generation] {
            auto pool = weak_pool.lock();
            auto c = weak_conn.lock();
            if (pool && c) pool->evict(key, c, generation);
        });
    }

    std::size_t idle_count() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [key, list] : idle_) n += list.size();
        return n;
    }

    // A new stream promised by an HTTP/2 connection to the destination (so that its idle timer
    // cannot retire it before the request opens the stream); connections that no longer take new
    // streams leave the pool (and close once their streams are done).
    std::optional<http2::Reservation> h2_checkout(const std::string& key) {
        std::vector<std::shared_ptr<http2::Connection>> gone;
        std::optional<http2::Reservation> found;
        {
            std::lock_guard lock(mutex_);
            auto it = h2_.find(key);
            if (it == h2_.end()) return std::nullopt;
            auto& list = it->second;
            for (auto c = list.begin(); c != list.end();) {
                bool keep = false;
                if (found) {
                    keep = (*c)->takes_new_streams();
                } else if (auto promise = (*c)->reserve()) {
                    found.emplace(std::move(*promise));
                    keep = true;
                }
                if (keep) {
                    ++c;
                } else {
                    gone.push_back(std::move(*c));
                    c = list.erase(c);
                }
            }
            if (list.empty()) h2_.erase(it);
        }
        return found;
    }
    void h2_add(const std::string& key, std::shared_ptr<http2::Connection> conn) {
        std::lock_guard lock(mutex_);
        h2_[key].push_back(std::move(conn));
    }
    std::size_t h2_count() const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [key, list] : h2_) n += list.size();
        return n;
    }

    // A connection being made to a destination that may turn out to speak HTTP/2: later requests
    // wait for it rather than open connections of their own. Each waiter has a wake-up of its own
    // (on its own executor); the one making the connection wakes them all when it ends, however.
    struct Connecting {
        std::mutex mutex;
        bool done = false;
        std::vector<std::shared_ptr<signal::Signal>> waiters;
    };
    // The connection attempt to join, or a new one that the caller makes (`mine`); neither when
    // an HTTP/2 connection to the destination came meanwhile (the caller looks again).
    std::shared_ptr<Connecting> join_or_begin_connecting(const std::string& key, bool& mine) {
        std::lock_guard lock(mutex_);
        if (auto it = connecting_.find(key); it != connecting_.end()) {
            mine = false;
            return it->second;
        }
        if (h2_.contains(key)) {
            mine = false;
            return nullptr;
        }
        mine = true;
        auto c = std::make_shared<Connecting>();
        connecting_.emplace(key, c);
        return c;
    }
    void end_connecting(const std::string& key, const std::shared_ptr<Connecting>& c) {
        {
            std::lock_guard lock(mutex_);
            auto it = connecting_.find(key);
            if (it != connecting_.end() && it->second == c) connecting_.erase(it);
        }
        std::vector<std::shared_ptr<signal::Signal>> waiters;
        {
            std::lock_guard lock(c->mutex);
            c->done = true;
            waiters.swap(c->waiters);
        }
        for (const auto& w : waiters) w->notify();
    }

private:
    // The peer closed (or wrote to) an idle connection: it leaves the pool.
    void evict(const std::string& key, const std::shared_ptr<Conn>& conn, std::uint64_t generation) {
        {
            std::lock_guard lock(mutex_);
            if (conn->idle_generation != generation) return;
            auto it = idle_.find(key);
            if (it == idle_.end()) return;
            auto& list = it->second;
            auto pos = std::find(list.begin(), list.end(), conn);
            if (pos == list.end()) return;
            list.erase(pos);
            if (list.empty()) idle_.erase(it);
        }
        ORV_TRACE_NOTHROW(kHttp1Target, "idle connection closed by the peer");  // in a completion handler
        conn->io->close();
    }

    PoolSettings settings_;
    // Lock order: the pool's lock, then an HTTP/2 session's, then a signal's. Under it the pool asks
    // sessions whether they take streams and idle streams whether they are usable (a TLS stream may
    // take its session cache's lock then, which takes no other); `Connecting::mutex` is taken alone.
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Conn>>> idle_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<http2::Connection>>> h2_;
    std::unordered_map<std::string, std::shared_ptr<Connecting>> connecting_;
};

namespace {

// The response parser: the head into a HeaderMap, body bytes appended to `body_out`.
class ResponseParser final : public beast_http::basic_parser<false> {
public:
    ResponseParser() {
        header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
        body_limit(boost::none);
        eager(true);
    }
    int status = 0;
    int version = 11;
    HeaderMap headers;
    std::string body_out;

private:
    void on_request_impl(beast_http::verb, boost::beast::string_view, boost::beast::string_view, int,
                         boost::beast::error_code& ec) override {
        ec = beast_http::error::bad_method;
    }
    void on_response_impl(int code, boost::beast::string_view, int v, boost::beast::error_code&) override {
        status = code;
        version = v;
    }
    void on_field_impl(beast_http::field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code& ec) override {
        auto n = HeaderName::parse(std::string_view(name.data(), name.size()));
        if (!n) {
            ec = beast_http::error::bad_field;
            return;
        }
        auto v = RawHeaderValue::from_bytes(std::string(value.data(), value.size()));
        if (!v) {
            ec = beast_http::error::bad_value;
            return;
        }
        if (!is_header_done()) headers.append(std::move(*n), std::move(*v));
    }
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
        body_out.append(body.data(), body.size());
        return body.size();
    }
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                   boost::beast::error_code&) override {
        body_out.append(body.data(), body.size());
        return body.size();
    }
    void on_finish_impl(boost::beast::error_code&) override {}
};

BoxError parse_error(const boost::beast::error_code& ec) {
    if (ec == beast_http::error::header_limit) {
        return std::make_unique<ProtocolError>(ProtocolError::Kind::Parse, "response head too large");
    }
    return std::make_unique<ProtocolError>(ProtocolError::Kind::Parse, ec.message());
}

// The parser holds back only what it cannot take yet: the head, a chunk-size line (with its
// extensions) or the last chunk with the trailer section, until their end has arrived. Each of
// them fits the head's limit or fails the exchange.
BoxError too_large(const ResponseParser& parser) {
    if (!parser.is_header_done()) return parse_error(beast_http::error::header_limit);
    return std::make_unique<ProtocolError>(ProtocolError::Kind::Parse,
                                           "chunk size line or trailer section too large");
}

BoxError incomplete() { return std::make_unique<ProtocolError>(ProtocolError::Kind::IncompleteMessage); }

// One request's use of a connection, shared by the sending call and the response body. A
// connection that did not finish its exchange cleanly is closed when this goes.
struct Exchange {
    std::shared_ptr<Conn> conn;
    std::shared_ptr<Pool> pool;
    std::string key;
    std::unique_ptr<ResponseParser> parser;
    bool request_allows_reuse = true;
    std::uint64_t delivered = 0;
    bool finished = false;
    // The peer's end came without close_notify: only framing can show the response is whole.
    bool truncated = false;

    ~Exchange() {
        if (conn) conn->io->close();
    }

    // Reads more bytes into the connection's buffer: the count, 0 at the peer's end, or an error.
    // The buffer holds what the parser has not taken yet and never grows past the head's limit:
    // a full buffer is an element too large.
    boost::asio::awaitable<std::expected<std::size_t, BoxError>> fill() {
        std::string& buf = conn->buffer;
        const std::size_t old = buf.size();
        if (old >= kMaxHeadBytes) co_return std::unexpected(too_large(*parser));
        const std::size_t room = std::min(kReadChunk, kMaxHeadBytes - old);
        buf.resize(old + room);
        auto n = co_await conn->io->read_some(std::span<char>(buf.data() + old, room));
        if (!n && n.error() == stream::StreamError::Truncated) {
            truncated = true;
            n = std::size_t{0};
        }
        if (!n) {
            buf.resize(old);
            if (n.error() == boost::asio::error::operation_aborted) rethrow_cancelled();
            co_return std::unexpected(std::make_unique<ProtocolError>(
                ProtocolError::Kind::Io, io_error(n.error(), conn->io->take_failure())));
        }
        buf.resize(old + *n);
        co_return *n;
    }

    // Feeds buffered bytes to the parser; false with `error` set on a parse failure. Once the
    // response is complete, whatever follows it stays in the buffer (and keeps the connection
    // out of the pool).
    bool feed(BoxError& error) {
        std::string& buf = conn->buffer;
        if (buf.empty() || parser->is_done()) return true;
        boost::beast::error_code ec;
        const std::size_t used = parser->put(boost::asio::const_buffer(buf.data(), buf.size()), ec);
        if (ec == beast_http::error::need_more) ec = {};
        if (ec) {
            error = parse_error(ec);
            return false;
        }
        buf.erase(0, used);
        return true;
    }

    // The exchange is over: the connection goes back to the pool when it may carry another request.
    void finish() {
        finished = true;
        std::shared_ptr<Conn> c = std::move(conn);
        conn.reset();
        const bool reusable = request_allows_reuse && parser->keep_alive() && parser->version == 11 &&
                              c->buffer.empty() && !c->poisoned();
        if (reusable) {
            pool->checkin(key, std::move(c));
        } else {
            c->io->close();
        }
    }
};

// The response body, streamed from the connection.
class IncomingBody final : public orv_kestro_types::StreamingBody {
public:
    explicit IncomingBody(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {
        if (exchange_->finished) exchange_.reset();
    }

    boost::asio::awaitable<FrameResult> poll_frame() override {
        if (!exchange_) co_return std::optional<orv_kestro_types::Frame>();
        Exchange& ex = *exchange_;
        for (;;) {
            BoxError error;
            if (!ex.feed(error)) co_return fail(std::move(error));
            if (!ex.parser->body_out.empty()) {
                std::string out = std::move(ex.parser->body_out);
                ex.parser->body_out.clear();
                ex.delivered += out.size();
                if (ex.parser->is_done()) done();
                co_return orv_kestro_types::Frame::data(Bytes(std::move(out)));
            }
            if (ex.parser->is_done()) {
                done();
                co_return std::optional<orv_kestro_types::Frame>();
            }
            auto n = co_await ex.fill();
            if (!n) co_return fail(std::move(n.error()));
            if (*n == 0) {
                if (ex.parser->need_eof()) {
                    // A body that only the end delimits is whole only when the end is a real one.
                    if (ex.truncated) {
                        co_return fail(std::make_unique<ProtocolError>(
                            ProtocolError::Kind::Io, io_error(stream::StreamError::Truncated)));
                    }
                    boost::beast::error_code ec;
                    ex.parser->put_eof(ec);
                    if (ec) co_return fail(incomplete());
                    continue;
                }
                co_return fail(incomplete());
            }
        }
    }

    bool is_end_of_stream() const override { return !exchange_; }

    orv_kestro_types::SizeHint size_hint() const override {
        if (!exchange_) return orv_kestro_types::SizeHint::exact(0);
        if (auto len = exchange_->parser->content_length()) {
            return orv_kestro_types::SizeHint::exact(*len - exchange_->delivered);
        }
        return {};
    }

private:
    void done() {
        exchange_->finish();
        exchange_.reset();
    }
    FrameResult fail(BoxError error) {
        exchange_.reset();  // closes the connection
        return std::unexpected(std::move(error));
    }

    std::shared_ptr<Exchange> exchange_;
};

std::string pool_key(const Uri& uri) {
    std::string key(uri.scheme());
    key += "://";
    key += uri.host();
    key += ':';
    const std::uint16_t port = uri.port().value_or(uri.scheme() == "https" ? 443 : 80);
    key += std::to_string(port);
    return key;
}

bool method_expects_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

bool has_token(const HeaderMap& headers, std::string_view name, std::string_view token) {
    const auto* values = headers.get_all(name);
    if (values == nullptr) return false;
    for (const RawHeaderValue& v : *values) {
        std::string_view rest = v.bytes();
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            std::string_view item = rest.substr(0, comma);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (item.size() == token.size() &&
                std::equal(item.begin(), item.end(), token.begin(),
                           [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
                return true;
            }
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return false;
}

enum class Framing { None, Length, Chunked };

// The request head, adding Host and the body framing the headers leave open.
std::string request_head(const NativeRequest& req, bool absolute_form, Framing& framing) {
    std::string head;
    head.reserve(256);
    head += req.method.as_str();
    head += ' ';
    if (absolute_form) {
        // The whole URI without its user information, which is never sent (RFC 9110, 4.2.4).
        head += req.uri.without_user_info();
    } else {
        head += req.uri.path_and_query();
    }
    head += " HTTP/1.1\r\n";
    if (!req.headers.contains("host")) {
        head += "host: ";
        // Without user information or the scheme's default port, as the request was signed.
        head += req.uri.host_header();
        head += "\r\n";
    }
    for (const auto& entry : req.headers.entries()) {
        for (const RawHeaderValue& v : entry.values) {
            head += entry.name.as_str();
            head += ": ";
            head += v.bytes();
            head += "\r\n";
        }
    }
    if (req.headers.contains("transfer-encoding")) {
        framing = has_token(req.headers, "transfer-encoding", "chunked") ? Framing::Chunked : Framing::None;
    } else if (req.headers.contains("content-length")) {
        framing = Framing::Length;
    } else if (auto len = req.body.content_length()) {
        if (*len > 0 || method_expects_body(req.method.as_str())) {
            head += "content-length: ";
            head += std::to_string(*len);
            head += "\r\n";
        }
        framing = Framing::Length;
    } else {
        head += "transfer-encoding: chunked\r\n";
        framing = Framing::Chunked;
    }
    head += "\r\n";
    return head;
}

std::string chunk_size_line(std::size_t n) {
    char digits[20];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n, 16);
    std::string line(digits, end);
    line += "\r\n";
    return line;
}

// The body's first frame that gives the request something to write (empty data is passed over).
boost::asio::awaitable<FrameResult> first_frame(SdkBody& body, std::shared_ptr<std::atomic<bool>> ready) {
    for (;;) {
        auto frame = co_await orv_kestro_types::poll_frame(body);
        if (frame && *frame && (*frame)->is_data() && (*frame)->data_ref()->empty()) continue;
        ready->store(true, std::memory_order_release);
        co_return frame;
    }
}

// Sends what the stream holds back (an empty write) unless the first frame is there by the time
// the run time comes back to this: a frame ready without waiting is always there by then.
boost::asio::awaitable<boost::system::error_code> flight_unless_ready(
    stream::Stream& io, std::shared_ptr<std::atomic<bool>> ready) {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    if (ready->load(std::memory_order_acquire)) co_return boost::system::error_code();
    co_return co_await io.write_all({});
}

// Of the two tasks above: a flight that could not be sent (or whose task failed) ends the wait
// for the body's first frame, which the request no longer needs.
struct FlightFailed {
    boost::asio::cancellation_type_t operator()(const std::exception_ptr& failure,
                                                const boost::system::error_code& ec) const noexcept {
        return failure || ec ? boost::asio::cancellation_type::terminal
                             : boost::asio::cancellation_type::none;
    }
    boost::asio::cancellation_type_t operator()(const std::exception_ptr&,
                                                const FrameResult&) const noexcept {
        return boost::asio::cancellation_type::none;
    }
};

// Writes the head and the body; a failure of the body is the caller's (kind User).
boost::asio::awaitable<std::expected<void, BoxError>> write_request(stream::Stream& io, std::string head,
                                                                    SdkBody& body, Framing framing) {
    // The outcome of a write to the stream.
    auto written = [&io](boost::system::error_code ec) -> std::expected<void, BoxError> {
        if (ec == boost::asio::error::operation_aborted) rethrow_cancelled();
        if (ec)
            return std::unexpected(
                std::make_unique<ProtocolError>(ProtocolError::Kind::Io, io_error(ec, io.take_failure())));
        return {};
    };
    auto write = [&io, &written](std::span<const std::string_view> pieces)
        -> boost::asio::awaitable<std::expected<void, BoxError>> {
        co_return written(co_await io.write_all(pieces));
    };
    // A plain in-memory body goes out with the head in one write. A wrapped one (its contents kept
    // through a streaming wrapper, such as the upload throughput log) is read frame by frame, so the
    // wrapper sees its data and its end: an upload never read to its end looks stalled.
    if (const Bytes* bytes = body.bytes(); bytes != nullptr && !body.is_streaming() && body.is_retryable() &&
                                           !body.is_end_of_stream() && framing == Framing::Length) {
        const std::string_view pieces[] = {head, bytes->view()};
        co_return co_await write(pieces);
    }
    if (body.is_end_of_stream()) {
        if (framing == Framing::Chunked) head += "0\r\n\r\n";
        const std::string_view pieces[] = {head};
        co_return co_await write(pieces);
    }
    // The head waits for the first frame (or the end) and leaves with it in one write: with no-delay
    // off, a second small write would wait for the server to acknowledge the first, and servers
    // delay that acknowledgement. What the stream holds back (the flight that ends a TLS handshake,
    // without which the server's handshake stays unfinished) leaves with it only when the first
    // frame is ready without waiting (in memory, also behind a wrapper that keeps the contents and
    // hands them on at once); should reading it wait, an empty write sends that meanwhile, so
    // nothing the server waits for waits for the body. Should that write fail, the read is
    // cancelled and the request fails with the write's error (a body whose read does not heed
    // cancellation is still waited for).
    //
    // Both tasks run on the request's executor (the caller's strand, where several threads run the
    // event loop); only the flight's task uses the stream, and `ready` is atomic. Each starts at
    // once, before the group waits, and runs to its first wait: a cancellation reaches a task only
    // once it has started. (A spawned task must not wait in a queue to start, as it would on a
    // strand the caller is not running in: cancelled there, it ends without ever waiting, and the
    // spawn's last step then throws the cancellation where nothing catches it, out of the event
    // loop.)
    auto ready = std::make_shared<std::atomic<bool>>(false);
    const auto ex = co_await boost::asio::this_coro::executor;
    auto reading = first_frame(body, ready);
    auto flight = flight_unless_ready(io, ready);
    auto [order, read_error, first, flight_error, flight_ec] =
        co_await boost::asio::experimental::make_parallel_group(
            boost::asio::co_spawn(ex, std::move(reading), boost::asio::deferred),
            boost::asio::co_spawn(ex, std::move(flight), boost::asio::deferred))
            .async_wait(FlightFailed(), boost::asio::use_awaitable);
    // A failed flight comes first: the read's outcome may be only the cancellation it caused.
    if (flight_error) std::rethrow_exception(flight_error);
    if (auto w = written(flight_ec); !w) co_return w;
    if (read_error) std::rethrow_exception(read_error);
    std::string pending = std::move(head);
    std::optional<HeaderMap> trailers;
    for (FrameResult frame = std::move(first);; frame = co_await orv_kestro_types::poll_frame(body)) {
        if (!frame) {
            co_return std::unexpected(
                std::make_unique<ProtocolError>(ProtocolError::Kind::User, std::move(frame.error())));
        }
        if (!*frame) break;
        if ((*frame)->is_trailers()) {
            trailers = std::move(**frame).into_trailers();
            continue;
        }
        const Bytes data = std::move(**frame).into_data();
        if (data.empty()) continue;
        if (framing == Framing::Chunked) {
            const std::string size = chunk_size_line(data.size());
            const std::string_view pieces[] = {pending, size, data.view(), "\r\n"};
            if (auto w = co_await write(pieces); !w) co_return w;
        } else {
            const std::string_view pieces[] = {pending, data.view()};
            if (auto w = co_await write(pieces); !w) co_return w;
        }
        pending.clear();
    }
    if (framing == Framing::Chunked) {
        std::string last = "0\r\n";
        if (trailers) {
            for (const auto& entry : trailers->entries()) {
                for (const RawHeaderValue& v : entry.values) {
                    last += entry.name.as_str();
                    last += ": ";
                    last += v.bytes();
                    last += "\r\n";
                }
            }
        }
        last += "\r\n";
        const std::string_view pieces[] = {pending, last};
        co_return co_await write(pieces);
    }
    if (!pending.empty()) {
        const std::string_view pieces[] = {pending};
        co_return co_await write(pieces);
    }
    co_return std::expected<void, BoxError>();
}

// Reads responses until a final (non-1xx) head; the parser is left positioned at the body.
boost::asio::awaitable<std::expected<void, BoxError>> read_head(Exchange& ex, bool head_request) {
    for (;;) {
        ex.parser = std::make_unique<ResponseParser>();
        if (head_request) ex.parser->skip(true);
        while (!ex.parser->is_header_done()) {
            BoxError error;
            if (!ex.feed(error)) co_return std::unexpected(std::move(error));
            if (ex.parser->is_header_done()) break;
            auto n = co_await ex.fill();
            if (!n) co_return std::unexpected(std::move(n.error()));
            if (*n == 0) co_return std::unexpected(incomplete());
        }
        const int status = ex.parser->status;
        if (status >= 100 && status < 200 && status != 101) continue;
        co_return std::expected<void, BoxError>();
    }
}

// Ends the wait of the requests queued behind a connection being made, however it ends.
struct ConnectingGuard {
    std::shared_ptr<Pool> pool;
    std::string key;
    std::shared_ptr<Pool::Connecting> connecting;
    ~ConnectingGuard() { end(); }
    void end() {
        if (connecting) pool->end_connecting(key, std::exchange(connecting, nullptr));
    }
};

// Returns once the attempt has ended; a cancelled waiter unwinds (its wake-up stays behind, unused).
boost::asio::awaitable<void> wait_connecting(std::shared_ptr<Pool::Connecting> c) {
    auto woken = std::make_shared<signal::Signal>(co_await boost::asio::this_coro::executor);
    {
        std::lock_guard lock(c->mutex);
        if (c->done) co_return;
        c->waiters.push_back(woken);
    }
    co_await woken->wait();
}

}  // namespace

Client::Client(std::shared_ptr<const stream::Connect> connector, PoolSettings settings)
    : connector_(std::move(connector)), settings_(settings), pool_(std::make_shared<Pool>(settings)) {}

std::size_t Client::idle_count() const { return pool_->idle_count(); }
std::size_t Client::http2_count() const { return pool_->h2_count(); }

boost::asio::awaitable<std::expected<NativeResponse, BoxError>> Client::send(NativeRequest request) const {
    auto ex = std::make_shared<Exchange>();
    ex->pool = pool_;
    ex->key = pool_key(request.uri);
    // A destination that may speak HTTP/2 gets one connection attempt at a time.
    const bool may_multiplex = settings_.http2_only || request.uri.scheme() == "https";
    // An HTTP/2 session that refuses the stream it promised (a GOAWAY came, it failed, or it is
    // spent, since the request took the promise) leaves the request untouched: it goes on another
    // connection, pooled or new.
    int new_connections_refused = 0;
    for (;;) {
        if (auto promise = pool_->h2_checkout(ex->key)) {
            auto step = http2::send(std::move(*promise), request);
            if (auto sent = co_await std::move(step)) co_return std::move(*sent);
            continue;
        }
        ex->conn = pool_->checkout(ex->key);
        if (ex->conn) break;
        ConnectingGuard guard{pool_, ex->key, nullptr};
        if (may_multiplex) {
            bool mine = false;
            auto attempt = pool_->join_or_begin_connecting(ex->key, mine);
            if (!mine) {
                if (attempt) co_await wait_connecting(std::move(attempt));
                continue;
            }
            guard.connecting = std::move(attempt);
        }
        auto connected = co_await connector_->call(request.uri);
        if (!connected) {
            co_return std::unexpected(
                std::make_unique<PoolError>(PoolError::Kind::Connect, std::move(connected.error())));
        }
        stream::ConnectionFacts facts = connected->io->facts();
        facts.is_proxied = connected->is_proxied;
        if (settings_.http2_only || facts.protocol == stream::Protocol::Http2) {
            auto started = co_await http2::Connection::start(std::move(connected->io), facts,
                                                             settings_.idle_timeout, settings_.clock);
            // Its first stream is promised to this request and opened before the requests waiting
            // for the connection share it, so its HEADERS go out first: a GOAWAY after the other
            // requests' answers cannot refuse it unsent. A connection that refuses it anyway is not
            // shared; a second new one that does fails the request: a peer that refuses every
            // connection's streams is not tried without end.
            const std::function<void()> share = [&] {
                pool_->h2_add(ex->key, started.connection);
                guard.end();  // the requests waiting for it share it from now on
            };
            auto step = http2::send(std::move(started.first), request, share);
            if (auto sent = co_await std::move(step)) co_return std::move(*sent);
            if (++new_connections_refused == 2) {
                co_return std::unexpected(
                    std::make_unique<ProtocolError>(ProtocolError::Kind::ChannelClosed));
            }
            continue;
        }
        ex->conn = std::make_shared<Conn>();
        ex->conn->facts = facts;
        ex->conn->io = std::move(connected->io);
        break;
    }
    if (const auto* marker = request.extensions.get<CaptureMarker>()) {
        marker->handle.set(connection::CapturedConnection{ex->conn->facts, ex->conn->poison});
    }
    ex->request_allows_reuse = !has_token(request.headers, "connection", "close");

    Framing framing = Framing::None;
    // Through a plain proxy the target is the whole URI; inside a tunnel it is the origin form.
    const bool absolute_form = ex->conn->facts.is_proxied && request.uri.scheme() != "https";
    std::string head = request_head(request, absolute_form, framing);
    if (auto written = co_await write_request(*ex->conn->io, std::move(head), request.body, framing);
        !written) {
        co_return std::unexpected(std::move(written.error()));
    }
    if (auto read = co_await read_head(*ex, request.method.as_str() == "HEAD"); !read) {
        co_return std::unexpected(std::move(read.error()));
    }

    ResponseParser& parser = *ex->parser;
    auto status = StatusCode::try_from(static_cast<std::uint16_t>(parser.status));
    if (!status) {
        co_return std::unexpected(
            std::make_unique<ProtocolError>(ProtocolError::Kind::Parse, "invalid status code"));
    }
    NativeResponse response{*status, std::move(parser.headers), SdkBody(), {}};
    if (parser.is_done() && parser.body_out.empty()) ex->finish();
    response.body = SdkBody::from_body(std::make_unique<IncomingBody>(std::move(ex)));
    co_return response;
}

}  // namespace orv_kestro_http_client::client::http1
