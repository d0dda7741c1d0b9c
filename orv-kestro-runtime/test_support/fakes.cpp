#include "orv_kestro_runtime/test_support/fakes.hpp"

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "orv_kestro_runtime/client/auth/no_auth.hpp"
#include "orv_kestro_runtime/client/orchestrator/auth.hpp"
#include "orv_kestro_runtime/client/orchestrator/endpoints.hpp"
#include "orv_kestro_runtime/client/stalled_stream_protection.hpp"
#include "orv_kestro_runtime_api/client/connection.hpp"
#include "orv_kestro_types/body_stream.hpp"

namespace orv_kestro_runtime::test_support {

namespace asio = boost::asio;
using orv_kestro_runtime_api::client::http_client::ConnectorResult;
using orv_kestro_runtime_api::client::http_client::HttpConnector;
using orv_kestro_runtime_api::client::http_client::HttpConnectorSettings;
using orv_kestro_runtime_api::client::http_client::SharedHttpConnector;
using orv_kestro_runtime_api::client::identity::Identity;
using orv_kestro_runtime_api::client::identity::IdentityResult;
using orv_kestro_runtime_api::http::Request;
using orv_kestro_runtime_api::http::Response;

// Posting to the coroutine's own executor puts its resumption behind handlers already queued
// there, so other work gets a turn and a cancellation can arrive in between.
asio::awaitable<void> yield_once() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Counts each occurrence, so a header sent twice gives 2. The comparison is exact, so the name
// must be spelled as it was recorded.
std::size_t SeenRequest::count(std::string_view header) const {
    std::size_t n = 0;
    for (const auto& [name, value] : headers) n += name == header ? 1 : 0;
    return n;
}

// ---- HTTP ---------------------------------------------------------------------------------------

namespace {

// Connectors made by one client share its State, so the script is used up and requests are logged
// across all of them in call order.
class FakeConnector final : public HttpConnector {
public:
    explicit FakeConnector(std::shared_ptr<FakeHttpClient::State> state) : state_(std::move(state)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("FakeConnector"); }
    asio::awaitable<ConnectorResult> call(Request request) const override {
        // The choice is made when call is invoked, but the chosen coroutine does not start until
        // it is awaited. Nothing is recorded for a call that is created and then dropped
        // unawaited.
        return state_->badly_behaved ? badly_behaved_call(std::move(request)) : tidy_call(std::move(request));
    }

private:
    // Records the request and takes the next scripted answer.
    ScriptedReply receive(Request& request) const {
        SeenRequest seen{std::string(request.method()), std::string(request.uri().as_string()), {}, {}};
        for (const auto& [name, value] : request.headers().iter()) seen.headers.emplace_back(name, value);
        // A body without in-memory bytes, such as a streaming one, is not read here, so its
        // recorded text stays empty.
        if (const auto* bytes = request.body().bytes()) seen.body = bytes->to_string();
        if (const auto* capture =
                request.extensions()
                    .get<orv_kestro_runtime_api::client::connection::CaptureKestroConnection>()) {
            // The retriever holds a weak reference: a connection handle kept by the caller does
            // not keep the state alive, and poisoning after the state is gone does nothing.
            std::weak_ptr<FakeHttpClient::State> weak = state_;
            capture->set_connection_retriever(
                [weak]() -> std::optional<orv_kestro_runtime_api::client::connection::ConnectionMetadata> {
                    return orv_kestro_runtime_api::client::connection::ConnectionMetadata::builder()
                        .proxied(false)
                        .poison_fn([weak] {
                            if (auto s = weak.lock()) ++s->poisoned;
                        })
                        .build();
                });
        }
        // The request is logged before an answer is chosen, so calls that end in a failure, a
        // delay or a cancellation show up too.
        state_->requests.push_back(std::move(seen));
        // Once the script has run out, further calls get an I/O error. With one scripted reply,
        // the first call receives it and the second fails with a connection reset.
        ScriptedReply reply =
            state_->script.empty() ? ScriptedReply::io_error() : std::move(state_->script.front());
        // Drops the entry that was just moved from; an empty script has nothing to pop.
        if (!state_->script.empty()) state_->script.pop_front();
        return reply;
    }

    // Turns a scripted reply into what a connector returns. The I/O failure is checked first, so
    // the status and body of such a reply are ignored. A number that is not a valid status code is
    // a mistake in the test itself and stops the run.
    static ConnectorResult answer(ScriptedReply reply) {
        if (reply.io_failure) {
            return std::unexpected(ConnectorError::io(orv_kestro_types::box_message("connection reset")));
        }
        auto status = orv_kestro_runtime_api::http::StatusCode::try_from(reply.status);
        if (!status) orv_kestro_types::fatal("scripted status code");
        return Response(*status, orv_kestro_types::SdkBody::from_string(std::move(reply.body)));
    }

