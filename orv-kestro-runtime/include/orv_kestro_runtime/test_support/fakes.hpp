// Test doubles for running operations through the orchestrator: an HTTP client replaying scripted
// responses and errors, a scripted retry strategy, a recording interceptor, stub auth pieces, a
// text serializer and deserializer, and a builder that wires them into runtime plugins.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orv_kestro_async/sleep.hpp"
#include "orv_kestro_async/time.hpp"
#include "orv_kestro_runtime/client/orchestrator.hpp"
#include "orv_kestro_runtime_api/client/auth_scheme.hpp"
#include "orv_kestro_runtime_api/client/http_client.hpp"
#include "orv_kestro_runtime_api/client/interceptors.hpp"
#include "orv_kestro_runtime_api/client/retries.hpp"
#include "orv_kestro_runtime_api/client/runtime_plugin.hpp"
#include "orv_kestro_runtime_api/client/ser_de.hpp"
#include "orv_kestro_runtime_api/client/stalled_stream_protection.hpp"
#include "orv_kestro_types/body_stream.hpp"
#include "orv_kestro_types/timeout.hpp"

namespace orv_kestro_runtime::test_support {

using orv_kestro_runtime_api::client::BoxError;
using orv_kestro_runtime_api::client::ConfigBag;
using orv_kestro_runtime_api::client::Fallible;
using orv_kestro_runtime_api::client::auth::AuthSchemeId;
using orv_kestro_runtime_api::client::result::ConnectorError;
using orv_kestro_runtime_api::client::retries::ShouldAttempt;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponents;
using orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder;
using orv_kestro_runtime_api::client::runtime_plugin::RuntimePlugins;
namespace views = orv_kestro_runtime_api::client::interceptors;

/// Gives the event loop one turn: a suspension point every fake passes through, so a test can
/// cancel an operation at each of them.
boost::asio::awaitable<void> yield_once();

// ---- HTTP ---------------------------------------------------------------------------------------

/// One scripted answer of the fake connector: after `delay` (on the client's sleep), a response
/// or, when `io_failure`, an I/O connector error.
struct ScriptedReply {
    std::chrono::nanoseconds delay{0};
    std::uint16_t status = 200;
    std::string body;
    bool io_failure = false;

    static ScriptedReply response(std::uint16_t status, std::string body = {},
                                  std::chrono::nanoseconds delay = {}) {
        return ScriptedReply{delay, status, std::move(body), false};
    }
    static ScriptedReply io_error(std::chrono::nanoseconds delay = {}) {
        return ScriptedReply{delay, 0, {}, true};
    }
};

/// What the connector saw of one request.
struct SeenRequest {
    std::string method;
    std::string uri;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// Number of values of the header.
    std::size_t count(std::string_view header) const;
};

/// An HTTP client whose connector replays the script in order and records every request. A call
/// cancelled while waiting counts as a closed connection (never handed back to a pool).
///
/// With `badly_behaved` set the connector acts like a real peer rather than a tidy fake: its call
/// reaches its state through the connector object after every suspension (so a call running on
/// after its connector was dropped touches freed memory), and a cancellation does not stop it at
/// once: it takes two more turns of the event loop and then completes with its scripted answer
/// (counted in `late_answers`), which whoever cancelled it must wait for and drop.
class FakeHttpClient final : public orv_kestro_runtime_api::client::http_client::HttpClient {
public:
    struct State {
        bool badly_behaved = false;
        std::size_t late_answers = 0;
        /// Turns of the event loop the badly behaved connector has taken.
        std::size_t turns_in_call = 0;
        std::deque<ScriptedReply> script;
        std::vector<SeenRequest> requests;
        std::vector<orv_kestro_runtime_api::client::http_client::HttpConnectorSettings> settings;
        std::size_t completed = 0;
        std::size_t closed_on_cancel = 0;
        /// Connections marked for closure through the capture slot of a request.
        std::size_t poisoned = 0;
        std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep;
    };
    FakeHttpClient(std::vector<ScriptedReply> script,
                   std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep = {});
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("FakeHttpClient"); }
    orv_kestro_runtime_api::client::http_client::SharedHttpConnector http_connector(
        const orv_kestro_runtime_api::client::http_client::HttpConnectorSettings& settings,
        const RuntimeComponents& components) const override;
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    std::shared_ptr<State> state_;
};

// ---- retries ------------------------------------------------------------------------------------

