#include "configure/config_io.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "configure/main_flow.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_kestro_types/utf8.hpp"
#include "orv_kestro_test_util/file_lock_holder.hpp"
#include "orv_kestro_test_util/other_user.hpp"
#define ORV_ALLOCATION_LIMIT_IMPLEMENTATION
#include "orv_kestro_test_util/allocation_limit.hpp"
#undef ORV_ALLOCATION_LIMIT_IMPLEMENTATION

namespace configure {
namespace {

namespace fs = std::filesystem;
using namespace provider_config;

TEST(ReadConfigText, AcceptsAndRefuses) {
    const std::string block = R"({"type":"t","cluster":{"hsm_ca_file":"c","servers":[]}})";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"empty list", R"({"clusters":[]})", true},
        {"trailing whitespace", "{\"clusters\":[]}\n \t\r\n", true},
        {"unknown keys twice", R"({"x":1,"x":{"y":[true]},"clusters":[]})", true},
        {"null options", R"({"clusters":[],"options":null})", true},
        {"port 0",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":0,)"
         R"("enable":true}]}}]})",
         true},
        {"max retries",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],)"
         R"("options":{"initial_connection_max_retries":4294967295}}}]})",
         true},
        {"timeout 0 in file",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],)"
         R"("options":{"client_execution_timeout_in_seconds":0}}}]})",
         true},
        {"bad logging dropped", R"({"clusters":[],"logging":{"log_type":"File"}})", true},
        {"no clusters", R"({})", false},
        {"empty", "", false},
        {"bom", "\xEF\xBB\xBF{\"clusters\":[]}", false},
        {"line comment", "{\"clusters\":[]} // c", false},
        {"block comment", "{/*c*/\"clusters\":[]}", false},
        {"second object", R"({"clusters":[]}{})", false},
        {"comma after", R"({"clusters":[]},)", false},
        {"clusters twice", R"({"clusters":[],"clusters":[]})", false},
        {"logging twice", R"({"clusters":[],"logging":null,"logging":null})", false},
        {"servers twice",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],"servers":[]}}]})", false},
        {"null ca", R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":null,"servers":[]}}]})", false},
        {"no servers", R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c"}}]})", false},
        {"port too big",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":65536,)"
         R"("enable":true}]}}]})",
         false},
        {"port negative",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":-1,)"
         R"("enable":true}]}}]})",
         false},
        {"port float",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":2223.0,)"
         R"("enable":true}]}}]})",
         false},
        {"retries too big",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],)"
         R"("options":{"initial_connection_max_retries":4294967296}}}]})",
         false},
        {"mode capital",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],)"
         R"("retries":{"default":{"mode":"Off"}}}}]})",
         false},
        {"proxy type capital",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],)"
         R"("proxy_hostnames":{"proxy_type":"Strict","proxy_map":[]}}}]})",
         false},
        {"null server", R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[null]}}]})",
         false},
        {"null map value",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],)"
         R"("network_data":{"translation_type":"x","address_map":{"a":null}}}}]})",
         false},
        {"string bool",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":1,)"
         R"("enable":"true"}]}}]})",
         false},
        {"array root", "[]", false},
        {"deep unknown", "{\"clusters\":[],\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}",
         false},
        {"deep logging",
         "{\"clusters\":[],\"logging\":" + std::string(1000, '[') + std::string(1000, ']') + "}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_config_text(c.text).has_value(), c.ok) << c.name;
    (void)block;
}

// An unknown member is skipped whatever its value, as long as the value is well-formed JSON: also
// a number beyond any floating-point range and a string with an unpaired surrogate escape. The
// model's own fields keep their rules, and malformed JSON fails wherever it stands.
TEST(ReadConfigText, UnknownMembersTakeAnyWellFormedValue) {
    const auto doc = [](const std::string& unknown) { return R"({"x":)" + unknown + R"(,"clusters":[]})"; };
    const auto server = [](const std::string& port, const std::string& members) {
        return R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h","port":)" +
               port + R"(,"enable":true)" + members + "}]}}]}";
    };
    const auto cluster = [](const std::string& members) {
        return R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[])" + members + "}}]}";
    };
    struct Case {
        std::string name;
        std::string text;
        bool ok;
    } cases[] = {
        {"huge exponent", doc("1e999"), true},
        {"huge negative", doc("-1E+400"), true},
        {"tiny", doc("1e-99999"), true},
        {"long integer", doc(std::string(400, '9')), true},
        {"long negative integer", doc("-" + std::string(400, '9')), true},
        {"nested huge", doc(R"({"y":[1e999,{"z":-1e999}]})"), true},
        {"huge in a server", server("1", R"(,"zz":1e999)"), true},
        {"huge in a cluster", cluster(R"(,"zz":[1e999])"), true},
        {"huge in options", cluster(R"(,"options":{"zz":1e999})"), true},
        {"lone high surrogate", doc(R"("\ud800")"), true},
        {"lone low surrogate", doc(R"("\uDC00")"), true},
        {"high then other escape", doc(R"("\ud800\u0041")"), true},
        {"two highs", doc(R"("\ud800\ud800")"), true},
        {"lone surrogate in a server", server("1", R"(,"s":"a\ud83d")"), true},
        {"lone surrogate as a key", R"({"\ud800":1,"clusters":[]})", true},
        {"lone surrogate as a key in a server", server("1", R"(,"\udfff":"\ud800")"), true},
        {"pair", doc(R"("\ud83d\ude00")"), true},
        {"huge port", server("1e999", ""), false},
        {"huge timeout", cluster(R"(,"options":{"client_execution_timeout_in_seconds":1e999})"), false},
        {"lone surrogate ca file",
         R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"\ud800","servers":[]}}]})", false},
        {"lone surrogate type",
         R"({"clusters":[{"type":"\udc00","cluster":{"hsm_ca_file":"c","servers":[]}}]})", false},
        {"lone surrogate optional text", cluster(R"(,"cluster_id":"\ud800")"), false},
        {"lone surrogate map value",
         cluster(R"(,"network_data":{"translation_type":"x","address_map":{"a":"\ud800"}})"), false},
        {"lone surrogate map key",
         cluster(R"(,"network_data":{"translation_type":"x","address_map":{"\ud800":"a"}})"), false},
        {"lone surrogate enumeration", cluster(R"(,"retries":{"default":{"mode":"\ud800"}})"), false},
        // Of a number only a value that fits is gathered; of a key or a name only a few bytes.
        {"port -0", server("-0", ""), true},
        {"port -0.0", server("-0.0", ""), false},
        {"port 0e0", server("0e0", ""), false},
        {"port beyond 64 bits", server("18446744073709551617", ""), false},
        {"largest timeout",
         cluster(R"(,"options":{"client_execution_timeout_in_seconds":18446744073709551615})"), true},
        {"timeout beyond 64 bits",
         cluster(R"(,"options":{"client_execution_timeout_in_seconds":18446744073709551616})"), false},
        {"long key that starts as a field's", "{\"clusters" + std::string(100, 's') + R"(":1,"clusters":[]})",
         true},
        {"only a long key that starts as a field's", "{\"clusters" + std::string(100, 's') + R"(":[]})",
         false},
        {"long name that starts as a mode's",
         cluster(R"(,"retries":{"default":{"mode":"standard)" + std::string(100, 'd') + "\"}}}"), false},
        // Malformed values fail also where nothing would read them.
        {"leading zero", doc("01"), false},
        {"plus sign", doc("+1"), false},
        {"bare fraction", doc(".5"), false},
        {"no fraction digits", doc("1."), false},
        {"no exponent digits", doc("1e"), false},
        {"lone minus", doc("-"), false},
        {"not a number", doc("NaN"), false},
        {"infinity", doc("Infinity"), false},
        {"single quotes", doc("'a'"), false},
        {"raw tab in a string", doc("\"a\tb\""), false},
        {"raw control in a string", doc("\"a\x01\""), false},
        {"invalid UTF-8", doc("\"\xff\""), false},
        {"overlong UTF-8", doc("\"\xc0\xaf\""), false},
        {"encoded surrogate", doc("\"\xed\xa0\x80\""), false},
        {"cut UTF-8", doc("\"\xe2\x82\""), false},
        {"unknown escape", doc(R"("\x")"), false},
        {"short unicode escape", doc(R"("\u12")"), false},
        {"bad hex", doc(R"("\u12g4")"), false},
        {"unclosed string", R"({"clusters":[],"x":"abc)", false},
        {"trailing comma in an object", R"({"clusters":[],})", false},
        {"trailing comma in an array", doc("[1,]"), false},
        {"missing comma", doc("[1 2]"), false},
        {"missing colon", R"({"clusters":[],"x" 1})", false},
        {"number key", R"({"clusters":[],1:2})", false},
        {"cut literal", doc("tru"), false},
        {"capital literal", doc("Null"), false},
        {"unclosed object", R"({"clusters":[])", false},
        {"unclosed array", doc("[1"), false},
        {"mismatched bracket", doc("[1}"), false},
        {"form feed as space", "{\f\"clusters\":[]}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(read_config_text(c.text).has_value(), c.ok) << c.name;

    // The escapes that do hold text decode exactly.
    auto config = read_config_text(
        R"({"clusters":[{"type":"\u00e9\ud83d\ude00\/\b\f\r\u0000","cluster":{"hsm_ca_file":"c",)"
        R"("servers":[]}}]})");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->clusters.at(0).type, std::string("\xc3\xa9\xf0\x9f\x98\x80/\b\f\r") + '\0');
}

