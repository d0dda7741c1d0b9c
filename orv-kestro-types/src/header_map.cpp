/*
 * Holds HTTP header names and values, checking both on the way in, and maps each name to an
 * ordered list of values. Parsed names are stored in lower case, so a lookup folds only the
 * caller's text. Each entry is given a value as soon as it is created and is erased as a whole, so
 * its list is never empty; insert, remove and get rely on that when they take the first value.
 */
#include "orv_kestro_types/header_map.hpp"

#include <algorithm>

namespace orv_kestro_types {
namespace {

// Upper-case letters are refused here, so parse() must lower each character before testing it.
bool is_token_char(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

// Only the second argument is folded; an upper-case letter in the first would never match.
bool equal_ignoring_ascii_case(std::string_view lower, std::string_view any) noexcept {
    if (lower.size() != any.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char c = any[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

std::expected<HeaderName, InvalidHeaderNameError> HeaderName::parse(std::string_view name) {
    // Names must be 1 to 65535 bytes long.
    if (name.empty() || name.size() > 65535) return std::unexpected(InvalidHeaderNameError{});
    std::string lowered(name);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!is_token_char(static_cast<unsigned char>(c))) return std::unexpected(InvalidHeaderNameError{});
    }
    return HeaderName(std::move(lowered));
}

std::expected<RawHeaderValue, InvalidHeaderValueError> RawHeaderValue::from_bytes(std::string bytes) {
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab is the one control character allowed. Refusing CR and LF keeps a value from breaking
        // onto a new header line, while bytes from 0x80 up are accepted as opaque data.
        if ((c < 0x20 && c != '\t') || c == 0x7F) return std::unexpected(InvalidHeaderValueError{});
    }
    return RawHeaderValue(std::move(bytes));
}

std::string RawHeaderValue::debug() const {
    // A value flagged as sensitive never shows its bytes in debug text.
    if (sensitive_) return "Sensitive";
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : bytes_) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
            out += ch;
        } else {
            out += "\\x";
            // The two hex digits come from the high and low halves of the byte, so 0xe9 prints as
            // \xe9.
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out + "\"";
}

// A linear search in insertion order. The pointer goes into the entries_ vector, so adding or
// removing an entry can invalidate it.
HeaderMap::Entry* HeaderMap::find(std::string_view name) noexcept {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return equal_ignoring_ascii_case(e.name.as_str(), name); });
    return it == entries_.end() ? nullptr : &*it;
}

const HeaderMap::Entry* HeaderMap::find(std::string_view name) const noexcept {
    // Casting away const is sound because the non-const overload changes nothing itself, and the
    // result is made const again on return.
    return const_cast<HeaderMap*>(this)->find(name);
}

std::optional<RawHeaderValue> HeaderMap::insert(HeaderName name, RawHeaderValue value) {
    if (Entry* e = find(name.as_str())) {
        // Only the first old value is handed back; any further ones are dropped by the clear. The
        // entry keeps its place in the order.
        std::optional<RawHeaderValue> previous = std::move(e->values.front());
        e->values.clear();
        e->values.push_back(std::move(value));
        return previous;
    }
    entries_.push_back(Entry{std::move(name), {}});
    entries_.back().values.push_back(std::move(value));
    return std::nullopt;
}

// Returns true when the name was already present, false when a new entry was made.
bool HeaderMap::append(HeaderName name, RawHeaderValue value) {
    if (Entry* e = find(name.as_str())) {
        e->values.push_back(std::move(value));
        return true;
    }
    entries_.push_back(Entry{std::move(name), {}});
    entries_.back().values.push_back(std::move(value));
    return false;
}

// Removes the name with all its values but returns only the first, which has to be moved out
// before the erase destroys it.
std::optional<RawHeaderValue> HeaderMap::remove(std::string_view name) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return equal_ignoring_ascii_case(e.name.as_str(), name); });
    if (it == entries_.end()) return std::nullopt;
    std::optional<RawHeaderValue> first = std::move(it->values.front());
    entries_.erase(it);
    return first;
}

const RawHeaderValue* HeaderMap::get(std::string_view name) const noexcept {
    const Entry* e = find(name);
    return e ? &e->values.front() : nullptr;
}

// Gives a null pointer rather than an empty list for an absent name. The pointer is only good
// until the map is changed.
const std::vector<RawHeaderValue>* HeaderMap::get_all(std::string_view name) const noexcept {
    const Entry* e = find(name);
    return e ? &e->values : nullptr;
}

// Counts values, not names: one name with three values adds 3.
std::size_t HeaderMap::size() const noexcept {
    std::size_t n = 0;
    for (const Entry& e : entries_) n += e.values.size();
    return n;
}

std::string HeaderMap::debug() const {
    std::string out = "{";
    bool first = true;
    for (const Entry& e : entries_) {
        if (!first) out += ", ";
        first = false;
        out += '"';
        out += e.name.as_str();
        out += "\": ";
        // A single value is printed bare, and several are put in brackets, as in {"a": ["1",
        // "2"]}.
        if (e.values.size() == 1) {
            out += e.values.front().debug();
            continue;
        }
        out += '[';
        for (std::size_t i = 0; i < e.values.size(); ++i) {
            if (i) out += ", ";
            out += e.values[i].debug();
        }
        out += ']';
    }
    return out + "}";
}

}  // namespace orv_kestro_types
