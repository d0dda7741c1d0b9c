/*
 * Maps a region name to the partition it belongs to and the DNS settings that go with it.
 * load_partitions picks the built-in or a custom JSON document, parse_partitions_json turns it
 * into a PartitionResolver, and PartitionTableCell keeps the outcome of the first load. The parser
 * is a set of small readers that share one token stream, each consuming just the value it is
 * responsible for. Region patterns are checked and compiled while parsing, so resolve_partition
 * only has to search them. is_valid_host_label is a separate check on text meant for a host name.
 */
#include "orv_sdk_keyvorav2/endpoint_lib/partition.hpp"

#include "orv_kestro_json/deserialize.hpp"
#include "orv_kestro_types/tracing.hpp"

#include <re2/re2.h>

#include <cstdint>
#include <cwctype>
#include <new>
#include <locale.h>

namespace orv_sdk_keyvorav2::endpoint_lib {
namespace {

namespace de = orv_kestro_json::deserialize;
using de::JsonToken;
using Kind = JsonToken::Kind;
using ParseResult = std::expected<void, PartitionParseError>;

PartitionParseError fail(std::string message) { return PartitionParseError(std::move(message)); }
// Custom errors pass on their bare message; the other kinds are rendered through display().
PartitionParseError from_reader(const de::DeserializeError& e) {
    return PartitionParseError(e.kind() == de::DeserializeError::Kind::Custom ? e.message() : e.display());
}

std::string found_text(const std::optional<JsonToken>& token) {
    return "expected object key or end object, found: " +
           (token ? "Some(" + token->debug() + ")" : std::string("None"));
}

std::expected<std::string, PartitionParseError> unescape(const de::EscapedStr& text) {
    auto out = text.to_unescaped();
    if (!out)
        return std::unexpected(from_reader(de::DeserializeError::unescape_failed(std::move(out.error()))));
    return std::string(out->view());
}

// A string or null; any other token fails with "expected ValueString or ValueNull".
std::expected<std::optional<std::string>, PartitionParseError> string_or_null(de::PeekableTokens& tokens) {
    auto value = de::expect_string_or_null(tokens.next());
    if (!value) return std::unexpected(from_reader(value.error()));
    if (!*value) return std::optional<std::string>();
    auto text = unescape(**value);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

// Null becomes an empty optional, which read_outputs stores as a field that is not set.
std::expected<std::optional<bool>, PartitionParseError> bool_or_null(de::PeekableTokens& tokens) {
    auto value = de::expect_bool_or_null(tokens.next());
    if (!value) return std::unexpected(from_reader(value.error()));
    return *value;
}

ParseResult skip(de::PeekableTokens& tokens) {
    if (auto r = de::json_skip_value(tokens); !r) return std::unexpected(from_reader(r.error()));
    return {};
}

// Opens an object value; false for null. Any other token: "expected start object".
std::expected<bool, PartitionParseError> open_object_or_null(de::PeekableTokens& tokens) {
    auto t = tokens.next();
    if (!t) return std::unexpected(from_reader(t.error()));
    if (*t && (**t).kind == Kind::ValueNull) return false;
    if (!*t || (**t).kind != Kind::StartObject) return std::unexpected(fail("expected start object"));
    return true;
}

// Walks the members of an open object: `member(key)` reads or skips each value.
template <class Member>
ParseResult members(de::PeekableTokens& tokens, Member&& member) {
    // The caller must already have consumed the opening brace, and `member` must consume exactly
    // one value, because the next token is taken to be a key or the closing brace. The first
    // failure ends the walk.
    for (;;) {
        auto t = tokens.next();
        if (!t) return std::unexpected(from_reader(t.error()));
        if (*t && (**t).kind == Kind::EndObject) return {};
        if (!*t || (**t).kind != Kind::ObjectKey) return std::unexpected(fail(found_text(*t)));
        auto key = unescape((**t).text);
        if (!key) return std::unexpected(std::move(key.error()));
        if (auto r = member(*key); !r) return r;
    }
}

ParseResult read_outputs(de::PeekableTokens& tokens, PartitionOutputOverride& out) {
    return members(tokens, [&](const std::string& key) -> ParseResult {
        auto text = [&](std::optional<std::string>& slot) -> ParseResult {
            auto v = string_or_null(tokens);
            if (!v) return std::unexpected(std::move(v.error()));
            // Null empties the slot, so with duplicate keys the last one decides, even if it is
            // null.
            slot = std::move(*v);
            return {};
        };
        auto flag = [&](std::optional<bool>& slot) -> ParseResult {
            auto v = bool_or_null(tokens);
            if (!v) return std::unexpected(std::move(v.error()));
            slot = *v;
            return {};
        };
        if (key == "name") return text(out.name);
        if (key == "dnsSuffix") return text(out.dns_suffix);
        if (key == "dualStackDnsSuffix") return text(out.dual_stack_dns_suffix);
        if (key == "implicitGlobalRegion") return text(out.implicit_global_region);
        if (key == "supportsFIPS") return flag(out.supports_fips);
        if (key == "supportsDualStack") return flag(out.supports_dual_stack);
        return skip(tokens);
    });
}

// Partition-level outputs need all six fields, because they are the defaults that region overrides
// fall back on. The first absent field, in the order tested here, is the one named in the error.
std::expected<PartitionOutput, PartitionParseError> complete_outputs(PartitionOutputOverride o) {
    auto missing = [](const char* what) {
        return std::unexpected(
            PartitionParseError("missing fields on outputs", orv_kestro_types::box_message(what)));
    };
    if (!o.name) return missing("missing name");
    if (!o.dns_suffix) return missing("missing dnsSuffix");
    if (!o.dual_stack_dns_suffix) return missing("missing dual_stackDnsSuffix");
    if (!o.supports_fips) return missing("missing supports fips");
    if (!o.supports_dual_stack) return missing("missing supportsDualstack");
    if (!o.implicit_global_region) return missing("missing implicitGlobalRegion");
    return PartitionOutput{
        std::move(*o.name), std::move(*o.dns_suffix), std::move(*o.dual_stack_dns_suffix),
        *o.supports_fips,   *o.supports_dual_stack,   std::move(*o.implicit_global_region)};
}

std::expected<PartitionMetadata, PartitionParseError> read_partition(de::PeekableTokens& tokens) {
    auto t = tokens.next();
    if (!t) return std::unexpected(from_reader(t.error()));
    if (!*t || (**t).kind != Kind::StartObject) return std::unexpected(fail("expected start object"));
    std::optional<std::string> id;
    std::optional<std::string> regex;
    std::optional<PartitionOutputOverride> outputs;
    std::map<std::string, PartitionOutputOverride, std::less<>> regions;
    auto r = members(tokens, [&](const std::string& key) -> ParseResult {
        if (key == "id" || key == "regionRegex") {
            auto v = string_or_null(tokens);
            if (!v) return std::unexpected(std::move(v.error()));
            (key == "id" ? id : regex) = std::move(*v);
            return {};
        }
        if (key == "outputs") {
            auto open = open_object_or_null(tokens);
            if (!open) return std::unexpected(std::move(open.error()));
            // A null takes back an earlier "outputs", and a second object starts from a fresh
            // value instead of merging with the first.
            if (!*open) {
                outputs.reset();
                return {};
            }
            outputs.emplace();
            return read_outputs(tokens, *outputs);
        }
        if (key == "regions") {
            auto open = open_object_or_null(tokens);
            if (!open) return std::unexpected(std::move(open.error()));
            // Unlike "outputs", a null here keeps the regions already read, and a repeated
            // "regions" object adds to them, replacing only entries of the same name.
            if (!*open) return {};
            return members(tokens, [&](const std::string& region) -> ParseResult {
                auto inner = open_object_or_null(tokens);
                if (!inner) return std::unexpected(std::move(inner.error()));
                PartitionOutputOverride o;
                // A null region still gets an entry, with nothing overridden, so resolve_partition
                // can match it by name without consulting the pattern.
                if (*inner) {
                    if (auto rr = read_outputs(tokens, o); !rr) return rr;
                }
                regions.insert_or_assign(region, std::move(o));
                return {};
            });
        }
        return skip(tokens);
    });
    if (!r) return std::unexpected(std::move(r.error()));
    // Required members are tested only after the whole object has been read, since JSON members
    // may come in any order.
    if (!id) return std::unexpected(fail("id must be defined"));
    if (!regex) return std::unexpected(fail("region regex must be defined"));
    if (!outputs) return std::unexpected(fail("outputs must be defined"));
    // compile also refuses patterns beyond the limits below, so "invalid regex" covers those as
    // well as syntax errors.
    auto compiled = RegionPattern::compile(*regex);
    if (!compiled) return std::unexpected(fail("invalid regex"));
    auto complete = complete_outputs(std::move(*outputs));
    if (!complete) return std::unexpected(std::move(complete.error()));
    return PartitionMetadata{std::move(*id), std::move(*regex), std::move(*compiled), std::move(regions),
                             std::move(*complete)};
}

// The next code point of valid UTF-8 at `i` (advanced past it), or nothing for invalid bytes.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    // `i` must be below s.size() on entry, and it moves only on success.
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 0x6, so two bytes. A
    // stray continuation byte such as 0xA9 matches no case and gets length 0, which is refused
    // below, as is a sequence cut off by the end of the text.
    std::size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    // Keeps the payload bits of the lead byte; each continuation byte then adds six more. For C3
    // A9 this starts with 0x03, and (0x03 << 6) | 0x29 gives 0xE9.
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1f) : len == 3 ? (b0 & 0x0f) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b >> 6) != 0x2) return std::nullopt;
        cp = (cp << 6) | (b & 0x3f);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF, for instance,
    // decodes to 0x2F, which is below the two-byte minimum of 0x80.
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
    i += len;
    return cp;
}