TEST(ReadConfigText, ModelValues) {
    auto config = read_config_text(R"({"clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[],
        "options":{},"retries":{},"network_data":{"translation_type":"x","address_map":{"k":"1","k":"2"}}}}],
        "logging":{"log_type":"term","log_level":"WARN"}})");
    ASSERT_TRUE(config);
    const auto& cluster = config->clusters.at(0).cluster;
    EXPECT_EQ(cluster.options, Options{});
    EXPECT_EQ(cluster.retries, Retries{});
    EXPECT_EQ(cluster.network_data->address_map, (TextMap{{"k", "2"}}));
    EXPECT_EQ(config->logging, LogDetails(TermLogDetails{LogLevel::Warn}));

    // Inside the logging section an unknown member may hold anything; a field of the section that
    // holds an unpaired surrogate is a wrong type there, so the section is dropped.
    auto logging = read_config_text(
        R"({"clusters":[],"logging":{"x":"\ud800","\udc00":1e999,"log_type":"term","log_level":"debug"}})");
    ASSERT_TRUE(logging);
    EXPECT_EQ(logging->logging, LogDetails(TermLogDetails{LogLevel::Debug}));
    for (const char* text : {R"({"clusters":[],"logging":{"log_type":"file","log_file":"/l\ud800"}})",
                             R"({"clusters":[],"logging":{"log_type":"term","log_level":"\udbff"}})"}) {
        auto dropped = read_config_text(text);
        ASSERT_TRUE(dropped) << text;
        EXPECT_EQ(dropped->logging, std::nullopt) << text;
    }

    // Text that the model holds is kept whole, however long; a key of the logging section that only
    // starts as a field's is another member.
    const std::string q(300, 'q');
    const std::string text = R"({"clusters":[{"type":")" + q + R"(\u00e9","cluster":{"hsm_ca_file":")" + q +
                             R"(","servers":[],"network_data":{"translation_type":"x","address_map":{")" + q +
                             R"(":")" + q + R"("}}}}],"logging":{"log_type":"file","log_file":"/)" + q +
                             R"(","log_level)" + q + R"(":"none"}})";
    auto whole = read_config_text(text);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->clusters.at(0).type, q + "\xc3\xa9");
    EXPECT_EQ(whole->clusters.at(0).cluster.hsm_ca_file, q);
    EXPECT_EQ(whole->clusters.at(0).cluster.network_data->address_map, (TextMap{{q, q}}));
    EXPECT_EQ(whole->logging, LogDetails(FileLogDetails{"/" + q, LogLevel::Info, LogInterval::Daily}));
}

