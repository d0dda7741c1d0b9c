// The transport's own error facts and their classification into a ConnectorError. Each is found
// by type identity in a cause chain: the HTTP/1 machinery's ProtocolError (with its own time-out
// marker), the pool's PoolError, an HTTP/2 GOAWAY or stream reset, and the operating system's
// I/O error.
// Thread safety: each error type here is immutable once made. Distinct objects: safe. Shared
// objects: safe (only const members). `classify_transport_error` may run on any thread.
#pragma once

#include <cstdint>
#include <string>

#include <boost/system/error_code.hpp>

#include "orv_kestro_runtime_api/client/result.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_http_client::client::error {

using orv_kestro_runtime_api::client::result::ConnectorError;
using orv_kestro_types::BoxError;
using orv_kestro_types::Error;
using orv_kestro_types::ErrorBase;

/// An operating-system I/O failure (socket, resolver); displays the system's message. Its source,
/// when there is one, is what the stream knew beyond the code (a TLS stream: libssl's reason).
class IoError final : public ErrorBase<IoError> {
public:
    explicit IoError(boost::system::error_code code, BoxError source = nullptr)
        : code_(code), source_(std::move(source)) {}
    boost::system::error_code code() const noexcept { return code_; }
    std::string display() const override { return code_.message(); }
    std::string debug() const override;
    const Error* source() const noexcept override { return source_.get(); }

private:
    boost::system::error_code code_;
    BoxError source_;
};

/// The HTTP machinery's own time-out marker (a protocol-level limit, not a caller's time-out).
class ProtocolTimeout final : public ErrorBase<ProtocolTimeout> {
public:
    std::string display() const override { return "protocol timeout"; }
    std::string debug() const override { return "ProtocolTimeout"; }
};

/// A TLS failure, an I/O failure of the connection: libssl's text, with the certificate check's
/// verdict as its source when that was the cause.
class TlsError final : public ErrorBase<TlsError> {
public:
    explicit TlsError(std::string text, BoxError source = nullptr)
        : text_(std::move(text)), source_(std::move(source)) {}
    std::string display() const override { return text_; }
    std::string debug() const override { return "TlsError(\"" + text_ + "\")"; }
    const Error* source() const noexcept override { return source_.get(); }

private:
    std::string text_;
    BoxError source_;
};

/// A failure of one exchange on a connection.
class ProtocolError final : public ErrorBase<ProtocolError> {
public:
    enum class Kind {
        /// The request body (the caller's stream) failed while it was sent.
        User,
        /// The request was dropped before the connection processed it.
        Canceled,
        /// The connection was already closed when the request was handed to it.
        ChannelClosed,
        /// The connection closed before the response was complete.
        IncompleteMessage,
        /// Reading or writing the connection failed (the cause is the IoError).
        Io,
        /// The peer's bytes are not a valid HTTP/1 response (or its head is too long).
        Parse,
        /// An HTTP/2 stream or connection failed (the cause is the Http2Error, when the peer
        /// reset the stream or refused it by GOAWAY).
        Http2,
    };
    ProtocolError(Kind kind, BoxError source = nullptr) : kind_(kind), source_(std::move(source)) {}
    ProtocolError(Kind kind, std::string detail, BoxError source = nullptr)
        : kind_(kind), detail_(std::move(detail)), source_(std::move(source)) {}
    Kind kind() const noexcept { return kind_; }
    std::string display() const override;
    std::string debug() const override;
    const Error* source() const noexcept override { return source_.get(); }

private:
    Kind kind_;
    std::string detail_;
    BoxError source_;
};

/// A failure of the pooled client outside an exchange: setting up a connection.
class PoolError final : public ErrorBase<PoolError> {
public:
    enum class Kind { Connect, Other };
    PoolError(Kind kind, BoxError source) : kind_(kind), source_(std::move(source)) {}
    Kind kind() const noexcept { return kind_; }
    std::string display() const override {
        return kind_ == Kind::Connect ? "error trying to connect" : "connection pool error";
    }
    std::string debug() const override;
    const Error* source() const noexcept override { return source_.get(); }

private:
    Kind kind_;
    BoxError source_;
};

/// An HTTP/2 connection-level refusal (GOAWAY) or a stream reset with its error code.
class Http2Error final : public ErrorBase<Http2Error> {
public:
    static constexpr std::uint32_t kRefusedStream = 0x7;
    static Http2Error go_away(std::uint32_t code) { return Http2Error(true, code); }
    static Http2Error reset(std::uint32_t code) { return Http2Error(false, code); }
    bool is_go_away() const noexcept { return go_away_; }
    std::uint32_t code() const noexcept { return code_; }
    std::string display() const override;
    std::string debug() const override { return display(); }

private:
    Http2Error(bool go_away, std::uint32_t code) : go_away_(go_away), code_(code) {}
    bool go_away_;
    std::uint32_t code_;
};

/// Turns a failure of the HTTP machinery into a ConnectorError (connection status Unknown):
/// a time-out anywhere in the chain is Timeout; a ConnectorError passes unchanged; then the first
/// ProtocolError decides, else the first PoolError, else Other.
ConnectorError classify_transport_error(BoxError error);

}  // namespace orv_kestro_http_client::client::error
