#include "http2.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "orv_kestro_async/span_task.hpp"
#include "orv_kestro_types/c_callback.hpp"
#include "orv_kestro_async/timeout.hpp"
#include "session_strand.hpp"
#include "signal.hpp"
#include "orv_kestro_http_client/client/error.hpp"
#include "orv_kestro_types/body_stream.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http_client::client::http2 {

namespace {

namespace asio = boost::asio;
using error::Http2Error;
using error::IoError;
using error::ProtocolError;
using error::TlsError;
using orv_kestro_runtime_api::http::NativeRequest;
using orv_kestro_runtime_api::http::NativeResponse;
using orv_kestro_runtime_api::http::StatusCode;
using orv_kestro_types::BoxError;
using orv_kestro_types::Bytes;
using orv_kestro_types::FrameResult;
using orv_kestro_types::HeaderMap;
using orv_kestro_types::HeaderName;
using orv_kestro_types::RawHeaderValue;
using orv_kestro_types::SdkBody;

constexpr std::string_view kHttp2Target = "orv_kestro_http_client::client::http2";
// Receive windows: per stream, and for the whole connection.
constexpr std::int32_t kStreamWindow = 2 * 1024 * 1024;
constexpr std::int32_t kConnectionWindow = 5 * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// A streaming request body is read ahead of the connection by at most this much.
constexpr std::size_t kSendAhead = 256 * 1024;

using signal::Signal;

// A failure's text, shared by the streams it reaches: handing it to each of them allocates nothing,
// so a session that fails tells every stream.
class SharedText {
public:
    SharedText() = default;
    SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
    SharedText(const char* text) : SharedText(std::string(text)) {}
    bool empty() const noexcept { return !text_ || text_->empty(); }
    const std::string& str() const noexcept { return *text_; }

private:
    std::shared_ptr<const std::string> text_;
};

// The text of a failure nghttp2 returned. Memory that nghttp2 cannot get leaves none for a text of
// its own: that one is made as the program starts.
const SharedText kNghttp2OutOfMemory(nghttp2_strerror(NGHTTP2_ERR_NOMEM));
SharedText nghttp2_failure_text(int rv) {
    return rv == NGHTTP2_ERR_NOMEM ? kNghttp2OutOfMemory : SharedText(nghttp2_strerror(rv));
}

// Why a stream ended without its response: rebuilt as an error value for its reader.
struct Failure {
    enum class Kind { GoAway, Reset, Io, Incomplete, Protocol } kind;
    std::uint32_t code = 0;
    boost::system::error_code io;
    SharedText detail;  // a protocol failure's text; for an I/O failure, the stream's reason if any

    BoxError make() const {
        switch (kind) {
            case Kind::GoAway:
                return std::make_unique<ProtocolError>(
                    ProtocolError::Kind::Http2, std::make_unique<Http2Error>(Http2Error::go_away(code)));
            case Kind::Reset:
                return std::make_unique<ProtocolError>(ProtocolError::Kind::Http2,
                                                       std::make_unique<Http2Error>(Http2Error::reset(code)));
            case Kind::Io:
                // Only a TLS stream gives a reason beyond its code.
                return std::make_unique<ProtocolError>(
                    ProtocolError::Kind::Io,
                    std::make_unique<IoError>(
                        io, detail.empty() ? nullptr : std::make_unique<TlsError>(detail.str())));
            case Kind::Incomplete:
                return std::make_unique<ProtocolError>(ProtocolError::Kind::IncompleteMessage);
            case Kind::Protocol:
                break;
        }
        return std::make_unique<ProtocolError>(ProtocolError::Kind::Http2,
                                               detail.empty() ? std::string() : detail.str());
    }
};

// One stream's state, read and written under its session's lock (the signals are safe as they are).
struct StreamState {
    explicit StreamState(const asio::any_io_executor& ex) : signal(ex), sent(ex) {}
    std::int32_t id = -1;
    // Response head.
    int status = 0;
    HeaderMap headers;
    bool head_done = false;
    // Response body.
    std::deque<std::string> chunks;
    std::size_t delivered = 0;
    std::optional<std::uint64_t> content_length;
    bool ended = false;
    std::optional<Failure> failure;
    bool closed = false;
    // nghttp2 dropped the request's HEADERS unsent (a GOAWAY came in first): nothing was written.
    bool unsent = false;
    // The reader went away: data still arriving is handed back to the window at once.
    bool abandoned = false;
    Signal signal;
    // Request body: bytes not yet taken by the session, and whether more will come.
    std::string out;
    std::size_t out_offset = 0;
    bool out_more = false;
    bool out_deferred = false;
    Signal sent;
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" ||
           name == "transfer-encoding" || name == "upgrade" || name == "host" || name == "te";
}

}  // namespace

