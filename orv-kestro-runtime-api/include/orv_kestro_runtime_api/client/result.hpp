// The operation error envelope (ServiceCallError) and the errors that reach it: the transport's
// ConnectorError, the time-out errors, and the failure to build an operation's input. The
// envelope's kind says where a call failed; its display is the kind's fixed text and the detail
// is in the cause chain.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "orv_kestro_runtime_api/client/connection.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/retry.hpp"

namespace orv_kestro_runtime_api::client::result {

using orv_kestro_types::BoxError;
using orv_kestro_types::Error;
using orv_kestro_types::ErrorBase;

/// Whether the failed transport call had a connection, and which.
class ConnectionStatus {
public:
    enum class Kind { NeverConnected, Unknown, Connected };
    static ConnectionStatus never_connected() { return ConnectionStatus(Kind::NeverConnected, std::nullopt); }
    static ConnectionStatus unknown() { return ConnectionStatus(Kind::Unknown, std::nullopt); }
    static ConnectionStatus connected(connection::ConnectionMetadata metadata) {
        return ConnectionStatus(Kind::Connected, std::move(metadata));
    }
    Kind kind() const noexcept { return kind_; }
    /// The connection of a Connected status, else null.
    const connection::ConnectionMetadata* metadata() const noexcept {
        return metadata_ ? &*metadata_ : nullptr;
    }
    /// "NeverConnected", "Unknown", "Connected(KestroConnection { ... })"
    std::string debug() const;

private:
    ConnectionStatus(Kind kind, std::optional<connection::ConnectionMetadata> m)
        : kind_(kind), metadata_(std::move(m)) {}
    Kind kind_;
    std::optional<connection::ConnectionMetadata> metadata_;
};

/// A failure of the transport. Display by kind: "timeout", "user error", "io error", "other".
class ConnectorError final : public ErrorBase<ConnectorError> {
public:
    enum class Kind { Timeout, User, Io, Other };

    /// Each starts with the connection status Unknown.
    static ConnectorError timeout(BoxError source) {
        return ConnectorError(Kind::Timeout, std::move(source), {});
    }
    static ConnectorError user(BoxError source) { return ConnectorError(Kind::User, std::move(source), {}); }
    static ConnectorError io(BoxError source) { return ConnectorError(Kind::Io, std::move(source), {}); }
    /// `retry_kind` tells the retry classifiers how to treat the failure.
    static ConnectorError other(BoxError source,
                                std::optional<orv_kestro_types::retry::ErrorKind> retry_kind) {
        return ConnectorError(Kind::Other, std::move(source), retry_kind);
    }
    ConnectorError&& with_connection(ConnectionStatus status) && {
        connection_ = std::move(status);
        return std::move(*this);
    }
    void set_connection(ConnectionStatus status) { connection_ = std::move(status); }

    Kind kind() const noexcept { return kind_; }
    bool is_timeout() const noexcept { return kind_ == Kind::Timeout; }
    bool is_user() const noexcept { return kind_ == Kind::User; }
    bool is_io() const noexcept { return kind_ == Kind::Io; }
    bool is_other() const noexcept { return kind_ == Kind::Other; }
    /// The retry kind an Other error carries.
    std::optional<orv_kestro_types::retry::ErrorKind> other_kind() const noexcept { return retry_kind_; }
    const ConnectionStatus& connection() const noexcept { return connection_; }
    BoxError into_source() && noexcept { return std::move(source_); }

