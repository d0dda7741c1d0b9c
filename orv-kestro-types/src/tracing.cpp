/*
 * Routes events and span entry and exit to the subscriber held in an atomic pointer, and tracks
 * which spans are open. Each thread owns a span stack, but a CurrentSpanStack can put a task's
 * stack in its place, so detail::current_spans looks for the task's stack first. Span pushes and
 * removes its entry there, and dispatch copies the names of the open spans into the event before
 * delivering it. CapturingSubscriber records what it receives under a mutex.
 */
#include "orv_kestro_types/tracing.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace orv_kestro_types::tracing {

namespace {
// The stack made current by the task running on this thread, if any.
thread_local SpanStack* current_task_spans = nullptr;

// Held by a shared_ptr because Span::enter calls shared_from_this on the stack, which throws for
// an object that no shared_ptr owns.
SpanStack& thread_spans() {
    thread_local const std::shared_ptr<SpanStack> own = std::make_shared<SpanStack>();
    return *own;
}
}  // namespace

std::shared_ptr<SpanStack> SpanStack::copy_of_current() {
    return std::make_shared<SpanStack>(detail::current_spans());
}

std::vector<std::string> SpanStack::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& e : entries_) out.push_back(e.name);
    return out;
}

// Guards must end in reverse order of creation and on the same thread, because each restores the
// pointer it found.
CurrentSpanStack::CurrentSpanStack(SpanStack& stack) noexcept
    : previous_(std::exchange(current_task_spans, &stack)) {}

CurrentSpanStack::~CurrentSpanStack() { current_task_spans = previous_; }

void Span::enter() {
    SpanStack& stack = detail::current_spans();
    // Keeps this stack alive and remembered, so leave takes the entry from the stack that enter
    // used even if another has become current since.
    stack_ = stack.shared_from_this();
    stack.entries_.push_back(SpanStack::Entry{data_.get(), data_->name});
    detail::notify_enter(*data_);
}

void Span::leave() noexcept {
    // Its own entry, even if the stack's top is not it.
    auto& entries = stack_->entries_;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->span == data_.get()) {
            // The search runs from the newest entry back. base() of a reverse iterator points one
            // element past it, so next(it).base() is the entry itself: for the last of three,
            // index 2 rather than 3.
            entries.erase(std::next(it).base());
            break;
        }
    }
    detail::notify_exit(*data_);
}

std::string quoted_prefix(std::string_view text) {
    std::size_t n = std::min(text.size(), kQuotedPrefixLimit);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The last character before the cut starts at `first`; it stays only when all its bytes do.
    std::size_t first = n;
    for (int back = 0; back < 4 && first > 0; ++back)
        if ((byte(--first) & 0xC0) != 0x80) break;
    if (first < n) {
        const unsigned char lead = byte(first);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // If the cut falls after the first byte of C3 A9, first is n - 1, lead C3 asks for 2 bytes
        // and only 1 is there, so n drops to first.
        if (n - first < length) n = first;
    }
    return std::string(text.substr(0, n));
}

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::Trace:
            return "TRACE";
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warn:
            return "WARN";
        case Level::Error:
            return "ERROR";
    }
    return "?";
}

const std::string* Event::field(std::string_view name) const noexcept {
    for (const auto& f : fields) {
        if (f.name == name) return &f.value;
    }
    return nullptr;
}

Subscriber* set_subscriber(Subscriber* subscriber) noexcept {
    Subscriber* previous = detail::current.exchange(subscriber);
    detail::min_enabled_level.store(subscriber ? static_cast<int>(subscriber->max_verbosity()) : 5,
                                    std::memory_order_relaxed);
    return previous;
}

namespace detail {

void dispatch(Event event) {
    Subscriber* s = current.load(std::memory_order_acquire);
    if (s == nullptr) return;
    // Spans are read on the calling thread, after the null check, so no names are copied when
    // nobody listens.
    event.spans = current_spans().names();
    s->event(event);
}

bool subscriber_takes(Level level, std::string_view target) noexcept {
    const Subscriber* s = current.load(std::memory_order_acquire);
    return s != nullptr && s->takes(level, target);
}

SpanStack& current_spans() { return current_task_spans != nullptr ? *current_task_spans : thread_spans(); }

void notify_enter(const SpanData& span) {
    if (Subscriber* s = current.load(std::memory_order_acquire)) s->enter_span(span);
}

void notify_exit(const SpanData& span) {
    if (Subscriber* s = current.load(std::memory_order_acquire)) s->exit_span(span);
}

}  // namespace detail

void CapturingSubscriber::event(const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

void CapturingSubscriber::enter_span(const SpanData& span) {
    std::lock_guard lock(mutex_);
    spans_.push_back(span.name);
}

std::vector<Event> CapturingSubscriber::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> CapturingSubscriber::span_names() const {
    std::lock_guard lock(mutex_);
    return spans_;
}

// Exact match on the message; the copies stay usable after the lock is released or clear runs.
std::vector<Event> CapturingSubscriber::find(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
        if (e.message == message) out.push_back(e);
    }
    return out;
}

void CapturingSubscriber::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    spans_.clear();
}

}  // namespace orv_kestro_types::tracing
