// The configuration bag: a typed, layered property store. Values are keyed by their type; lookups
// go from the newest layer to the oldest; an explicit unset marker hides older layers' values.
//
// Each stored type names its storage kind with a member alias (or a specialisation of
// `Storable<T>` for a type you do not own):
//     struct Region { using Storer = config_bag::StoreReplace; std::string name; ... };
//   StoreReplace: one value per layer; `load` returns the newest one.
//   StoreAppend:  each layer holds a list; `load_list` yields the items of all layers, newest first.
//   StoreMerge:   stored like StoreReplace; `load_merged` folds all layers with the type's own rule,
//                 `static T merge_layers(config_bag::EntryRange<T>)`.
// Using a type with the wrong operation (append on a replace type, ...) does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_types/type_erasure.hpp"

namespace orv_kestro_types::config_bag {

using type_erasure::TypeErasedBox;

struct StoreReplace {};
struct StoreAppend {};
struct StoreMerge {};

template <class T>
struct Storable {
    using Storer = typename T::Storer;
};
template <class T>
using StorerOf = typename Storable<T>::Storer;

template <class T>
concept ReplaceStorable = std::same_as<StorerOf<T>, StoreReplace> || std::same_as<StorerOf<T>, StoreMerge>;
template <class T>
concept AppendStorable = std::same_as<StorerOf<T>, StoreAppend>;
template <class T>
concept AnyStorable = ReplaceStorable<T> || AppendStorable<T>;

/// The full name of a type, e.g. "orv_types::region::Region" (static storage).
template <class T>
constexpr std::string_view type_name() {
    std::string_view p = __PRETTY_FUNCTION__;
    const auto start = p.find("T = ") + 4;
    auto end = p.find(';', start);
    if (end == std::string_view::npos) end = p.find(']', start);
    return p.substr(start, end - start);
}

/// Marks a type as unset in one layer; holds the type's name.
struct ExplicitlyUnset {
    std::string_view type_name;
    bool operator==(const ExplicitlyUnset&) const = default;
};

/// One layer's entry for a type: `Set` with the value (a T, or a list of T for the append kind) or
/// `ExplicitlyUnset`.
template <class V>
class StoredValue {
public:
    explicit StoredValue(V value) : state_(std::move(value)) {}
    explicit StoredValue(ExplicitlyUnset unset) : state_(unset) {}

    bool is_set() const noexcept { return state_.index() == 0; }
    const V* value() const noexcept { return std::get_if<0>(&state_); }
    V* value() noexcept { return std::get_if<0>(&state_); }

    void debug_fmt(debug::Formatter& f) const {
        if (const V* v = value()) {
            f.debug_tuple("Set").field(*v).finish();
        } else {
            f.debug_tuple("ExplicitlyUnset").field(std::get<1>(state_).type_name).finish();
        }
    }

private:
    std::variant<V, ExplicitlyUnset> state_;
};

/// What a layer stores for T: T itself, or a list of T for the append kind.
template <class T>
using ValueOf = std::conditional_t<AppendStorable<T>, std::vector<T>, T>;

class Layer;
class FrozenLayer;
class ConfigBag;

namespace detail {
struct IdentityHash {
    std::size_t operator()(TypeId id) const noexcept { return reinterpret_cast<std::uintptr_t>(id); }
};
using Items = std::unordered_map<TypeId, TypeErasedBox, IdentityHash>;
}  // namespace detail

class Layer {
public:
    explicit Layer(std::string name) : name_(std::move(name)) {}
    Layer(Layer&&) noexcept = default;
    Layer& operator=(Layer&&) noexcept = default;

    const std::string& name() const noexcept { return name_; }
    void set_name(std::string name) { name_ = std::move(name); }
    bool empty() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }

