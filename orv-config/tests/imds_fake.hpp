// A scripted instance-metadata service behind the HTTP client interface: token requests (PUT) and
// metadata requests (GET by path) each answer from their own script, every request is recorded,
// and a reply may be held on the test's clock.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orv_config/imds/client.hpp"
#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"
#include "orv_kestro_test_util/run.hpp"
#include "orv_kestro_test_util/time.hpp"

namespace orv_config::imds::testing_fake {

struct FakeReply {
    std::uint16_t status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool refused = false;
    std::chrono::nanoseconds delay{0};

    static FakeReply token(std::string body, std::string ttl = "21600") {
        return FakeReply{200, std::move(body), {{"x-orv-brenn-metadata-token-ttl-seconds", std::move(ttl)}}};
    }
    static FakeReply status_only(std::uint16_t status, std::string body = {}) {
        return FakeReply{status, std::move(body), {}};
    }
    static FakeReply text(std::string body) { return FakeReply{200, std::move(body), {}}; }
    static FakeReply connection_refused() {
        FakeReply r;
        r.refused = true;
        return r;
    }
    FakeReply&& held(std::chrono::nanoseconds d) && {
        delay = d;
        return std::move(*this);
    }
};

struct Seen {
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    /// The first value of the header, or nullopt.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (n == name) return v;
        return std::nullopt;
    }
};

class FakeImds final : public orv_kestro_runtime_api::client::http_client::HttpClient {
public:
    struct State {
        /// Answers to token requests in order; when empty, a fresh token "token-N" for 21600 s.
        std::deque<FakeReply> token;
        /// Answers to metadata requests by path; when a path has none left, 404.
        std::map<std::string, std::deque<FakeReply>, std::less<>> paths;
        std::vector<Seen> requests;
        std::size_t tokens_issued = 0;
        std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep;
    };

    explicit FakeImds(std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep = {});
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("FakeImds"); }
    orv_kestro_runtime_api::client::http_client::SharedHttpConnector http_connector(
        const orv_kestro_runtime_api::client::http_client::HttpConnectorSettings& settings,
        const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components)
        const override;

    const std::shared_ptr<State>& state() const noexcept { return state_; }
    FakeImds& on_token(FakeReply reply) {
        state_->token.push_back(std::move(reply));
        return *this;
    }
    FakeImds& on(std::string path, FakeReply reply) {
        state_->paths[std::move(path)].push_back(std::move(reply));
        return *this;
    }
    std::size_t count(std::string_view method) const {
        std::size_t n = 0;
        for (const auto& r : state_->requests) n += r.method == method ? 1 : 0;
        return n;
    }
    /// "PUT /latest/api/token", "GET /latest/meta-data/..." in order.
    std::vector<std::string> lines() const;

private:
    std::shared_ptr<State> state_;
};

/// A provider configuration whose only HTTP client is the fake, on the manual clock, with the given
/// environment (and an empty file system).
provider_config::ProviderConfig config_over(const FakeImds& imds,
                                            const orv_kestro_test_util::ManualClock& clock,
                                            orv_types::env::Env::Map env = {});

/// Runs the task to completion, moving the clock on in steps of 100 ms whenever nothing else is
/// ready (so back-offs pass, and a time-out fires only when its time has come).
template <class T>
T drive(const orv_kestro_test_util::ManualClock& clock, boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    orv_kestro_test_util::Spawned<T> spawned(io, std::move(task));
    for (int step = 0; step < 100000; ++step) {
        io.restart();
        io.poll();
        if (spawned.done()) return std::move(spawned.get());
        clock.advance(std::chrono::milliseconds(100));
    }
    orv_kestro_types::fatal("the task never finished");
}

}  // namespace orv_config::imds::testing_fake
