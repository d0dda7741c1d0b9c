/*
 * Remembers which connection a request used, so that later code can read its facts or stop its
 * reuse. A sender stores the record with set; get copies it out under a shared lock, and
 * extract_connection_metadata builds the public metadata from that copy.
 */
#include "orv_kestro_http_client/client/connection.hpp"

#include <mutex>

#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_http_client::client::connection {

namespace {
constexpr std::string_view kConnectionTarget = "orv_kestro_http_client::client::connection";
}  // namespace

void CaptureHandle::set(CapturedConnection connection) const {
    std::unique_lock lock(state_->mutex);
    state_->connection = std::move(connection);
}

std::optional<CapturedConnection> CaptureHandle::get() const {
    std::shared_lock lock(state_->mutex);
    return state_->connection;
}

void CaptureHandle::poison() const {
    std::shared_lock lock(state_->mutex);
    if (!state_->connection) {
        ORV_TRACE(kConnectionTarget, "no connection existed to poison");
        return;
    }
    // A shared lock is enough, since the store changes the atomic flag and not the record. The
    // HTTP/1 pool reads the same flag with acquire at checkout and checkin and closes a poisoned
    // connection instead of reusing it.
    state_->connection->poison->store(true, std::memory_order_release);
}

std::optional<orv_kestro_runtime_api::client::connection::ConnectionMetadata> extract_connection_metadata(
    const CaptureHandle& handle) {
    const std::optional<CapturedConnection> current = handle.get();
    if (!current) return std::nullopt;
    auto builder = orv_kestro_runtime_api::client::connection::ConnectionMetadata::builder();
    // The callback looks the record up when it runs, so it poisons the connection captured at that
    // time.
    builder.proxied(current->facts.is_proxied).poison_fn([poisoner = handle] { poisoner.poison(); });
    if (current->facts.http_info) {
        builder.remote_addr(current->facts.http_info->remote_addr)
            .local_addr(current->facts.http_info->local_addr);
    }
    return builder.build();
}

}  // namespace orv_kestro_http_client::client::connection
