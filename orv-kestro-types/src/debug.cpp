/*
 * Turns durations, strings, numbers and system times into debug text, and does the layout work
 * behind Formatter's structured output. A compact formatter writes its entries straight to the
 * output. A pretty one renders each entry into a temporary string through a nested formatter and
 * then copies it out indented, so deeper nesting gains its indentation one level at a time. The
 * functions in detail turn a single value into text and hand it to the formatter they are given.
 */
#include "orv_kestro_types/debug.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace orv_kestro_types::debug {

namespace {

// "<int>[.<fraction without trailing zeros>]<unit>"; `digits` is the number of fraction digits.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (fraction != 0) {
        std::string frac = std::to_string(fraction);
        // The zeros lost by to_string are put back before trailing ones are cut: 5'000'000 with 9
        // digits becomes "005000000", then "005". The fraction must be below 10^digits, or the
        // subtraction wraps.
        frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    out += unit;
    return out;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
    std::string sign;
    std::uint64_t total;
    if (d.count() < 0) {
        sign = "-";
        // Adding 1 before negating keeps the most negative count from overflowing; the 1 is added
        // back once the value is unsigned.
        total = static_cast<std::uint64_t>(-(d.count() + 1)) + 1;
    } else {
        total = static_cast<std::uint64_t>(d.count());
    }
    const std::uint64_t secs = total / 1'000'000'000;
    const std::uint64_t nanos = total % 1'000'000'000;
    // The largest unit with a non-zero whole part wins, so 1'500'000 ns prints as "1.5ms" and zero
    // falls through to "0ns".
    if (secs > 0) return sign + decimal(secs, nanos, 9, "s");
    if (nanos >= 1'000'000) return sign + decimal(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
    if (nanos >= 1'000) return sign + decimal(nanos / 1'000, nanos % 1'000, 3, "\u00b5s");
    return sign + std::to_string(nanos) + "ns";
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
    return out;
}

// In pretty mode every entry ends with ",\n", so compact_sep is unused there; in compact mode the
// separator goes before each entry but the first. Neither mode writes a closing bracket here.
void Formatter::entry(bool first, std::string_view compact_open, std::string_view pretty_open,
                      std::string_view compact_sep, EntryWriter write_entry) {
    if (pretty_) {
        if (first) {
            out_->append(pretty_open);
            out_->push_back('\n');
        }
        std::string inner;
        Formatter sub(inner, true);
        write_entry(sub);
        indent_into(inner);
        out_->append(",\n");
    } else {
        out_->append(first ? compact_open : compact_sep);
        write_entry(*this);
    }
}

Formatter::Struct& Formatter::Struct::field_with(std::string_view name, EntryWriter fn) {
    // any_ is read here and set only after the entry is written, so just the first field gets the
    // opening brace.
    f_.entry(!any_, " { ", " {", ", ", [&](Formatter& f) {
        f.write_str(name).write_str(": ");
        fn(f);
    });
    any_ = true;
    return *this;
}

void Formatter::indent_into(std::string_view inner) {
    // Indents the first line and the start of each later one; inner must not end in a newline, or
    // stray spaces would follow it.
    out_->append("    ");
    for (char c : inner) {
        out_->push_back(c);
        if (c == '\n') out_->append("    ");
    }
}

namespace detail {

void write_signed(Formatter& f, long long v) { f.write_str(std::to_string(v)); }
void write_unsigned(Formatter& f, unsigned long long v) { f.write_str(std::to_string(v)); }

void write_double(Formatter& f, double v) {
    if (std::isnan(v)) {
        f.write_str("NaN");
        return;
    }
    if (std::isinf(v)) {
        f.write_str(v < 0 ? "-inf" : "inf");
        return;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string text(buf, end);
    // to_chars writes a plus sign in positive exponents, so "1e+20" is shortened to "1e20". Whole
    // values such as "3" then gain ".0" to stay recognisable as floating point.
    if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    f.write_str(text);
}

void write_system_time(Formatter& f, std::chrono::system_clock::time_point t) {
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    long long secs = since / 1'000'000'000;
    long long nanos = since % 1'000'000'000;
    // Division truncates toward zero, so times before the epoch leave a negative remainder.
    // Borrowing a second keeps nanos in 0 to 999'999'999: -1 ns becomes -1 s and 999'999'999 ns.
    if (nanos < 0) {
        nanos += 1'000'000'000;
        secs -= 1;
    }
    f.debug_struct("SystemTime").field("tv_sec", secs).field("tv_nsec", nanos).finish();
}

}  // namespace detail
}  // namespace orv_kestro_types::debug