// Letters and digits in the Unicode sense (the C.UTF-8 character classes beyond ASCII).
bool is_unicode_alphanumeric(char32_t cp) {
    if (cp < 0x80) {
        return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    }
    // The locale object is created once, on the first non-ASCII character, and kept for the life
    // of the process. If it cannot be created, every non-ASCII character is treated as not
    // alphanumeric, while ASCII is still answered above without it.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return utf8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// Environment variable holding the path of a partition document that replaces the built-in one.
constexpr std::string_view kCustomPartitionVar = "KESTRO_CLIENT_SDK_CUSTOM_PARTITION";

// Limits that keep a region pattern cheap to compile and to hold: its length, and the memory RE2 may
// spend on it (the compiled program and its matcher's cache together; a larger program fails to
// compile). RE2 itself refuses counts over 1000 and nested counts whose product exceeds 1000.
constexpr std::size_t kMaxPatternBytes = 4096;
// 1 << 20 bytes is 1 MiB.
constexpr std::int64_t kMaxPatternMemory = 1 << 20;
constexpr std::string_view kMaxRepeatCount = "1000";

// Whether a "{" outside escapes, quoted text and classes is followed by a number above 1000 or with a
// leading zero (or by a number, a comma and such a number). RE2 refuses most counts above 1000
// itself, but reads a brace before nine digits or more, or before a leading zero, as a plain "{",
// which would give the pattern another meaning.
bool has_refused_count(std::string_view s) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0;
    // Reads a run of digits at `i`: whether it is a number refused as a count.
    const auto refused_number = [&] {
        const std::size_t start = i;
        while (i < s.size() && digit(s[i])) ++i;
        const std::string_view n = s.substr(start, i - start);
        // A lone "0" is a valid count, hence the length test; "07" is refused. An empty run, as in
        // "{a", passes both tests.
        if (n.size() > 1 && n.front() == '0') return true;
        // Comparing digits as text avoids overflow on long runs. Between strings of equal length,
        // text order is numeric order, so "1001" is refused and "1000" and "999" are not.
        return n.size() > kMaxRepeatCount.size() ||
               (n.size() == kMaxRepeatCount.size() && n > kMaxRepeatCount);
    };
    // Skips to just past the next `close` (or to the end).
    const auto skip_past = [&](std::string_view close) {
        const auto end = s.find(close, i);
        i = end == std::string_view::npos ? s.size() : end + close.size();
    };
    // After a backslash: the escape, with its braced argument (`\x{...}`, `\p{...}`) or quoted text.
    const auto skip_escape = [&] {
        if (i == s.size()) return;
        // Consuming the escaped character here keeps "\{" from being read as a count and "\[" from
        // opening a class.
        const char e = s[i++];
        if (e == 'Q') {
            skip_past("\\E");
        } else if ((e == 'x' || e == 'p' || e == 'P') && i < s.size() && s[i] == '{') {
            skip_past("}");
        }
    };
    while (i < s.size()) {
        const char c = s[i++];
        if (c == '\\') {
            skip_escape();
        } else if (c == '[') {
            // A class: "]" right after the opening (and a "^") is a member; "[:name:]" is one.
            if (i < s.size() && s[i] == '^') ++i;
            if (i < s.size() && s[i] == ']') ++i;
            while (i < s.size() && s[i] != ']') {
                if (s[i] == '\\') {
                    ++i;
                    skip_escape();
                } else if (s.substr(i, 2) == "[:" && s.find(":]", i + 2) != std::string_view::npos) {
                    // Passing over the whole name keeps its "]" from closing the class early.
                    i += 2;
                    skip_past(":]");
                } else {
                    ++i;
                }
            }
            // Steps over the closing "]". For an unclosed class this leaves `i` one past the size,
            // which still ends the outer loop.
            ++i;
        } else if (c == '{') {
            // For "a{2,1001}" the first call reads "2" and accepts it, then the comma leads to a
            // second call that reads "1001" and refuses the pattern.
            if (refused_number()) return true;
            if (i < s.size() && s[i] == ',') {
                ++i;
                if (refused_number()) return true;
            }
        }
    }
    return false;
}

}  // namespace