    std::string display() const override;
    /// ConnectorError { kind: Other(Some(TransientError)), source: ..., connection: Unknown }
    std::string debug() const override;
    const Error* source() const noexcept override { return source_.get(); }

private:
    ConnectorError(Kind kind, BoxError source, std::optional<orv_kestro_types::retry::ErrorKind> retry_kind)
        : kind_(kind), retry_kind_(retry_kind), source_(std::move(source)) {}
    Kind kind_;
    std::optional<orv_kestro_types::retry::ErrorKind> retry_kind_;
    BoxError source_;
    ConnectionStatus connection_ = ConnectionStatus::unknown();
};

/// The cause of every HttpTimeoutError; transports find a time-out by this type in a cause chain.
class TimedOutError final : public ErrorBase<TimedOutError> {
public:
    std::string display() const override { return "timed out"; }
    std::string debug() const override { return "TimedOutError"; }
};

/// An HTTP connect or read limit passed: "HTTP read timeout occurred after 500ms".
class HttpTimeoutError final : public ErrorBase<HttpTimeoutError> {
public:
    HttpTimeoutError(std::string_view kind, std::chrono::nanoseconds duration)
        : kind_(kind), duration_(duration) {}
    std::string_view kind() const noexcept { return kind_; }
    std::chrono::nanoseconds duration() const noexcept { return duration_; }
    std::string display() const override;
    std::string debug() const override;
    const Error* source() const noexcept override { return &cause_; }

private:
    std::string_view kind_;
    std::chrono::nanoseconds duration_;
    TimedOutError cause_;
};

/// True when `error` or any of its causes is a TimedOutError.
bool has_timed_out_cause(const Error& error) noexcept;

/// Building or serializing an operation's input failed.
class InputBuildError final : public ErrorBase<InputBuildError> {
public:
    enum class Kind { MissingField, InvalidField, SerializationError, Other };
    static InputBuildError missing_field(std::string_view field, std::string details) {
        return InputBuildError(Kind::MissingField, field, std::move(details), nullptr);
    }
    static InputBuildError invalid_field(std::string_view field, std::string details) {
        return InputBuildError(Kind::InvalidField, field, std::move(details), nullptr);
    }
    static InputBuildError serialization_error(BoxError serializer_error) {
        return InputBuildError(Kind::SerializationError, {}, {}, std::move(serializer_error));
    }
    static InputBuildError other(BoxError cause) {
        return InputBuildError(Kind::Other, {}, {}, std::move(cause));
    }

    Kind kind() const noexcept { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const Error* source() const noexcept override { return source_.get(); }

private:
    InputBuildError(Kind kind, std::string_view field, std::string details, BoxError source)
        : kind_(kind), field_(field), details_(std::move(details)), source_(std::move(source)) {}
    Kind kind_;
    std::string_view field_;
    std::string details_;
    BoxError source_;
};

/// The one-line form log events use for an error: its display text, ": " and each cause's display
/// text, then " (" the error's debug form ")".
class ErrorChainDisplay {
public:
    explicit ErrorChainDisplay(const Error& error) : error_(&error) {}
    std::string to_string() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str(to_string()); }

private:
    const Error* error_;
};

namespace detail {
inline std::string debug_of(const BoxError& e) { return e ? e->debug() : std::string("None"); }
template <class T>
std::string debug_of(const T& value) {
    return orv_kestro_types::debug::to_string(value);
}
}  // namespace detail

/// The operation error envelope, over the service error type E and the raw response type R.
template <class E, class R>
requires std::derived_from<E, Error>
class ServiceCallError final : public ErrorBase<ServiceCallError<E, R>> {
public:
    /// The request could not be built.
    struct ConstructionFailure {
        BoxError source;
    };
    /// The operation ran out of time.
    struct TimeoutError {
        BoxError source;
    };
    /// Sending failed, before any response came back.
    struct DispatchFailure {
        ConnectorError source;
    };
    /// A response arrived but could not be read, or a later step failed.
    struct ResponseError {
        BoxError source;
        R raw;
    };
    /// The service returned its own error.
    struct ServiceError {
        E source;
        R raw;
    };
    enum class Kind { ConstructionFailure, TimeoutError, DispatchFailure, ResponseError, ServiceError };