// The session and its streams. Owned by the background task, the pool's Connection handle and
// every request and body that uses it.
//
// Requests on any thread use it at once. One lock guards the nghttp2 session, the stream table and
// every stream's state; it is held only between waits, never across one, and whatever it guards is
// read and written under it. The read and write loops and the idle timer run on a strand of the
// session's own, so the connection's stream is used by one of them at a time and by nothing else.
// Wake-ups (Signal) are safe between threads; a request waits on its own executor.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::unique_ptr<stream::Stream> io, stream::ConnectionFacts facts,
            const asio::any_io_executor& strand, std::optional<std::chrono::nanoseconds> idle_timeout,
            IdleClock clock)
        : io_(std::move(io)),
          facts_(facts),
          strand_(strand),
          write_signal_(strand),
          idle_timeout_(idle_timeout),
          clock_(std::move(clock)) {
        facts_.protocol = stream::Protocol::Http2;
    }
    ~Session() {
        end_idle_spell_locked();
        if (session_ != nullptr) nghttp2_session_del(session_);
    }

    // False when nghttp2 cannot have the memory it needs.
    bool init() {
        nghttp2_session_callbacks* cb = nullptr;
        if (nghttp2_session_callbacks_new(&cb) != 0) return false;
        nghttp2_session_callbacks_set_on_begin_headers_callback(cb, callback<&Session::on_begin_headers>);
        nghttp2_session_callbacks_set_on_header_callback(cb, callback<&Session::on_header>);
        nghttp2_session_callbacks_set_on_frame_recv_callback(cb, callback<&Session::on_frame_recv>);
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, callback<&Session::on_data_chunk>);
        nghttp2_session_callbacks_set_on_stream_close_callback(cb, callback<&Session::on_stream_close>);
        nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, callback<&Session::on_frame_not_send>);
        nghttp2_option* opt = nullptr;
        if (nghttp2_option_new(&opt) != 0) {
            nghttp2_session_callbacks_del(cb);
            return false;
        }
        // Windows reopen only as the reader takes the data.
        nghttp2_option_set_no_auto_window_update(opt, 1);
        nghttp2_option_set_peer_max_concurrent_streams(opt, 100);
        const int rv = nghttp2_session_client_new2(&session_, cb, this, opt);
        nghttp2_option_del(opt);
        nghttp2_session_callbacks_del(cb);
        if (rv != 0) return false;
        const nghttp2_settings_entry settings[] = {
            {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
            {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
        };
        if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0)
            return false;
        return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) == 0;
    }

    // The loops are detached: nothing cancels them, so waiting in the strand's queue to start is safe.
    // When memory runs out on the way, a write loop that was started ends the connection (on the
    // strand, where the stream is used) and the exception goes on to the caller.
    void run() {
        auto self = shared_from_this();
        try {
            asio::co_spawn(
                strand_, [self]() { return self->run_loop(&Session::write_loop); }, asio::detached);
            asio::co_spawn(
                strand_, [self]() { return self->run_loop(&Session::read_loop); }, asio::detached);
        } catch (...) {
            {
                const std::lock_guard lock(mutex_);
                closing_ = true;
            }
            write_signal_.notify();
            throw;
        }
        // The first stream is promised to the request that made the connection (Connection::start).
        const std::lock_guard lock(mutex_);
        reserved_ = 1;
    }

    // A connection that is spent (stream::Stream::spent: over TLS, an alert or a renegotiation
    // request after the handshake) takes no new stream either; nor does one idle for its whole
    // idle time-out, whether or not its timer has run yet (the strand may not have run since).
    bool usable() const {
        const std::lock_guard lock(mutex_);
        return takes_new_streams_locked() && !idle_expired_locked();
    }
    void retire() {
        const std::lock_guard lock(mutex_);
        retired_ = true;
        shutdown_locked();
    }
    // A stream promised to a request (Connection::reserve): the idle clock stops until the request
    // has opened it or let it lapse.
    bool reserve() {
        const std::lock_guard lock(mutex_);
        if (!takes_new_streams_locked() || idle_expired_locked()) return false;
        ++reserved_;
        ++idle_generation_;
        idle_since_.reset();
        end_idle_spell_locked();
        return true;
    }
    // A promise dropped unused (from a destructor: settling needs no memory, see watch_idle_locked).
    void release_reservation() {
        const std::lock_guard lock(mutex_);
        --reserved_;
        settle_locked();
    }
    // Nothing holds the session but its own loops and timer (see Connection::start): nobody waits
    // for what it would still write or read, so it closes. A write under way may never end (the peer
    // stopped reading): it is given up, which also ends the read. Any thread, any lock but this one.
    void users_gone() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        if (closed_) return;
        if (writing_) io_->abort();
        write_signal_.notify();
    }
    const stream::ConnectionFacts& facts() const noexcept { return facts_; }
    std::size_t open_streams() const {
        const std::lock_guard lock(mutex_);
        return streams_.size();
    }

    // `promise` holds a user's hold on the session (Connection::start), which the stream keeps.
    asio::awaitable<std::optional<SendResult>> send(Reservation promise, NativeRequest& request,
                                                    std::function<void()> submitted);

    // The reader went away before the end (the request before its head, or the body, which keeps
    // a stream that has ended): the stream is cancelled.
    void abandon(const std::shared_ptr<StreamState>& s, bool unless_ended = false) {
        {
            const std::lock_guard lock(mutex_);
            if ((unless_ended && s->ended) || !abandon_locked(*s)) return;
        }
        write_signal_.notify();
    }