    // Keeps its own reference to the state and stops at the first cancellation.
    asio::awaitable<ConnectorResult> tidy_call(Request request) const {
        auto state = state_;
        ScriptedReply reply = receive(request);

        // Until the answer is ready the connection is in use; a call dropped before then closes it.
        struct InFlight {
            // A raw pointer is enough, because state is declared before in_flight in the same
            // frame and is therefore destroyed after it, even when the frame is torn down early.
            FakeHttpClient::State* state;
            bool done = false;
            ~InFlight() {
                if (!done) ++state->closed_on_cancel;
            }
        } in_flight{state.get()};
        // Sending, then waiting for the answer: two suspensions, so a cancellation can land while
        // the connection is in use.
        co_await yield_once();
        co_await yield_once();
        if (reply.delay.count() > 0) {
            // A delay without a sleep implementation stops the test, since answering at once would
            // hide the wrong setup.
            if (!state->sleep) orv_kestro_types::fatal("a delayed reply needs the fake client's sleep");
            co_await state->sleep->sleep(reply.delay);
        }
        // Set after the last suspension, so from here the guard no longer counts. A call that has
        // got past receive adds either to completed or to closed_on_cancel, not to both.
        in_flight.done = true;
        ++state->completed;
        co_return answer(std::move(reply));
    }

    // Like a peer over a real connection: everything goes through `this` after each suspension, and
    // a cancellation is noticed but the answer still comes, two turns later.
    asio::awaitable<ConnectorResult> badly_behaved_call(Request request) const {
        ScriptedReply reply = receive(request);
        // By default a co_await throws once the coroutine has been cancelled. Turning that off
        // lets the loop below run to its end and leaves the check to this code.
        co_await asio::this_coro::throw_if_cancelled(false);
        bool cancelled = false;
        for (int i = 0; i < 2; ++i) {
            co_await yield_once();
            // Goes through the member, so the connector has to outlive the whole call. A call that
            // is not cancelled adds 2 turns; a cancelled one adds 4, two here and two before its
            // late answer.
            ++state_->turns_in_call;
        }
        // A cancellation that arrived during the two turns is seen here, and the scripted delay is
        // then skipped.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
            cancelled = true;
        } else if (reply.delay.count() > 0) {
            if (!state_->sleep) orv_kestro_types::fatal("a delayed reply needs the fake client's sleep");
            try {
                co_await state_->sleep->sleep(reply.delay);
            } catch (const boost::system::system_error& e) {
                // Only an aborted wait counts as a cancellation; other errors from the sleep go on
                // to the caller.
                if (e.code() != asio::error::operation_aborted) throw;
                cancelled = true;
            }
        }
        if (cancelled) {
            for (int i = 0; i < 2; ++i) {
                co_await yield_once();
                ++state_->turns_in_call;
            }
            ++state_->late_answers;
        }
        // Counted for cancelled calls as well, so a late answer raises both late_answers and
        // completed. The tidy call counts a cancelled call as closed instead.
        ++state_->completed;
        // The thread keeps its cancellation: its next wait throws as usual.
        co_await asio::this_coro::throw_if_cancelled(true);
        co_return answer(std::move(reply));
    }

    // Shared with the client and with the test that reads the counters.
    std::shared_ptr<FakeHttpClient::State> state_;
};

}  // namespace

FakeHttpClient::FakeHttpClient(std::vector<ScriptedReply> script,
                               std::optional<orv_kestro_async::sleep::SharedAsyncSleep> sleep)
    : state_(std::make_shared<State>()) {
    // The replies are moved out of the vector, in order, into the queue that receive takes from
    // the front of.
    state_->script.assign(std::make_move_iterator(script.begin()), std::make_move_iterator(script.end()));
    state_->sleep = std::move(sleep);
}

SharedHttpConnector FakeHttpClient::http_connector(const HttpConnectorSettings& settings,
                                                   const RuntimeComponents&) const {
    // One entry is logged for each connector requested, so a test can see how often and with which
    // settings the client was asked.
    state_->settings.push_back(settings);
    return SharedHttpConnector(FakeConnector(state_));
}

// ---- retries ------------------------------------------------------------------------------------

ScriptedRetryStrategy::ScriptedRetryStrategy(std::vector<ShouldAttempt> retries, ShouldAttempt initial)
    : state_(std::make_shared<State>()) {
    // The initial answer is kept apart from the retry answers: it is returned unchanged each time,
    // while the retry answers are used up one by one.
    state_->initial = initial;
    state_->retries.assign(retries.begin(), retries.end());
}