// The logging section's kind, level and interval are held only as far as a name goes, a level's
// leading zeros as one, and the path of a section that has none not at all: with no allocation
// above 16 KiB granted, a section whose texts run to 256 KiB reads as the short text of the same
// meaning does (each held whole would need more).
TEST(ReadConfigText, LoggingNamesAreHeldAsFarAsANameGoes) {
    constexpr std::size_t kBound = 16 << 10, kLong = 256 << 10;
    const std::string zeros(kLong, '0');
    std::string words, escaped_zeros;
    while (words.size() < kLong) words += "debug";
    for (std::size_t i = 0; i < kLong / 8; ++i) escaped_zeros += "\\u0030";
    const std::string path = "/" + std::string(kLong, 'p');
    const auto section = [](const std::string& members) {
        return R"({"clusters":[],"logging":{)" + members + "}}";
    };
    const struct {
        const char* name;
        std::string text;
        std::optional<LogDetails> expected;
    } cases[] = {
        {"a level after many zeros",
         section(R"("log_type":"file","log_file":"/l","log_level":")" + zeros + R"(2")"),
         FileLogDetails{"/l", LogLevel::Warn, LogInterval::Daily}},
        {"a level after a sign and many zeros",
         section(R"("log_type":"term","log_level":"+)" + zeros + R"(5")"), TermLogDetails{LogLevel::Trace}},
        {"a level after escaped zeros",
         section(R"("log_type":"term","log_level":")" + escaped_zeros + R"(4")"),
         TermLogDetails{LogLevel::Debug}},
        {"zeros alone", section(R"("log_type":"term","log_level":"+)" + zeros + R"(")"), std::nullopt},
        {"zeros and a name", section(R"("log_type":"term","log_level":")" + zeros + R"(info")"),
         std::nullopt},
        {"zeros after a digit", section(R"("log_type":"term","log_level":"1)" + zeros + R"(")"),
         std::nullopt},
        {"a name repeated", section(R"("log_type":"term","log_level":")" + words + R"(")"), std::nullopt},
        {"a long kind", section(R"("log_type":"term)" + words + R"(")"), std::nullopt},
        {"a long interval",
         section(R"("log_type":"file","log_file":"/l","log_interval":"daily)" + words + R"(")"),
         std::nullopt},
        {"the path of a terminal section", section(R"("log_type":"term","log_file":")" + path + R"(")"),
         TermLogDetails{LogLevel::Error}},
        {"the path of a section of no kind", section(R"("log_type":"none","log_file":")" + path + R"(")"),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<KeyvoraConfig> config;
        {
            const orv_kestro_test_util::LargestAllocation bound(kBound);
            if (auto read = read_config_text(c.text)) config = std::move(*read);
        }
        ASSERT_TRUE(config);
        EXPECT_EQ(config->logging, c.expected);
    }
}

// A logging section is read in one pass, in time linear in its size, and held in a few bytes
// whatever it repeats: of each field its first member, and whether another followed; a path that
// does not start with '/' as far as a name goes. With no allocation above 16 KiB granted, sections
// of 4 MiB of paths or level and path pairs before the kind, 16 MiB of a repeated field and
// relative paths (one of 64 MiB) each read as the section of one piece says (a field given twice
// drops the section, one its kind does not have does not), each well within a bound that a reader
// looking back over the members read so far misses by far.
TEST(ReadConfigText, LoggingSectionsAreReadInOnePassAndAFewBytes) {
    constexpr std::size_t kBound = 16 << 10;
    // A read of a MiB a second: a linear one goes tens of times faster even on a loaded sanitizer
    // build, one that looks back over the members read so far hundreds of times slower on 4 MiB.
    const auto within = [](std::size_t size) { return std::chrono::seconds(1 + (size >> 20)); };
    const FileLogDetails file{"/x"};
    const struct {
        const char* name;
        std::string head, piece, tail;  // the members: `piece` once, or repeated to `size` bytes
        std::size_t size;
        std::optional<LogDetails> once, many;
    } cases[] = {
        {"paths before a terminal kind", "", R"("log_file":"/x",)", R"("log_type":"term")", 4 << 20,
         TermLogDetails{}, TermLogDetails{}},
        {"paths before a file kind", "", R"("log_file":"/x",)", R"("log_type":"file")", 4 << 20, file,
         std::nullopt},
        {"levels and paths before the kind", "", R"("log_level":"3","log_file":"/x",)",
         R"("log_type":"file")", 4 << 20, file, std::nullopt},
        {"other members before the kind", "", R"("x":"/x",)", R"("log_type":"file","log_file":"/x")", 4 << 20,
         file, file},
        {"a level again and again", "", R"("log_level":"3",)", R"("log_type":"term")", 16 << 20,
         TermLogDetails{LogLevel::Info}, std::nullopt},
        {"an interval again and again in a terminal section", "", R"("log_interval":"daily",)",
         R"("log_type":"term")", 16 << 20, TermLogDetails{}, TermLogDetails{}},
        {"a relative path after a file kind", R"("log_type":"file","log_file":")", "rel/", R"(")", 64 << 20,
         std::nullopt, std::nullopt},
        {"a relative path before a file kind", R"("log_file":")", "rel/", R"(","log_type":"file")", 1 << 20,
         std::nullopt, std::nullopt},
        {"a relative path before a terminal kind", R"("log_file":")", "rel/", R"(","log_type":"term")",
         1 << 20, TermLogDetails{}, TermLogDetails{}},
    };
    const auto section = [](const std::string& members) {
        return R"({"clusters":[],"logging":{)" + members + "}}";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto once = read_config_text(section(c.head + c.piece + c.tail));
        ASSERT_TRUE(once);
        EXPECT_EQ(once->logging, c.once);

        std::string members = c.head;
        members.reserve(c.size + c.piece.size() + c.tail.size());
        while (members.size() < c.size) members += c.piece;
        const std::string text = section(members + c.tail);
        members = std::string();
        std::optional<KeyvoraConfig> config;
        const auto start = std::chrono::steady_clock::now();
        {
            const orv_kestro_test_util::LargestAllocation bound(kBound);
            if (auto read = read_config_text(text)) config = std::move(*read);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, within(text.size()));
        EXPECT_TRUE(config);  // the read held what it could not
        if (config) {
            EXPECT_EQ(config->logging, c.many);
        }
    }

    // Whether a path is kept whole is decided by its first character, also when escaped.
    const std::string rest(100, 'p');
    for (const char* slash : {R"(\/)", R"(\u002f)"}) {
        auto escaped =
            read_config_text(section(std::string(R"("log_type":"file","log_file":")") + slash + rest + "\""));
        ASSERT_TRUE(escaped) << slash;
        EXPECT_EQ(escaped->logging, LogDetails(FileLogDetails{"/" + rest})) << slash;
    }
}

TEST(Templates, ChosenByContainedName) {
    auto log_of = [](const std::string& exe) {
        auto config = read_config_text(default_config_template(exe));
        EXPECT_TRUE(config) << exe;
        return config->logging;
    };
    auto file = [](const char* client) {
        return LogDetails(FileLogDetails{std::string("/opt/keyvora/run/") + client + ".log"});
    };
    EXPECT_EQ(log_of("configure-ksp"), file("keyvora-pkcs11"));
    EXPECT_EQ(log_of("configure-jce.old"), file("keyvora-jce"));
    EXPECT_EQ(log_of("CONFIGURE-JCE"), file("keyvora-pkcs11"));
    EXPECT_EQ(log_of("configure-dyn-configure-jce"), LogDetails(TermLogDetails{}));
    auto provider = read_config_text(default_config_template("configure-openssl-provider"));
    auto dyn = read_config_text(default_config_template("configure-dyn"));
    EXPECT_EQ(provider->clusters, dyn->clusters);
    EXPECT_EQ(provider->logging, dyn->logging);
}

TEST(WriteConfigPretty, EmptyRecordsAndNulls) {
    KeyvoraConfig config;
    config.options = GlobalOptions{};
    std::string out;
    ASSERT_TRUE(write_config_pretty(config, out));
    EXPECT_EQ(out, "{\n  \"clusters\": [],\n  \"options\": {}\n}");

    KeyvoraCluster block{"hsm1", {}};
    block.cluster.hsm_ca_file = "c";
    block.cluster.options = Options{};
    block.cluster.retries = Retries{};
    config = KeyvoraConfig{{block}, std::nullopt, std::nullopt};
    ASSERT_TRUE(write_config_pretty(config, out));
    EXPECT_EQ(out, R"({
  "clusters": [
    {
      "type": "hsm1",
      "cluster": {
        "hsm_ca_file": "c",
        "servers": [],
        "options": {},
        "retries": {
          "default": null
        }
      }
    }
  ]
})");
    config.clusters[0].type = "bad \xff utf-8";
    EXPECT_FALSE(write_config_pretty(config, out));
}

// Memory that runs out anywhere in the rendering fails it, or it ends with the whole text: one
// refusal, and every request from one on, at each of its requests in turn (in a child, so that a
// process that stops fails its own row). The members of a tree that the rendering frees, at its end
// or on the way out of a failure, are freed without asking for memory.
TEST(WriteConfigPretty, MemoryThatRunsOutAnywhereFailsTheRenderingOrLeavesItWhole) {
    const auto config = read_config_text(R"({"clusters":[{"type":"hsm1","cluster":{
        "hsm_ca_file":"/ca.crt","cluster_id":"cluster-abc",
        "servers":[{"hostname":"10.0.0.1","port":2223,"enable":true},
                   {"hostname":"10.0.0.2","port":2223,"enable":false}],
        "options":{"cluster_info_file":"/info","pkcs_aes_key_wrap_mapping":{"a":"b","c":"d"}},
        "retries":{"default":{"mode":"standard"}},
        "network_data":{"translation_type":"nat","address_map":{"10.0.0.1":"192.0.2.1"}},
        "proxy_hostnames":{"proxy_type":"strict","proxy_map":[
            {"hsm_hostname":"10.0.0.1","proxy_hostname":"proxy.example"}]}}}],
        "options":{"validate_cluster_connection_at_init":true},
        "logging":{"log_type":"file","log_file":"/var/log/k.log","log_level":"info",
                   "log_interval":"daily"}})");
    ASSERT_TRUE(config);
    std::string whole;
    ASSERT_TRUE(write_config_pretty(*config, whole));
    using orv_kestro_test_util::Refused;
    for (const Refused refused : {Refused::One, Refused::FromThenOn}) {
        SCOPED_TRACE(refused == Refused::One ? "one refusal" : "refused from then on");
        const auto sweep = [&] {
            for (std::size_t n = 0;; ++n) {
                std::string out;
                bool rendered = false;
                bool made = false;
                {
                    const orv_kestro_test_util::RefusedAllocation refusal(
                        n, orv_kestro_test_util::Counted::All, refused);
                    rendered = write_config_pretty(*config, out);
                    made = refusal.made();
                }
                if (rendered && out != whole) _exit(2);
                if (!made) _exit(rendered ? 0 : 3);
            }
        };
        EXPECT_EXIT(sweep(), ::testing::ExitedWithCode(0), "");
    }
}

