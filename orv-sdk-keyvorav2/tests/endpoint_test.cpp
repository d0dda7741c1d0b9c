// The partition document reader, the region lookup, the host-label check and the endpoint rules.
#include <gtest/gtest.h>

#include "orv_kestro_json/escape.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_sdk_keyvorav2/client_template/downcast_params.hpp"
#include "orv_sdk_keyvorav2/config/endpoint.hpp"
#include "orv_kestro_test_util/run.hpp"

// This program's allocation functions refuse what a test's bound forbids.
#define ORV_ALLOCATION_LIMIT_IMPLEMENTATION
#include "orv_kestro_test_util/allocation_limit.hpp"
#undef ORV_ALLOCATION_LIMIT_IMPLEMENTATION

namespace orv_sdk_keyvorav2::endpoint_test {
namespace {

using namespace endpoint_lib;
using config::endpoint::DefaultResolver;
using config::endpoint::Params;
using config::endpoint::ParamsBuilder;

// A complete `outputs` object, with the fields the reader demands. `extra` is placed just before
// the closing brace, so it must bring its own leading comma.
std::string outputs(std::string_view name, std::string_view extra = "") {
    return std::string(R"({"name":")") + std::string(name) +
           R"(","dnsSuffix":"d.example","dualStackDnsSuffix":"ds.example","supportsFIPS":true,)"
           R"("supportsDualStack":true,"implicitGlobalRegion":"g-1")" +
           std::string(extra) + "}";
}

// Gives "<ok>" for a document that loads, so tables can list good and bad documents side by side;
// otherwise the error with its chain of causes.
std::string parse_error(std::string_view doc) {
    auto r = parse_partitions_json(doc);
    if (r) return "<ok>";
    return orv_kestro_types::display_chain(r.error());
}

TEST(PartitionDocument, ReaderFailuresCarryTheirTexts) {
    const std::string good_outputs = outputs("p");
    // Missing output fields are reported one at a time, name before dnsSuffix: an empty object
    // names the first, an object with just a name the second. A null counts as missing, as the
    // implicitGlobalRegion row shows, whereas a value of the wrong type fails with its own text.
    // Tokens after the closing brace are refused even when they form valid JSON.
    const struct {
        std::string doc;
        std::string error;
    } cases[] = {
        {"", "expected StartObject"},
        {"[]", "expected StartObject"},
        {R"({"version":"1.1"})", "did not find partitions array"},
        {R"({"partitions":{}})", "expected start array"},
        {R"({"partitions":[1]})", "expected start object"},
        {R"({"partitions":[]} {})", "found more JSON tokens after completing parsing"},
        {R"({"partitions":[]}])", "found more JSON tokens after completing parsing"},
        {R"({"partitions":[{"regionRegex":"x","outputs":)" + good_outputs + "}]}", "id must be defined"},
        {R"({"partitions":[{"id":"p","outputs":)" + good_outputs + "}]}", "region regex must be defined"},
        {R"({"partitions":[{"id":"p","regionRegex":"x"}]})", "outputs must be defined"},
        {R"({"partitions":[{"id":"p","regionRegex":"(","outputs":)" + good_outputs + "}]}", "invalid regex"},
        {R"({"partitions":[{"id":"p","regionRegex":"x","regions":{"r":1},"outputs":)" + good_outputs + "}]}",
         "expected start object"},
        {R"({"partitions":[{"id":"p","regionRegex":"x","outputs":{"name":"p"}}]})",
         "missing fields on outputs: missing dnsSuffix"},
        {R"({"partitions":[{"id":"p","regionRegex":"x","outputs":{}}]})",
         "missing fields on outputs: missing name"},
        {R"({"partitions":[{"id":"p","regionRegex":"x","outputs":)"
         R"({"name":"p","dnsSuffix":"d","dualStackDnsSuffix":"ds","supportsFIPS":true,)"
         R"("supportsDualStack":true,"implicitGlobalRegion":null}}]})",
         "missing fields on outputs: missing implicitGlobalRegion"},
        {R"({"partitions":[{"id":"p","regionRegex":"x","outputs":{"supportsFIPS":"true"}}]})",
         "expected ValueBool or ValueNull"},
        {R"({"partitions":[{"id":7}]})", "expected ValueString or ValueNull"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.doc), c.error) << c.doc;
    }
}

// Patterns whose counts, nesting, length or compiled size would make compiling costly fail like
// any pattern the engine rejects; patterns of a sensible size still load. `pattern` is JSON text.
TEST(PartitionDocument, RegionPatternsBeyondTheEnginesLimitsAreInvalid) {
    // Made of plain letters without a count, so its length alone is what gets it refused.
    const std::string long_pattern(5000, 'a');
    auto repeated = [](std::string_view piece, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += piece;
        return out;
    };
    // Four backslashes here are two in the JSON text and one in the pattern. A count may go up to
    // 1000: {1000} loads and {1001} does not. Nested counts multiply, so three levels of 100 ask
    // for 1,000,000 copies and fail, while 10 times 100 passes. Counts with a leading zero are
    // refused. Braces inside a bracket class, after a backslash, between \Q and \E or in \x{0041}
    // are no counts, which the last rows rely on.
    const struct {
        std::string pattern;
        std::string error;
    } cases[] = {
        {"^x{999999999999999999}$", "invalid regex"},
        {"^x{1,99999999999999999999}$", "invalid regex"},
        {"^x{1001}$", "invalid regex"},
        {"^x{2000,}$", "invalid regex"},
        {"^((x{100}){100}){100}$", "invalid regex"},
        {"^(?:[a-z]{1000}|y){20}$", "invalid regex"},
        {"(x)\\\\99999999999999999999", "invalid regex"},
        {"[\\\\99999999999999999999]", "invalid regex"},
        {long_pattern, "invalid regex"},
        {"^x{01}$", "invalid regex"},
        {"^x{1,0002}$", "invalid regex"},
        {"^x{100000000", "invalid regex"},
        // 202 bytes, but about 80,000 instructions compiled.
        {repeated("\\\\w{0,1000}", 20), "invalid regex"},
        // Within the limits.
        {repeated("\\\\w{0,1000}", 5), "<ok>"},
        {"^(us|eu|ap)\\\\-\\\\w+\\\\-\\\\d+$", "<ok>"},
        {"^x{1000}$", "<ok>"},
        {"^(x{10}){100}[{99999999}]?$", "<ok>"},
        {"^(?:a|b{2,500}?)+\\\\{99999999}$", "<ok>"},
        {"^x{0}y{0,1000}[]{99999999}][[:alpha:]{01}]$", "<ok>"},
        {"^\\\\Q{99999999}\\\\E\\\\x{0041}+$", "<ok>"},
    };
    for (const auto& c : cases) {
        // The pattern goes in as it is, without escaping, because the table already holds JSON
        // text.
        const std::string doc = R"({"partitions":[{"id":"p","regionRegex":")" + c.pattern +
                                R"(","outputs":)" + outputs("p") + "}]}";
        // Labelled with the first 60 characters, so the 5000-letter pattern doesn't fill the
        // output.
        EXPECT_EQ(parse_error(doc), c.error) << c.pattern.substr(0, 60);
    }
}

