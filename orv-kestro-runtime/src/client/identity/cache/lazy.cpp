/*
 * Resolves identities through a cache split by resolver partition, loading one under a time-out
 * when no usable one is held. resolve_cached_identity reads the clock, starts the time-out and
 * picks the partition's entry, then hands all of it to the run coroutine, which answers from the
 * entry or loads through it. The partition map is shared by concurrent callers and guarded by a
 * reader-writer lock. The validation hooks demand a time source and a sleep beforehand, because
 * resolving without them is fatal. The builder supplies defaults for whatever was left unset.
 */
#include "orv_kestro_runtime/client/identity/cache/lazy.hpp"

#include "orv_kestro_async/timeout.hpp"
#include "orv_kestro_runtime_api/client/runtime_components.hpp"
#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/duration.hpp"
#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_runtime::client::identity::cache::lazy {

namespace {

constexpr std::string_view kLazyTarget = "orv_kestro_runtime::client::identity::cache::lazy";
using orv_kestro_types::BoxError;
using orv_kestro_types::debug::duration_text;
using orv_kestro_types::tracing::field;
using SystemTime = std::chrono::system_clock::time_point;
using std::chrono::nanoseconds;

constexpr std::string_view kNoTimeSource =
    "Lazy identity caching requires a time source to be configured. Set a time source using the "
    "`time_source` method "
    "on config. If this isn't possible, then disable identity caching by calling the `identity_cache` method "
    "on "
    "config with `IdentityCache::no_cache()`";
constexpr std::string_view kNoSleep =
    "Lazy identity caching requires an async sleep implementation to be configured. Set a sleep impl using "
    "the "
    "`sleep_impl` method on config. If this isn't possible, then disable identity caching by calling the "
    "`identity_cache` method on config with `IdentityCache::no_cache()`";

// The time source is checked first, so when both are missing only that one is reported.
Fallible validate(bool has_time_source, bool has_sleep) {
    if (!has_time_source) return std::unexpected(orv_kestro_types::box_message(std::string(kNoTimeSource)));
    if (!has_sleep) return std::unexpected(orv_kestro_types::box_message(std::string(kNoSleep)));
    return {};
}

// The system clock may be set back between two readings; the difference is then zero instead of
// negative. It serves only the durations written to the log.
nanoseconds non_negative(SystemTime later, SystemTime earlier) {
    return later > earlier ? orv_kestro_types::duration::saturating_between(later, earlier) : nanoseconds(0);
}

}  // namespace

std::string TimedOutError::display() const {
    return "identity resolver timed out after " + duration_text(timeout_);
}
std::string TimedOutError::debug() const { return "TimedOutError(" + duration_text(timeout_) + ")"; }

LazyCache::Entry LazyCache::Partitions::partition(IdentityCachePartition key) const {
    {
        // Known partitions need only the shared lock, so lookups do not block one another. The
        // entry is returned by value, and no reference into the map outlives the lock.
        std::shared_lock lock(mutex);
        if (auto it = map.find(key); it != map.end()) return it->second;
    }
    // The shared lock is released before this one is taken, so another thread may have added the
    // partition in between. try_emplace keeps an entry that is already there, and both callers get
    // that one.
    std::unique_lock lock(mutex);
    return map.try_emplace(key, Entry(buffer_time)).first->second;
}

void LazyCache::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("LazyCache")
        .field_with("partitions",
                    [](orv_kestro_types::debug::Formatter& g) { g.write_str("CachePartitions"); })
        .field("load_timeout", load_timeout_)
        .field("buffer_time", buffer_time_)
        .field_with("buffer_time_jitter_fraction",
                    [](orv_kestro_types::debug::Formatter& g) { g.write_str("<fn>"); })
        .field("default_expiration", default_expiration_)
        .finish();
}

Fallible LazyCache::validate_base_client_config(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponentsBuilder& components,
    const orv_kestro_types::config_bag::ConfigBag&) const {
    return validate(components.time_source().has_value(), components.sleep_impl().has_value());
}

Fallible LazyCache::validate_final_config(
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components,
    const orv_kestro_types::config_bag::ConfigBag&) const {
    return validate(components.time_source().has_value(), components.sleep_impl().has_value());
}