class Writer : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/configure-writer-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A table row's file: `keyvora.cfg` in a folder of the row's own holding `text` with `mode`,
    // with a second name `other.cfg` beside it when `hard_link`.
    fs::path row_file(std::size_t row, const std::string& text, mode_t mode, bool hard_link) {
        const fs::path sub = dir_ / ("d" + std::to_string(row));
        fs::create_directory(sub);
        const fs::path file = sub / "keyvora.cfg";
        std::ofstream(file) << text;
        ::chmod(file.c_str(), mode);
        if (hard_link) fs::create_hard_link(file, sub / "other.cfg");
        return file;
    }
    fs::path dir_;
};

TEST_F(Writer, InterruptedWriteKeepsTheOldFile) {
    const fs::path file = dir_ / "c.cfg";
    const std::string old = "{\"clusters\":[]}";
    std::ofstream(file) << old;
    KeyvoraConfig config;
    config.options = GlobalOptions{true};
    bool called = false;
    WriteFaults faults{.before_rename = [&] {
        called = true;
        // The complete new text is in a temporary file in the folder by now: one without a name yet
        // (open here, in the folder, "#<inode> (deleted)" to /proc), or, where the file system
        // refuses unnamed files, one beside the old file.
        std::size_t temps = 0;
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path() != file)
                temps += slurp(entry.path()).find("validate_cluster_connection_at_init") != std::string::npos;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ignored;
            const fs::path target = fs::read_symlink(entry.path(), ignored);
            if (target.parent_path() == dir_ && target.filename().string().starts_with("#"))
                temps += slurp(entry.path()).find("validate_cluster_connection_at_init") != std::string::npos;
        }
        EXPECT_EQ(temps, 1u);
        return false;
    }};
    auto result = write_config(file.string(), config, &faults);
    EXPECT_TRUE(called);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "Unable to write updated config to config file " + file.string() + ".");
    EXPECT_EQ(slurp(file), old);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);

    ASSERT_TRUE(write_config(file.string(), config));
    EXPECT_EQ(slurp(file),
              "{\n  \"clusters\": [],\n  \"options\": {\n    \"validate_cluster_connection_at_init\": true\n "
              " }\n}");
}