// A partition document of these partitions (id and pattern, the pattern escaped as a file holds it).
std::string partitions_doc(std::initializer_list<std::pair<std::string_view, std::string_view>> partitions) {
    std::string doc = R"({"partitions":[)";
    for (const auto& [id, pattern] : partitions) {
        // The text ends in "[" before the first partition and in "}" after one, so a comma is
        // written just between two.
        if (doc.back() == '}') doc += ',';
        doc += R"({"id":")" + std::string(id) + R"(","regionRegex":")";
        // Escaping doubles the backslashes of the pattern, and the JSON reader turns them back;
        // the table receives the pattern as the test wrote it.
        orv_kestro_json::append_escaped(doc, pattern);
        doc += R"(","outputs":)" + outputs(id) + "}";
    }
    return doc + "]}";
}

// A table of one partition, "p", whose pattern is `pattern`.
std::expected<PartitionResolver, PartitionParseError> pattern_table(std::string_view pattern) {
    // The id must not be "orv": that partition is the fallback for names without a match and would
    // hide a failed match from pattern_matches.
    return parse_partitions_json(partitions_doc({{"p", pattern}}));
}

// Whether `pattern` matches `region`, through the lookup: the only partition has no "orv" fallback.
bool pattern_matches(std::string_view pattern, std::string_view region) {
    auto table = pattern_table(pattern);
    if (!table) {
        // Marks the test as failed and goes on. Without it, a pattern that didn't compile would
        // look like one that merely didn't match.
        ADD_FAILURE() << pattern << ": " << table.error().display();
        return false;
    }
    EndpointDiagnostics d;
    // The lookup yields a partition just when the pattern matched, since no region is listed by
    // name and there is no fallback.
    return table->resolve_partition(region, d).has_value();
}

