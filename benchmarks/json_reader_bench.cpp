// Throughput of the JSON token reader on a 1 MiB reply-shaped document, beside nlohmann/json's SAX
// parser on the same bytes. Both sides visit every token and parse every number; the "unescape"
// variant also resolves every string, as the reply readers do. And the configuration file's reader
// on logging sections of 1, 4 and 16 MiB of each shape that repeats or runs long, beside a config
// whose unknown member holds a string of the same size: a reader linear in the section's size reads
// each shape at one rate whatever its size.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>

#include "configure/config_io.hpp"
#include "orv_kestro_json/deserialize.hpp"
#include "orv_kestro_json/serialize.hpp"

namespace {

using namespace orv_kestro_json;
using orv_kestro_types::Number;

// A DescribeClusters-like reply: clusters with HSMs, tags, numbers, escapes and non-ASCII text.
std::string make_document(std::size_t target) {
    // The fixed seed makes the same document on every run, so results from separate runs can be
    // compared.
    std::mt19937_64 rng(1);
    std::string out;
    serialize::JsonObjectWriter root(out);
    auto clusters = root.key("Clusters").start_array();
    // The size is tested before each cluster, so the document ends with a whole cluster and runs
    // slightly past the target.
    for (int i = 0; out.size() < target; ++i) {
        auto c = clusters.value().start_object();
        c.key("ClusterId").string("cluster-" + std::to_string(rng() % 1000000000));
        // i % 3 is zero for clusters 0, 3, 6 and so on, which get "UNINITIALIZED"; the two after
        // each of them get "ACTIVE".
        c.key("State").string(i % 3 ? "ACTIVE" : "UNINITIALIZED");
        // The division by 1000 gives a fraction to parse: a draw of 12345678 adds 12345.678 to the
        // base.
        c.key("CreateTimestamp")
            .number(Number::float_(1.7e9 + static_cast<double>(rng() % 100000000) / 1000.0));
        c.key("BackupRetentionDays").number(Number::pos_int(rng() % 365));
        // Newline, quotes, backslash and tab must be escaped in JSON, so this string gives the
        // unescape variant real work; the two \xc3\xa9 pairs are UTF-8 for an accented e.
        c.key("Description").string("line one\nline \"two\" \xc3\xa9t\xc3\xa9 \\ tab\tend");
        auto hsms = c.key("Hsms").start_array();
        for (int h = 0; h < 3; ++h) {
            auto o = hsms.value().start_object();
            o.key("HsmId").string("hsm-" + std::to_string(rng() % 100000000));
            o.key("EniIp").string("10.0." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256));
            o.key("AvailabilityZone").string("us-east-1a");
            o.key("Port").number(Number::pos_int(2223));
            o.key("Offset").number(Number::neg_int(-static_cast<std::int64_t>(rng() % 1000)));
            o.key("Enabled").boolean(h != 1);
            o.key("StateMessage").null();
            o.finish();
        }
        // Writers are finished from the inside out: the array has to be closed before c writes its
        // next key, or the text would not nest properly.
        hsms.finish();
        auto tags = c.key("TagList").start_array();
        for (int t = 0; t < 2; ++t) {
            auto o = tags.value().start_object();
            o.key("Key").string("team");
            o.key("Value").string("crypto-\xe2\x82\xac");
            o.finish();
        }
        tags.finish();
        c.finish();
    }
    clusters.finish();
    root.finish();
    return out;
}

// Built on the first call and then shared, so the token loops and the SAX parser read the same
// bytes. Each benchmark fetches it before its timed loop, which keeps the building out of the
// figures.
const std::string& document() {
    static const std::string doc = make_document(1 << 20);
    return doc;
}

