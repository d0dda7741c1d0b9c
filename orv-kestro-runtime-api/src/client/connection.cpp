/*
 * Describes the connection a request went over and lets its user mark it as unfit for reuse. A
 * ConnectionMetadata is made by its Builder and carries a poison function that poison() calls.
 * CaptureKestroConnection is the handover point: one side stores a loader in the slot, the other
 * calls get() to run it, and the slot's mutex guards both.
 */
#include "orv_kestro_runtime_api/client/connection.hpp"

#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime_api::client::connection {

namespace {
constexpr std::string_view kConnectionTarget = "orv_kestro_runtime_api::client::connection";
// Where a reader of the event learns why connections get closed after transient failures.
constexpr std::string_view kPoisonHelp = "docs/ARCHITECTURE.md#connection-poisoning";

std::string optional_addr(const std::optional<SocketAddr>& a) {
    return a ? "Some(" + a->to_string() + ")" : "None";
}
}  // namespace

std::string SocketAddr::to_string() const {
    const bool v6 = ip.find(':') != std::string::npos;
    return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

ConnectionMetadata ConnectionMetadata::Builder::build() {
    // is_proxied and the poison function are mandatory, and leaving one out is fatal; the two
    // addresses may stay unset.
    if (!is_proxied_) orv_kestro_types::fatal("is_proxied should be set for ConnectionMetadata");
    if (!poison_fn_) orv_kestro_types::fatal("poison_fn should be set for ConnectionMetadata");
    ConnectionMetadata m;
    m.is_proxied_ = *is_proxied_;
    m.remote_addr_ = remote_addr_;
    m.local_addr_ = local_addr_;
    // Held by shared pointer, so copies of the metadata call the same function object. The
    // builder's own members are copied, not moved.
    m.poison_fn_ = std::make_shared<const std::function<void()>>(poison_fn_);
    return m;
}

void ConnectionMetadata::poison() const {
    ORV_INFO(kConnectionTarget,
             "Connection encountered an issue and should not be re-used. Marking it for closure",
             orv_kestro_types::tracing::field("see_for_more_info", kPoisonHelp));
    (*poison_fn_)();
}

std::string ConnectionMetadata::debug() const {
    return std::string("KestroConnection { is_proxied: ") + (is_proxied_ ? "true" : "false") +
           ", remote_addr: " + optional_addr(remote_addr_) + ", local_addr: " + optional_addr(local_addr_) +
           " }";
}

void CaptureKestroConnection::set_connection_retriever(Loader loader) const {
    std::lock_guard lock(slot_->mutex);
    slot_->loader = std::move(loader);
}

std::optional<ConnectionMetadata> CaptureKestroConnection::get() const {
    // The loader runs with the lock still held, so a concurrent set_connection_retriever waits
    // until it has returned.
    std::lock_guard lock(slot_->mutex);
    if (!slot_->loader) {
        ORV_DEBUG(kConnectionTarget, "no loader was set on the CaptureKestroConnection");
        return std::nullopt;
    }
    return slot_->loader();
}

}  // namespace orv_kestro_runtime_api::client::connection