// Syntax that only a backtracking matcher can serve (back-references, look-around), a quantifier on a
// quantifier and escapes the syntax does not have make a pattern invalid.
TEST(PartitionDocument, RegionPatternsOutsideTheSyntaxAreInvalid) {
    // The first four need back-references or look-around, the next three put one quantifier on
    // another, the last four use unknown escapes. A `?` after a quantifier is a different matter:
    // it marks a lazy one and is accepted, as in `{2,500}?` above.
    const std::string_view patterns[] = {
        R"(^(us)-\1$)", R"(^(?=us)\w+-\d$)", R"(^(?!cn)\w+$)", R"((?<=us-)\w+)",
        "a?*{16}a",     R"(^us-\w+*$)",      "^x{2}{3}$",  //
        R"(^\u0075s$)", R"(^\cJ$)",          R"(^[\b]$)",      R"(^\Z$)",
    };
    for (auto pattern : patterns) {
        auto table = pattern_table(pattern);
        // Uses the error's own text without its causes, so the details from the pattern compiler
        // are not pinned.
        EXPECT_EQ(table ? "<ok>" : table.error().display(), "invalid regex") << pattern;
    }
}

// Every region pattern of the built-in table against region names of every shape, each pattern
// alone and then through the whole table's lookup. None of these names is listed exactly, so the
// patterns decide.
TEST(RegionPatterns, BuiltInPatternsMatchTheRegionNamesTheyDescribe) {
    auto builtin = parse_partitions_json(builtin_partitions_json());
    ASSERT_TRUE(builtin) << builtin.error().display();
    // An empty `matched` means that no pattern fits, and the lookup then has to fall back to
    // "orv". "us-gov-1" shows the edge between two partitions: with "gov" as its middle word it
    // fits the main pattern, while "us-gov-north-5" has one word more and fits the government one.
    const struct {
        std::string region;
        std::string matched;  // the ids of the partitions whose pattern matches, in table order
    } cases[] = {
        {"us-east-7", "orv"},
        {"mx-central-12", "orv"},
        {"il-x_y-0", "orv"},  // `\w` takes "_"
        {"us-gov-1", "orv"},  // "gov" as the middle word
        {"us-isoeast-1", "orv"},
        {"cn-northwest-3", "orv-cn"},
        {"eusc-de-south-2", "orv-eusc"},
        {"us-iso-north-4", "orv-iso"},
        {"us-isob-south-9", "orv-iso-b"},
        {"eu-isoe-north-2", "orv-iso-e"},
        {"us-isof-west-3", "orv-iso-f"},
        {"us-gov-north-5", "orv-us-gov"},
        // None: anchored at both ends, "-" and digits required, ASCII word characters and digits only,
        // case-sensitive, no line-wise anchors.
        {"", ""},
        {"us-east-1a", ""},
        {"xus-east-1", ""},
        {"us-east-", ""},
        {"us--1", ""},
        {"us-east1", ""},
        {"US-east-1", ""},
        {"us-east-1\n", ""},
        {"x\nus-east-1", ""},
        {"us-east-1 ", ""},
        {"us-\xc3\xa9st-1", ""},   // "é"
        {"us-east-\xd9\xa1", ""},  // ARABIC-INDIC DIGIT ONE
        {"us-gov-west-north-1", ""},
        {"eusc-fr-east-1", ""},
        {"cn-north-1-2", ""},
    };
    for (const auto& c : cases) {
        std::string matched;
        // Each built-in pattern is put into a table of its own, so a match can't be hidden by an
        // earlier partition.
        for (const auto& p : builtin->partitions()) {
            if (pattern_matches(p.region_regex_text, c.region))
                matched += (matched.empty() ? "" : " ") + p.id;
        }
        EXPECT_EQ(matched, c.matched) << c.region;
        EndpointDiagnostics d;
        auto resolved = builtin->resolve_partition(c.region, d);
        ASSERT_TRUE(resolved) << c.region;
        // The whole table must agree with the single patterns: the first id in table order, or
        // "orv" when nothing matched. "us-gov-north-5" has to give "orv-us-gov", and "us--1" gives
        // "orv" through the fallback.
        EXPECT_EQ(resolved->name, c.matched.empty() ? "orv" : c.matched.substr(0, c.matched.find(' ')))
            << c.region;
    }
}

