#include "orv_credential_types/provider_error.hpp"

namespace orv_credential_types::detail {

std::string fill(std::string_view text, std::string_view value) {
    std::string out(text);
    if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
    return out;
}

namespace {
// "<whole>[.<fraction without trailing zeros>]<unit>", the fraction being `rest` of `unit_ns`.
std::string with_fraction(std::uint64_t whole, std::uint64_t rest, std::uint64_t unit_ns, std::string_view unit) {
    std::string out = std::to_string(whole);
    if (rest != 0) {
        std::string digits;
        for (std::uint64_t scale = unit_ns / 10; scale > 0 && rest != 0; scale /= 10) {
            digits += static_cast<char>('0' + rest / scale);
            rest %= scale;
        }
        out += "." + digits;
    }
    return out + std::string(unit);
}
}  // namespace

std::string debug_duration(std::chrono::nanoseconds duration) {
    const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
    return std::to_string(ns) + "ns";
}

}  // namespace orv_credential_types::detail
