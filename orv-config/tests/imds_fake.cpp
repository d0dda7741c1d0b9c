/*
 * Answers the client's HTTP requests from memory, without a network. The connector records a
 * request, takes the next reply from the script that fits it, waits out any hold and then returns
 * the response or a refused connection. Copies of the fake and the connectors it makes share one
 * state through a shared pointer, so a test can add replies and read the record while a client is
 * using the fake. Replies are used up in order, so they must be scripted before the request that
 * needs them arrives.
 */
#include "imds_fake.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_types/fs.hpp"

namespace orv_config::imds::testing_fake {

namespace api = orv_kestro_runtime_api;
namespace asio = boost::asio;

namespace {

class FakeImdsConnector final : public api::client::http_client::HttpConnector {
public:
    explicit FakeImdsConnector(std::shared_ptr<FakeImds::State> state) : state_(std::move(state)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("FakeImdsConnector"); }
    asio::awaitable<api::client::http_client::ConnectorResult> call(
        api::http::Request request) const override {
        // The coroutine keeps its own shared pointer, so the state lives until the reply is
        // delivered even if the connector is destroyed during a hold.
        auto state = state_;
        Seen seen{std::string(request.method()), std::string(request.uri().as_string()), {}};
        for (const auto& [name, value] : request.headers().iter()) seen.headers.emplace_back(name, value);
        const std::string path = request.uri().path_and_query();
        // Recorded before a reply is chosen, so refused, held and unscripted requests are counted
        // too.
        state->requests.push_back(std::move(seen));
        FakeReply reply;
        if (request.method() == "PUT") {
            if (state->token.empty()) {
                // The first token issued is "token-1"; scripted token replies do not advance the
                // number.
                reply = FakeReply::token("token-" + std::to_string(++state->tokens_issued));
            } else {
                reply = std::move(state->token.front());
                state->token.pop_front();
            }
        } else {
            auto it = state->paths.find(path);
            if (it == state->paths.end() || it->second.empty()) {
                reply = FakeReply::status_only(404, "not found");
            } else {
                reply = std::move(it->second.front());
                it->second.pop_front();
            }
        }
        // Gives other ready tasks a turn even when the reply has no delay. The reply is already
        // off its script by now, so two requests under way together cannot receive the same one.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (reply.delay.count() > 0) {
            if (!state->sleep) orv_kestro_types::fatal("a held reply needs the fake's sleep");
            co_await state->sleep->sleep(reply.delay);
        }
        if (reply.refused) {
            co_return std::unexpected(
                api::client::result::ConnectorError::io(orv_kestro_types::box_message("connection refused")));
        }
        auto status = api::http::StatusCode::try_from(reply.status);
        if (!status) orv_kestro_types::fatal("scripted status code");
        api::http::Response response(*status, orv_kestro_types::SdkBody::from_string(std::move(reply.body)));
        for (const auto& [name, value] : reply.headers)
            if (!response.headers().append(name, value)) orv_kestro_types::fatal("scripted header");
        co_return std::move(response);
    }

private:
    std::shared_ptr<FakeImds::State> state_;
};

}  // namespace

FakeImds::FakeImds(std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep)
    : state_(std::make_shared<State>()) {
    state_->sleep = std::move(sleep);
}

// The settings are ignored, so the fake applies no time-outs of its own.
api::client::http_client::SharedHttpConnector FakeImds::http_connector(
    const api::client::http_client::HttpConnectorSettings&,
    const api::client::runtime_components::RuntimeComponents&) const {
    return api::client::http_client::SharedHttpConnector(FakeImdsConnector(state_));
}

std::vector<std::string> FakeImds::lines() const {
    std::vector<std::string> out;
    for (const auto& r : state_->requests) {
        const auto scheme_end = r.uri.find("://");
        const auto path_start = r.uri.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
        out.push_back(r.method + " " +
                      (path_start == std::string::npos ? std::string("/") : r.uri.substr(path_start)));
    }
    return out;
}

provider_config::ProviderConfig config_over(const FakeImds& imds,
                                            const orv_kestro_test_util::ManualClock& clock,
                                            orv_types::env::Env::Map env) {
    // Time and sleep come from the same clock, so advancing it moves token expiries and back-offs
    // together.
    return provider_config::ProviderConfig::init(clock.time_source(), clock.async_sleep())
        .with_fs(orv_types::fs::Fs::from_map({}))
        .with_env(orv_types::env::Env::from_map(std::move(env)))
        .with_http_client(api::client::http_client::SharedHttpClient(imds));
}

}  // namespace orv_config::imds::testing_fake