/// Answers the initial question with `initial` and each retry question with the next scripted
/// answer (No once they run out); records the RequestAttempts each retry question came with.
class ScriptedRetryStrategy final : public orv_kestro_runtime_api::client::retries::RetryStrategy {
public:
    struct State {
        ShouldAttempt initial = ShouldAttempt::yes();
        std::deque<ShouldAttempt> retries;
        std::vector<std::uint32_t> attempts_seen;
    };
    explicit ScriptedRetryStrategy(std::vector<ShouldAttempt> retries,
                                   ShouldAttempt initial = ShouldAttempt::yes());
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("ScriptedRetryStrategy");
    }
    std::expected<ShouldAttempt, BoxError> should_attempt_initial_request(const RuntimeComponents&,
                                                                          const ConfigBag&) const override;
    std::expected<ShouldAttempt, BoxError> should_attempt_retry(
        const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext&,
        const RuntimeComponents&, const ConfigBag& cfg) const override;
    const std::shared_ptr<State>& state() const noexcept { return state_; }

private:
    std::shared_ptr<State> state_;
};

// ---- interceptors -------------------------------------------------------------------------------

// The hooks that only record their name; read_before_attempt and modify_before_signing do more.
#define ORV_RECORDING_PLAIN_HOOKS(X)                                       \
    X(modify_before_serialization, views::BeforeSerializationViewMut)      \
    X(read_before_serialization, const views::BeforeSerializationView)     \
    X(read_after_serialization, const views::BeforeTransmitView)           \
    X(modify_before_retry_loop, views::BeforeTransmitViewMut)              \
    X(read_before_signing, const views::BeforeTransmitView)                \
    X(read_after_signing, const views::BeforeTransmitView)                 \
    X(modify_before_transmit, views::BeforeTransmitViewMut)                \
    X(read_before_transmit, const views::BeforeTransmitView)               \
    X(read_after_transmit, const views::BeforeDeserializationView)         \
    X(modify_before_deserialization, views::BeforeDeserializationViewMut)  \
    X(read_before_deserialization, const views::BeforeDeserializationView) \
    X(read_after_deserialization, const views::AfterDeserializationView)   \
    X(modify_before_attempt_completion, views::CompletionViewMut)          \
    X(read_after_attempt, const views::CompletionView)                     \
    X(modify_before_completion, views::CompletionViewMut)                  \
    X(read_after_execution, const views::CompletionView)

/// Records every hook it sees (as "name:hook" when named, else "hook") and the RequestAttempts at
/// read_before_attempt, and fails the hooks listed in `fail_on`. Optionally adds a header in
/// modify_before_signing.
class RecordingInterceptor final : public views::Intercept {
public:
    struct Log {
        std::vector<std::string> hooks;
        std::vector<std::uint32_t> attempts;
    };
    explicit RecordingInterceptor(std::shared_ptr<Log> log, std::string name = {},
                                  std::set<std::string> fail_on = {})
        : log_(std::move(log)), name_(std::move(name)), fail_on_(std::move(fail_on)) {}
    RecordingInterceptor&& with_signing_header(std::string name, std::string value) && {
        header_ = std::make_pair(std::move(name), std::move(value));
        return std::move(*this);
    }

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("RecordingInterceptor");
    }
    std::string_view name() const override {
        return name_.empty() ? std::string_view("RecordingInterceptor") : name_;
    }

    Fallible read_before_execution(const views::BeforeSerializationView&, ConfigBag&) const override;
#define ORV_RECORD_HOOK(hook, View) \
    Fallible hook(View& v, const RuntimeComponents& rc, ConfigBag& cfg) const override;
    ORV_RECORDING_PLAIN_HOOKS(ORV_RECORD_HOOK)
    ORV_RECORD_HOOK(read_before_attempt, const views::BeforeTransmitView)
    ORV_RECORD_HOOK(modify_before_signing, views::BeforeTransmitViewMut)
#undef ORV_RECORD_HOOK

private:
    Fallible record(std::string_view hook) const;
    std::shared_ptr<Log> log_;
    std::string name_;
    std::set<std::string> fail_on_;
    std::optional<std::pair<std::string, std::string>> header_;
};

// ---- auth ---------------------------------------------------------------------------------------

/// Offers the listed schemes, in order, after one turn of the event loop.
class StaticOptionResolver final : public orv_kestro_runtime_api::client::auth::ResolveAuthSchemeOptions {
public:
    explicit StaticOptionResolver(std::vector<AuthSchemeId> ids) : ids_(std::move(ids)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("StaticOptionResolver");
    }
    boost::asio::awaitable<orv_kestro_runtime_api::client::auth::AuthSchemeOptionsResult>
    resolve_auth_scheme_options_v2(
        const orv_kestro_runtime_api::client::auth::AuthSchemeOptionResolverParams&, const ConfigBag&,
        const RuntimeComponents&) const override;

private:
    std::vector<AuthSchemeId> ids_;
};

/// A scheme whose signer sets "authorization: <scheme id> <identity text>".
class StubAuthScheme final : public orv_kestro_runtime_api::client::auth::AuthScheme {
public:
    explicit StubAuthScheme(AuthSchemeId id);
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("StubAuthScheme"); }
    AuthSchemeId scheme_id() const override { return id_; }
    const orv_kestro_runtime_api::client::auth::Sign& signer() const override { return *signer_; }