std::optional<RegionPattern> RegionPattern::compile(std::string_view pattern) {
    // Both tests run before RE2 sees the pattern, so an overlong one costs no compile time, and a
    // count RE2 would read as literal text is rejected instead of changing the meaning.
    if (pattern.size() > kMaxPatternBytes || has_refused_count(pattern)) return std::nullopt;
    re2::RE2::Options options;
    // Pattern and name are read as bytes: `.` and a class match one byte, and a UTF-8 character
    // written in the pattern matches the same bytes in the name.
    options.set_encoding(re2::RE2::Options::EncodingLatin1);
    options.set_max_mem(kMaxPatternMemory);
    // Failure is reported to the caller through the empty result, so RE2 need not log it too.
    options.set_log_errors(false);
    // RE2 objects cannot be copied, so the compiled program is held through a shared pointer.
    auto compiled =
        std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!compiled->ok()) return std::nullopt;
    return RegionPattern(std::move(compiled));
}

bool RegionPattern::search(std::string_view region) const {
    // The search is unanchored: a pattern without "^" and "$" may match anywhere inside the name,
    // so "us" would also match "aus-1". No capture groups are requested, as only the yes or no
    // matters.
    return compiled_->Match(re2::StringPiece(region.data(), region.size()), 0, region.size(),
                            re2::RE2::UNANCHORED, nullptr, 0);
}