private:
    friend class IncomingBody;

    static Session& of(void* user) { return *static_cast<Session*>(user); }
    StreamState* find_locked(std::int32_t id) {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second.get();
    }

    // A function named `..._locked` runs with the lock held, and so do the nghttp2 callbacks below.

    bool takes_new_streams_locked() const { return !retired_ && !refuses_streams_locked(); }
    // Not even a promised stream is opened any more.
    bool refuses_streams_locked() const {
        return closed_ || go_away_ || poison_->load(std::memory_order_acquire) || io_->spent();
    }
    bool idle_expired_locked() const {
        return idle_timeout_ && streams_.empty() && reserved_ == 0 && idle_since_ &&
               clock_.now() - *idle_since_ >= *idle_timeout_;
    }
    // With no stream open or promised: a retired (or poisoned) session closes, another starts its
    // idle clock.
    void settle_locked() {
        if (!streams_.empty() || reserved_ > 0) return;
        if (retired_ || poison_->load(std::memory_order_acquire)) {
            shutdown_locked();
        } else {
            watch_idle_locked();
        }
    }

    // The reader took `n` bytes of a stream's body: its windows may reopen (the caller wakes the
    // write loop). False when nghttp2 could not queue the window update, which ends the session.
    bool consumed_locked(std::int32_t id, std::size_t n) {
        if (closed_ || n == 0) return true;
        int rv = nghttp2_session_consume_connection(session_, n);
        if (rv == 0 && id > 0 && streams_.contains(id)) rv = nghttp2_session_consume_stream(session_, id, n);
        return !refused_locked(rv);
    }
    // Whether nghttp2 refused what the session asked (`rv`; with the arguments checked beforehand,
    // only memory it cannot get refuses a window update, a reset or a resumed body). A window or a
    // reset that cannot be queued would hold a stream until its deadline, so the session ends:
    // every stream learns it now, on whichever thread found it, and the write loop closes the
    // connection on the strand.
    bool refused_locked(int rv) {
        if (rv == 0) return false;
        end_streams_locked(Failure{Failure::Kind::Protocol, 0, {}, nghttp2_failure_text(rv)});
        return true;
    }
    // False when the stream was abandoned already.
    bool abandon_locked(StreamState& s) {
        if (s.abandoned) return false;
        s.abandoned = true;
        std::size_t unread = 0;
        for (const auto& c : s.chunks) unread += c.size();
        s.chunks.clear();
        if (!closed_ && !s.closed && s.id > 0) {
            refused_locked(nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL));
        }
        consumed_locked(s.id, unread);
        return true;
    }

    // The nghttp2 callbacks run inside nghttp2_session_mem_recv and _mem_send, which the loops call
    // with the lock held. What one throws (memory that runs out) fails the session: nghttp2 returns
    // the failure from the call that ran it.
    template <auto Fn>
    static constexpr auto callback = orv_kestro_types::c_callback<Fn, NGHTTP2_ERR_CALLBACK_FAILURE>;

    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        if (StreamState* s = of(user).find_locked(frame->hd.stream_id); s != nullptr && !s->head_done) {
            s->status = 0;
            s->headers = HeaderMap();
        }
        return 0;
    }

    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                         std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                         void* user) {
        StreamState* s = of(user).find_locked(frame->hd.stream_id);
        if (s == nullptr || s->head_done) return 0;  // trailers are not kept
        const std::string_view n(reinterpret_cast<const char*>(name), namelen);
        const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        if (n == ":status") {
            int code = 0;
            for (const char c : v) code = code * 10 + (c - '0');
            s->status = code;
            return 0;
        }
        if (!n.empty() && n.front() == ':') return 0;
        auto hn = HeaderName::parse(n);
        auto hv = RawHeaderValue::from_bytes(std::string(v));
        if (!hn || !hv) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
        if (n == "content-length") {
            std::uint64_t len = 0;
            for (const char c : v) len = len * 10 + static_cast<std::uint64_t>(c - '0');
            s->content_length = len;
        }
        s->headers.append(std::move(*hn), std::move(*hv));
        return 0;
    }

    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
        Session& self = of(user);
        if (frame->hd.type == NGHTTP2_GOAWAY) {
            self.go_away_ = true;
            self.go_away_last_ = frame->goaway.last_stream_id;
            self.go_away_code_ = frame->goaway.error_code;
            return 0;
        }
        StreamState* s = self.find_locked(frame->hd.stream_id);
        if (s == nullptr) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && !s->head_done) {
            // An informational head is followed by the final one.
            if (s->status >= 100 && s->status < 200) return 0;
            s->head_done = true;
            s->signal.notify();
        }
        if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && s->head_done) {
            s->ended = true;
            s->signal.notify();
        }
        return 0;
    }

    static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                             std::size_t len, void* user) {
        Session& self = of(user);
        StreamState* s = self.find_locked(id);
        if (s == nullptr || s->abandoned) {
            // Nobody reads it: its share of the window comes back at once.
            return self.consumed_locked(id, len) ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        s->chunks.emplace_back(reinterpret_cast<const char*>(data), len);
        s->signal.notify();
        return 0;
    }

    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
        Session& self = of(user);
        auto it = self.streams_.find(id);
        if (it == self.streams_.end()) return 0;
        std::shared_ptr<StreamState> s = std::move(it->second);
        self.streams_.erase(it);
        s->closed = true;
        if (!s->ended && !s->failure) {
            if (self.go_away_ && id > self.go_away_last_) {
                s->failure = Failure{Failure::Kind::GoAway, self.go_away_code_, {}, {}};
            } else {
                s->failure = Failure{Failure::Kind::Reset, code, {}, {}};
            }
        }
        s->signal.notify();
        s->sent.notify();
        self.settle_locked();
        return 0;
    }

    // The stream closes next, refused (REFUSED_STREAM), and its request may go on another connection.
    static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* frame, int, void* user) {
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        if (StreamState* s = of(user).find_locked(frame->hd.stream_id); s != nullptr) s->unsent = true;
        return 0;
    }

    static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                             std::uint32_t* flags, nghttp2_data_source* source, void*) {
        auto* s = static_cast<StreamState*>(source->ptr);
        const std::size_t left = s->out.size() - s->out_offset;
        const std::size_t n = std::min(left, length);
        std::copy_n(s->out.data() + s->out_offset, n, buf);
        s->out_offset += n;
        if (s->out_offset == s->out.size()) {
            s->out.clear();
            s->out_offset = 0;
            s->sent.notify();
            if (!s->out_more) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
            } else if (n == 0) {
                s->out_deferred = true;
                return NGHTTP2_ERR_DEFERRED;
            }
        }
        return static_cast<ssize_t>(n);
    }

    // The stream's reason for its last failure, as text (one failure reaches every stream). On the
    // strand, without the lock: only the loops use the stream.
    std::string failure_text() {
        BoxError cause = io_->take_failure();
        return cause ? cause->display() : std::string();
    }

    // Ends the connection: every stream still open learns why. Only the loops call it (on the
    // strand), so closing the stream meets no other use of it.
    void fail_locked(const Failure& why) {
        end_streams_locked(why);
        io_->close();
    }
    // Ends the session (on any thread): every stream still open learns why, and the write loop,
    // woken, closes the connection on the strand.
    void end_streams_locked(const Failure& why) {
        if (closed_) return;
        closed_ = true;
        auto streams = std::move(streams_);
        streams_.clear();
        for (auto& [id, s] : streams) {
            s->closed = true;
            if (!s->ended && !s->failure) {
                if (go_away_ && id > go_away_last_) {
                    s->failure = Failure{Failure::Kind::GoAway, go_away_code_, {}, {}};
                } else {
                    s->failure = why;
                }
            }
            s->signal.notify();
            s->sent.notify();
        }
        end_idle_spell_locked();
        write_signal_.notify();
    }

    // Starts the idle clock once the last stream is done: a stream opened before it runs out
    // stops it (the generation moves on), otherwise the connection closes. The timer starts from
    // the strand's queue (posted, never run here under the lock: a coroutine started from the
    // strand would run at once, and one that took the lock there would wait on its own thread for
    // ever). Memory for the watch that runs out retires the session now: an idle session that no
    // timer watches would stay open for as long as its peer kept it.
    void watch_idle_locked() {
        if (!idle_timeout_ || closed_ || !streams_.empty()) return;
        const std::uint64_t generation = ++idle_generation_;
        idle_since_ = clock_.now();
        end_idle_spell_locked();
        try {
            auto spell = std::make_shared<Signal>(strand_);
            // The sleep's deadline is fixed here, at the last stream's end.
            asio::post(strand_, [weak = weak_from_this(), spell, timer = clock_.sleep.sleep(*idle_timeout_),
                                 generation]() mutable {
                start_idle_timer(std::move(weak), std::move(spell), std::move(timer), generation);
            });
            idle_spell_ = std::move(spell);
        } catch (const std::bad_alloc&) {
            retired_ = true;
            shutdown_locked();
        }
    }
    void end_idle_spell_locked() {
        if (!idle_spell_) return;
        idle_spell_->notify();
        idle_spell_.reset();
    }
    // On the strand, without the lock. Memory for the timer's task that runs out counts as the time
    // run out.
    static void start_idle_timer(std::weak_ptr<Session> weak, std::shared_ptr<Signal> spell_ended,
                                 orv_kestro_async::sleep::Sleep timer, std::uint64_t generation) {
        const std::shared_ptr<Session> self = weak.lock();
        if (!self) return;
        try {
            asio::co_spawn(self->strand_,
                           idle_timer(weak, std::move(spell_ended), std::move(timer), generation),
                           asio::detached);
        } catch (const std::bad_alloc&) {
            self->retire_if_idle(generation);
        }
    }
    // Retires the session when its idle spell lasts out the sleep; a new stream or the end of the
    // session ends the spell first. Detached on the strand, without the lock. Memory that runs out
    // while it waits counts as the time run out: a session still idle is retired rather than kept
    // open for ever.
    static asio::awaitable<void> idle_timer(std::weak_ptr<Session> weak, std::shared_ptr<Signal> spell_ended,
                                            orv_kestro_async::sleep::Sleep timer, std::uint64_t generation) {
        bool ran_out = true;
        try {
            auto ended = spell_ended->wait();
            ran_out = !co_await orv_kestro_async::timeout::race(std::move(ended), std::move(timer));
        } catch (...) {}
        if (!ran_out) co_return;
        if (auto self = weak.lock()) self->retire_if_idle(generation);
    }
    // The idle spell `generation` is over: the session is retired unless a stream came (or was
    // promised) since, or it closed. Needs no memory. Without the lock.
    void retire_if_idle(std::uint64_t generation) {
        {
            const std::lock_guard lock(mutex_);
            if (closed_ || idle_generation_ != generation || !streams_.empty() || reserved_ > 0) return;
            retired_ = true;
            shutdown_locked();
        }
        ORV_TRACE(kHttp2Target, "HTTP/2 connection idle past the pool's idle time-out");
    }

    void shutdown_locked() {
        if (closed_) return;
        ORV_TRACE_NOTHROW(kHttp2Target, "closing HTTP/2 connection");  // from destructors too
        if (streams_.empty() && reserved_ == 0) {
            // Without memory for the GOAWAY, the write loop closes the connection without one.
            (void)nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            closing_ = true;
            write_signal_.notify();
        }
    }

    // What the write loop does next, decided under the lock.
    enum class Next { Write, Wait, Stop };
    Next frames_to_write(std::string& out) {
        const std::lock_guard lock(mutex_);
        writing_ = false;
        if (closed_) {
            io_->close();  // the session may have ended off the strand
            return Next::Stop;
        }
        if (released_) {
            // What is due (resets, a GOAWAY) goes out as far as the socket takes it at once.
            (void)nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
            for (std::size_t sent = 0; sent < kReadChunk;) {
                const std::uint8_t* data = nullptr;
                const ssize_t n = nghttp2_session_mem_send(session_, &data);
                if (n <= 0) break;
                io_->send_now(
                    std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)));
                sent += static_cast<std::size_t>(n);
            }
            fail_locked(Failure{Failure::Kind::Incomplete, 0, {}, {}});
            return Next::Stop;
        }
        while (out.size() < kReadChunk && nghttp2_session_want_write(session_) != 0) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n < 0) {
                fail_locked(
                    Failure{Failure::Kind::Protocol, 0, {}, nghttp2_failure_text(static_cast<int>(n))});
                return Next::Stop;
            }
            if (n == 0) break;
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (!out.empty()) {
            writing_ = true;  // until the loop comes back here
            return Next::Write;
        }
        if (closing_ ||
            (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
            fail_locked(Failure{Failure::Kind::Incomplete, 0, {}, {}});
            return Next::Stop;
        }
        return Next::Wait;
    }
    void fail_now(const Failure& why) {
        const std::lock_guard lock(mutex_);
        fail_locked(why);
    }
    bool is_closed() const {
        const std::lock_guard lock(mutex_);
        return closed_;
    }

    // Runs one of the loops (on the strand, without the lock across their waits). What it throws,
    // a cancellation or memory that runs out (its own frame and buffer too), has no caller to go
    // to in a detached task: every stream learns that the connection ended. So it does when the
    // loop's frames are destroyed before it ends: a wait whose start ran out of memory throws out
    // of the event loop instead (the coroutine never resumes), and an event loop torn down
    // destroys the loops still waiting. Ending the session there needs no memory.
    asio::awaitable<void> run_loop(asio::awaitable<void> (Session::*loop)()) {
        struct EndsUnlessDone {
            Session* session;
            bool done = false;
            ~EndsUnlessDone() {
                if (!done) session->fail_now(Failure{Failure::Kind::Incomplete, 0, {}, {}});
            }
        } guard{this};
        try {
            co_await (this->*loop)();
        } catch (...) {
            fail_now(Failure{Failure::Kind::Incomplete, 0, {}, {}});
        }
        guard.done = true;
    }

    asio::awaitable<void> write_loop() {
        std::string out;
        for (;;) {
            out.clear();
            const Next next = frames_to_write(out);
            if (next == Next::Stop) co_return;
            if (next == Next::Wait) {
                co_await write_signal_.wait();
                continue;
            }
            const std::string_view pieces[] = {out};
            const boost::system::error_code ec = co_await io_->write_all(pieces);
            if (ec) {
                fail_now(Failure{Failure::Kind::Io, 0, ec, failure_text()});
                co_return;
            }
        }
    }

    asio::awaitable<void> read_loop() {
        std::string buf(kReadChunk, '\0');
        while (!is_closed()) {
            auto n = co_await io_->read_some(std::span<char>(buf.data(), buf.size()));
            // Frames delimit themselves: an end without close_notify is just an end.
            if (!n && n.error() == stream::StreamError::Truncated) n = std::size_t{0};
            std::string reason;
            if (!n) reason = failure_text();
            const std::lock_guard lock(mutex_);
            if (closed_) co_return;
            if (!n) {
                fail_locked(Failure{Failure::Kind::Io, 0, n.error(), std::move(reason)});
                co_return;
            }
            if (*n == 0) {
                fail_locked(Failure{Failure::Kind::Incomplete, 0, {}, {}});
                co_return;
            }
            const ssize_t rv =
                nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf.data()), *n);
            if (rv < 0) {
                fail_locked(
                    Failure{Failure::Kind::Protocol, 0, {}, nghttp2_failure_text(static_cast<int>(rv))});
                co_return;
            }
            write_signal_.notify();
        }
    }

    std::unique_ptr<stream::Stream> io_;
    stream::ConnectionFacts facts_;
    connection::PoisonSwitch poison_ = std::make_shared<std::atomic<bool>>(false);
    asio::any_io_executor strand_;
    Signal write_signal_;
    // Lock order: the pool's lock, then this one, then a signal's (notified under it).
    mutable std::mutex mutex_;
    // Guarded by mutex_ from here on.
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
    bool closed_ = false;
    bool closing_ = false;
    bool retired_ = false;
    // Streams promised to requests and not yet opened (Connection::reserve).
    std::size_t reserved_ = 0;
    // Nothing but the loops holds the session (users_gone).
    bool released_ = false;
    // The write loop is writing (between frames_to_write and its return there).
    bool writing_ = false;
    bool go_away_ = false;
    std::int32_t go_away_last_ = 0;
    std::uint32_t go_away_code_ = 0;
    std::optional<std::chrono::nanoseconds> idle_timeout_;
    IdleClock clock_;
    // Ends the idle timer of the current idle spell (null while streams are open).
    std::shared_ptr<Signal> idle_spell_;
    std::uint64_t idle_generation_ = 0;
    // When the last stream ended, read from `clock_` (nothing while streams are open).
    std::optional<std::chrono::nanoseconds> idle_since_;
};