namespace {

struct Request {
    SharedIdentityResolver resolver;
    // Components and config are borrowed, unlike the other members, so whoever awaits the result
    // must keep both alive until it completes.
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents* components;
    const orv_kestro_types::config_bag::ConfigBag* cfg;
    orv_kestro_async::time::SharedTimeSource time_source;
    SystemTime now;
    orv_kestro_async::sleep::Sleep timeout;
    expiring_cache::ExpiringCache<Identity> entry;
    nanoseconds load_timeout;
    nanoseconds buffer_time;
    fast_rand::FractionSource jitter;
    nanoseconds default_expiration;
};

// The request is taken by value so that it lives in the coroutine's own frame. The loader below
// refers to it by reference, which holds because it is awaited before this coroutine ends.
boost::asio::awaitable<IdentityResult> run(Request r) {
    // Expiry is judged against the time the caller asked, not the time this coroutine first ran.
    // On a hit the resolver is never called.
    if (auto hit = r.entry.yield_or_clear_if_expired(r.now)) {
        ORV_DEBUG(kLazyTarget, "loaded identity from cache", field("buffer_time", r.buffer_time),
                  field("cached_expiration", hit->expiration()), field("now", r.now));
        co_return std::move(*hit);
    }
    const SystemTime start = r.time_source.now();
    // The loader moves the time-out out of the request, so it is good for a single run.
    auto load =
        [&r, start]() -> boost::asio::awaitable<std::expected<std::pair<Identity, SystemTime>, BoxError>> {
        auto span = ORV_SPAN(orv_kestro_types::tracing::Level::Debug, kLazyTarget, "lazy_load_identity");
        auto raced = co_await orv_kestro_async::timeout::race(
            r.resolver.resolve_identity(*r.components, *r.cfg), std::move(r.timeout));
        // Two layers of failure are unpacked: the outer one means the time-out won the race, the
        // inner one is the resolver's own error, which is passed on unchanged.
        if (!raced) co_return std::unexpected(BoxError(std::make_unique<TimedOutError>(r.load_timeout)));
        if (!*raced) co_return std::unexpected(std::move(raced->error()));
        // An identity without an expiry of its own gets one counted from r.now, the time of the
        // request, not from the moment the load finished.
        Identity id = std::move(**raced);
        // Expiries near the ends of the clock's range saturate rather than wrap around.
        const SystemTime expiration =
            id.expiration().value_or(orv_kestro_types::duration::saturating_add(r.now, r.default_expiration));
        // The buffer time is turned into seconds and scaled by a fraction drawn for this load: a
        // 10 s buffer and a fraction of 0.3 give 3 s. Identities loaded together with the same
        // expiry thus reach the cache with different ones.
        const auto jitter = orv_kestro_types::duration::saturating_from_secs(
            static_cast<double>(r.buffer_time.count()) / 1e9 * r.jitter());
        const SystemTime after = r.time_source.now();
        ORV_DEBUG(kLazyTarget,
                  "identity cache miss occurred; added new identity (took " +
                      duration_text(non_negative(after, start)) + ")",
                  field("new_expiration",
                        orv_kestro_types::date_time::DateTime::from_system_time(expiration).display()),
                  field("valid_for", non_negative(expiration, after)),
                  field("partition", r.resolver.partition()));
        // Only the expiry handed to the entry includes the jitter; the identity keeps the one it
        // came with.
        co_return std::pair<Identity, SystemTime>(
            std::move(id), orv_kestro_types::duration::saturating_add(expiration, jitter));
    };
    IdentityResult result = co_await r.entry.get_or_load(load);
    ORV_DEBUG(kLazyTarget, "loaded identity");
    co_return result;
}

}  // namespace

// This is a plain function that returns run's awaitable, not a coroutine itself, so its body
// executes at the call. Were it to use co_await, the clock reading and the time-out would wait
// until the result is awaited.
boost::asio::awaitable<IdentityResult> LazyCache::resolve_cached_identity(
    SharedIdentityResolver resolver,
    const orv_kestro_runtime_api::client::runtime_components::RuntimeComponents& components,
    const orv_kestro_types::config_bag::ConfigBag& cfg) const {
    // The reading of the clock and the time-out's start happen now, before any wait on the entry.
    auto time_source = components.time_source();
    auto sleep = components.sleep_impl();
    if (!time_source || !sleep)
        orv_kestro_types::fatal("validation ensures a time source and a sleep are present");
    const SystemTime now = time_source->now();
    auto timeout = sleep->sleep(load_timeout_);
    // The partition must be read before the resolver is moved into the request below.
    auto entry = partitions_->partition(resolver.partition());
    return run(Request{std::move(resolver), &components, &cfg, *time_source, now, std::move(timeout),
                       std::move(entry), load_timeout_, buffer_time_, buffer_time_jitter_fraction_,
                       default_expiration_});
}

// Unset values become a 5 s load time-out, a 10 s buffer and a 900 s default expiration. Exactly
// 900 s is accepted, while 899 s is fatal.
SharedIdentityCache LazyCacheBuilder::build() const {
    const nanoseconds default_expiration = default_expiration_.value_or(std::chrono::seconds(900));
    if (default_expiration < std::chrono::seconds(900)) {
        orv_kestro_types::fatal("default_expiration must be at least 15 minutes");
    }
    auto cache = std::make_shared<LazyCache>();
    cache->load_timeout_ = load_timeout_.value_or(std::chrono::seconds(5));
    cache->buffer_time_ = buffer_time_.value_or(std::chrono::seconds(10));
    // A jitter source that was set is used as it is; otherwise the random fraction is halved,
    // which keeps the jitter to about half the buffer time at most.
    cache->buffer_time_jitter_fraction_ = jitter_ ? jitter_ : [] { return fast_rand::next_fraction() * 0.5; };
    cache->default_expiration_ = default_expiration;
    cache->partitions_ = std::make_shared<LazyCache::Partitions>();
    // Partitions creates the entries, so it needs its own copy of the buffer time. It must be set
    // before the cache is handed out, since entries take it when they are made.
    cache->partitions_->buffer_time = cache->buffer_time_;
    return SharedIdentityCache(
        std::shared_ptr<const orv_kestro_runtime_api::client::identity::ResolveCachedIdentity>(
            std::move(cache)));
}

}  // namespace orv_kestro_runtime::client::identity::cache::lazy