bool is_valid_host_label(std::string_view label, bool allow_subdomains, EndpointDiagnostics& diagnostics) {
    if (allow_subdomains) {
        std::size_t start = 0;
        // Each piece between dots must be a valid label by itself. "a.b" checks "a" and then "b",
        // while "a..b" and "a." fail because they contain an empty piece.
        for (;;) {
            auto dot = label.find('.', start);
            auto piece =
                label.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
            if (!is_valid_host_label(piece, false, diagnostics)) return false;
            if (dot == std::string_view::npos) return true;
            start = dot + 1;
        }
    }
    // The limit of 63 is the DNS label length and counts bytes, not characters, so non-ASCII
    // labels reach it sooner.
    if (label.empty() || label.size() > 63) {
        diagnostics.report("host was too short or too long");
        return false;
    }
    if (label.front() == '-') {
        diagnostics.report("cannot start with `-`");
        return false;
    }
    std::size_t i = 0;
    while (i < label.size()) {
        // Invalid UTF-8 and disallowed characters make the label invalid without a diagnostic,
        // unlike the length and hyphen checks above.
        auto cp = next_code_point(label, i);
        if (!cp) return false;
        if (*cp != U'-' && !is_unicode_alphanumeric(*cp)) return false;
    }
    return true;
}

void PartitionOutput::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("PartitionOutput")
        .field("name", name)
        .field("dns_suffix", dns_suffix)
        .field("dual_stack_dns_suffix", dual_stack_dns_suffix)
        .field("supports_fips", supports_fips)
        .field("supports_dual_stack", supports_dual_stack)
        .field("implicit_global_region", implicit_global_region)
        .finish();
}