// The response body of one stream, read by one task at a time (on any thread).
class IncomingBody final : public orv_kestro_types::StreamingBody {
public:
    IncomingBody(std::shared_ptr<Session> session, std::shared_ptr<StreamState> stream)
        : session_(std::move(session)), stream_(std::move(stream)) {}
    ~IncomingBody() override {
        if (stream_) session_->abandon(stream_, true);
    }

    asio::awaitable<FrameResult> poll_frame() override {
        if (!stream_) co_return std::optional<orv_kestro_types::Frame>();
        for (;;) {
            {
                std::unique_lock lock(session_->mutex_);
                StreamState& s = *stream_;
                if (!s.chunks.empty()) {
                    std::string out = std::move(s.chunks.front());
                    s.chunks.pop_front();
                    s.delivered += out.size();
                    session_->consumed_locked(s.id, out.size());
                    lock.unlock();
                    session_->write_signal_.notify();
                    co_return orv_kestro_types::Frame::data(Bytes(std::move(out)));
                }
                if (s.ended) {
                    lock.unlock();
                    stream_.reset();
                    co_return std::optional<orv_kestro_types::Frame>();
                }
                if (s.failure) {
                    BoxError e = s.failure->make();
                    lock.unlock();
                    stream_.reset();
                    co_return std::unexpected(std::move(e));
                }
            }
            co_await stream_->signal.wait();
        }
    }