void OrvTokenReader(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        deserialize::JsonTokenIterator it(doc);
        std::size_t tokens = 0;
        for (;;) {
            auto r = it.next();
            // The pass ends on a failed result or on an empty optional, the reader's sign that no
            // token is left.
            if (!r || !r->has_value()) break;
            ++tokens;
        }
        // Keeps the count observable, so that the compiler cannot drop the loop that produces it.
        benchmark::DoNotOptimize(tokens);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(OrvTokenReader);

void OrvTokenReaderUnescape(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        deserialize::JsonTokenIterator it(doc);
        std::size_t chars = 0;
        for (;;) {
            auto r = it.next();
            if (!r || !r->has_value()) break;
            const auto& t = **r;
            // Object keys are resolved as well as string values, since both can hold escapes. The
            // other kinds of token are only visited.
            if (t.kind == deserialize::JsonToken::Kind::ValueString ||
                t.kind == deserialize::JsonToken::Kind::ObjectKey) {
                auto text = t.text.to_unescaped();
                // A string that fails to unescape adds nothing to the sum and the pass goes on.
                chars += text ? text->view().size() : 0;
            }
        }
        benchmark::DoNotOptimize(chars);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(OrvTokenReaderUnescape);

// Counts events and touches every value, like the token loop above.
struct CountingSax : nlohmann::json_sax<nlohmann::json> {
    // A callback's return value tells the parser whether to go on. ++events is nonzero and so
    // converts to true, which lets one expression both count and continue.
    std::size_t events = 0;
    bool null() override { return ++events; }
    bool boolean(bool) override { return ++events; }
    bool number_integer(number_integer_t) override { return ++events; }
    bool number_unsigned(number_unsigned_t) override { return ++events; }
    bool number_float(number_float_t, const string_t&) override { return ++events; }
    // The masked size is always 0, so a string adds exactly one event, like the other callbacks;
    // the comma expression then returns true.
    bool string(string_t& s) override { return events += 1 + (s.size() & 0), true; }
    bool binary(binary_t&) override { return ++events; }
    bool start_object(std::size_t) override { return ++events; }
    bool key(string_t&) override { return ++events; }
    bool end_object() override { return ++events; }
    bool start_array(std::size_t) override { return ++events; }
    bool end_array() override { return ++events; }
    // Returning false stops the parser, and sax_parse then gives false, which the benchmark passes
    // to DoNotOptimize as ok.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

void NlohmannSax(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        CountingSax sax;
        const bool ok = nlohmann::json::sax_parse(doc, &sax);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(sax.events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(NlohmannSax);

// A config of about `mib` MiB: `head`, `piece` repeated, `tail`, within a logging section unless
// the head opens another member.
std::string config_document(std::string_view head, std::string_view piece, std::string_view tail,
                            std::int64_t mib) {
    // The clusters member and its trailing comma come first, so head must open with a member name
    // and tail must close whatever head opened.
    std::string out = R"({"clusters":[],)";
    out += head;
    // A shift by 20 turns MiB into bytes, 4 giving 4,194,304. Pieces are added whole until that
    // size is reached, so the document can pass it by part of a piece plus the tail.
    const std::size_t size = static_cast<std::size_t>(mib) << 20;
    while (out.size() < size) out += piece;
    out += tail;
    out += "}";
    return out;
}

void ConfigReader(benchmark::State& state, std::string_view head, std::string_view piece,
                  std::string_view tail) {
    // The document is made once, outside the timed loop; range(0) is the size in MiB given by Arg.
    const std::string doc = config_document(head, piece, tail, state.range(0));
    for (auto _ : state) {
        auto config = configure::read_config_text(doc);
        // A document the reader refuses marks the row as failed, so that a quick rejection is not
        // reported as a high throughput.
        if (!config) state.SkipWithError("the document did not read");
        benchmark::DoNotOptimize(config);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
// The variable arguments are the head, piece and tail handed to ConfigReader. Each name becomes
// three rows, whose byte rates should agree if the reader is linear.
#define ORV_CONFIG_BENCH(name, ...) \
    BENCHMARK_CAPTURE(ConfigReader, name, __VA_ARGS__)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)
// The baseline shape. At 1 MiB the opening takes 20 bytes, so 131,070 pieces of 8 bytes bring the
// text to 1,048,580 before the closing quote and brace.
ORV_CONFIG_BENCH(unknown_string, R"("x":")", "abcdefgh", R"(")");
ORV_CONFIG_BENCH(logging_unknown_members, R"("logging":{)", R"("x":"/x",)", R"("log_type":"term"})");
// The kind comes after all the paths, so the reader meets each log_file before it can know which
// log_type it belongs to.
ORV_CONFIG_BENCH(logging_paths_before_kind, R"("logging":{)", R"("log_file":"/x",)", R"("log_type":"term"})");
ORV_CONFIG_BENCH(logging_level_path_pairs, R"("logging":{)", R"("log_level":"3","log_file":"/x",)",
                 R"("log_type":"term"})");
ORV_CONFIG_BENCH(logging_level_repeated, R"("logging":{)", R"("log_level":"3",)", R"("log_type":"term"})");
// Here the kind comes first and a single path grows to the full size, "rel/rel/rel/" and so on;
// the next shape differs in its leading slash.
ORV_CONFIG_BENCH(logging_relative_path, R"("logging":{"log_type":"file","log_file":")", "rel/", R"("})");
ORV_CONFIG_BENCH(logging_absolute_path, R"("logging":{"log_type":"file","log_file":"/)", "abs/", R"("})");
// One level string made of a plus sign, a long run of zeros and a final 4: a small number whose
// text is as long as the document.
ORV_CONFIG_BENCH(logging_level_zeros, R"("logging":{"log_type":"term","log_level":"+)", "00000000", R"(4"})");
#undef ORV_CONFIG_BENCH

}  // namespace

BENCHMARK_MAIN();
