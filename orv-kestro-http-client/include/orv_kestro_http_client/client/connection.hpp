// Connection capture: the pool records in a request's capture the connection it assigned to it
// (its facts and its poison switch); extract_connection_metadata turns that into the SDK's
// ConnectionMetadata, whose poison function keeps the connection from ever being reused.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "orv_kestro_http_client/client/stream.hpp"
#include "orv_kestro_runtime_api/client/connection.hpp"

namespace orv_kestro_http_client::client::connection {

/// A connection's poison switch: once set, never cleared; the pool closes a poisoned connection
/// instead of keeping it idle. An atomic flag: any thread may set or read it at any time.
using PoisonSwitch = std::shared_ptr<std::atomic<bool>>;

/// The connection assigned to one request.
/// Thread safety: a plain value (its poison switch is shared and atomic). Distinct objects: safe.
/// Shared objects: unsafe while one is changed.
struct CapturedConnection {
    stream::ConnectionFacts facts;
    PoisonSwitch poison;
};

/// A shared handle on the connection the pool assigns to one request; copies see the same facts.
/// Thread safety: distinct objects: safe. Shared objects: safe; the copies' state is under a shared
/// mutex (`set` takes it exclusively, `get` and `poison` shared), taken with no other lock held.
class CaptureHandle {
public:
    CaptureHandle() : state_(std::make_shared<State>()) {}
    /// Called by the pool when it assigns a connection (new or pooled).
    void set(CapturedConnection connection) const;
    /// The current facts, read under the handle's read lock.
    std::optional<CapturedConnection> get() const;
    /// Sets the poison switch of the assigned connection; a trace event when there is none.
    void poison() const;

private:
    struct State {
        mutable std::shared_mutex mutex;
        std::optional<CapturedConnection> connection;
    };
    std::shared_ptr<State> state_;
};

/// The request extension through which the adapter asks the pool to fill a capture handle.
struct CaptureMarker {
    CaptureHandle handle;
};

/// Nothing until a connection was assigned; then the proxied flag, the addresses (when recorded)
/// and a poison function that owns its own copy of the handle. Safe from any thread, as is the
/// poison function.
std::optional<orv_kestro_runtime_api::client::connection::ConnectionMetadata> extract_connection_metadata(
    const CaptureHandle& handle);

}  // namespace orv_kestro_http_client::client::connection
