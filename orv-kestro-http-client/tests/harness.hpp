// Shared pieces of the transport tests: building a connector over the manual clock, sending a
// request and reading its body on the test's io_context, and request bodies that stream.
#pragma once

#include <deque>
#include <variant>

#include "orv_kestro_http_client/client/connector.hpp"
#include "orv_kestro_runtime_api/client/connection.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"
#include "orv_kestro_types/body_stream.hpp"
#include "support.hpp"

namespace orv_kestro_http_client::test {

namespace api = orv_kestro_runtime_api;
using api::client::http_client::ConnectorResult;
using api::client::http_client::HttpConnectorSettings;
using api::http::Method;
using api::http::Request;
using api::http::Response;
using api::http::Uri;
using client::connector::Connector;
using client::connector::ConnectorBuilder;
using orv_kestro_test_util::ManualClock;
using orv_kestro_test_util::Spawned;

/// The scripted HTTP/2 server (tests/h2peer.py): prior knowledge over loopback TCP.
class H2Peer {
public:
    H2Peer() : child_(python_script("h2peer.py", {})), port_(read_port(child_, "HTTP/2 peer")) {}
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    Child child_;
    std::uint16_t port_ = 0;
};

/// Runs the awaitable on `io` to its end (bounded by run_until).
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    Spawned<T> spawned(io, std::move(task));
    run_until(io, [&] { return spawned.done(); });
    return std::move(spawned.get());
}

inline Connector make_connector(const ManualClock& clock,
                                std::optional<HttpConnectorSettings> settings = std::nullopt,
                                std::optional<client::proxy::ProxyConfig> proxy = std::nullopt) {
    ConnectorBuilder b;
    b.sleep_impl = clock.async_sleep();
    b.connector_settings = settings;
    b.proxy_config = std::move(proxy);
    return client::connector::build_connector(std::move(b));
}

inline Request request(std::string_view uri, Method method = Method::get(),
                       orv_kestro_types::SdkBody body = orv_kestro_types::SdkBody()) {
    return Request(std::move(method), *Uri::parse(uri), std::move(body));
}

/// The call as a coroutine that owns the connector handle and the request.
inline boost::asio::awaitable<ConnectorResult> send_on(std::shared_ptr<const Connector> connector,
                                                       Request req) {
    co_return co_await connector->call(std::move(req));
}

/// Collects the whole body: its bytes, or the failure's display text prefixed with "error: ".
inline boost::asio::awaitable<std::string> body_text(Response response) {
    auto collected = co_await orv_kestro_types::collect(response.body());
    if (!collected) co_return "error: " + orv_kestro_types::display_chain(*collected.error());
    co_return std::string(std::move(*collected).into_bytes().view());
}

/// A request body that streams the given pieces; `fail` after them makes the next read fail.
class PiecesBody final : public orv_kestro_types::StreamingBody {
public:
    PiecesBody(std::vector<std::string> pieces, bool fail)
        : pieces_(pieces.begin(), pieces.end()), fail_(fail) {}
    boost::asio::awaitable<orv_kestro_types::FrameResult> poll_frame() override {
        if (!pieces_.empty()) {
            std::string next = std::move(pieces_.front());
            pieces_.pop_front();
            co_return orv_kestro_types::Frame::data(orv_kestro_types::Bytes(std::move(next)));
        }
        if (fail_) co_return std::unexpected(orv_kestro_types::box_message("body source broke"));
        co_return std::optional<orv_kestro_types::Frame>();
    }

private:
    std::deque<std::string> pieces_;
    bool fail_;
};

inline orv_kestro_types::SdkBody pieces(std::vector<std::string> parts, bool fail = false) {
    return orv_kestro_types::SdkBody::from_body(std::make_unique<PiecesBody>(std::move(parts), fail));
}

// Passes another body's frames through as a streaming body (as the upload throughput guard wraps
// every request body) and records when its end has been read.
class EndRecordingBody final : public orv_kestro_types::StreamingBody {
public:
    EndRecordingBody(orv_kestro_types::SdkBody inner, bool* ended)
        : inner_(std::move(inner)), ended_(ended) {}
    boost::asio::awaitable<orv_kestro_types::FrameResult> poll_frame() override {
        auto frame = co_await orv_kestro_types::poll_frame(inner_);
        if (frame && !*frame) *ended_ = true;
        co_return frame;
    }
    bool is_end_of_stream() const override { return inner_.is_end_of_stream(); }
    orv_kestro_types::SizeHint size_hint() const override { return inner_.size_hint(); }

private:
    orv_kestro_types::SdkBody inner_;
    bool* ended_;
};

}  // namespace orv_kestro_http_client::test