private:
    AuthSchemeId id_;
    std::shared_ptr<const orv_kestro_runtime_api::client::auth::Sign> signer_;
};

/// Resolves (after one turn) to an identity holding a std::string, or fails with that text when
/// `fail`; the identity may carry a configuration layer; counts its calls.
class StubIdentityResolver final : public orv_kestro_runtime_api::client::identity::ResolveIdentity {
public:
    explicit StubIdentityResolver(std::string text, bool fail = false)
        : text_(std::move(text)), fail_(fail) {}
    StubIdentityResolver&& with_layer(orv_kestro_types::config_bag::FrozenLayer layer) && {
        layer_ = std::move(layer);
        return std::move(*this);
    }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("StubIdentityResolver");
    }
    boost::asio::awaitable<orv_kestro_runtime_api::client::identity::IdentityResult> resolve_identity(
        const RuntimeComponents&, const ConfigBag&) const override;
    std::shared_ptr<int> calls = std::make_shared<int>(0);

private:
    std::string text_;
    bool fail_;
    std::optional<orv_kestro_types::config_bag::FrozenLayer> layer_;
};

// ---- serialization ------------------------------------------------------------------------------

/// The operation's own error: a status code other than 2xx.
class ServiceFailure final : public orv_kestro_types::ErrorBase<ServiceFailure> {
public:
    explicit ServiceFailure(std::uint16_t status) : status_(status) {}
    std::uint16_t status() const noexcept { return status_; }
    std::string display() const override { return "service failure " + std::to_string(status_); }
    std::string debug() const override { return "ServiceFailure(" + std::to_string(status_) + ")"; }

private:
    std::uint16_t status_;
};

/// Input: a std::string sent as the body of "POST /op"; with `streaming_body` the body cannot be
/// cloned.
class TextSerializer final : public orv_kestro_runtime_api::client::ser_de::SerializeRequest {
public:
    explicit TextSerializer(bool streaming_body = false) : streaming_(streaming_body) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("TextSerializer"); }
    std::expected<orv_kestro_runtime_api::http::Request, BoxError> serialize_input(
        orv_kestro_runtime_api::client::interceptors::context::Input input, ConfigBag& cfg) const override;

private:
    bool streaming_;
};

/// Output: the response body as a std::string; a status other than 2xx is a ServiceFailure.
class TextDeserializer final : public orv_kestro_runtime_api::client::ser_de::DeserializeResponse {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("TextDeserializer"); }
    orv_kestro_runtime_api::client::interceptors::context::OutputOrError deserialize_nonstreaming(
        const orv_kestro_runtime_api::http::Response& response) const override;
};

/// A one-frame streaming body without a rebuild function: it cannot be cloned.
std::unique_ptr<orv_kestro_types::StreamingBody> one_shot_body(std::string text);

// ---- wiring -------------------------------------------------------------------------------------

/// An operation over the fakes, on the current auth route: "noAuth" (plus `schemes` with their
/// resolvers, offered in `options` order), a static endpoint, no identity cache, the scripted
/// strategy and client, and the given interceptors.
struct TestOperation {
    std::vector<ScriptedReply> replies;
    std::vector<ShouldAttempt> retry_answers;
    ShouldAttempt initial_answer = ShouldAttempt::yes();
    std::vector<views::SharedInterceptor> interceptors;
    std::vector<orv_kestro_runtime_api::client::retries::SharedRetryClassifier> classifiers;
    std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep;
    orv_kestro_types::timeout::TimeoutConfig timeouts = orv_kestro_types::timeout::TimeoutConfig::disabled();
    std::string endpoint = "https://service.example.com";
    std::vector<AuthSchemeId> options = {AuthSchemeId::from_static("noAuth")};
    std::vector<std::pair<orv_kestro_runtime_api::client::auth::SharedAuthScheme,
                          orv_kestro_runtime_api::client::identity::SharedIdentityResolver>>
        schemes;
    bool streaming_body = false;
    bool with_http_client = true;
    /// The connector acts like a real peer (see FakeHttpClient).
    bool badly_behaved_connector = false;
    /// Adds the stalled-stream protection interceptor with this configuration (needs `sleep` and
    /// `time_source`).
    std::optional<orv_kestro_runtime_api::client::stalled_stream_protection::StalledStreamProtectionConfig>
        stalled_stream_protection;
    std::optional<orv_kestro_async::time::SharedTimeSource> time_source;

    /// Filled by `plugins()`.
    std::shared_ptr<FakeHttpClient::State> http;
    std::shared_ptr<ScriptedRetryStrategy::State> strategy;

    RuntimePlugins plugins();
};

/// The bag's endpoint parameters for the fakes (no fields).
struct NoParams {
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("NoParams"); }
};

}  // namespace orv_kestro_runtime::test_support
