// The tracing facade: events with a level, a target (the module path), a message and key-value
// fields, and named spans around them. Nothing is recorded unless a subscriber is installed (the
// tool's takes one module's warnings only). Below the subscriber's level an event costs one relaxed
// atomic load and a level check; at its level, one question whether it takes the event's target.
// The arguments of an event it does not take are not evaluated. Tests install a CapturingSubscriber.
//
//   ORV_DEBUG("orv_kestro_runtime::client::orchestrator", "encountered orchestrator error; continuing",
//             tracing::field("err", chain_text));
//   auto span = ORV_SPAN(tracing::Level::Debug, "orv_kestro_runtime::client::orchestrator", "try_attempt",
//                        tracing::field("attempt", n));
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "orv_kestro_types/debug.hpp"

namespace orv_kestro_types::tracing {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

/// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level) noexcept;

struct Field {
    std::string name;
    std::string value;
    bool operator==(const Field&) const = default;
};

/// A field whose value is a text as it stands, a number in decimal, or else the value's debug form.
template <class T>
Field field(std::string_view name, const T& value) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        return Field{std::string(name), std::string(std::string_view(value))};
    } else if constexpr (std::is_same_v<U, bool>) {
        return Field{std::string(name), value ? "true" : "false"};
    } else if constexpr (std::is_arithmetic_v<U>) {
        return Field{std::string(name), std::to_string(value)};
    } else {
        return Field{std::string(name), debug::to_string(value)};
    }
}
/// A field that shows the value's debug form (texts quoted).
template <class T>
Field debug_field(std::string_view name, const T& value) {
    return Field{std::string(name), debug::to_string(value)};
}

/// How many bytes of a value it rejects an event quotes at most.
inline constexpr std::size_t kQuotedPrefixLimit = 64;

/// What an event quotes of a value it rejects: the longest start of `text` within
/// `kQuotedPrefixLimit` bytes that ends where a character ends, so that a value of any length makes
/// an event of a few bytes and the quote stays UTF-8 (a character that the limit would cut, or one
/// the text itself ends part way through, is left out whole).
std::string quoted_prefix(std::string_view text);

struct SpanData {
    Level level;
    std::string_view target;
    std::string name;
    std::vector<Field> fields;
};

struct Event {
    Level level;
    std::string_view target;
    std::string message;
    std::vector<Field> fields;
    /// Names of the spans entered by the emitting task (see SpanStack), outermost first.
    std::vector<std::string> spans;

    /// The value of a field, or null.
    const std::string* field(std::string_view name) const noexcept;
};

class Subscriber {
public:
    virtual ~Subscriber() = default;
    /// Events and spans below this level are not built at all.
    virtual Level max_verbosity() const noexcept { return Level::Trace; }
    /// Whether events and spans of `target` at `level` (not below max_verbosity) are wanted; those
    /// that are not are not built either. Asked for each such event before any of its arguments is
    /// evaluated, from any thread that emits one: it is to be quick and to hold no lock.
    virtual bool takes(Level /*level*/, std::string_view /*target*/) const noexcept { return true; }
    virtual void event(const Event& event) = 0;
    virtual void enter_span(const SpanData&) {}
    virtual void exit_span(const SpanData&) {}
};

/// The spans entered by one task and not yet left, outermost first. A span is held across
/// co_await, so the stack belongs to the task, not to the thread: a task started on a span-task
/// executor (orv_kestro_async/span_task.hpp) has a stack of its own, made current on its thread
/// whenever a piece of the task runs. Outside such a task a thread's own stack is current.
class SpanStack : public std::enable_shared_from_this<SpanStack> {
public:
    /// A new stack holding the spans current on this thread (those of the running task).
    static std::shared_ptr<SpanStack> copy_of_current();
    /// The names, outermost first.
    std::vector<std::string> names() const;

private:
    friend class Span;
    struct Entry {
        const SpanData* span;
        std::string name;
    };
    std::vector<Entry> entries_;
};

/// Makes `stack` this thread's current span stack while it lives, then restores the previous one.
class CurrentSpanStack {
public:
    explicit CurrentSpanStack(SpanStack& stack) noexcept;
    ~CurrentSpanStack();
    CurrentSpanStack(const CurrentSpanStack&) = delete;
    CurrentSpanStack& operator=(const CurrentSpanStack&) = delete;

private:
    SpanStack* previous_;
};

namespace detail {
/// Lowest level that reaches the subscriber; above Error when none is installed.
inline std::atomic<int> min_enabled_level{5};
inline std::atomic<Subscriber*> current{nullptr};
void dispatch(Event event);
/// Whether the installed subscriber takes events of `target` at `level`.
bool subscriber_takes(Level level, std::string_view target) noexcept;
/// The stack current on this thread. A thread's own stack is made at its first use, which may run
/// out of memory.
SpanStack& current_spans();
void notify_enter(const SpanData& span);
void notify_exit(const SpanData& span);
}  // namespace detail