    static ServiceCallError construction_failure(BoxError source) {
        return ServiceCallError(ConstructionFailure{std::move(source)});
    }
    static ServiceCallError timeout_error(BoxError source) {
        return ServiceCallError(TimeoutError{std::move(source)});
    }
    static ServiceCallError dispatch_failure(ConnectorError source) {
        return ServiceCallError(DispatchFailure{std::move(source)});
    }
    static ServiceCallError response_error(BoxError source, R raw) {
        return ServiceCallError(ResponseError{std::move(source), std::move(raw)});
    }
    static ServiceCallError service_error(E source, R raw) {
        return ServiceCallError(ServiceError{std::move(source), std::move(raw)});
    }

    Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
    const ConstructionFailure* as_construction_failure() const noexcept { return std::get_if<0>(&value_); }
    const TimeoutError* as_timeout_error() const noexcept { return std::get_if<1>(&value_); }
    const DispatchFailure* as_dispatch_failure() const noexcept { return std::get_if<2>(&value_); }
    const ResponseError* as_response_error() const noexcept { return std::get_if<3>(&value_); }
    const ServiceError* as_service_error_record() const noexcept { return std::get_if<4>(&value_); }
    /// The service error of a ServiceError, else null.
    const E* as_service_error() const noexcept {
        const ServiceError* s = as_service_error_record();
        return s ? &s->source : nullptr;
    }
    /// The raw response of a ResponseError or ServiceError, else null.
    const R* raw_response() const noexcept {
        if (const ResponseError* r = as_response_error()) return &r->raw;
        if (const ServiceError* s = as_service_error_record()) return &s->raw;
        return nullptr;
    }

    /// The cause as one owned error object (the ConnectorError itself for DispatchFailure, the
    /// service error for ServiceError); the raw response is released.
    BoxError into_source() && {
        switch (value_.index()) {
            case 0:
                return std::move(std::get<0>(value_).source);
            case 1:
                return std::move(std::get<1>(value_).source);
            case 2:
                return std::make_unique<ConnectorError>(std::move(std::get<2>(value_).source));
            case 3:
                return std::move(std::get<3>(value_).source);
            default:
                return std::make_unique<E>(std::move(std::get<4>(value_).source));
        }
    }

    /// Converts the service error of a ServiceError (keeping `raw`); every other kind passes
    /// unchanged.
    template <class F, class E2 = std::invoke_result_t<F, E>>
    ServiceCallError<E2, R> map_service_error(F&& f) && {
        using Out = ServiceCallError<E2, R>;
        switch (value_.index()) {
            case 0:
                return Out::construction_failure(std::move(std::get<0>(value_).source));
            case 1:
                return Out::timeout_error(std::move(std::get<1>(value_).source));
            case 2:
                return Out::dispatch_failure(std::move(std::get<2>(value_).source));
            case 3:
                return Out::response_error(std::move(std::get<3>(value_).source),
                                           std::move(std::get<3>(value_).raw));
            default: {
                ServiceError& s = std::get<4>(value_);
                return Out::service_error(std::forward<F>(f)(std::move(s.source)), std::move(s.raw));
            }
        }
    }

    std::string display() const override {
        static constexpr std::string_view texts[] = {"failed to construct request", "request has timed out",
                                                     "dispatch failure", "response error", "service error"};
        return std::string(texts[value_.index()]);
    }
    /// ServiceError(ServiceError { source: ..., raw: Response { ... } })
    std::string debug() const override {
        switch (value_.index()) {
            case 0:
                return "ConstructionFailure(ConstructionFailure { source: " +
                       detail::debug_of(std::get<0>(value_).source) + " })";
            case 1:
                return "TimeoutError(TimeoutError { source: " + detail::debug_of(std::get<1>(value_).source) +
                       " })";
            case 2:
                return "DispatchFailure(DispatchFailure { source: " + std::get<2>(value_).source.debug() +
                       " })";
            case 3:
                return "ResponseError(ResponseError { source: " +
                       detail::debug_of(std::get<3>(value_).source) +
                       ", raw: " + detail::debug_of(std::get<3>(value_).raw) + " })";
            default:
                return "ServiceError(ServiceError { source: " + std::get<4>(value_).source.debug() +
                       ", raw: " + detail::debug_of(std::get<4>(value_).raw) + " })";
        }
    }
    const Error* source() const noexcept override {
        switch (value_.index()) {
            case 0:
                return std::get<0>(value_).source.get();
            case 1:
                return std::get<1>(value_).source.get();
            case 2:
                return &std::get<2>(value_).source;
            case 3:
                return std::get<3>(value_).source.get();
            default:
                return &std::get<4>(value_).source;
        }
    }

private:
    template <class V>
    explicit ServiceCallError(V v) : value_(std::move(v)) {}
    std::variant<ConstructionFailure, TimeoutError, DispatchFailure, ResponseError, ServiceError> value_;
};

}  // namespace orv_kestro_runtime_api::client::result