    bool is_end_of_stream() const override {
        if (!stream_) return true;
        const std::lock_guard lock(session_->mutex_);
        return stream_->ended && stream_->chunks.empty();
    }

    orv_kestro_types::SizeHint size_hint() const override {
        if (!stream_) return orv_kestro_types::SizeHint::exact(0);
        const std::lock_guard lock(session_->mutex_);
        if (stream_->content_length && *stream_->content_length >= stream_->delivered)
            return orv_kestro_types::SizeHint::exact(*stream_->content_length - stream_->delivered);
        return {};
    }

private:
    std::shared_ptr<Session> session_;
    std::shared_ptr<StreamState> stream_;
};

namespace {

// Cancels a stream whose request is dropped before its response head arrived.
struct StreamGuard {
    std::shared_ptr<Session> session;
    std::shared_ptr<StreamState> stream;
    ~StreamGuard() {
        if (stream) session->abandon(stream);
    }
};

// What the request's body loop does next.
enum class BodyStep { Read, WaitSent, Done };

}  // namespace

asio::awaitable<std::optional<SendResult>> Session::send(Reservation promise, NativeRequest& request,
                                                         std::function<void()> submitted) {
    auto s = std::make_shared<StreamState>(strand_);
    // The head: pseudo-headers first, then the request's own fields, lower-cased.
    std::vector<std::pair<std::string, std::string>> fields;
    // Without user information or the scheme's default port, as the request was signed.
    std::string authority(request.uri.host_header());
    if (const auto* host = request.headers.get_all("host"); host != nullptr && !host->empty()) {
        authority = std::string(host->front().bytes());
    }
    std::string path(request.uri.path_and_query());
    if (path.empty()) path = "/";
    fields.emplace_back(":method", std::string(request.method.as_str()));
    fields.emplace_back(":scheme", std::string(request.uri.scheme()));
    fields.emplace_back(":authority", authority);
    fields.emplace_back(":path", path);
    for (const auto& entry : request.headers.entries()) {
        std::string name = lower(entry.name.as_str());
        if (connection_specific(name)) continue;
        for (const RawHeaderValue& v : entry.values) fields.emplace_back(name, std::string(v.bytes()));
    }
    const bool has_body = !request.body.is_end_of_stream();
    if (has_body && !request.headers.contains("content-length")) {
        if (auto len = request.body.content_length())
            fields.emplace_back("content-length", std::to_string(*len));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [n, v] : fields) {
        nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(n.data()),
                                 reinterpret_cast<std::uint8_t*>(v.data()), n.size(), v.size(),
                                 NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = s.get();
    provider.read_callback = callback<&Session::read_body>;
    s->out_more = has_body;
    // The promise is taken up here (nothing below throws before the lock).
    const std::shared_ptr<Session> self = std::move(promise.session_);
    {
        const std::lock_guard lock(mutex_);
        --reserved_;
        // Refused before anything of the request was taken: it goes on another connection.
        if (refuses_streams_locked()) {
            settle_locked();
            co_return std::nullopt;
        }
        const std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                                       has_body ? &provider : nullptr, nullptr);
        if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) {
            retired_ = true;  // its stream identifiers are spent
            settle_locked();
            co_return std::nullopt;
        }
        if (id < 0) {
            settle_locked();
            co_return std::unexpected(
                std::make_unique<ProtocolError>(ProtocolError::Kind::Http2, nghttp2_strerror(id)));
        }
        s->id = id;
        streams_.emplace(id, s);
        ++idle_generation_;  // busy again: the idle clock stops
        idle_since_.reset();
        end_idle_spell_locked();
    }
    SdkBody& body = request.body;
    bool body_read = false;
    if (const auto* marker = request.extensions.get<connection::CaptureMarker>()) {
        marker->handle.set(connection::CapturedConnection{facts_, poison_});
    }
    StreamGuard guard{self, s};
    // With a body, the write loop is woken for the HEADERS by its first frame (or its end), so that
    // both leave in one write, unless the loop writes something else first (the acknowledgement
    // of the peer's SETTINGS, a WINDOW_UPDATE, another stream's frames) and takes the HEADERS along
    // ahead of the body. A GOAWAY that refuses the stream after they left fails the request.
    if (!has_body) write_signal_.notify();
    if (submitted) submitted();

    // The body, read ahead of the session by a bounded amount.
    for (;;) {
        BodyStep step = BodyStep::Read;
        {
            const std::lock_guard lock(mutex_);
            if (!s->out_more || s->closed) {
                step = BodyStep::Done;
            } else if (s->out.size() - s->out_offset >= kSendAhead) {
                step = BodyStep::WaitSent;
            }
        }
        if (step == BodyStep::Done) break;
        if (step == BodyStep::WaitSent) {
            co_await s->sent.wait();
            continue;
        }
        body_read = true;
        auto frame = co_await orv_kestro_types::poll_frame(body);
        {
            const std::lock_guard lock(mutex_);
            if (!frame) {
                guard.stream.reset();
                abandon_locked(*s);
            } else {
                if (!*frame) {
                    s->out_more = false;
                } else if ((*frame)->is_data()) {
                    const Bytes data = std::move(**frame).into_data();
                    s->out.append(data.view());
                }  // request trailers are not sent over HTTP/2
                if (s->out_deferred && !closed_ && !s->closed) {
                    s->out_deferred = false;
                    refused_locked(nghttp2_session_resume_data(session_, s->id));
                }
            }
        }
        write_signal_.notify();
        if (!frame) {
            co_return std::unexpected(
                std::make_unique<ProtocolError>(ProtocolError::Kind::User, std::move(frame.error())));
        }
    }

    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (s->head_done || s->failure) break;
        }
        co_await s->signal.wait();
    }
    std::unique_lock lock(mutex_);
    if (!s->head_done) {
        const bool unsent = s->unsent;
        BoxError failure = s->failure->make();
        lock.unlock();
        guard.stream.reset();
        // Refused before any of it was written: the request goes on another connection, with its
        // body afresh when some of it was read (a body that cannot be read again fails).
        if (unsent && (!body_read || body.is_retryable())) {
            if (body_read) body = std::move(*body.try_clone());
            co_return std::nullopt;
        }
        co_return std::unexpected(std::move(failure));
    }
    auto status = StatusCode::try_from(static_cast<std::uint16_t>(s->status));
    if (!status) {
        lock.unlock();
        co_return std::unexpected(
            std::make_unique<ProtocolError>(ProtocolError::Kind::Parse, "invalid status code"));
    }
    NativeResponse response{*status, std::move(s->headers), SdkBody(), {}};
    const bool whole = s->ended && s->chunks.empty();
    lock.unlock();
    guard.stream.reset();
    if (!whole) response.body = SdkBody::from_body(std::make_unique<IncomingBody>(self, s));
    co_return response;
}