void PartitionOutputOverride::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("PartitionOutputOverride")
        .field("name", name)
        .field("dns_suffix", dns_suffix)
        .field("dual_stack_dns_suffix", dual_stack_dns_suffix)
        .field("supports_fips", supports_fips)
        .field("supports_dual_stack", supports_dual_stack)
        .field("implicit_global_region", implicit_global_region)
        .finish();
}

void PartitionMetadata::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    // The pattern is printed from the text kept beside the compiled form.
    f.debug_struct("PartitionMetadata")
        .field("id", id)
        .field("region_regex", region_regex_text)
        .field("regions", regions)
        .field("outputs", outputs)
        .finish();
}

void PartitionResolver::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.debug_struct("PartitionResolver").field("partitions", partitions_).finish();
}

std::optional<ResolvedPartition> PartitionResolver::resolve_partition(
    std::string_view region, EndpointDiagnostics& diagnostics) const {
    const PartitionMetadata* chosen = nullptr;
    const PartitionOutputOverride* over = nullptr;
    // The passes are separate loops so that a region listed by name in any partition wins over a
    // pattern match in an earlier one. Only this pass can yield an override.
    for (const auto& p : partitions_) {
        if (auto it = p.regions.find(region); it != p.regions.end()) {
            chosen = &p;
            over = &it->second;
            break;
        }
    }
    if (!chosen) {
        // Among patterns the first match in document order wins, so reordering partitions can
        // change the result for overlapping patterns.
        for (const auto& p : partitions_) {
            if (p.region_regex.search(region)) {
                chosen = &p;
                break;
            }
        }
    }
    if (!chosen) {
        // A region that no partition lists or matches gets the settings of the "orv" partition.
        // Resolution fails only when the table has no such partition either.
        for (const auto& p : partitions_) {
            if (p.id == "orv") {
                chosen = &p;
                break;
            }
        }
    }
    if (!chosen) {
        diagnostics.report("no ORV partition!");
        return std::nullopt;
    }
    const auto& o = chosen->outputs;
    ResolvedPartition out{o.name,          o.dns_suffix,          o.dual_stack_dns_suffix,
                          o.supports_fips, o.supports_dual_stack, o.implicit_global_region};
    if (over) {
        // Overrides apply field by field. A region that sets only dnsSuffix keeps the partition's
        // name, flags and other values.
        if (over->name) out.name = *over->name;
        if (over->dns_suffix) out.dns_suffix = *over->dns_suffix;
        if (over->dual_stack_dns_suffix) out.dual_stack_dns_suffix = *over->dual_stack_dns_suffix;
        if (over->supports_fips) out.supports_fips = *over->supports_fips;
        if (over->supports_dual_stack) out.supports_dual_stack = *over->supports_dual_stack;
        if (over->implicit_global_region) out.implicit_global_region = *over->implicit_global_region;
    }
    return out;
}