std::expected<ShouldAttempt, BoxError> ScriptedRetryStrategy::should_attempt_initial_request(
    const RuntimeComponents&, const ConfigBag&) const {
    return state_->initial;
}

// Logs the attempt count found in the config, or 0 if there is none, and then takes the next
// scripted answer. When the answers have run out it says no, so a test that scripts one retry
// answer gets it on the first call and a stop on the second, and retrying ends by itself.
std::expected<ShouldAttempt, BoxError> ScriptedRetryStrategy::should_attempt_retry(
    const orv_kestro_runtime_api::client::interceptors::context::OrchestratorContext&,
    const RuntimeComponents&, const ConfigBag& cfg) const {
    const auto* attempts = cfg.load<client::orchestrator::RequestAttempts>();
    state_->attempts_seen.push_back(attempts ? attempts->attempts : 0);
    if (state_->retries.empty()) return ShouldAttempt::no();
    ShouldAttempt next = state_->retries.front();
    state_->retries.pop_front();
    return next;
}

// ---- interceptors -------------------------------------------------------------------------------

Fallible RecordingInterceptor::record(std::string_view hook) const {
    // The hook is logged before the failure check, so a hook told to fail still appears in the
    // log. An interceptor named x logs x:read_before_attempt; one with an empty name logs the bare
    // hook name, while the failure text uses name().
    log_->hooks.push_back(name_.empty() ? std::string(hook) : name_ + ":" + std::string(hook));
    if (fail_on_.contains(std::string(hook))) {
        return std::unexpected(
            orv_kestro_types::box_message(std::string(name()) + " failed in " + std::string(hook)));
    }
    return {};
}

Fallible RecordingInterceptor::read_before_execution(const views::BeforeSerializationView&,
                                                     ConfigBag&) const {
    return record("read_before_execution");
}

