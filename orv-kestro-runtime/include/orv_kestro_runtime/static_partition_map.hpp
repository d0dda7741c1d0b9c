// A process-wide map from a key to a shared value, created on first use; entries are never
// removed. The mutex is held only to find or insert an entry and copy it out.
#pragma once

#include <mutex>
#include <unordered_map>
#include <utility>

namespace orv_kestro_runtime::static_partition_map {

/// Thread safety: distinct objects: safe. Shared objects: safe; any thread may look up or insert
/// at once (`make` runs under the mutex: it must not use the map).
template <class K, class V, class Hash = std::hash<K>>
class StaticPartitionMap {
public:
    /// A copy of the key's value, inserting a default-made one first when none exists.
    V get_or_insert_default(const K& key) {
        return get_or_insert_with(key, [] { return V(); });
    }
    /// A copy of the key's value, inserting `make()` first when none exists.
    template <class Fn>
    V get_or_insert_with(const K& key, Fn&& make) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        if (it == map_.end()) it = map_.emplace(key, std::forward<Fn>(make)()).first;
        return it->second;
    }

private:
    std::mutex mutex_;
    std::unordered_map<K, V, Hash> map_;
};

}  // namespace orv_kestro_runtime::static_partition_map
