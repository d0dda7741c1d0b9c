// HTTP client interfaces: the client hands out a connector for given time-out settings; the
// connector sends one request and answers with a response or a ConnectorError.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime_api::client::http_client {

using ConnectorResult = std::expected<::orv_kestro_runtime_api::http::Response, result::ConnectorError>;

/// The time-outs a connector is made for (absent: none).
struct HttpConnectorSettings {
    std::optional<std::chrono::nanoseconds> connect_timeout;
    std::optional<std::chrono::nanoseconds> read_timeout;
    // Compares both time-outs. An absent time-out equals another absent one but never a zero
    // duration, so "no limit" and "0 ns" stay different settings.
    bool operator==(const HttpConnectorSettings&) const = default;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("HttpConnectorSettings")
            .field("connect_timeout", connect_timeout)
            .field("read_timeout", read_timeout)
            .finish();
    }
};

/// The name and version of the HTTP machinery beneath a client; displays "http#name-version"
/// ("http#name" without a version).
struct ConnectorMetadata {
    std::string name;
    std::optional<std::string> version;
    // The conditional needs its parentheses because + binds tighter than ?:. Name "abc" with
    // version "1.2" gives "http#abc-1.2", and without a version "http#abc". A version that is
    // present but empty still adds the dash, giving "http#abc-".
    std::string display() const { return "http#" + name + (version ? "-" + *version : std::string()); }
    bool operator==(const ConnectorMetadata&) const = default;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const {
        f.debug_struct("ConnectorMetadata").field("name", name).field("version", version).finish();
    }
};

// The call is const because connectors are held through pointers to const; an implementation that
// changes its own state while sending has to keep that state mutable or behind a pointer.
class HttpConnector {
public:
    virtual ~HttpConnector() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// Sends the request. A cancelled call closes its connection instead of returning it to a pool.
    virtual boost::asio::awaitable<ConnectorResult> call(
        ::orv_kestro_runtime_api::http::Request request) const = 0;
};

// Copies of this handle share one connector, so whatever state the connector keeps is common to
// all of them.
class SharedHttpConnector final : public HttpConnector {
public:
    // The pointer must not be null: debug_fmt dereferences it without a check.
    explicit SharedHttpConnector(std::shared_ptr<const HttpConnector> inner) : inner_(std::move(inner)) {}
    // Accepts any concrete connector by value and moves it into shared ownership. Excluding
    // SharedHttpConnector leaves copies of a handle to the ordinary copy constructor, so no extra
    // layer of forwarding builds up.
    template <class T>
    requires std::derived_from<T, HttpConnector> &&
        (!std::same_as<T, SharedHttpConnector>)explicit SharedHttpConnector(T connector)
        : inner_(std::make_shared<const T>(std::move(connector))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedHttpConnector").field(*inner_).finish();
    }
    // The request is taken by value, so the caller gives it up; a caller that may need to send it
    // again must keep its own copy beforehand.
    boost::asio::awaitable<ConnectorResult> call(
        ::orv_kestro_runtime_api::http::Request request) const override;

private:
    std::shared_ptr<const HttpConnector> inner_;
};

// Only debug_fmt and http_connector must be implemented. The two validation hooks and the metadata
// have defaults, so a client without special requirements can leave them out.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    // Returns an owning handle by value, so the caller's share keeps the connector alive
    // independently of the client's own handle. Whether equal settings yield a new connector or an
    // existing one is up to the implementation.
    virtual SharedHttpConnector http_connector(
        const HttpConnectorSettings& settings,
        const runtime_components::RuntimeComponents& components) const = 0;
    /// Run once when a client is built; succeeds unless overridden.
    virtual Fallible validate_base_client_config(
        const runtime_components::RuntimeComponentsBuilder& components, const ConfigBag& cfg) const;
    /// Run for every operation; succeeds unless overridden.
    virtual Fallible validate_final_config(const runtime_components::RuntimeComponents& components,
                                           const ConfigBag& cfg) const;
    // An empty result means that the client does not report what it runs on.
    virtual std::optional<ConnectorMetadata> connector_metadata() const { return std::nullopt; }
};

/// Prints SharedHttpClient { selector: <inner> }.
class SharedHttpClient final : public HttpClient {
public:
    // The pointer must not be null, because every forwarding method dereferences it unchecked.
    explicit SharedHttpClient(std::shared_ptr<const HttpClient> inner) : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, HttpClient> &&
        (!std::same_as<T, SharedHttpClient>)explicit SharedHttpClient(T client)
        : inner_(std::make_shared<const T>(std::move(client))) {}

    // Unlike the connector handle, which prints as a tuple, this one prints as a struct with a
    // named field.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("SharedHttpClient").field("selector", *inner_).finish();
    }
    SharedHttpConnector http_connector(
        const HttpConnectorSettings& settings,
        const runtime_components::RuntimeComponents& components) const override {
        return inner_->http_connector(settings, components);
    }
    // This override is needed even though it only forwards: the base class version simply
    // succeeds, so without it the wrapped client's own check would be skipped silently and a bad
    // configuration accepted.
    Fallible validate_base_client_config(const runtime_components::RuntimeComponentsBuilder& components,
                                         const ConfigBag& cfg) const override {
        return inner_->validate_base_client_config(components, cfg);
    }
    // Forwarded for the same reason as the base configuration check; an error from the wrapped
    // client reaches the caller unchanged.
    Fallible validate_final_config(const runtime_components::RuntimeComponents& components,
                                   const ConfigBag& cfg) const override {
        return inner_->validate_final_config(components, cfg);
    }
    // Without this override the handle would report no metadata even when the wrapped client has
    // some.
    std::optional<ConnectorMetadata> connector_metadata() const override {
        return inner_->connector_metadata();
    }

private:
    // Shared by all copies of the handle and const, so only the const interface of the client can
    // be reached through it.
    std::shared_ptr<const HttpClient> inner_;
};

}  // namespace orv_kestro_runtime_api::client::http_client
