// The deferred-signer channel: the request signer hands a message signer (made only once the
// request is signed) to the body that will sign event-stream messages later. The party that puts
// the sender in the bag holds the receiving end for the whole request.
#pragma once

#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_runtime_api::client::deferred_signer {

namespace detail {
template <class T>
struct Channel {
    std::mutex mutex;
    std::deque<T> queue;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class DeferredSigner;
template <class T>
class DeferredSignerSender;
template <class T>
std::pair<DeferredSignerSender<T>, DeferredSigner<T>> deferred_signer();

/// The sending half: copies share the channel. A bag value.
/// Thread safety (both halves): distinct objects: safe. Shared objects: safe; the channel is under a
/// mutex, so a sender on one thread and the receiver on another may use it at once.
template <class T>
class DeferredSignerSender {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;

    /// Passes the signer on; when the receiving end is gone the signer comes back as the error.
    std::expected<void, T> send(T signer) const {
        std::lock_guard lock(channel_->mutex);
        if (!channel_->receiver_alive) return std::unexpected(std::move(signer));
        channel_->queue.push_back(std::move(signer));
        return {};
    }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const { f.write_str("DeferredSignerSender"); }

private:
    template <class U>
    friend std::pair<DeferredSignerSender<U>, DeferredSigner<U>> deferred_signer();
    explicit DeferredSignerSender(std::shared_ptr<detail::Channel<T>> channel)
        : channel_(std::move(channel)) {}
    std::shared_ptr<detail::Channel<T>> channel_;
};

/// The receiving half; dropping it closes the channel.
template <class T>
class DeferredSigner {
public:
    DeferredSigner(DeferredSigner&&) noexcept = default;
    DeferredSigner& operator=(DeferredSigner&&) noexcept = default;
    ~DeferredSigner() {
        if (!channel_) return;
        std::lock_guard lock(channel_->mutex);
        channel_->receiver_alive = false;
        channel_->queue.clear();
    }
    /// The next signer sent, if any.
    std::optional<T> try_recv() {
        std::lock_guard lock(channel_->mutex);
        if (channel_->queue.empty()) return std::nullopt;
        T out = std::move(channel_->queue.front());
        channel_->queue.pop_front();
        return out;
    }

private:
    template <class U>
    friend std::pair<DeferredSignerSender<U>, DeferredSigner<U>> deferred_signer();
    explicit DeferredSigner(std::shared_ptr<detail::Channel<T>> channel) : channel_(std::move(channel)) {}
    std::shared_ptr<detail::Channel<T>> channel_;
};

/// A new channel: the sender to store in the bag, the receiver for the body.
template <class T>
std::pair<DeferredSignerSender<T>, DeferredSigner<T>> deferred_signer() {
    auto channel = std::make_shared<detail::Channel<T>>();
    return {DeferredSignerSender<T>(channel), DeferredSigner<T>(channel)};
}

}  // namespace orv_kestro_runtime_api::client::deferred_signer