TEST_F(Writer, NewFileGetsCreationMode) {
    const fs::path file = dir_ / "new.cfg";
    mode_t old_mask = ::umask(027);
    auto result = write_config(file.string(), KeyvoraConfig{});
    ::umask(old_mask);
    ASSERT_TRUE(result);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A symbolic link is kept and the file it names written (created when missing); a file with a second
// hard link is rewritten in place, so both names see the new text.
TEST_F(Writer, LinksAreWrittenThrough) {
    const std::string text = "{\n  \"clusters\": []\n}";
    struct Case {
        const char* name;
        // Makes `file` a link of some kind; returns the other name it is known by.
        std::function<fs::path(const fs::path& dir, const fs::path& file)> link;
        bool symbolic;
    };
    const Case cases[] = {
        {"dangling symbolic link: target created",
         [](const fs::path& dir, const fs::path& file) {
             fs::create_directory(dir / "etc");
             fs::create_symlink("etc/real.cfg", file);  // relative to the link's directory
             return dir / "etc/real.cfg";
         },
         true},
        {"symbolic link to an existing file",
         [](const fs::path& dir, const fs::path& file) {
             fs::create_directory(dir / "etc");
             std::ofstream(dir / "etc/real.cfg") << "{\"clusters\":[{}]}";
             fs::create_symlink(dir / "etc/real.cfg", file);
             return dir / "etc/real.cfg";
         },
         true},
        {"chain of two symbolic links",
         [](const fs::path& dir, const fs::path& file) {
             fs::create_directory(dir / "etc");
             fs::create_symlink("real.cfg", dir / "etc/middle.cfg");
             fs::create_symlink(dir / "etc/middle.cfg", file);
             return dir / "etc/real.cfg";
         },
         true},
        {"two hard links",
         [](const fs::path& dir, const fs::path& file) {
             std::ofstream(dir / "other.cfg") << "{\"clusters\":[{}]}";
             fs::create_hard_link(dir / "other.cfg", file);
             return dir / "other.cfg";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir_ / "c.cfg";
        const fs::path other = c.link(dir_, file);
        ASSERT_TRUE(write_config(file.string(), KeyvoraConfig{}));
        EXPECT_EQ(fs::is_symlink(file), c.symbolic);
        EXPECT_EQ(slurp(file), text);
        EXPECT_EQ(slurp(other), text);
        if (!c.symbolic) {
            EXPECT_EQ(fs::hard_link_count(file), 2u);
        }
        fs::remove_all(dir_);
        fs::create_directory(dir_);
    }

    // A dangling link into a directory that does not exist: not found, and the link stays.
    const fs::path file = dir_ / "c.cfg";
    fs::create_symlink("missing/real.cfg", file);
    auto result = write_config(file.string(), KeyvoraConfig{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Unable to find config file " + file.string());
    EXPECT_TRUE(fs::is_symlink(file));
}

// Two runs writing one hard-linked file at once: each round ends with one run's whole text, never
// the shorter text over the start of the longer.
TEST_F(Writer, ConcurrentInPlaceWritersNeverMix) {
    const fs::path file = dir_ / "c.cfg";
    std::ofstream(file) << "{\"clusters\":[]}";
    fs::create_hard_link(file, dir_ / "other.cfg");
    // Texts of very different lengths.
    KeyvoraConfig configs[2];
    for (int i = 0; i < 2; ++i) {
        KeyvoraCluster block{"hsm1", {}};
        block.cluster.hsm_ca_file = std::string(i == 0 ? 64 * 1024 : 4 * 1024, i == 0 ? 'a' : 'b');
        configs[i].clusters = {block};
    }
    std::string texts[2];
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(write_config_pretty(configs[i], texts[i]));
    int mixed = 0;
    for (int round = 0; round < 300; ++round) {
        std::latch start(2);
        bool ok[2] = {false, false};
        auto writer = [&](int i) {
            start.arrive_and_wait();
            // Each run first renders the other's text too, so that both reach the file together.
            std::string scratch;
            write_config_pretty(configs[1 - i], scratch);
            ok[i] = write_config(file.string(), configs[i]).has_value();
        };
        std::thread a(writer, 0), b(writer, 1);
        a.join();
        b.join();
        ASSERT_TRUE(ok[0] && ok[1]) << "round " << round;
        const std::string now = slurp(file);
        mixed += now != texts[0] && now != texts[1];
    }
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(fs::hard_link_count(file), 2u);
}

// The in-place write waits for the exclusive advisory lock on the file, so a writer that holds it
// (another run, or the SDK writing a file of its own) finishes first. Here another process holds it
// until the write has found it held; then it lets go and the write goes through.
TEST_F(Writer, InPlaceWriteWaitsForTheFileLock) {
    const fs::path file = dir_ / "c.cfg";
    const std::string old = "{\"clusters\":[]}";
    std::ofstream(file) << old;
    fs::create_hard_link(file, dir_ / "other.cfg");
    orv_kestro_test_util::FileLockHolder holder(file.string(), LOCK_EX);
    ASSERT_TRUE(holder.held());
    int busy = 0;
    WriteFaults faults;
    faults.lock_wait = std::chrono::minutes(1);  // a stalled machine does not end the wait
    faults.lock_busy = [&] {
        if (++busy > 1) return;
        EXPECT_EQ(slurp(file), old) << "written while another writer held the lock";
        holder.release();
    };
    ASSERT_TRUE(write_config(file.string(), KeyvoraConfig{}, &faults));
    EXPECT_EQ(busy, 1);
    EXPECT_EQ(slurp(dir_ / "other.cfg"), "{\n  \"clusters\": []\n}");
}

// The written text of a configuration of one cluster whose servers are the four addresses
// `prefix`1 to `prefix`4.
std::string four_servers(const std::string& prefix) {
    std::string servers;
    for (int i = 1; i <= 4; ++i)
        servers += std::string(i > 1 ? "," : "") + R"({"hostname":")" + prefix + std::to_string(i) +
                   R"(","port":2223,"enable":true})";
    const auto config =
        read_config_text(R"({"clusters":[{"type":"hsm1","cluster":{"hsm_ca_file":"/ca","servers":[)" +
                         servers + R"(]}}],"logging":{"log_type":"file","log_file":"/log"}})");
    std::string text;
    if (config) write_config_pretty(*config, text);
    return text;
}

// The command line of the runs below: an edit that every configuration takes, of `file`.
std::vector<std::string> storage_edit_args(const fs::path& file) {
    return {"configure-pkcs11", "-p", file.string(), "--enable-certificate-storage"};
}

// What such a run makes of `text`, edited in the file `reference` (written first); empty when the
// run fails.
std::string storage_edit_of(const std::string& text, const fs::path& reference) {
    std::ofstream(reference) << text;
    std::ostringstream out, err;
    if (run_tool(RunContext{storage_edit_args(reference), "configure-pkcs11", nullptr, &out, &err}) != 0)
        return {};
    std::ifstream in(reference, std::ios::binary);
    std::stringstream edited;
    edited << in.rdbuf();
    return edited.str();
}

// What a run of the main flow in a child process gave: its exit code, what it printed, and how
// often it found the file's lock held elsewhere.
struct ChildRun {
    int code = -1;
    std::string err;
    int busy = 0;
};

// Runs the tool's main flow in a child process with the given lock hook (and a wait limit no stalled
// machine reaches), and the other fault points `more` sets: as the user "nobody" when `unprivileged`
// and the tests run as root.
ChildRun run_flow_in_child(const std::vector<std::string>& args, const std::function<void()>& on_busy,
                           bool unprivileged, const std::function<void(WriteFaults&)>& more = {}) {
    const auto child = orv_kestro_test_util::report_from_child(
        [&](std::string& report) {
            int busy = 0;
            WriteFaults faults;
            faults.lock_wait = std::chrono::minutes(1);
            faults.lock_busy = [&] {
                ++busy;
                on_busy();
            };
            if (more) more(faults);
            std::ostringstream out, err;
            const int code = run_tool(RunContext{args, args.front(), nullptr, &out, &err, &faults});
            report = std::to_string(busy) + "\n" + err.str();
            return code;
        },
        unprivileged);
    ChildRun ran;
    if (child.status < 0) return ran;
    ran.code = WIFEXITED(child.status) ? WEXITSTATUS(child.status) : 128 + WTERMSIG(child.status);
    const auto line = child.report.find('\n');
    if (line != std::string::npos) {
        ran.busy = std::stoi(child.report.substr(0, line));
        ran.err = child.report.substr(line + 1);
    }
    return ran;
}

// An in-place write that finds the file's lock held elsewhere (the file has two names, so the write
// opens it by name and waits for the lock) checks once it holds the lock that the name still leads
// to the file: the name renamed over, removed, or a symbolic link on the way pointed elsewhere while
// it waited, it writes nothing, to neither file, and fails with the replaced-name error.
TEST_F(Writer, AnInPlaceWriteWritesNothingWhenTheNameChangedDuringItsWaitForTheLock) {
    const std::string old = "{\"clusters\":[]}", fresh_text = "{\"fresh\":1}";
    const char* acts[] = {"renamed over", "removed", "link pointed elsewhere"};
    for (std::size_t i = 0; i < std::size(acts); ++i) {
        const std::string act = acts[i];
        SCOPED_TRACE(act);
        const fs::path file = row_file(i, old, 0644, true);
        const fs::path sub = file.parent_path(), fresh = sub / "fresh.cfg";
        std::ofstream(fresh) << fresh_text;
        fs::path path = file;
        if (act == "link pointed elsewhere") {
            path = sub / "link.cfg";
            fs::create_symlink("keyvora.cfg", path);
        }
        orv_kestro_test_util::FileLockHolder holder(file.string(), LOCK_EX);
        ASSERT_TRUE(holder.held());
        int busy = 0;
        WriteFaults faults;
        faults.lock_wait = std::chrono::minutes(1);  // a stalled machine does not end the wait
        faults.lock_busy = [&] {
            if (++busy > 1) return;
            if (act == "renamed over") {
                fs::rename(fresh, file);
            } else if (act == "removed") {
                fs::remove(file);
            } else {
                fs::create_symlink("fresh.cfg", sub / "link.new");
                fs::rename(sub / "link.new", path);
            }
            holder.release();
        };
        const auto written = write_config(path.string(), KeyvoraConfig{}, &faults);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display(), "Config file " + path.string() +
                                                 " was replaced or removed during the run; the updated "
                                                 "config was not written.");
        EXPECT_EQ(busy, 1);
        EXPECT_EQ(slurp(sub / "other.cfg"), old);
        if (act == "removed") {
            EXPECT_FALSE(fs::exists(file));
        } else {
            EXPECT_EQ(slurp(path), fresh_text);
        }
    }
}

// An in-place rewrite whose read of the old text fails: a text too big to hold in memory (ENOMEM)
// could not be put back after a failure part way, so nothing is written; any other failure (a file
// that may be written but not read) leaves no old text to put back, and the write goes ahead.
TEST_F(Writer, AnInPlaceWriteWithoutRoomForTheOldTextWritesNothing) {
    const std::string old = "{\"clusters\":[]}", written = "{\n  \"clusters\": []\n}";
    const struct {
        int error;
        bool writes;
    } cases[] = {{ENOMEM, false}, {EIO, true}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].error);
        const fs::path file = row_file(i, old, 0644, true);
        WriteFaults faults;
        faults.old_text_error = cases[i].error;
        const auto result = write_config(file.string(), KeyvoraConfig{}, &faults);
        EXPECT_EQ(result.has_value(), cases[i].writes);
        if (!result) {
            EXPECT_EQ(result.error().display(),
                      "Unable to write updated config to config file " + file.string() + ".");
        }
        const std::string& expected = cases[i].writes ? written : old;
        EXPECT_EQ(slurp(file), expected);
        EXPECT_EQ(slurp(file.parent_path() / "other.cfg"), expected);
    }
}

// Memory that runs out in the read fails it as any fault of the text does, and in the rendering of
// the write as a rendering that fails: each with the step's own text, the file untouched, whether
// it is to be replaced or rewritten in place. A path of 256 KiB cannot be held with no allocation
// above 64 KiB granted.
TEST_F(Writer, MemoryThatRunsOutFailsTheReadAndTheRenderingWithTheirOwnTexts) {
    constexpr std::size_t kBound = 64 << 10;
    const std::string path = "/" + std::string(256 << 10, 'p');
    const std::string text =
        R"({"clusters":[{"type":"hsm1","cluster":{"hsm_ca_file":")" + path + R"(","servers":[]}}]})";
    for (const bool hard_link : {false, true}) {
        SCOPED_TRACE(hard_link ? "rewritten in place" : "replaced");
        const fs::path file = row_file(hard_link ? 1 : 0, text, 0644, hard_link);
        std::optional<std::string> read_error;
        {
            const orv_kestro_test_util::LargestAllocation bound(kBound);
            auto read = read_config(file.string(), "configure-pkcs11");
            if (!read) read_error = read.error().display();
        }
        EXPECT_EQ(read_error,
                  "Unable to read config JSON. Caused by: Config does not satisfy the required "
                  "KeyvoraConfig data structure.");

        auto read = read_config(file.string(), "configure-pkcs11");
        ASSERT_TRUE(read);
        EXPECT_EQ(read->config.clusters.at(0).cluster.hsm_ca_file, path);
        std::optional<std::string> write_error;
        {
            const orv_kestro_test_util::LargestAllocation bound(kBound);
            auto written = write_config(file.string(), read->config, nullptr, &read->file);
            if (!written) write_error = written.error().display();
        }
        EXPECT_EQ(write_error, "Unable to write config JSON to " + file.string() +
                                   ". Caused by: Unable to convert updated config to string.");
        EXPECT_EQ(slurp(file), text);
        if (hard_link) {
            EXPECT_EQ(slurp(file.parent_path() / "other.cfg"), text);
        }
        EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
                  hard_link ? 2 : 1);
    }
}