    /// Stores the value for T, replacing any entry T had in this layer (value or unset marker).
    template <ReplaceStorable T>
    Layer& put(T value) {
        insert<T>(TypeErasedBox(StoredValue<T>(std::move(value))));
        return *this;
    }
    /// A value is put; nothing marks T unset (so that setting "nothing" hides older layers).
    template <ReplaceStorable T>
    Layer& put_or_unset(std::optional<T> value) {
        if (value) return put<T>(std::move(*value));
        return mark_unset<T>();
    }
    template <AnyStorable T>
    Layer& mark_unset() {
        insert<T>(TypeErasedBox(StoredValue<ValueOf<T>>(ExplicitlyUnset{type_name<T>()})));
        return *this;
    }
    template <AppendStorable T>
    Layer& append(T item) {
        if (auto* entry = entry_mut<T>(); entry != nullptr && entry->value() != nullptr) {
            entry->value()->push_back(std::move(item));
        } else {
            std::vector<T> items;
            items.push_back(std::move(item));
            insert<T>(TypeErasedBox(StoredValue<std::vector<T>>(std::move(items))));
        }
        return *this;
    }

    /// This layer's value for T; null when T has no entry or is marked unset here.
    template <ReplaceStorable T>
    const T* load() const {
        const auto* entry = this->entry<T>();
        return entry ? entry->value() : nullptr;
    }
    template <ReplaceStorable T>
    T* load_mut() {
        auto* entry = entry_mut<T>();
        return entry ? entry->value() : nullptr;
    }

    /// This layer's entry for T (set or unset), or null when it has none.
    template <AnyStorable T>
    const StoredValue<ValueOf<T>>* entry() const {
        auto it = items_.find(type_id_of<T>());
        if (it == items_.end()) return nullptr;
        return checked<ValueOf<T>>(it->second);
    }

    FrozenLayer freeze() &&;

    /// Layer { name: "x", items: [TypeErasedBox[!Clone]:Set(...), ...] }
    void debug_fmt(debug::Formatter& f) const;

private:
    friend class CloneableLayer;

    template <AnyStorable T>
    StoredValue<ValueOf<T>>* entry_mut() {
        auto it = items_.find(type_id_of<T>());
        if (it == items_.end()) return nullptr;
        return const_cast<StoredValue<ValueOf<T>>*>(checked<ValueOf<T>>(it->second));
    }
    template <class V>
    static const StoredValue<V>* checked(const TypeErasedBox& box) {
        const auto* entry = box.downcast_ref<StoredValue<V>>();
        if (entry == nullptr) fatal("typechecked");
        return entry;
    }
    template <class T>
    void insert(TypeErasedBox box) {
        items_.insert_or_assign(type_id_of<T>(), std::move(box));
    }

    std::string name_;
    detail::Items items_;
};

/// A shared, read-only layer; copying the handle shares the layer.
class FrozenLayer {
public:
    explicit FrozenLayer(Layer layer) : layer_(std::make_shared<const Layer>(std::move(layer))) {}

    const Layer& layer() const noexcept { return *layer_; }
    const Layer* operator->() const noexcept { return layer_.get(); }
    template <ReplaceStorable T>
    const T* load() const {
        return layer_->load<T>();
    }

    void debug_fmt(debug::Formatter& f) const { f.debug_tuple("FrozenLayer").field(*layer_).finish(); }

private:
    std::shared_ptr<const Layer> layer_;
};

inline FrozenLayer Layer::freeze() && { return FrozenLayer(std::move(*this)); }

/// A layer that accepts only copyable values (each boxed with a clone function), so that the whole
/// layer can be copied. Service-client configuration builders keep their settings in one.
class CloneableLayer {
public:
    explicit CloneableLayer(std::string name) : layer_(std::move(name)) {}
    CloneableLayer(const CloneableLayer& other) : layer_(other.copy_layer()) {}
    CloneableLayer& operator=(const CloneableLayer& other) {
        if (this != &other) layer_ = other.copy_layer();
        return *this;
    }
    CloneableLayer(CloneableLayer&&) noexcept = default;
    CloneableLayer& operator=(CloneableLayer&&) noexcept = default;

