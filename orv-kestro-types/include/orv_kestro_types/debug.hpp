// The debug formatter: one small writer for the record, tuple, list and map forms that debug output
// and error texts use, in a compact form (`Name { a: 1, b: "x" }`) and a pretty multi-line form.
//
// A type gets a debug form by a member `void debug_fmt(Formatter&) const` or a free function
// `void debug_fmt(Formatter&, const T&)` found by argument-dependent lookup. Texts, numbers, booleans,
// durations, system times, optionals, smart pointers, vectors, maps and errors print without help.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "orv_kestro_types/error.hpp"

namespace orv_kestro_types::debug {

class Formatter;

namespace detail {
template <class T, class U>
concept OtherThan = !std::is_same_v<std::remove_cvref_t<T>, U>;
}  // namespace detail

/// Writes a value's debug form; the dispatch point used by every builder below.
template <class T>
void write(Formatter& f, const T& value);

/// The compact form of a duration: "2s", "1.5s", "250ms", "1.5µs", "7ns".
std::string duration_text(std::chrono::nanoseconds d);

/// The quoted, escaped debug form of a text: "a\"b\n".
std::string quoted(std::string_view text);

class Formatter {
public:
    explicit Formatter(std::string& out, bool pretty = false) : out_(&out), pretty_(pretty) {}

    bool pretty() const noexcept { return pretty_; }
    Formatter& write_str(std::string_view text) {
        out_->append(text);
        return *this;
    }
    std::string& buffer() noexcept { return *out_; }

    class Struct;
    class Tuple;
    class List;
    class Map;
    inline Struct debug_struct(std::string_view name);
    inline Tuple debug_tuple(std::string_view name);
    inline List debug_list();
    inline Map debug_map();

    /// A callable `fn(Formatter&)` referred to without its type, so that every compound entry,
    /// whatever writes it, goes through one out-of-line writer (a copy of that writer for each
    /// entry type would be a tenth of the SDK's object code). It refers to the callable, so it
    /// lives no longer than the call it is passed to.
    class EntryWriter {
    public:
        template <detail::OtherThan<EntryWriter> Fn>
        EntryWriter(Fn&& fn) noexcept {  // NOLINT(google-explicit-constructor)
            using F = std::remove_reference_t<Fn>;
            if constexpr (std::is_function_v<F>) {
                target_.function = reinterpret_cast<void (*)()>(&fn);
                call_ = [](Target target, Formatter& f) { reinterpret_cast<F*>(target.function)(f); };
            } else {
                target_.object = const_cast<void*>(static_cast<const void*>(std::addressof(fn)));
                call_ = [](Target target, Formatter& f) { (*static_cast<F*>(target.object))(f); };
            }
        }
        void operator()(Formatter& f) const { call_(target_, f); }

    private:
        union Target {
            void* object;
            void (*function)();
        };
        Target target_;
        void (*call_)(Target, Formatter&);
    };

    /// Writes one entry of a compound form: in pretty mode on its own indented line.
    /// `first` says whether this is the compound's first entry; `open` is the opening text.
    void entry(bool first, std::string_view open, std::string_view compact_sep, EntryWriter write_entry) {
        entry(first, open, open, compact_sep, write_entry);
    }
    void entry(bool first, std::string_view compact_open, std::string_view pretty_open,
               std::string_view compact_sep, EntryWriter write_entry);

private:
    void indent_into(std::string_view inner);

