// Feeds bytes as one or two profile files through parse and merge. The first byte picks one file or
// two (split at the first NUL byte) and the file kinds. Checks: an error's line lies within its
// file, parsing twice gives the same result, and for input without CR the result does not change
// when every LF becomes CRLF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orv_kestro_types/utf8.hpp"
#include "orv_runtime/env_config/parse.hpp"

namespace {

using orv_runtime::env_config::parse::parse_profile_files;
using orv_runtime::env_config::source::LoadedProfileSources;
using orv_runtime::env_config::source::ProfileSourceKind;

LoadedProfileSources sources(const std::string& a, const std::string* b, std::uint8_t mode) {
    LoadedProfileSources s;
    s.profile = "default";
    const auto kind = [](bool creds) {
        return creds ? ProfileSourceKind::Credentials : ProfileSourceKind::Config;
    };
    s.files.push_back({kind(mode & 2), "a", orv_kestro_types::WipingText(a)});
    if (b != nullptr) s.files.push_back({kind(mode & 4), "b", orv_kestro_types::WipingText(*b)});
    return s;
}

std::string crlf(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

std::size_t line_count(std::string_view text) {
    std::size_t n = 1;
    for (const char c : text) n += c == '\n';
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if (!orv_kestro_types::is_utf8(rest)) return 0;
    std::string a(rest), b;
    const bool two = (mode & 1) != 0;
    if (two) {
        const std::size_t nul = rest.find('\0');
        a = std::string(rest.substr(0, nul));
        b = nul == std::string_view::npos ? std::string() : std::string(rest.substr(nul + 1));
    }
    const auto first = parse_profile_files(sources(a, two ? &b : nullptr, mode));
    const auto again = parse_profile_files(sources(a, two ? &b : nullptr, mode));
    if (first.has_value() != again.has_value()) std::abort();
    if (first) {
        if (!(*first == *again)) std::abort();
    } else {
        const auto& loc = first.error().location();
        const std::string_view file = loc.path == "a" ? std::string_view(a) : std::string_view(b);
        if (loc.line_number < 1 || loc.line_number > line_count(file)) std::abort();
        if (first.error().display() != again.error().display()) std::abort();
    }
    if (a.find('\r') == std::string::npos && b.find('\r') == std::string::npos) {
        const std::string b2 = crlf(b);
        const auto windows = parse_profile_files(sources(crlf(a), two ? &b2 : nullptr, mode));
        if (first.has_value() != windows.has_value()) std::abort();
        if (first && !(*first == *windows)) std::abort();
        if (!first && first.error().display() != windows.error().display()) std::abort();
    }
    return 0;
}