    const std::string& name() const noexcept { return layer_.name(); }

    template <ReplaceStorable T>
    requires std::copy_constructible<T> CloneableLayer& put(T value) {
        layer_.insert<T>(TypeErasedBox::new_with_clone(StoredValue<T>(std::move(value))));
        return *this;
    }
    template <ReplaceStorable T>
    requires std::copy_constructible<T> CloneableLayer& put_or_unset(std::optional<T> value) {
        if (value) return put<T>(std::move(*value));
        return mark_unset<T>();
    }
    template <AnyStorable T>
    requires std::copy_constructible<T> CloneableLayer& mark_unset() {
        layer_.insert<T>(
            TypeErasedBox::new_with_clone(StoredValue<ValueOf<T>>(ExplicitlyUnset{type_name<T>()})));
        return *this;
    }
    template <AppendStorable T>
    requires std::copy_constructible<T> CloneableLayer& append(T item) {
        if (auto* entry = layer_.entry_mut<T>(); entry != nullptr && entry->value() != nullptr) {
            entry->value()->push_back(std::move(item));
        } else {
            std::vector<T> items;
            items.push_back(std::move(item));
            layer_.insert<T>(TypeErasedBox::new_with_clone(StoredValue<std::vector<T>>(std::move(items))));
        }
        return *this;
    }
    template <ReplaceStorable T>
    const T* load() const {
        return layer_.load<T>();
    }
    template <AnyStorable T>
    const StoredValue<ValueOf<T>>* entry() const {
        return layer_.entry<T>();
    }

    /// A plain layer holding copies of every item; this layer keeps its own.
    Layer to_layer() const { return copy_layer(); }
    /// The plain layer itself, without a copy.
    Layer into_layer() && { return std::move(layer_); }
    FrozenLayer freeze() && { return std::move(layer_).freeze(); }

    void debug_fmt(debug::Formatter& f) const { f.debug_tuple("CloneableLayer").field(layer_).finish(); }

private:
    Layer copy_layer() const;

    Layer layer_;
};

/// Lazily yields one type's entries (set or unset) from the newest layer that has one to the
/// oldest: what a merged-kind type folds over.
template <class T>
class EntryRange;

/// Lazily yields the items of an append-kind type: newest layer first, within a layer the last
/// appended first; an unset marker ends the sequence.
template <AppendStorable T>
class ListRange;

class ConfigBag {
public:
    ConfigBag() : interceptor_state_("interceptor_state") {}
    ConfigBag(ConfigBag&&) noexcept = default;
    ConfigBag& operator=(ConfigBag&&) noexcept = default;

    /// Adds a layer as the newest frozen layer (still below "interceptor_state").
    void add_frozen_layer(FrozenLayer layer) { tail_.push_back(std::move(layer)); }
    void push_frozen_layer(FrozenLayer layer) { add_frozen_layer(std::move(layer)); }

    Layer& interceptor_state() noexcept { return interceptor_state_; }
    const Layer& interceptor_state() const noexcept { return interceptor_state_; }

    /// Number of layers, "interceptor_state" included.
    std::size_t layer_count() const noexcept { return tail_.size() + 1; }
    /// The layer at `index` counted from the newest ("interceptor_state" is 0).
    const Layer& layer(std::size_t index) const noexcept {
        return index == 0 ? interceptor_state_ : tail_[tail_.size() - index].layer();
    }

    /// The newest value of T; null when no layer has one or the newest entry is an unset marker.
    template <ReplaceStorable T>
    const T* load() const {
        for (std::size_t i = 0; i < layer_count(); ++i) {
            if (const auto* entry = layer(i).entry<T>()) return entry->value();
        }
        return nullptr;
    }

