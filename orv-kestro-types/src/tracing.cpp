#include "orv_kestro_types/tracing.hpp"

namespace orv_kestro_types::tracing {

namespace {
// Spans entered on this thread, outermost first (used to label events).
thread_local std::vector<std::string> active_spans;
}  // namespace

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
    event.spans = active_spans;
    s->event(event);
}

void push_span(const SpanData& span) {
    active_spans.push_back(span.name);
    if (Subscriber* s = current.load(std::memory_order_acquire)) s->enter_span(span);
}

void pop_span(const SpanData& span) {
    if (!active_spans.empty()) active_spans.pop_back();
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