namespace {

// The executor beneath a task's span stack and a caller's strand: the session's strand is a strand
// of its own on the same execution context, not nested in the first caller's.
asio::any_io_executor context_executor(const asio::any_io_executor& ex) {
    asio::any_io_executor base = ex;
    if (const auto* task = base.target<orv_kestro_async::span_task::SpanTaskExecutor>()) base = task->inner();
    if (const auto* s = base.target<asio::strand<asio::io_context::executor_type>>())
        return s->get_inner_executor();
    if (const auto* s = base.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
    if (const auto* s = base.target<session_strand::IoStrand>()) return s->get_inner_executor();
    return base;
}

// The session's strand: on an io_context, one of its own strands (session_strand.hpp), which needs
// no memory where a lack of it cannot be reported. (A plain function: a coroutine's full-expression
// that throws may destroy its temporaries twice.)
asio::any_io_executor session_strand(const asio::any_io_executor& caller) {
    const asio::any_io_executor base = context_executor(caller);
    if (const auto* io = base.target<asio::io_context::executor_type>())
        return session_strand::IoStrand(io->context());
    return asio::make_strand(base);
}

}  // namespace

Reservation::~Reservation() {
    if (session_) session_->release_reservation();
}

asio::awaitable<Connection::Started> Connection::start(std::unique_ptr<stream::Stream> io,
                                                       stream::ConnectionFacts facts,
                                                       std::optional<std::chrono::nanoseconds> idle_timeout,
                                                       IdleClock clock) {
    const asio::any_io_executor caller = co_await asio::this_coro::executor;
    const asio::any_io_executor strand = session_strand(caller);
    auto session = std::make_shared<Session>(std::move(io), facts, strand, idle_timeout, std::move(clock));
    if (!session->init()) throw std::bad_alloc();
    session->run();
    Started started = users_of(std::move(session));
    co_return started;
}

Connection::Started Connection::users_of(std::shared_ptr<Session> session) {
    // The users' hold on the session, counted apart from the loops' own: the last user to let go
    // makes the session close (Session::users_gone). A hold that cannot be made lets go at once.
    std::shared_ptr<Session> users(session.get(), [session](Session* s) { s->users_gone(); });
    Reservation first(users);
    std::shared_ptr<Connection> connection(new Connection(std::move(users)));
    return Started{std::move(connection), std::move(first)};
}

std::chrono::nanoseconds IdleClock::now() const {
    if (time_source) return time_source->now().time_since_epoch();
    return std::chrono::steady_clock::now().time_since_epoch();
}

Connection::~Connection() { session_->retire(); }
bool Connection::takes_new_streams() const { return session_->usable(); }
void Connection::retire() { session_->retire(); }
const stream::ConnectionFacts& Connection::facts() const noexcept { return session_->facts(); }
std::size_t Connection::open_streams() const { return session_->open_streams(); }

std::optional<Reservation> Connection::reserve() {
    if (!session_->reserve()) return std::nullopt;
    return Reservation(session_);
}

asio::awaitable<std::optional<SendResult>> send(Reservation reservation, NativeRequest& request,
                                                std::function<void()> submitted) {
    if (!reservation.session_) orv_kestro_types::fatal("HTTP/2 send without a reservation");
    const std::shared_ptr<Session> session = reservation.session_;
    auto step = session->send(std::move(reservation), request, std::move(submitted));
    co_return co_await std::move(step);
}

}  // namespace orv_kestro_http_client::client::http2