/// Installs a subscriber for the whole process (null removes it); returns the previous one. Safe
/// from any thread (an atomic pointer); the subscriber must take events from every thread that
/// emits them, and outlive every event under way.
Subscriber* set_subscriber(Subscriber* subscriber) noexcept;

/// Whether events at `level` may be taken, of some target.
inline bool enabled(Level level) noexcept {
    return static_cast<int>(level) >= detail::min_enabled_level.load(std::memory_order_relaxed);
}
/// Whether events of `target` at `level` are taken: the level check, then the subscriber's answer.
inline bool enabled(Level level, std::string_view target) noexcept {
    return enabled(level) && detail::subscriber_takes(level, target);
}

template <class... F>
void emit(Level level, std::string_view target, std::string message, F&&... fields) {
    Event e{level, target, std::move(message), {}, {}};
    e.fields.reserve(sizeof...(F));
    (e.fields.push_back(std::forward<F>(fields)), ...);
    detail::dispatch(std::move(e));
}

/// A span: entered on construction into the current task's stack, left on destruction from that
/// same stack (wherever the destructor runs). A span made while nothing listens is empty.
class Span {
public:
    Span() = default;
    template <class... F>
    Span(Level level, std::string_view target, std::string name, F&&... fields) {
        if (!enabled(level, target)) return;
        data_ = std::make_unique<SpanData>(SpanData{level, target, std::move(name), {}});
        (data_->fields.push_back(std::forward<F>(fields)), ...);
        enter();
    }
    Span(Span&& other) noexcept = default;
    Span& operator=(Span&&) = delete;
    Span(const Span&) = delete;
    ~Span() {
        if (data_ != nullptr) leave();
    }

private:
    void enter();
    void leave() noexcept;
    std::unique_ptr<SpanData> data_;
    std::shared_ptr<SpanStack> stack_;
};

/// Records every event and span entry; for tests.
class CapturingSubscriber : public Subscriber {
public:
    explicit CapturingSubscriber(Level max = Level::Trace) : max_(max) {}
    Level max_verbosity() const noexcept override { return max_; }
    void event(const Event& event) override;
    void enter_span(const SpanData& span) override;

    std::vector<Event> events() const;
    std::vector<std::string> span_names() const;
    /// Events whose message equals `message`.
    std::vector<Event> find(std::string_view message) const;
    bool contains(std::string_view message) const { return !find(message).empty(); }
    void clear();

private:
    Level max_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<std::string> spans_;
};

/// Installs a subscriber for the lifetime of the guard, then restores the previous one.
class ScopedSubscriber {
public:
    explicit ScopedSubscriber(Subscriber& subscriber) : previous_(set_subscriber(&subscriber)) {}
    ~ScopedSubscriber() { set_subscriber(previous_); }
    ScopedSubscriber(const ScopedSubscriber&) = delete;
    ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

private:
    Subscriber* previous_;
};

}  // namespace orv_kestro_types::tracing

#define ORV_EVENT(level, target, message, ...)                                                         \
    do {                                                                                               \
        if (::orv_kestro_types::tracing::enabled((level), (target)))                                   \
            ::orv_kestro_types::tracing::emit((level), (target), (message)__VA_OPT__(, ) __VA_ARGS__); \
    } while (0)
#define ORV_TRACE(target, message, ...) \
    ORV_EVENT(::orv_kestro_types::tracing::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORV_DEBUG(target, message, ...) \
    ORV_EVENT(::orv_kestro_types::tracing::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORV_INFO(target, message, ...) \
    ORV_EVENT(::orv_kestro_types::tracing::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORV_WARN(target, message, ...) \
    ORV_EVENT(::orv_kestro_types::tracing::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define ORV_ERROR(target, message, ...) \
    ORV_EVENT(::orv_kestro_types::tracing::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
// For code that must not throw (a destructor, or what one calls): an event whose text cannot be
// had for want of memory is dropped.
#define ORV_TRACE_NOTHROW(target, message, ...)                          \
    do {                                                                 \
        try {                                                            \
            ORV_EVENT(::orv_kestro_types::tracing::Level::Trace, target, \
                      message __VA_OPT__(, ) __VA_ARGS__);               \
        } catch (const std::bad_alloc&) {}                               \
    } while (0)
#define ORV_SPAN(level, target, name, ...)                                                        \
    (::orv_kestro_types::tracing::enabled((level), (target))                                      \
         ? ::orv_kestro_types::tracing::Span((level), (target), (name)__VA_OPT__(, ) __VA_ARGS__) \
         : ::orv_kestro_types::tracing::Span())