    std::string* out_;
    bool pretty_;
};

class Formatter::Struct {
public:
    Struct(Formatter& f, std::string_view name) : f_(f) { f_.write_str(name); }
    template <class T>
    Struct& field(std::string_view name, const T& value) {
        return field_with(name, [&](Formatter& f) { write(f, value); });
    }
    /// A field whose value is written by `fn(Formatter&)`.
    Struct& field_with(std::string_view name, EntryWriter fn);
    void finish() {
        if (any_) f_.write_str(f_.pretty() ? "}" : " }");
    }

private:
    Formatter& f_;
    bool any_ = false;
};

class Formatter::Tuple {
public:
    Tuple(Formatter& f, std::string_view name) : f_(f) { f_.write_str(name); }
    template <class T>
    Tuple& field(const T& value) {
        return field_with([&](Formatter& f) { write(f, value); });
    }
    Tuple& field_with(EntryWriter fn) {
        f_.entry(!any_, "(", ", ", fn);
        any_ = true;
        return *this;
    }
    void finish() {
        if (any_) f_.write_str(")");
    }

private:
    Formatter& f_;
    bool any_ = false;
};

class Formatter::List {
public:
    explicit List(Formatter& f) : f_(f) {}
    template <class T>
    List& entry(const T& value) {
        return entry_with([&](Formatter& f) { write(f, value); });
    }
    List& entry_with(EntryWriter fn) {
        f_.entry(!any_, "[", ", ", fn);
        any_ = true;
        return *this;
    }
    template <class Range>
    List& entries(const Range& range) {
        for (const auto& v : range) entry(v);
        return *this;
    }
    void finish() { f_.write_str(any_ ? "]" : "[]"); }

private:
    Formatter& f_;
    bool any_ = false;
};

class Formatter::Map {
public:
    explicit Map(Formatter& f) : f_(f) {}
    template <class K, class V>
    Map& entry(const K& key, const V& value) {
        f_.entry(!any_, "{", ", ", [&](Formatter& f) {
            write(f, key);
            f.write_str(": ");
            write(f, value);
        });
        any_ = true;
        return *this;
    }
    template <class Range>
    Map& entries(const Range& range) {
        for (const auto& [k, v] : range) entry(k, v);
        return *this;
    }
    void finish() { f_.write_str(any_ ? "}" : "{}"); }

private:
    Formatter& f_;
    bool any_ = false;
};

inline Formatter::Struct Formatter::debug_struct(std::string_view name) { return Struct(*this, name); }
inline Formatter::Tuple Formatter::debug_tuple(std::string_view name) { return Tuple(*this, name); }
inline Formatter::List Formatter::debug_list() { return List(*this); }
inline Formatter::Map Formatter::debug_map() { return Map(*this); }

/// Wraps a text so that it prints as it stands (no quotes), for fields whose debug form is a bare word.
struct Raw {
    std::string_view text;
    void debug_fmt(Formatter& f) const { f.write_str(text); }
};

/// Wraps a function `fn(Formatter&)` so it can stand where a value is expected.
template <class Fn>
struct With {
    Fn fn;
    void debug_fmt(Formatter& f) const { fn(f); }
};
template <class Fn>
With(Fn) -> With<Fn>;

namespace detail {
template <class>
inline constexpr bool always_false = false;
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_duration : std::false_type {};
template <class R, class P>
struct is_duration<std::chrono::duration<R, P>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct is_map<std::unordered_map<K, V, H, E, A>> : std::true_type {};
template <class T>
struct is_smart_ptr : std::false_type {};
template <class T>
struct is_smart_ptr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct is_smart_ptr<std::unique_ptr<T, D>> : std::true_type {};

void write_signed(Formatter& f, long long v);
void write_unsigned(Formatter& f, unsigned long long v);
void write_double(Formatter& f, double v);
void write_system_time(Formatter& f, std::chrono::system_clock::time_point t);
}  // namespace detail

template <class T>
concept HasMemberDebug = requires(const T& v, Formatter& f) {
    v.debug_fmt(f);
};
template <class T>
concept HasFreeDebug = requires(const T& v, Formatter& f) {
    debug_fmt(f, v);
};

template <class T>
void write(Formatter& f, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (HasMemberDebug<U>) {
        value.debug_fmt(f);
    } else if constexpr (HasFreeDebug<U>) {
        debug_fmt(f, value);
    } else if constexpr (std::is_base_of_v<Error, U>) {
        f.write_str(value.debug());
    } else if constexpr (std::is_same_v<U, bool>) {
        f.write_str(value ? "true" : "false");
    } else if constexpr (std::is_same_v<U, char>) {
        f.write_str(quoted(std::string_view(&value, 1)));
    } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
        detail::write_signed(f, value);
    } else if constexpr (std::is_integral_v<U>) {
        detail::write_unsigned(f, value);
    } else if constexpr (std::is_floating_point_v<U>) {
        detail::write_double(f, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        f.write_str(quoted(std::string_view(value)));
    } else if constexpr (detail::is_duration<U>::value) {
        f.write_str(duration_text(std::chrono::duration_cast<std::chrono::nanoseconds>(value)));
    } else if constexpr (std::is_same_v<U, std::chrono::system_clock::time_point>) {
        detail::write_system_time(f, value);
    } else if constexpr (std::is_same_v<U, std::monostate>) {
        f.write_str("()");
    } else if constexpr (detail::is_optional<U>::value) {
        if (value) {
            f.debug_tuple("Some").field(*value).finish();
        } else {
            f.write_str("None");
        }
    } else if constexpr (detail::is_smart_ptr<U>::value) {
        if (value) {
            write(f, *value);
        } else {
            f.write_str("null");
        }
    } else if constexpr (detail::is_vector<U>::value) {
        f.debug_list().entries(value).finish();
    } else if constexpr (detail::is_map<U>::value) {
        f.debug_map().entries(value).finish();
    } else {
        static_assert(detail::always_false<U>, "this type has no debug form: give it debug_fmt");
    }
}

namespace detail {
template <class U>
constexpr bool debuggable() {
    if constexpr (HasMemberDebug<U> || HasFreeDebug<U> || std::is_base_of_v<Error, U> ||
                  std::is_arithmetic_v<U> || std::is_convertible_v<const U&, std::string_view> ||
                  is_duration<U>::value || std::is_same_v<U, std::chrono::system_clock::time_point> ||
                  std::is_same_v<U, std::monostate>) {
        return true;
    } else if constexpr (is_optional<U>::value || is_vector<U>::value) {
        return debuggable<std::remove_cv_t<typename U::value_type>>();
    } else if constexpr (is_smart_ptr<U>::value) {
        return debuggable<std::remove_cv_t<typename U::element_type>>();
    } else if constexpr (is_map<U>::value) {
        return debuggable<typename U::key_type>() && debuggable<typename U::mapped_type>();
    } else {
        return false;
    }
}
}  // namespace detail

/// Types that have a debug form.
template <class T>
concept Debuggable = detail::debuggable<std::remove_cvref_t<T>>();

/// The compact debug form of a value.
template <class T>
std::string to_string(const T& value) {
    std::string out;
    Formatter f(out);
    write(f, value);
    return out;
}

/// The pretty, multi-line debug form of a value.
template <class T>
std::string to_pretty_string(const T& value) {
    std::string out;
    Formatter f(out, true);
    write(f, value);
    return out;
}

}  // namespace orv_kestro_types::debug