std::expected<PartitionResolver, PartitionParseError> parse_partitions_json(std::string_view document) {
    de::PeekableTokens tokens(document);
    if (auto r = de::expect_start_object(tokens.next()); !r) {
        // Only Custom errors are replaced with the fixed text; other kinds keep their own details.
        if (r.error().kind() != de::DeserializeError::Kind::Custom)
            return std::unexpected(from_reader(r.error()));
        return std::unexpected(fail("expected StartObject"));
    }
    std::optional<std::vector<PartitionMetadata>> partitions;
    auto r = members(tokens, [&](const std::string& key) -> ParseResult {
        if (key != "partitions") return skip(tokens);
        auto t = tokens.next();
        if (!t) return std::unexpected(from_reader(t.error()));
        if (!*t || (**t).kind != Kind::StartArray) return std::unexpected(fail("expected start array"));
        std::vector<PartitionMetadata> list;
        for (;;) {
            // Peeking leaves an element's opening brace in the stream, because read_partition
            // consumes that token itself. A read error or the end of input also falls through to
            // it and is reported there.
            const auto& peeked = tokens.peek();
            if (peeked && *peeked && (**peeked).kind == Kind::EndArray) {
                tokens.next();
                break;
            }
            auto p = read_partition(tokens);
            if (!p) return std::unexpected(std::move(p.error()));
            list.push_back(std::move(*p));
        }
        // Assigned only once the array has been read to its end; a repeated "partitions" key
        // replaces the earlier list.
        partitions = std::move(list);
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    if (auto after = tokens.next(); !after || *after) {
        return std::unexpected(fail("found more JSON tokens after completing parsing"));
    }
    // An empty array passes this test and gives a resolver that finds no partition for any region.
    if (!partitions) return std::unexpected(fail("did not find partitions array"));
    return PartitionResolver(std::move(*partitions));
}

PartitionTable load_partitions(const orv_types::env::Env& env, const orv_types::fs::Fs& fs,
                               std::string_view log_target) {
    auto path = env.get(kCustomPartitionVar);
    if (!path) {
        ORV_DEBUG(log_target, "loading default partitions");
        auto table = parse_partitions_json(builtin_partitions_json());
        // A built-in document that does not parse is a defect in the program, not in its input, so
        // it is fatal rather than returned.
        if (!table) orv_kestro_types::fatal("the built-in partition document is valid JSON");
        return std::move(*table);
    }
    ORV_DEBUG(log_target, "loading custom partitions located at " + *path);
    auto text = fs.read_to_end(*path);
    // A custom document that cannot be read or parsed is returned as an error; there is no
    // fallback to the built-in partitions.
    if (!text) {
        return std::unexpected(
            PartitionLoadError("should be able to read a custom partition JSON", text.error().display()));
    }
    // A document read whole that cannot be held parsed fails as a read that cannot hold it.
    try {
        auto table = parse_partitions_json(text->expose());
        if (!table)
            return std::unexpected(
                PartitionLoadError("valid JSON", orv_kestro_types::display_chain(table.error())));
        return std::move(*table);
    } catch (const std::bad_alloc&) {
        return std::unexpected(PartitionLoadError("should be able to read a custom partition JSON",
                                                  orv_types::fs::FsError::out_of_memory().display()));
    }
}

// The first call loads the table and concurrent callers wait for it. Errors are kept like
// successes, so a failed load is not retried and later changes to the environment or the document
// go unnoticed. If loading throws instead, call_once stays unset and the next call tries again.
PartitionTable PartitionTableCell::get() {
    std::call_once(once_, [this] {
        table_.emplace(load_partitions(orv_types::env::Env::real(), orv_types::fs::Fs::real(), log_target_));
    });
    return *table_;
}

}  // namespace orv_sdk_keyvorav2::endpoint_lib
