/*
 * Derives the default config path from the name of the running executable, so a renamed binary
 * gets a different file. The name is read from /proc/self/exe, checked as UTF-8, rewritten into a
 * client name and placed in a fixed directory. The accessors without arguments compute their value
 * on first use and keep it for the process; the *_for functions do the same rewriting for a given
 * name.
 */
#include "configure/exe_name.hpp"

#include <unistd.h>

#include <climits>
#include <optional>

#include "orv_kestro_types/error.hpp"

namespace configure {
namespace {

std::optional<std::string> read_exe_name() {
    std::string path(PATH_MAX, '\0');
    ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink adds no terminator and cuts long targets silently, so a result that fills the
    // buffer counts as failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= path.size()) return std::nullopt;
    path.resize(static_cast<std::size_t>(n));
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < text.size()) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // Narrowed below for lead bytes where the full range would admit overlong forms (E0, F0),
        // surrogates (ED) or values above U+10FFFF (F4).
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF)
            len = 2;
        else if (c == 0xE0)
            len = 3, lo = 0xA0;
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
            len = 3;
        else if (c == 0xED)
            len = 3, hi = 0x9F;
        else if (c == 0xF0)
            len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3)
            len = 4;
        else if (c == 0xF4)
            len = 4, hi = 0x8F;
        else
            return false;
        // Must come before the reads below, which would otherwise run past the end on a truncated
        // sequence.
        if (i + len > text.size()) return false;
        if (byte(i + 1) < lo || byte(i + 1) > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return false;
        i += len;
    }
    return true;
}

// Replaces every occurrence: "configure-a" becomes "keyvora-a", and a name without "configure"
// comes back unchanged.
std::string client_name_for(std::string_view exe) {
    constexpr std::string_view from = "configure";
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t pos = exe.find(from, start);
        if (pos == std::string_view::npos) break;
        out.append(exe.substr(start, pos - start));
        out.append("keyvora");
        start = pos + from.size();
    }
    out.append(exe.substr(start));
    return out;
}

std::string default_path_for(std::string_view exe) {
    return "/opt/keyvora/etc/" + client_name_for(exe) + ".cfg";
}

const std::string& exe_name() {
    static const std::string name = [] {
        auto name = read_exe_name();
        // The dereference below relies on fatal not returning.
        if (!name) orv_kestro_types::fatal("Error retrieving executable file name.");
        return *name;
    }();
    return name;
}

const std::string& client_name() {
    static const std::string name = client_name_for(exe_name());
    return name;
}

const std::string& default_path() {
    static const std::string path = "/opt/keyvora/etc/" + client_name() + ".cfg";
    return path;
}

}  // namespace configure
