// The properties Asio asks of an executor that an any_io_executor holds: whether it may block, whether
// it counts as outstanding work, whether what it runs continues the caller. Asio copies such an
// executor, and asks it for a form with other properties, inside functions that must not throw (a
// handler's work guard, a coroutine's resumption, a destructor that posts), so they are kept as bits
// that cost nothing to copy, and asking for another form needs no memory.
#pragma once

#include <cstdint>
#include <utility>

#include <boost/asio/execution/blocking.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution/relationship.hpp>

namespace orv_kestro_async::executor_properties {

/// The property members of `Derived`, an executor. A tracked `Derived` counts as outstanding work
/// while it lives: its copy constructor and destructor count it, and it gives
/// `count_work(bool started) const noexcept`, which counts work started or finished, to this base.
template <class Derived>
class PropertyBits {
public:
    boost::asio::execution::outstanding_work_t query(
        boost::asio::execution::outstanding_work_t) const noexcept {
        if (tracked()) return boost::asio::execution::outstanding_work.tracked;
        return boost::asio::execution::outstanding_work.untracked;
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        if (never_blocking()) return boost::asio::execution::blocking.never;
        return boost::asio::execution::blocking.possibly;
    }
    boost::asio::execution::relationship_t query(boost::asio::execution::relationship_t) const noexcept {
        if (continuation()) return boost::asio::execution::relationship.continuation;
        return boost::asio::execution::relationship.fork;
    }
    Derived require(boost::asio::execution::blocking_t::never_t) const noexcept {
        return with(kNeverBlocking, true);
    }
    Derived prefer(boost::asio::execution::blocking_t::possibly_t) const noexcept {
        return with(kNeverBlocking, false);
    }
    Derived prefer(boost::asio::execution::outstanding_work_t::tracked_t) const noexcept {
        return with(kTracked, true);
    }
    Derived prefer(boost::asio::execution::outstanding_work_t::untracked_t) const noexcept {
        return with(kTracked, false);
    }
    Derived prefer(boost::asio::execution::relationship_t::continuation_t) const noexcept {
        return with(kContinuation, true);
    }
    Derived prefer(boost::asio::execution::relationship_t::fork_t) const noexcept {
        return with(kContinuation, false);
    }

protected:
    PropertyBits() noexcept = default;
    PropertyBits(const PropertyBits&) noexcept = default;
    // The executor moved from no longer counts.
    PropertyBits(PropertyBits&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
    PropertyBits& operator=(const PropertyBits&) = delete;
    PropertyBits& operator=(PropertyBits&&) = delete;
    ~PropertyBits() = default;

    bool tracked() const noexcept { return (bits_ & kTracked) != 0; }
    bool never_blocking() const noexcept { return (bits_ & kNeverBlocking) != 0; }
    bool continuation() const noexcept { return (bits_ & kContinuation) != 0; }
    // Whether work runs where and as `other`'s does: tracking work changes neither.
    bool runs_as(const PropertyBits& other) const noexcept {
        return (bits_ & ~kTracked) == (other.bits_ & ~kTracked);
    }
    void swap_bits(PropertyBits& other) noexcept { std::swap(bits_, other.bits_); }

private:
    enum : std::uint8_t { kTracked = 1, kNeverBlocking = 2, kContinuation = 4 };

    // A copy with `bit` set or cleared; a copy that becomes tracked, or stops being so, counts.
    Derived with(std::uint8_t bit, bool on) const noexcept {
        Derived copy(static_cast<const Derived&>(*this));
        PropertyBits& bits = copy;
        if (bit == kTracked && on != bits.tracked()) copy.count_work(on);
        bits.bits_ = static_cast<std::uint8_t>(on ? bits.bits_ | bit : bits.bits_ & ~bit);
        return copy;
    }

    std::uint8_t bits_ = 0;
};

}  // namespace orv_kestro_async::executor_properties