// The pattern syntax as a replacement file uses it: escapes, classes, counts, groups, and a match
// anywhere in the name unless the pattern is anchored. Pattern and name are compared byte by byte.
TEST(RegionPatterns, ReplacementPatternsMatchAsWritten) {
    // Some rows turn on details. A hyphen is not a word character, so `\bnorth\b` finds the word
    // in "us-north-1" and `\Bnorth` doesn't. `\d{1,2}$` fails on "usa-east-123" because three
    // digits remain after the last hyphen. In `\d+?$` the lazy count still has to grow to reach
    // the end of "eu-south-10". A class takes one byte, so the two-byte letter inside brackets
    // doesn't match itself.
    const struct {
        std::string pattern;
        std::string region;
        bool matches;
    } cases[] = {
        {R"(^(us|eu|ap|sa|ca|me|af|il|mx)\-\w+\-\d+$)", "ap-south-3", true},
        {R"(^cn\-\w+\-\d+$)", "cn-north-1", true},
        {R"(^cn\-\w+\-\d+$)", "cn-north-x", false},
        {R"(east)", "us-east-1", true},  // unanchored: anywhere
        {R"(east$)", "us-east-1", false},
        {R"(^us\.x$)", "us.x", true},
        {R"(^us\.x$)", "usax", false},
        {R"(^[\w-]+$)", "us-east-1", true},
        {R"(^[^.]+$)", "us.east", false},
        {R"(^[[:lower:]]{2}-[[:alpha:]]+-[[:digit:]]$)", "us-East-1", true},
        {R"(^[a-z]{2,3}-\w+-\d{1,2}$)", "usa-east-123", false},
        {R"(^(?:us|eu)-(north|south)-\d+?$)", "eu-south-10", true},
        {R"(\bnorth\b)", "us-north-1", true},
        {R"(\Bnorth)", "us-north-1", false},
        {R"(^\x75s-)", "us-west-2", true},
        {R"(^us-\s?x$)", "us-x", true},
        {R"(^$)", "", true},
        // One byte per `.` or class, so a two-byte "é" takes two; written literally it matches itself.
        {"^us-.-1$", "us-\xc3\xa9-1", false},
        {"^us-..-1$", "us-\xc3\xa9-1", true},
        {"^us-\xc3\xa9-1$", "us-\xc3\xa9-1", true},
        {"^us-[\xc3\xa9]-1$", "us-\xc3\xa9-1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pattern_matches(c.pattern, c.region), c.matches) << c.pattern << " " << c.region;
}

std::string resolved_name(const PartitionResolver& table, std::string_view region) {
    EndpointDiagnostics d;
    auto resolved = table.resolve_partition(region, d);
    return resolved ? std::string(resolved->name) : "<none>";
}

// Matching takes time linear in the name's length: patterns that make a backtracking matcher try
// exponentially many ways (here against names of 10 to 60,000 characters) finish, from a
// replacement file. The first is `a?*{24}a` with one quantifier per group.
TEST(RegionPatterns, BacktrackingPatternsFinish) {
    // Table order decides. "nested" is not anchored and fits a name containing the letter "a";
    // "words" wants word characters and hyphens with a digit at the end; "orv" fits just its own
    // id and so serves as the fallback.
    const std::string doc =
        partitions_doc({{"nested", "(?:(?:a?)*){24}a"}, {"words", R"(^(\w+-?)+\d$)"}, {"orv", "^orv$"}});
    // Loaded through the environment variable and a file map, which takes the patterns along the
    // same route as a real replacement file.
    auto table = load_partitions(
        orv_types::env::Env::from_slice({{"KESTRO_CLIENT_SDK_CUSTOM_PARTITION", "/p/custom.json"}}),
        orv_types::fs::Fs::from_map({{"/p/custom.json", doc}}), "t");
    ASSERT_TRUE(table) << table.error().display() << ": " << table.error().cause();
    // Made of "b" on purpose: one "a" in the name would send it to "nested" before "words" is
    // tried.
    const std::string long_word(60000, 'b');
    // The failing names cost a backtracking matcher the most, as it tries each way to split the
    // run of letters before giving up. "us-north-" with 31 letters has no final digit, so it falls
    // through to "orv"; adding "-1" makes "words" fit.
    const std::pair<std::string, std::string> cases[] = {
        {"us-north-1", "words"},
        {"us-north-" + std::string(31, 'b'), "orv"},
        {"us-north-" + std::string(31, 'b') + "-1", "words"},
        {"ap-north-1", "nested"},
        {"us-" + long_word + "-1", "words"},
        {"us-" + long_word + "-x", "orv"},
        {long_word + "-a", "nested"},
    };
    for (const auto& [region, partition] : cases)
        EXPECT_EQ(resolved_name(*table, region), partition) << region.substr(0, 40);
}

// Matching needs no stack per character of the name: names of 60,000 characters, which the
// built-in patterns' `\w+` runs over in full, resolve.
TEST(RegionPatterns, LongRegionsResolve) {
    auto builtin = parse_partitions_json(builtin_partitions_json());
    ASSERT_TRUE(builtin);
    const std::string long_word(60000, 'a');
    // The last two reach "orv" by the fallback: one ends in "-x" where digits are required, the
    // other has no hyphen. The matcher has to read through the long word before it can refuse
    // them.
    const std::pair<std::string, std::string> cases[] = {
        {"us-" + long_word + "-1", "orv"},
        {"cn-" + long_word + "-1", "orv-cn"},
        {"us-gov-" + long_word + "-7", "orv-us-gov"},
        {"us-gov-" + long_word + "-x", "orv"},
        {long_word, "orv"},
    };
    // A failure is labelled with the first 40 characters of the region, enough to tell the rows
    // apart.
    for (const auto& [region, partition] : cases)
        EXPECT_EQ(resolved_name(*builtin, region), partition) << region.substr(0, 40);
}

TEST(PartitionDocument, ExtraMembersSkippedNullsAbsentLaterRegionWins) {
    // Unknown members appear at three levels, in the document, in a partition and in its outputs,
    // with nested values, so the reader has to skip whole subtrees and not single tokens. The
    // second partition lists "b-1" twice.
    auto table = parse_partitions_json(
        R"({"version":"1.1","x":[{"a":[1,2,{}]}],"partitions":[)"
        R"({"id":"a","regionRegex":"^a-\\d$","extra":{"n":[null]},"outputs":)" +
        outputs("a", R"(,"description":{"deep":[1]})") +
        R"(},)"
        R"({"id":"orv","regionRegex":"^zz$","regions":{"a-1":{"dnsSuffix":"one.example"},)"
        R"("b-1":{"dnsSuffix":"early"},"b-1":{"supportsFIPS":false,"name":null}},"outputs":)" +
        outputs("orv") + "}]}");
    ASSERT_TRUE(table.has_value()) << table.error().display();
    ASSERT_EQ(table->partitions().size(), 2u);
    EndpointDiagnostics d;
    // An exact name in a later partition beats an earlier partition's pattern.
    auto a1 = table->resolve_partition("a-1", d);
    // "a-1" also fits the first partition's pattern ^a-\d$, so a wrong order of the two searches
    // would give "a" here.
    ASSERT_TRUE(a1);
    EXPECT_EQ(a1->name, "orv");
    EXPECT_EQ(a1->dns_suffix, "one.example");
    // The region entry sets just dnsSuffix, so this field comes from the partition's outputs.
    EXPECT_EQ(a1->dual_stack_dns_suffix, "ds.example");
    // A pattern match; the later region object replaced the earlier one wholly.
    EXPECT_EQ(table->resolve_partition("a-2", d)->name, "a");
    auto b1 = table->resolve_partition("b-1", d);
    // "early" would show up here if the two "b-1" objects had been merged; instead the suffix
    // comes from the outputs.
    EXPECT_EQ(b1->dns_suffix, "d.example");
    EXPECT_FALSE(b1->supports_fips);
    // The later "b-1" gives name as null, which counts as absent, so the partition's own name
    // applies.
    EXPECT_EQ(b1->name, "orv");
    // Nothing matches: the "orv" partition.
    EXPECT_EQ(table->resolve_partition("q-9", d)->name, "orv");
    // None of the lookups so far, the fallback included, may leave a diagnostic; this must be
    // checked before the failing lookup below reuses d.
    EXPECT_FALSE(d.last());

    auto empty = parse_partitions_json(R"({"partitions":[]})");
    ASSERT_TRUE(empty);
    // A document without partitions is valid to read. The lookup is what fails, as there is no
    // "orv" partition to fall back to.
    EXPECT_FALSE(empty->resolve_partition("us-north-1", d));
    EXPECT_EQ(d.last(), "no ORV partition!");
}

TEST(PartitionDocument, BuiltInTableHasTheMainAndGovernmentPartitions) {
    auto table = parse_partitions_json(builtin_partitions_json());
    ASSERT_TRUE(table.has_value()) << table.error().display();
    // An ASSERT, since front() and back() below are undefined on an empty list. The count is
    // checked again where the default table is loaded, so adding a partition means changing both
    // places.
    ASSERT_EQ(table->partitions().size(), 8u);
    EXPECT_EQ(table->partitions().front().id, "orv");
    EXPECT_EQ(table->partitions().front().regions.size(), 35u);
    EXPECT_TRUE(table->partitions().front().regions.contains("us-north-1"));
    // A region name that the main pattern would not fit, so it has to be listed exactly.
    EXPECT_TRUE(table->partitions().front().regions.contains("orv-global"));
    EXPECT_EQ(table->partitions().back().id, "orv-us-gov");
    // Government regions share the main suffix; the endpoint rules therefore give them hosts under
    // the same domain.
    EXPECT_EQ(table->partitions().back().outputs.dns_suffix, table->partitions().front().outputs.dns_suffix);
    for (const auto& p : table->partitions()) {
        // A partition reports itself by its outputs' name when resolved, so the lookup tests
        // above, which compare with ids, need the two to be equal.
        EXPECT_EQ(p.outputs.name, p.id);
        EXPECT_TRUE(p.outputs.supports_fips && p.outputs.supports_dual_stack) << p.id;
    }
}

TEST(HostLabel, LengthDashesAndCharacters) {
    // A label has 1 to 63 bytes or characters and may not start with a hyphen. With subdomains
    // allowed, the text is split at the dots and the parts are checked one by one, so "a." fails
    // for its empty last part. Length and leading hyphen leave a diagnostic, while a bad character
    // fails without one. Without subdomains a dot is such a character. The lone byte \xff is not
    // valid UTF-8 and is refused.
    const struct {
        std::string label;
        bool subdomains;
        bool ok;
        std::optional<std::string> diagnostic;
    } cases[] = {
        {"us-north-1", false, true, std::nullopt},
        {std::string(63, 'a'), false, true, std::nullopt},
        {std::string(64, 'a'), false, false, "host was too short or too long"},
        {"", false, false, "host was too short or too long"},
        {"-a", false, false, "cannot start with `-`"},
        {"a_b", false, false, std::nullopt},
        {"a b", false, false, std::nullopt},
        {"a.b", false, false, std::nullopt},
        {"a.b", true, true, std::nullopt},
        {"a..b", true, false, "host was too short or too long"},
        {"a.", true, false, "host was too short or too long"},
        {"a.-b", true, false, "cannot start with `-`"},
        {"r\xc3\xa9gion", false, true, std::nullopt},  // é is a letter
        {"\xff", false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new collector per row, as a diagnostic left by one label would otherwise be read as
        // the next one's.
        EndpointDiagnostics d;
        EXPECT_EQ(is_valid_host_label(c.label, c.subdomains, d), c.ok) << c.label;
        EXPECT_EQ(d.last(), c.diagnostic) << c.label;
    }
}

TEST(EndpointParams, RegionMustBeAHostLabel) {
    // A missing region passes here, because an explicit endpoint needs none; the endpoint rules
    // report it when it is needed.
    EXPECT_TRUE(ParamsBuilder().build().has_value());
    auto ok = ParamsBuilder().region("us-north-1").build();
    ASSERT_TRUE(ok);
    // The switches were not set, and build() turns that into false.
    EXPECT_FALSE(ok->use_fips);
    EXPECT_FALSE(ok->use_dual_stack);
    for (const char* bad : {"xx test", "a..b", "a.", "a_b"}) {
        auto r = ParamsBuilder().region(bad).build();
        ASSERT_FALSE(r) << bad;
        // The error names the field but not the value or the exact reason, so all four inputs give
        // the same text.
        EXPECT_EQ(r.error().display(), "invalid value for field: `region` - must be a valid host label");
    }
    // The same text is part of the message for parameters that no rule matched, tested below, so a
    // change of format shows up in both.
    EXPECT_EQ(
        orv_kestro_types::debug::to_string(*ok),
        R"(Params { region: Some("us-north-1"), use_dual_stack: false, use_fips: false, endpoint: None })");
}

// Puts either outcome into one string. The prefix "error: " keeps a failure from being mistaken
// for an address.
std::string resolve(const DefaultResolver& resolver, Params p) {
    auto r = resolver.resolve_endpoint(p);
    if (r) return r->url();
    return "error: " + orv_kestro_types::display_chain(*r.error());
}

TEST(EndpointRules, ExplicitEndpointRegionsAndSwitches) {
    auto builtin = parse_partitions_json(builtin_partitions_json());
    ASSERT_TRUE(builtin);
    DefaultResolver resolver(*builtin);
    // The first partition supports neither FIPS nor dual stack, but its region x-2 switches FIPS
    // back on. That gives one region with neither and one with FIPS alone. The second partition
    // supports both.
    auto no_fips = parse_partitions_json(
        R"({"partitions":[{"id":"orv","regionRegex":"^x-\\d$","regions":{"x-2":{"supportsFIPS":true}},)"
        R"("outputs":{"name":"orv","dnsSuffix":"a.example","dualStackDnsSuffix":"b.example",)"
        R"("supportsFIPS":false,"supportsDualStack":false,"implicitGlobalRegion":"x-1"}},)"
        R"({"id":"other","regionRegex":"^y-\\d$","outputs":{"name":"other","dnsSuffix":"y.example",)"
        R"("dualStackDnsSuffix":"dy.example","supportsFIPS":true,"supportsDualStack":true,)"
        R"("implicitGlobalRegion":"y-1"}}]})");
    ASSERT_TRUE(no_fips) << no_fips.error().display();
    DefaultResolver limited(*no_fips);
    // With an empty table the partition lookup itself fails, which leads to the "No rules matched"
    // error.
    DefaultResolver nothing(*parse_partitions_json(R"({"partitions":[]})"));

    // The parameters are region, dual stack, FIPS and endpoint, in that order. With an explicit
    // endpoint, FIPS is refused before dual stack, so both switches together give the FIPS text.
    // An unknown region such as "zz-nowhere-9" still gets a host, through the "orv" fallback. x-2
    // accepts FIPS alone, but fails with both switches because dual stack is missing.
    const struct {
        const DefaultResolver* resolver;
        Params params;
        std::string expected;
    } cases[] = {
        {&resolver, {std::nullopt, false, false, "http://127.0.0.1:9/a/"}, "http://127.0.0.1:9/a/"},
        {&resolver,
         {std::nullopt, true, true, "http://h"},
         "error: Invalid Configuration: FIPS and custom endpoint are not supported"},
        {&resolver,
         {"us-north-1", true, false, "http://h"},
         "error: Invalid Configuration: Dualstack and custom endpoint are not supported"},
        {&resolver,
         {std::nullopt, false, false, std::nullopt},
         "error: Invalid Configuration: Missing Region"},
        {&resolver,
         {"us-north-1", false, false, std::nullopt},
         "https://keyvorav2.us-north-1.orvcloud.example"},
        {&resolver,
         {"zz-nowhere-9", false, false, std::nullopt},
         "https://keyvorav2.zz-nowhere-9.orvcloud.example"},
        {&resolver,
         {"us-gov-west-1", false, false, std::nullopt},
         "https://keyvorav2.us-gov-west-1.orvcloud.example"},
        {&resolver,
         {"cn-north-1", false, false, std::nullopt},
         "https://keyvorav2.cn-north-1.orvcloud.example.cn"},
        {&resolver,
         {"us-north-1", false, true, std::nullopt},
         "https://keyvorav2-fips.us-north-1.orvcloud.example"},
        {&resolver,
         {"us-north-1", true, false, std::nullopt},
         "https://keyvorav2.us-north-1.api.orvcloud.example"},
        {&resolver,
         {"us-north-1", true, true, std::nullopt},
         "https://keyvorav2-fips.us-north-1.api.orvcloud.example"},
        {&limited,
         {"x-1", false, true, std::nullopt},
         "error: FIPS is enabled but this partition does not support FIPS"},
        {&limited, {"x-2", false, true, std::nullopt}, "https://keyvorav2-fips.x-2.a.example"},
        {&limited,
         {"x-1", true, false, std::nullopt},
         "error: DualStack is enabled but this partition does not support DualStack"},
        {&limited,
         {"x-2", true, true, std::nullopt},
         "error: FIPS and DualStack are enabled, but this partition does not support one or both"},
        {&limited, {"y-1", false, false, std::nullopt}, "https://keyvorav2.y-1.y.example"},
        {&nothing,
         {"us-north-1", false, false, std::nullopt},
         "error: No rules matched these parameters. This is a bug. Params { region: Some(\"us-north-1\"), "
         "use_dual_stack: false, use_fips: false, endpoint: None }: no ORV partition!"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve(*c.resolver, c.params), c.expected) << orv_kestro_types::debug::to_string(c.params);
    }
}

TEST(EndpointRules, BrokenReplacementTableFailsEveryResolution) {
    auto env = orv_types::env::Env::from_slice({{"KESTRO_CLIENT_SDK_CUSTOM_PARTITION", "/p/custom.json"}});
    // Installed before the first load, because the list of messages checked at the end starts with
    // that one.
    orv_kestro_types::tracing::CapturingSubscriber events;
    orv_kestro_types::tracing::ScopedSubscriber guard(events);

    // The variable points to a path the empty file map doesn't have.
    auto unreadable = load_partitions(env, orv_types::fs::Fs::from_map({}), "t");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().display(), "should be able to read a custom partition JSON");
    auto invalid = load_partitions(env, orv_types::fs::Fs::from_map({{"/p/custom.json", "{"}}), "t");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "valid JSON");
    // The cause from the parser must stay reachable behind the short text "valid JSON".
    ASSERT_NE(invalid.error().source(), nullptr);

    // A resolver can be built from a failed load. It keeps the error and returns it on each
    // resolution, so a bad file surfaces on the call and not at construction.
    DefaultResolver resolver(unreadable);
    // The second set names an endpoint and wouldn't need a partition, yet it must fail as well;
    // the table's error is reported before the rules are looked at.
    for (Params p :
         {Params{"us-north-1", false, false, std::nullopt}, Params{std::nullopt, false, false, "http://h"}}) {
        auto r = resolver.resolve_endpoint(p);
        ASSERT_FALSE(r);
        EXPECT_TRUE(orv_kestro_types::display_chain(*r.error())
                        .starts_with("should be able to read a custom partition JSON: "))
            << orv_kestro_types::display_chain(*r.error());
    }

    // Valid JSON with no partitions counts as loaded, and does not fall back to the built-in
    // table.
    auto custom =
        load_partitions(env, orv_types::fs::Fs::from_map({{"/p/custom.json", R"({"partitions":[]})"}}), "t");
    ASSERT_TRUE(custom);
    // Without the variable the built-in table of eight partitions is used, and the file system is
    // not needed.
    auto builtin = load_partitions(orv_types::env::Env::from_slice({}), orv_types::fs::Fs::from_map({}), "t");
    ASSERT_TRUE(builtin);
    EXPECT_EQ(builtin->partitions().size(), 8u);
    std::vector<std::string> messages;
    for (const auto& e : events.events()) messages.push_back(e.message);
    // The message comes before the file is read, so the two failed loads are logged just like the
    // one that works. Each call loads again, which gives three custom lines and one default.
    EXPECT_EQ(messages, (std::vector<std::string>{"loading custom partitions located at /p/custom.json",
                                                  "loading custom partitions located at /p/custom.json",
                                                  "loading custom partitions located at /p/custom.json",
                                                  "loading default partitions"}));
}

// A custom partition document that cannot be held, endless or held once but not parsed beside that
// copy, fails as an unreadable one does.
TEST(EndpointRules, ACustomPartitionDocumentThatCannotBeHeldIsUnreadable) {
    constexpr std::size_t kLargest = 1 << 20;
    // The id alone is 1 MiB, twice the bound used below. Reading the file needs one such block,
    // and taking the id out of it needs another.
    const std::string held_once = R"({"partitions":[{"id":")" + std::string(kLargest, 'p') + R"("}]})";
    const struct {
        const char* name;
        orv_types::fs::Fs fs;
        // How many allocations above the bound are let through: none for the endless file, and one
        // for the second row, so that its text can be held but not parsed.
        std::size_t larger_granted;
    } rows[] = {
        {"endless", orv_types::fs::Fs(), 0},
        {"held once", orv_types::fs::Fs::from_map({{"/dev/zero", held_once}}), 1},
    };
    // Both rows use this path. In the first it is the real device, which has no end; in the second
    // it is merely a key in the file map.
    const auto env = orv_types::env::Env::from_slice({{"KESTRO_CLIENT_SDK_CUSTOM_PARTITION", "/dev/zero"}});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Left empty if the load throws, which lets the test tell an escaped std::bad_alloc from a
        // returned error.
        std::optional<PartitionTable> table;
        {
            // The bound is 512 KiB. Its scope closes before the checks, so the test framework's
            // own allocations are not subject to it.
            orv_kestro_test_util::LargestAllocation bound(kLargest / 2, row.larger_granted);
            try {
                table = load_partitions(env, row.fs, "t");
            } catch (const std::bad_alloc&) {}
        }
        // Two layers are checked: the optional says that the load returned, and the table inside
        // must then hold an error.
        ASSERT_TRUE(table.has_value()) << "std::bad_alloc thrown";
        ASSERT_FALSE(table->has_value());
        // Running out of memory is reported like a failed read, with the text of error code 12
        // (ENOMEM), and not as invalid JSON.
        EXPECT_EQ(orv_kestro_types::display_chain(table->error()),
                  "should be able to read a custom partition JSON: Cannot allocate memory (os error 12)");
    }
}

