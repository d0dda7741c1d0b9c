// What is known about the connection that carried a request, and the means to poison it so the
// pool closes it instead of reusing it. The transport fills a CaptureKestroConnection found in
// the request's extensions; the connection-poisoning interceptor reads it after a transient failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orv_kestro_types::debug {
class Formatter;
}  // namespace orv_kestro_types::debug
namespace orv_kestro_types::config_bag {
struct StoreReplace;
}  // namespace orv_kestro_types::config_bag

namespace orv_kestro_runtime_api::client::connection {

/// An IPv4 or IPv6 address (as text) and a port.
struct SocketAddr {
    std::string ip;
    std::uint16_t port = 0;
    /// "192.0.2.1:443", "[::1]:443"
    std::string to_string() const;
    friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

class ConnectionMetadata {
public:
    class Builder {
    public:
        Builder& proxied(bool is_proxied) {
            is_proxied_ = is_proxied;
            return *this;
        }
        Builder& remote_addr(std::optional<SocketAddr> addr) {
            remote_addr_ = std::move(addr);
            return *this;
        }
        Builder& local_addr(std::optional<SocketAddr> addr) {
            local_addr_ = std::move(addr);
            return *this;
        }
        Builder& poison_fn(std::function<void()> fn) {
            poison_fn_ = std::move(fn);
            return *this;
        }
        /// `proxied` and `poison_fn` must have been set (the transport always sets both).
        ConnectionMetadata build();

    private:
        std::optional<bool> is_proxied_;
        std::optional<SocketAddr> remote_addr_;
        std::optional<SocketAddr> local_addr_;
        std::function<void()> poison_fn_;
    };

    static Builder builder() { return Builder(); }

    bool is_proxied() const noexcept { return is_proxied_; }
    const std::optional<SocketAddr>& remote_addr() const noexcept { return remote_addr_; }
    const std::optional<SocketAddr>& local_addr() const noexcept { return local_addr_; }
    /// Records an info event and marks the connection as not reusable (may be called repeatedly).
    void poison() const;
    /// KestroConnection { is_proxied: false, remote_addr: Some(192.0.2.1:443), local_addr: None }
    std::string debug() const;
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    ConnectionMetadata() = default;
    bool is_proxied_ = false;
    std::optional<SocketAddr> remote_addr_;
    std::optional<SocketAddr> local_addr_;
    /// Shared by every copy.
    std::shared_ptr<const std::function<void()>> poison_fn_;
};

/// A shared slot (copies share it) for a loader of the connection's metadata.
/// Thread safety: distinct objects: safe. Shared objects: safe; the slot is under a mutex, so the
/// connector may fill it on one thread while the orchestrator reads it on another.
class CaptureKestroConnection {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    using Loader = std::function<std::optional<ConnectionMetadata>()>;

    /// Stores the loader, dropping any loader stored before.
    void set_connection_retriever(Loader loader) const;
    /// Calls the loader while holding the slot's lock (so a loader must not use this capture);
    /// nothing, with a debug event, when no loader was set.
    std::optional<ConnectionMetadata> get() const;
    std::string debug() const { return "CaptureKestroConnection"; }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    struct Slot {
        std::mutex mutex;
        Loader loader;
    };
    std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace orv_kestro_runtime_api::client::connection