// Writes a hook that does nothing but record. The logged text is the stringized method name, so
// the two cannot drift apart. Hooks that do more, or take other parameters, are written out by
// hand.
#define ORV_RECORD_HOOK(hook, View)                                                          \
    Fallible RecordingInterceptor::hook(View&, const RuntimeComponents&, ConfigBag&) const { \
        return record(#hook);                                                                \
    }
ORV_RECORDING_PLAIN_HOOKS(ORV_RECORD_HOOK)
#undef ORV_RECORD_HOOK

Fallible RecordingInterceptor::read_before_attempt(const views::BeforeTransmitView&, const RuntimeComponents&,
                                                   ConfigBag& cfg) const {
    // Logged on its own list beside the hook names, with 0 standing for a config that holds no
    // attempt count.
    const auto* attempts = cfg.load<client::orchestrator::RequestAttempts>();
    log_->attempts.push_back(attempts ? attempts->attempts : 0);
    return record("read_before_attempt");
}

Fallible RecordingInterceptor::modify_before_signing(views::BeforeTransmitViewMut& v,
                                                     const RuntimeComponents&, ConfigBag&) const {
    if (header_) {
        // The header is appended, not set, so adding it more than once can be seen with
        // SeenRequest::count. If the append is refused, the error is returned before record runs
        // and the hook is missing from the log.
        if (auto added = v.request_mut().headers().append(header_->first, header_->second); !added) {
            return std::unexpected(
                std::make_unique<orv_kestro_runtime_api::http::HttpError>(std::move(added.error())));
        }
    }
    return record("modify_before_signing");
}

// ---- auth ---------------------------------------------------------------------------------------

asio::awaitable<orv_kestro_runtime_api::client::auth::AuthSchemeOptionsResult>
StaticOptionResolver::resolve_auth_scheme_options_v2(
    const orv_kestro_runtime_api::client::auth::AuthSchemeOptionResolverParams&, const ConfigBag&,
    const RuntimeComponents&) const {
    // Suspends once, so callers cannot rely on the options being ready without a wait.
    co_await yield_once();
    co_return orv_kestro_runtime_api::client::auth::build_auth_scheme_options(ids_);
}

namespace {
// Signs by writing the scheme id and the identity text into the authorization header. Scheme stub
// with identity alice gives "stub alice", which lets a test read from a recorded request which
// scheme and identity were used.
class StubSigner final : public orv_kestro_runtime_api::client::auth::Sign {
public:
    explicit StubSigner(AuthSchemeId id) : id_(std::move(id)) {}
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override { f.write_str("StubSigner"); }
    Fallible sign_http_request(Request& request, const Identity& identity,
                               orv_kestro_runtime_api::client::auth::AuthSchemeEndpointConfig,
                               const RuntimeComponents&, const ConfigBag&) const override {
        // Identity data of another type gives a null pointer here and is shown as a question mark,
        // so signing still succeeds.
        const auto* text = identity.data<std::string>();
        auto set =
            request.headers().insert("authorization", std::string(id_.text()) + " " + (text ? *text : "?"));
        if (!set)
            return std::unexpected(
                std::make_unique<orv_kestro_runtime_api::http::HttpError>(std::move(set.error())));
        return {};
    }

private:
    AuthSchemeId id_;
};
}  // namespace

// The parameter is copied for id_ and then moved into the signer. Members are initialised in the
// order the class declares them, so id_ must be declared before signer_ or it would copy a
// moved-from value.
StubAuthScheme::StubAuthScheme(AuthSchemeId id)
    : id_(id), signer_(std::make_shared<const StubSigner>(std::move(id))) {}

asio::awaitable<IdentityResult> StubIdentityResolver::resolve_identity(const RuntimeComponents&,
                                                                       const ConfigBag&) const {
    // Counted before the suspension and before the failure check, so failed and cancelled lookups
    // are included.
    ++*calls;
    co_await yield_once();
    // The same text serves as the identity data on success and as the error message on failure, so
    // a test recognises the resolver in either case.
    if (fail_) co_return std::unexpected(orv_kestro_types::box_message(text_));
    auto builder = Identity::builder().data(text_);
    if (layer_) builder.set_property(*layer_);
    co_return *std::move(builder).build();
}

// ---- serialization ------------------------------------------------------------------------------

namespace {
// Gives its text as a single data frame and then reports the end. It cannot be rewound, so a
// second reader gets nothing.
class OneShotBody final : public orv_kestro_types::StreamingBody {
public:
    explicit OneShotBody(std::string text) : text_(std::move(text)) {}
    asio::awaitable<orv_kestro_types::FrameResult> poll_frame() override {
        // An empty optional marks the end of the stream. Empty text still yields one frame, of
        // zero length, before that.
        if (done_) co_return std::optional<orv_kestro_types::Frame>();
        done_ = true;
        co_return std::optional<orv_kestro_types::Frame>(
            orv_kestro_types::Frame::data(orv_kestro_types::Bytes(text_)));
    }
    // Turns true as soon as the frame has been handed out, without waiting for a further poll.
    bool is_end_of_stream() const override { return done_; }

private:
    std::string text_;
    bool done_ = false;
};
}  // namespace

std::unique_ptr<orv_kestro_types::StreamingBody> one_shot_body(std::string text) {
    return std::make_unique<OneShotBody>(std::move(text));
}

// Expects the erased input to hold a std::string. Another type comes back as an error, so a test
// can use it to make serialization fail, while the fixed path failing to parse would be fatal.
std::expected<Request, BoxError> TextSerializer::serialize_input(
    orv_kestro_runtime_api::client::interceptors::context::Input input, ConfigBag&) const {
    const auto* text = input.downcast_ref<std::string>();
    if (text == nullptr) return std::unexpected(orv_kestro_types::box_message("the input is not a text"));
    auto uri = orv_kestro_runtime_api::http::Uri::parse("/op");
    if (!uri) orv_kestro_types::fatal("a valid path");
    // The streaming form can be read once; the other keeps the text in memory, where the fake
    // connector can record it.
    auto body = streaming_ ? orv_kestro_types::SdkBody::from_body(one_shot_body(*text))
                           : orv_kestro_types::SdkBody::from_text(*text);
    return Request(orv_kestro_runtime_api::http::Method::post(), *std::move(uri), std::move(body));
}

// A status outside the success range becomes an operation error holding a ServiceFailure with that
// code, so 503 can be told from 500 by retry classifiers and tests. On success the output is the
// body text, or an empty string when the body has no in-memory bytes.
orv_kestro_runtime_api::client::interceptors::context::OutputOrError
TextDeserializer::deserialize_nonstreaming(const Response& response) const {
    using orv_kestro_runtime_api::client::orchestrator::OrchestratorError;
    if (!response.status().is_success()) {
        return std::unexpected(OrchestratorError::operation(
            orv_kestro_types::type_erasure::TypeErasedError(ServiceFailure(response.status().as_u16()))));
    }
    const auto* bytes = response.body().bytes();
    return orv_kestro_types::type_erasure::TypeErasedBox(bytes ? bytes->to_string() : std::string());
}

// ---- wiring -------------------------------------------------------------------------------------

namespace {
// Puts the endpoint parameters into "interceptor_state", where the endpoint step looks for them,
// as every operation's own plugin does.
class EndpointParamsInterceptor final : public views::Intercept {
public:
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.write_str("EndpointParamsInterceptor");
    }
    std::string_view name() const override { return "EndpointParamsInterceptor"; }
    Fallible read_before_execution(const views::BeforeSerializationView&, ConfigBag& cfg) const override {
        cfg.interceptor_state().put(
            orv_kestro_runtime_api::client::endpoint::EndpointResolverParams(NoParams{}));
        return {};
    }
};
}  // namespace