// A run reads the file under its lock: the exclusive lock when the file will be rewritten in place
// (taken before the read and kept through the write), a shared one when it will be replaced. Another
// process here holds the exclusive lock part way through an in-place write of the file, its new text
// (the same shape as the old, other addresses) half over the old; the run starts, finds the lock
// held, and only then does that writer finish and let go. The file ends with the writer's whole text
// plus the run's edit, never the writer's new start over the old tail.
TEST_F(Writer, ARunReadsUnderTheLockOfAWriterPartWayThroughTheFile) {
    const bool root = ::geteuid() == 0;
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                              fs::perms::group_read | fs::perms::group_exec);
    const std::string old_text = four_servers("10.0.0."), new_text = four_servers("10.0.1.");
    ASSERT_FALSE(old_text.empty());
    ASSERT_EQ(old_text.size(), new_text.size());
    const std::vector<std::string> edit = {"--enable-certificate-storage"};

    // The bytes the edit makes of the writer's text, made by a run on a file of its own.
    const fs::path reference = dir_ / "reference.cfg";
    std::ofstream(reference) << new_text;
    std::vector<std::string> reference_args = {"configure-pkcs11", "-p", reference.string()};
    reference_args.insert(reference_args.end(), edit.begin(), edit.end());
    std::ostringstream out, err;
    ASSERT_EQ(run_tool(RunContext{reference_args, "configure-pkcs11", nullptr, &out, &err}), 0) << err.str();
    const std::string expected = slurp(reference);
    ASSERT_NE(expected.find("\"certificate_storage\": true"), std::string::npos);

    struct Case {
        const char* name;
        bool hard_link;
        bool locked_directory;  // not writable by the user who runs the flow
        bool replaced;          // the run gives the path a new file
    } cases[] = {
        {"two hard links: in place", true, false, false},
        {"directory the user may not write: in place", false, true, false},
        {"one name: replaced", false, false, true},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path file = row_file(i, old_text, 0646, c.hard_link);
        const fs::path sub = file.parent_path();
        if (c.locked_directory) {
            if (root) {
                const auto [uid, gid] = orv_kestro_test_util::other_user();
                ASSERT_EQ(::chown(file.c_str(), uid, gid), 0);
            }
            ::chmod(sub.c_str(), 0555);
        }
        struct stat before {};
        ASSERT_EQ(::stat(file.c_str(), &before), 0);

        orv_kestro_test_util::FileLockHolder writer(file.string(), std::string_view(new_text));
        ASSERT_TRUE(writer.held());
        ASSERT_NE(slurp(file), old_text);  // part way: the new start over the old tail
        std::vector<std::string> args = {"configure-pkcs11", "-p", file.string()};
        args.insert(args.end(), edit.begin(), edit.end());
        const ChildRun ran = run_flow_in_child(
            args, [&] { writer.let_go(); }, c.locked_directory);
        writer.release();

        EXPECT_EQ(ran.code, 0) << ran.err;
        EXPECT_EQ(ran.err, "");
        EXPECT_GE(ran.busy, 1) << "the run never found the writer's lock";
        EXPECT_EQ(slurp(file), expected);
        if (c.hard_link) {
            EXPECT_EQ(slurp(sub / "other.cfg"), expected);
        }
        struct stat after {};
        ASSERT_EQ(::stat(file.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
        ::chmod(sub.c_str(), 0755);
    }
}

// A lock held elsewhere past the wait limit through a read-only descriptor, as any user who may
// read the file can hold one (here an exclusive one, with no wait at all): a run that replaces the
// file reads it without the lock and lands its edit; a run that rewrites it in place (two hard
// links) gives up with the write error and leaves the file as it was.
TEST_F(Writer, ALockHeldElsewhereStopsOnlyAnInPlaceRun) {
    const std::string old = four_servers("10.0.0.");
    ASSERT_FALSE(old.empty());
    const std::string edited = storage_edit_of(old, dir_ / "reference.cfg");
    ASSERT_FALSE(edited.empty());

    struct Case {
        const char* name;
        bool hard_link;
        int code;
    } cases[] = {
        {"one name: replaced", false, 0},
        {"two hard links: in place", true, 65},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const fs::path file = row_file(i, old, 0644, c.hard_link);
        const fs::path sub = file.parent_path();
        orv_kestro_test_util::FileLockHolder holder(file.string(), LOCK_EX);
        ASSERT_TRUE(holder.held());
        int busy = 0;
        WriteFaults faults;
        faults.lock_wait = std::chrono::milliseconds(0);
        faults.lock_busy = [&] { ++busy; };
        std::ostringstream run_out, run_err;
        const int code = run_tool(
            RunContext{storage_edit_args(file), "configure-pkcs11", nullptr, &run_out, &run_err, &faults});
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(busy, 1);
        if (c.code == 0) {
            EXPECT_EQ(run_err.str(), "");
            EXPECT_EQ(slurp(file), edited);
        } else {
            EXPECT_EQ(run_err.str(),
                      "Unable to write updated config to config file " + file.string() + ".\n");
            EXPECT_EQ(slurp(file), old);
            EXPECT_EQ(slurp(sub / "other.cfg"), old);
        }
    }
}

// A run's read meets another file renamed over the name (another program saving it whole): as the
// run opens the file it will rewrite in place (it has two names), or while the run waits for that
// file's lock. The run opens the name again and edits what the name leads to now, so the other
// program's text is the one edited; the file the name led to before keeps its text.
TEST_F(Writer, AReadThatMeetsARenameEditsWhatTheNameLeadsToNow) {
    const std::string old = four_servers("10.0.0."), fresh_text = four_servers("10.0.2.");
    ASSERT_FALSE(old.empty());
    const std::string expected = storage_edit_of(fresh_text, dir_ / "reference.cfg");
    ASSERT_FALSE(expected.empty());
    const std::string points[] = {"as the file is opened for the in-place write", "during the lock's wait"};
    for (std::size_t i = 0; i < std::size(points); ++i) {
        const std::string& point = points[i];
        SCOPED_TRACE(point);
        const fs::path file = row_file(i, old, 0644, true);
        const fs::path sub = file.parent_path();
        std::ofstream(sub / "fresh.cfg") << fresh_text;
        auto rename_fresh = [&] {
            if (fs::exists(sub / "fresh.cfg")) fs::rename(sub / "fresh.cfg", file);
        };
        std::unique_ptr<orv_kestro_test_util::FileLockHolder> holder;
        WriteFaults faults;
        faults.lock_wait = std::chrono::minutes(1);  // a stalled machine does not end the wait
        if (point == "during the lock's wait") {
            holder = std::make_unique<orv_kestro_test_util::FileLockHolder>(file.string(), LOCK_EX);
            ASSERT_TRUE(holder->held());
            faults.lock_busy = [&] {
                rename_fresh();
                holder->release();
            };
        } else {
            faults.before_read_open = rename_fresh;
        }
        std::ostringstream run_out, run_err;
        const int code = run_tool(
            RunContext{storage_edit_args(file), "configure-pkcs11", nullptr, &run_out, &run_err, &faults});
        EXPECT_EQ(code, 0) << run_err.str();
        EXPECT_EQ(run_err.str(), "");
        EXPECT_EQ(slurp(file), expected);
        EXPECT_EQ(slurp(sub / "other.cfg"), old);
    }
}

// The directory of a replacing write is made unwritable just before the rename (by the run's
// user, whom the permission binds). The temporary file, unnamed so far, cannot be given its name
// there, so none is left, and the file is rewritten in place, as one that may be written but not
// replaced. A temporary named from the start (where the file system refuses unnamed files) can be
// neither renamed nor removed: the run fails with exit 65 and says where it is.
TEST_F(Writer, ADirectoryMadeUnwritableBeforeTheRenameLeavesNoTemporaryUnsaid) {
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec |
                              fs::perms::group_read | fs::perms::group_exec);
    const std::string old = four_servers("10.0.0.");
    ASSERT_FALSE(old.empty());
    const std::string edited = storage_edit_of(old, dir_ / "reference.cfg");
    ASSERT_FALSE(edited.empty());
    const auto [uid, gid] = orv_kestro_test_util::other_user();
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary" : "unnamed temporary");
        const fs::path file = row_file(named ? 1 : 0, old, 0644, false);
        const fs::path sub = file.parent_path();
        ASSERT_EQ(::chmod(sub.c_str(), 0755), 0);
        for (const auto& p : {sub, file}) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0);
        const ChildRun ran = run_flow_in_child(
            storage_edit_args(file), [] {}, true,
            [&](WriteFaults& faults) {
                faults.named_temporary = named;
                faults.before_rename = [&] { return ::chmod(sub.c_str(), 0555) == 0; };
            });
        ::chmod(sub.c_str(), 0755);
        std::vector<std::string> left;
        for (const auto& e : fs::directory_iterator(sub))
            if (e.path() != file) left.push_back(e.path().string());
        if (!named) {
            EXPECT_EQ(ran.code, 0) << ran.err;
            EXPECT_EQ(ran.err, "");
            EXPECT_EQ(slurp(file), edited);
            EXPECT_EQ(left, std::vector<std::string>{});
        } else {
            EXPECT_EQ(ran.code, 65);
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(ran.err, "Unable to write updated config to config file " + file.string() +
                                   ". Its temporary file " + left[0] +
                                   ", which holds the updated config, could not be removed.\n");
            EXPECT_EQ(slurp(left[0]), edited);
            EXPECT_EQ(slurp(file), old);
        }
    }
}