TEST(EndpointRules, DowncastParamsRefusesForeignParameters) {
    auto builtin = parse_partitions_json(builtin_partitions_json());
    // The adapter takes type-erased parameters and passes them on to the typed resolver once they
    // turn out to be Params.
    client_template::DowncastParams<DefaultResolver, Params> adapter{DefaultResolver(*builtin)};
    // Holds a string where Params is expected; this must come back as an error value and not as a
    // bad cast.
    orv_kestro_runtime_api::client::endpoint::EndpointResolverParams foreign(std::string("x"));
    auto r = orv_kestro_test_util::block_on(adapter.resolve_endpoint(foreign));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error()->display(), "params of expected type was not present");
    orv_kestro_runtime_api::client::endpoint::EndpointResolverParams mine(
        Params{"us-north-1", false, false, std::nullopt});
    // The adapter's own parameter type must also pass the finalising step, which comes before the
    // resolution here.
    EXPECT_TRUE(adapter.finalize_params(mine).has_value());
    auto ok = orv_kestro_test_util::block_on(adapter.resolve_endpoint(mine));
    ASSERT_TRUE(ok);
    // The same address as the direct resolver test gives for this region, so the adapter changes
    // nothing on the way.
    EXPECT_EQ(ok->url(), "https://keyvorav2.us-north-1.orvcloud.example");
}

}  // namespace
}  // namespace orv_sdk_keyvorav2::endpoint_test