// Builds the plugins from the fields as they are now, so set the fields first. Each call makes a
// new client and a new strategy and points http and strategy at their states; after a second call
// the counters of the first can no longer be reached through these fields.
RuntimePlugins TestOperation::plugins() {
    namespace rp = orv_kestro_runtime_api::client::runtime_plugin;
    using orv_kestro_runtime_api::client::auth::AuthSchemeOptionResolverParams;
    using orv_kestro_runtime_api::client::auth::SharedAuthSchemeOptionResolver;
    using orv_kestro_runtime_api::client::endpoint::SharedEndpointResolver;
    using orv_kestro_runtime_api::client::retries::SharedRetryStrategy;

    FakeHttpClient client(replies, sleep);
    // Taken before the client is moved into the components below; the strategy state is saved
    // early for the same reason.
    http = client.state();
    http->badly_behaved = badly_behaved_connector;
    ScriptedRetryStrategy scripted(retry_answers, initial_answer);
    strategy = scripted.state();

    RuntimeComponentsBuilder components("test operation");
    components.set_auth_scheme_option_resolver(SharedAuthSchemeOptionResolver(StaticOptionResolver(options)))
        .set_endpoint_resolver(
            SharedEndpointResolver(client::orchestrator::endpoints::StaticUriEndpointResolver(endpoint)))
        .set_identity_cache(client::orchestrator::auth::no_cache())
        .set_retry_strategy(SharedRetryStrategy(std::move(scripted)))
        .set_sleep_impl(sleep)
        .set_time_source(time_source);
    // Without the flag no HTTP client is registered, but http still points at a state, so a test
    // can check that it stayed untouched.
    if (with_http_client)
        components.set_http_client(
            orv_kestro_runtime_api::client::http_client::SharedHttpClient(std::move(client)));
    // The resolver is registered under the id of its scheme, which is how selection pairs an
    // identity with a signer.
    for (auto& [scheme, resolver] : schemes) {
        components.add_identity_resolver(scheme.scheme_id(), resolver);
        components.add_auth_scheme(scheme);
    }
    components.add_interceptor(views::SharedInterceptor(EndpointParamsInterceptor()));
    // The interceptor and the config put into the layer further down depend on the same setting.
    // Either one alone would have no effect, since the hooks return early when they find no
    // config.
    if (stalled_stream_protection) {
        components.add_interceptor(views::SharedInterceptor(
            client::stalled_stream_protection::StalledStreamProtectionInterceptor()));
    }
    for (const auto& interceptor : interceptors) components.add_interceptor(interceptor);
    for (const auto& classifier : classifiers) components.add_retry_classifier(classifier);

    orv_kestro_types::config_bag::Layer layer("test operation");
    layer.put(
        orv_kestro_runtime_api::client::ser_de::SharedRequestSerializer(TextSerializer(streaming_body)));
    layer.put(orv_kestro_runtime_api::client::ser_de::SharedResponseDeserializer(TextDeserializer()));
    // The static resolver ignores its parameters, so an empty set will do.
    layer.put(AuthSchemeOptionResolverParams(NoParams{}));
    // The presence of this marker selects the route on which auth is chosen without resolving the
    // endpoint first.
    layer.put(client::orchestrator::auth::AuthSchemeAndEndpointOrchestrationV2{});
    layer.put(timeouts);
    if (stalled_stream_protection) layer.put(*stalled_stream_protection);

    RuntimePlugins plugins;
    // No-auth support goes in as a client plugin and the test's own settings as an operation
    // plugin, so the noAuth scheme is available without being listed in schemes.
    plugins.add_client_plugin(rp::SharedRuntimePlugin(client::auth::no_auth::NoAuthRuntimePlugin()));
    plugins.add_operation_plugin(
        rp::SharedRuntimePlugin(rp::StaticRuntimePlugin()
                                    .with_config(std::move(layer).freeze())
                                    .with_runtime_components(std::move(components))));
    return plugins;
}

}  // namespace orv_kestro_runtime::test_support