// Runs killed just before the rename of their temporary (named from the start, as where the file
// system refuses unnamed ones) leave it behind, with the updated config; the next run that writes
// the file removes them, whether it replaces the file or rewrites it in place through the file it
// held from its read (the file given a second name).
TEST_F(Writer, ARunRemovesTheTemporariesThatKilledRunsLeft) {
    const std::string old = four_servers("10.0.0.");
    ASSERT_FALSE(old.empty());
    const std::string edited = storage_edit_of(old, dir_ / "reference.cfg");
    ASSERT_FALSE(edited.empty());
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "the next run in place" : "the next run replaces the file");
        const fs::path file = row_file(in_place ? 1 : 0, old, 0644, false), sub = file.parent_path();
        for (int i = 0; i < 2; ++i) {
            const ChildRun ran = run_flow_in_child(
                storage_edit_args(file), [] {}, false,
                [](WriteFaults& faults) {
                    faults.named_temporary = true;
                    faults.before_rename = [] {
                        ::kill(::getpid(), SIGKILL);
                        return true;
                    };
                });
            EXPECT_EQ(ran.code, 128 + SIGKILL);
        }
        std::vector<fs::path> left;
        for (const auto& e : fs::directory_iterator(sub))
            if (e.path() != file) left.push_back(e.path());
        ASSERT_EQ(left.size(), 2u);
        for (const auto& temporary : left) EXPECT_EQ(slurp(temporary), edited);
        std::vector<std::string> expected = {"keyvora.cfg"};
        if (in_place) {
            fs::create_hard_link(file, sub / "other.cfg");
            expected.push_back("other.cfg");
        }
        std::ostringstream out, err;
        EXPECT_EQ(run_tool(RunContext{storage_edit_args(file), "configure-pkcs11", nullptr, &out, &err}), 0)
            << err.str();
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(sub)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, expected);
        EXPECT_EQ(slurp(file), edited);
        if (in_place) {
            EXPECT_EQ(slurp(sub / "other.cfg"), edited);
        }
    }
}

TEST_F(Writer, NonRegularTargetsAreRefused) {
    auto result = write_config(dir_.string(), KeyvoraConfig{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "Unable to write updated config to config file " + dir_.string() + ".");
}

// The reader of a file takes it through one buffer of 8192 bytes, front to back. These tests feed it a
// pipe (named by its /proc/self/fd entry) that already holds the whole text and has no writer left:
// what the pipe still holds afterwards is what the reader did not read.
constexpr std::size_t kReadBuffer = 8192;

struct PipeRead {
    std::expected<ReadConfig, ConfigFileError> result;
    std::size_t left = 0;  // bytes the reader left in the pipe
};

PipeRead read_through_pipe(const std::string& text) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);  // a text too long for the pipe fails here, never waits
    if (text.size() > 65536) ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(text.size()));
    const ssize_t written = ::write(fds[1], text.data(), text.size());
    ::close(fds[1]);
    EXPECT_EQ(written, static_cast<ssize_t>(text.size()));
    PipeRead out{read_config("/proc/self/fd/" + std::to_string(fds[0]), "configure-pkcs11")};
    int left = -1;
    EXPECT_EQ(::ioctl(fds[0], FIONREAD, &left), 0);
    out.left = static_cast<std::size_t>(left);
    ::close(fds[0]);
    return out;
}

bool same_config(const KeyvoraConfig& a, const KeyvoraConfig& b) {
    return a.clusters == b.clusters && a.options == b.options && a.logging == b.logging;
}

// The first byte that cannot continue the text ends the read: nothing past the buffer that holds it
// is read, also within a long string. Whitespace after the value is read to the end.
TEST(StreamReader, StopsAtTheFirstByteThatCannotContinue) {
    const std::string config =
        R"({"clusters":[{"type":"hsm1","cluster":{"hsm_ca_file":"/ca","servers":[]}}]})";
    const std::string blanks = [] {
        std::string b;
        while (b.size() < 60000) b += "  \t \r\n";
        return b;
    }();
    const std::string long_unknown = R"({"clusters":[],"x":")" + std::string(20000, 'a');
    const std::string long_tail = std::string(60000, 'a') + "\"}";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::size_t fault;  // offset of the first byte that cannot continue the text
    } cases[] = {
        {"zeros", std::string(65536, '\0'), false, 0},
        {"byte-order mark, then blanks", "\xEF\xBB\xBF" + blanks, false, 0},
        {"a stray byte after the value", config + "\n," + blanks, false, config.size() + 1},
        {"a control character in the third buffer", long_unknown + "\x01" + blanks, false,
         long_unknown.size()},
        // A string is checked as its bytes come: UTF-8 that breaks off early in a long one ends it.
        {"a byte that is never UTF-8 early in a long string", long_unknown + "\xff" + long_tail, false,
         long_unknown.size()},
        {"a character cut early in a long string", long_unknown + "\xe2\x82" + long_tail, false,
         long_unknown.size() + 2},
        {"a surrogate encoded early in a long string", long_unknown + "\xed\xa0\x80" + long_tail, false,
         long_unknown.size() + 1},
        {"a second value after blanks", config + blanks + "{}" + blanks, false,
         config.size() + blanks.size()},
        {"blanks to the end", config + blanks, true, 0},
        {"a stray byte at the very end", config + blanks + "x", false, config.size() + blanks.size()},
    };
    for (const auto& c : cases) {
        const auto read = read_through_pipe(c.text);
        EXPECT_EQ(read.result.has_value(), c.ok) << c.name;
        const std::size_t consumed = c.text.size() - read.left;
        if (c.ok) {
            EXPECT_EQ(consumed, c.text.size()) << c.name;
        } else {
            EXPECT_LE(consumed, c.fault + kReadBuffer) << c.name;
            EXPECT_EQ(read.result.error().display(),
                      "Unable to read config JSON. Caused by: Config does not satisfy the required "
                      "KeyvoraConfig data structure.")
                << c.name;
        }
        EXPECT_EQ(read_config_text(c.text).has_value(), c.ok) << c.name;
    }
}