    /// The newest value of T for changing in place: a value found only in an older layer is first
    /// copied into "interceptor_state"; null when absent or unset.
    template <ReplaceStorable T>
    requires std::copy_constructible<T> T* get_mut() {
        if (const auto* entry = interceptor_state_.entry<T>()) {
            return entry->is_set() ? interceptor_state_.load_mut<T>() : nullptr;
        }
        const T* older = load<T>();
        if (older == nullptr) return nullptr;
        interceptor_state_.put<T>(T(*older));
        return interceptor_state_.load_mut<T>();
    }

    template <AppendStorable T>
    ListRange<T> load_list() const;

    template <class T>
    requires std::same_as<StorerOf<T>, StoreMerge> T load_merged()
    const;

    template <AnyStorable T>
    EntryRange<T> entries() const;

private:
    Layer interceptor_state_;
    std::vector<FrozenLayer> tail_;
};

template <class T>
class EntryRange {
public:
    using Entry = StoredValue<ValueOf<T>>;
    class iterator {
    public:
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using reference = const Entry&;
        iterator() = default;
        iterator(const ConfigBag* bag, std::size_t index) : bag_(bag), index_(index) { settle(); }
        reference operator*() const { return *entry_; }
        const Entry* operator->() const { return entry_; }
        iterator& operator++() {
            ++index_;
            settle();
            return *this;
        }
        iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& other) const { return entry_ == other.entry_; }

    private:
        void settle() {
            entry_ = nullptr;
            for (; bag_ != nullptr && index_ < bag_->layer_count(); ++index_) {
                if ((entry_ = bag_->layer(index_).template entry<T>()) != nullptr) return;
            }
        }
        const ConfigBag* bag_ = nullptr;
        std::size_t index_ = 0;
        const Entry* entry_ = nullptr;
    };

    explicit EntryRange(const ConfigBag& bag) : bag_(&bag) {}
    iterator begin() const { return iterator(bag_, 0); }
    iterator end() const { return iterator(); }

private:
    const ConfigBag* bag_;
};

template <AppendStorable T>
class ListRange {
public:
    class iterator {
    public:
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = const T&;
        iterator() = default;
        explicit iterator(typename EntryRange<T>::iterator layers) : layers_(layers) { settle(); }
        reference operator*() const { return (*items_)[remaining_]; }
        const T* operator->() const { return &(*items_)[remaining_]; }
        iterator& operator++() {
            if (remaining_ > 0) {
                --remaining_;
            } else {
                ++layers_;
                settle();
            }
            return *this;
        }
        iterator operator++(int) {
            auto old = *this;
            ++*this;
            return old;
        }
        bool operator==(const iterator& other) const {
            return items_ == other.items_ && (items_ == nullptr || remaining_ == other.remaining_);
        }

    private:
        // Moves to the last item of the next layer that has items; an unset marker ends the walk.
        void settle() {
            for (; layers_ != typename EntryRange<T>::iterator(); ++layers_) {
                const auto* items = layers_->value();
                if (items == nullptr) break;
                if (!items->empty()) {
                    items_ = items;
                    remaining_ = items->size() - 1;
                    return;
                }
            }
            items_ = nullptr;
            remaining_ = 0;
        }
        typename EntryRange<T>::iterator layers_;
        const std::vector<T>* items_ = nullptr;
        std::size_t remaining_ = 0;
    };

    explicit ListRange(const ConfigBag& bag) : bag_(&bag) {}
    iterator begin() const { return iterator(EntryRange<T>(*bag_).begin()); }
    iterator end() const { return iterator(); }

private:
    const ConfigBag* bag_;
};

template <AnyStorable T>
EntryRange<T> ConfigBag::entries() const {
    return EntryRange<T>(*this);
}

template <AppendStorable T>
ListRange<T> ConfigBag::load_list() const {
    return ListRange<T>(*this);
}

template <class T>
requires std::same_as<StorerOf<T>, StoreMerge> T ConfigBag::load_merged()
const { return T::merge_layers(entries<T>()); }

}  // namespace orv_kestro_types::config_bag