// Files read by `read_config`, in the folder of a `Writer` test.
class FileReader : public Writer {};

// Every token read across a refill of the buffer (at 8192 and at 16384 bytes, cut at each of its
// bytes) reads as the text reader reads it from memory, from a file and from a pipe alike; a token
// that fails stops the read within a buffer of it.
TEST_F(FileReader, TokensAcrossTheReadBufferReadAsInMemory) {
    const std::string type = R"("clusters":[{"type":)";
    const std::string type_end = R"(,"cluster":{"hsm_ca_file":"c","servers":[]}}]})";
    const std::string server =
        R"("clusters":[{"type":"t","cluster":{"hsm_ca_file":"c","servers":[{"hostname":"h",)";
    const std::string port = server + R"("port":)";
    const std::string port_end = R"(,"enable":true}]}}]})";
    const std::string enable = server + R"("port":1,"enable":)";
    const std::string enable_end = "}]}}]}";
    const std::string unknown = R"("x":)";
    const std::string unknown_end = R"(,"clusters":[]})";
    const std::string logging = R"("clusters":[],"logging":{"log_type":"file","log_file":)";
    const std::string logging_end = "}}";
    struct Case {
        const char* name;
        std::string before;
        std::string token;  // the bytes placed across the boundary
        std::string after;
        bool ok;
    } cases[] = {
        {"string with escapes and UTF-8", type, "\"a\\u00e9\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\\n\\\"z\"",
         type_end, true},
        {"surrogate pair", type, R"("\uD83D\uDE00")", type_end, true},
        {"two surrogate pairs", type, R"("\ud83d\ude00\udbff\udfff")", type_end, true},
        {"unpaired surrogate in a field", type, R"("\ud83d\u0041")", type_end, false},
        {"unpaired surrogate, unknown member", unknown, R"("\ud83d\u0041")", unknown_end, true},
        {"low before high, unknown member", unknown, R"("\udc00\ud800")", unknown_end, true},
        {"unpaired surrogate as a key", "\"clusters\":[],", R"("\ud800":1)", "}", true},
        {"surrogate then a bad escape", unknown, R"("\ud83d\u12g4")", unknown_end, false},
        {"cut UTF-8", unknown, "\"\xe2\x82\"", unknown_end, false},
        {"control character", type,
         "\"ab\x01"
         "cd\"",
         type_end, false},
        {"true", enable, "true", enable_end, true},
        {"false", enable, "false", enable_end, true},
        {"null", "\"clusters\":[],\"options\":", "null", "}", true},
        {"broken literal", enable, "trux", enable_end, false},
        {"port", port, "2223", port_end, true},
        {"largest port", port, "65535", port_end, true},
        {"port too big", port, "65536", port_end, false},
        {"number with fraction and exponent", unknown, "-12345.678e+90", unknown_end, true},
        {"number without exponent digits", unknown, "-12345.678e+", unknown_end, false},
        {"logging file", logging, R"("/l\u00e9og")", logging_end, true},
    };
    const fs::path file = dir_ / "c.cfg";
    const std::string trailer(24576, ' ');
    for (const auto& c : cases) {
        for (const std::size_t boundary : {kReadBuffer, 2 * kReadBuffer}) {
            for (std::size_t cut = 0; cut <= c.token.size(); ++cut) {
                // The token starts `cut` bytes before the boundary.
                const std::string head = R"({"pad":")";
                const std::size_t pad = boundary - cut - head.size() - 2 - c.before.size();
                const std::string text =
                    head + std::string(pad, 'p') + "\"," + c.before + c.token + c.after + trailer;
                ASSERT_EQ(text.find(c.token), boundary - cut);
                const std::string what =
                    std::string(c.name) + " at " + std::to_string(boundary) + "-" + std::to_string(cut);
                const auto memory = read_config_text(text);
                EXPECT_EQ(memory.has_value(), c.ok) << what;
                std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
                const auto from_file = read_config(file.string(), "configure-pkcs11");
                const auto from_pipe = read_through_pipe(text);
                EXPECT_EQ(from_file.has_value(), c.ok) << what;
                EXPECT_EQ(from_pipe.result.has_value(), c.ok) << what;
                if (c.ok && memory && from_file && from_pipe.result) {
                    EXPECT_TRUE(same_config(from_file->config, *memory)) << what;
                    EXPECT_TRUE(same_config(from_pipe.result->config, *memory)) << what;
                    EXPECT_EQ(from_pipe.left, 0u) << what;
                } else if (!c.ok) {
                    EXPECT_LE(text.size() - from_pipe.left, boundary + c.token.size() + 1 + kReadBuffer)
                        << what;
                }
            }
        }
    }
}

// A logging field's text that the section refuses is quoted in its event as far as 64 bytes go, cut
// where a character starts, also as the file reader keeps it: a character of two, three or four
// bytes across byte 64 of the path, the level or the interval is left out whole, and every quote is
// UTF-8.
TEST_F(FileReader, LoggingEventsQuoteWholeCharactersOfTheFile) {
    const fs::path file = dir_ / "keyvora.cfg";
    const struct {
        const char* field;
        std::string before;  // the section's members before the field
        std::string event;   // the event's text before the quote
        std::string after;   // and after it
    } fields[] = {
        {"log_file", R"("log_type":"file",)", "log file must be an absolute path. Found ", ""},
        {"log_level", R"("log_type":"term",)", "Invalid value ",
         ". Error expected a level number from 1 to 5 or one of trace, debug, info, warn, error"},
        {"log_interval", R"("log_type":"file","log_file":"/l",)",
         "The log rotation interval must be daily, hourly, or never. Found: ", ""},
    };
    const std::string characters[] = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
    for (const auto& field : fields) {
        for (const std::string& character : characters) {
            // Each start from which the character reaches past byte 64.
            for (std::size_t start = 65 - character.size(); start < 64; ++start) {
                SCOPED_TRACE(std::string(field.field) + ", " + std::to_string(character.size()) +
                             " bytes from byte " + std::to_string(start));
                const std::string text = std::string(start, 'r') + character + std::string(100, 'r');
                std::ofstream(file, std::ios::trunc) << R"({"clusters":[],"logging":{)" << field.before << '"'
                                                     << field.field << R"(":")" << text << R"("}})";
                orv_kestro_types::tracing::CapturingSubscriber events;
                const orv_kestro_types::tracing::ScopedSubscriber scope(events);
                const auto read = read_config(file.string(), "configure-pkcs11");
                ASSERT_TRUE(read);
                EXPECT_FALSE(read->config.logging);
                const auto all = events.events();
                ASSERT_EQ(all.size(), 1u);
                EXPECT_TRUE(orv_kestro_types::is_utf8(all[0].message));
                EXPECT_EQ(all[0].message, field.event + std::string(start, 'r') + field.after);
            }
        }
    }
}

}  // namespace
}  // namespace configure
