/*
 * Checks how the tool turns command-line text into values, from single words up to whole command
 * lines. The value parsers are tested directly with tables of accepted and refused text, the
 * refusals mostly by their exact message. The executable's name decides the default configuration
 * path and the option set, and the last test feeds the definition from `build_command` to
 * `parse_command_line`, then reads the result through the getters. Splitting a word into items and
 * judging those items are separate stages, so a command line can parse although a value parser
 * would refuse its items.
 */
#include "configure/validators.hpp"

#include <gtest/gtest.h>

#include "configure/command_line.hpp"
#include "configure/exe_name.hpp"

namespace configure {
namespace {

// The whole text has to be a number: one leading '+' and leading zeros are fine, spaces, units and
// other notations are not. Zero is refused after the number is read, so "+0" and "000" get the
// zero message and not the one for malformed text.
TEST(ParseTimeout, StrictDecimalSeconds) {
    struct Case {
        std::string text;
        // Set for accepted text; when empty, `error` holds the expected message. The largest
        // accepted value is 2^64 - 1, and one more overflows and is reported like malformed text.
        std::optional<std::uint64_t> seconds;
        std::string error;
    } cases[] = {
        {"30", 30, ""},
        {"+30", 30, ""},
        {"030", 30, ""},
        {"18446744073709551615", 18446744073709551615ull, ""},
        {"0", {}, "Timeout cannot be 0 seconds"},
        {"+0", {}, "Timeout cannot be 0 seconds"},
        {"000", {}, "Timeout cannot be 0 seconds"},
        {"18446744073709551616", {}, "Invalid timeout value"},
        {"", {}, "Invalid timeout value"},
        {"+", {}, "Invalid timeout value"},
        {"-", {}, "Invalid timeout value"},
        {"-5", {}, "Invalid timeout value"},
        {" 5", {}, "Invalid timeout value"},
        {"5 ", {}, "Invalid timeout value"},
        {"30s", {}, "Invalid timeout value"},
        {"1e3", {}, "Invalid timeout value"},
        {"0x10", {}, "Invalid timeout value"},
    };
    for (const auto& c : cases) {
        auto got = parse_timeout(c.text);
        if (c.seconds) {
            ASSERT_TRUE(got.has_value()) << c.text;
            EXPECT_EQ(*got, *c.seconds);
        } else {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error(), c.error) << c.text;
        }
    }
}

// Unlike the timeout, zero is a valid value here. The upper limit is 2^32 - 1, and the next number
// is refused, not wrapped to 0.
TEST(ParseU32, DecimalRangeOnly) {
    EXPECT_EQ(parse_u32("0"), 0u);
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    for (std::string bad : {"4294967296", "-1", "0x10", " 7", "7 ", "", "+"})
        EXPECT_FALSE(parse_u32(bad).has_value()) << bad;
}

TEST(PatternValidators, AddressAndClusterId) {
    for (std::string ok : {"10.0.0.1", "fe80::1", "hsm1.example"})
        EXPECT_TRUE(parse_hsm_address(ok).has_value()) << ok;
    // The pattern has to cover the whole text, so a trailing space or newline is refused. Hyphens,
    // underscores, brackets, a zone suffix and non-ASCII letters are refused as well, and every
    // refusal carries the same message.
    for (std::string bad :
         {"[fe80::1]", "my-hsm", "", "10.0.0.1 ", "10.0.0.1\n", "a_b", "fe80::1%eth0", "h\xc3\xa9"})
        EXPECT_EQ(parse_hsm_address(bad).error(), "Should be a valid HSM address") << bad;
    EXPECT_TRUE(parse_cluster_id("cluster-1a2B").has_value());
    // The prefix is case-sensitive, needs something after its hyphen and allows no second hyphen;
    // text before the prefix or a newline at the end also fails.
    for (std::string bad :
         {"Cluster-1a", "cluster-", "cluster-1a-2b", "cluster_1a", "cluster-1a\n", "xcluster-1"})
        EXPECT_EQ(parse_cluster_id(bad).error(), "Should be a valid cluster id") << bad;
}

TEST(ParseAesKeyWrapMapping, ItemsAndFailures) {
    using Items = std::vector<std::string>;
    EXPECT_EQ(parse_aes_key_wrap_mapping(Items{"CKM_AES_KEY_WRAP=NO_PADDING"}),
              (provider_config::TextMap{{"CKM_AES_KEY_WRAP", "NO_PADDING"}}));
    // A repeated key is no error: the later item replaces the earlier, leaving one entry.
    EXPECT_EQ(
        parse_aes_key_wrap_mapping(Items{"CKM_AES_KEY_WRAP=NO_PADDING", "CKM_AES_KEY_WRAP=PKCS5_PADDING"}),
        (provider_config::TextMap{{"CKM_AES_KEY_WRAP", "PKCS5_PADDING"}}));
    // An item must split at '=' into exactly two parts: one part lacks a value, three are too
    // many. Both parts are then compared exactly, with no trimming or case folding, and that
    // failure quotes the whole item.
    struct Case {
        std::string item;
        std::string error;
    } cases[] = {
        {"CKM_AES_KEY_WRAP", "Expected value not found"},
        {"CKM_AES_KEY_WRAP=NO_PADDING=X", "Extra key/value pair(s) were found."},
        {"ckm_aes_key_wrap=NO_PADDING",
         "Expected padding type key or value not found in: ckm_aes_key_wrap=NO_PADDING"},
        {"CKM_AES_KEY_WRAP= NO_PADDING",
         "Expected padding type key or value not found in: CKM_AES_KEY_WRAP= NO_PADDING"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_aes_key_wrap_mapping(Items{c.item}).error(), c.error) << c.item;
}

TEST(ParseProxies, PairsInEitherOrder) {
    using Items = std::vector<std::string>;
    using provider_config::ProxyEntry;
    // The entry holds the HSM's host name first and the proxy's second, whichever came first in
    // the item.
    EXPECT_EQ(parse_proxies(Items{"proxy-hostname=P,hsm-hostname=H"}), (std::vector<ProxyEntry>{{"H", "P"}}));
    // Empty host names are accepted; only the two keys have to be there.
    EXPECT_EQ(parse_proxies(Items{"hsm-hostname=,proxy-hostname="}), (std::vector<ProxyEntry>{{"", ""}}));
    // Identical items stay as two entries, in contrast to the key-wrap mapping, where a repeated
    // key collapses.
    EXPECT_EQ(
        parse_proxies(Items{"hsm-hostname=H,proxy-hostname=P", "hsm-hostname=H,proxy-hostname=P"})->size(),
        2u);
    // The number of parts is checked before the keys: a single pair lacks a value, and a third
    // pair is reported as extra whatever its key. Two pairs with a repeated or differently cased
    // key fail because one of the two expected names is missing.
    struct Case {
        std::string item;
        std::string error;
    } cases[] = {
        {"hsm-hostname=H", "Expected value not found"},
        {"hsm-hostname=H,proxy-hostname=P,x=y", "Extra key/value pair(s) were found."},
        {"hsm-hostname=H,hsm-hostname=P",
         "Expected hsm-hostname or proxy-hostname value missing in: hsm-hostname=H,hsm-hostname=P"},
        {"HSM-hostname=H,proxy-hostname=P",
         "Expected hsm-hostname or proxy-hostname value missing in: HSM-hostname=H,proxy-hostname=P"},
        {"hsm-hostname,proxy-hostname=P", "Expected value not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_proxies(Items{c.item}).error(), c.error) << c.item;
}

TEST(ExecutableName, ClientNameAndDefaultPath) {
    EXPECT_EQ(default_path_for("configure-pkcs11"), "/opt/keyvora/etc/keyvora-pkcs11.cfg");
    EXPECT_EQ(default_path_for("configure"), "/opt/keyvora/etc/keyvora.cfg");
    // Each "configure" in the name is replaced, not just the first. Nothing is cut off the end
    // either, so ".old" below stays in front of the added ".cfg".
    EXPECT_EQ(client_name_for("configure-configure-cli"), "keyvora-keyvora-cli");
    EXPECT_EQ(default_path_for("configure-jce.old"), "/opt/keyvora/etc/keyvora-jce.old.cfg");
}

TEST(ExecutableName, Utf8Check) {
    // Empty text is valid, and the others cover sequences of one to four bytes.
    for (std::string ok : {"", "abc", "h\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"})
        EXPECT_TRUE(is_valid_utf8(ok));
    // In order: a byte that UTF-8 never uses, an overlong form of '/', a surrogate, a code point
    // above U+10FFFF, and a three-byte sequence cut short.
    for (std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"})
        EXPECT_FALSE(is_valid_utf8(bad));
}

// The end of the name selects the set, so "my-configure-jce" counts as "configure-jce", while
// "configure-jce2" and the bare "cli" fall back to the common 37 options. In each row the
// exemptions are four fewer than the options, so a new option normally changes both numbers.
TEST(BuildCommand, OptionSetsBySuffix) {
    struct Case {
        std::string name;
        std::size_t options;
        std::string first;
        std::size_t subcommands;
        std::size_t exemptions;
    } cases[] = {
        {"configure-pkcs11", 42, "disable-certificate-storage", 2, 38},
        {"configure-cli", 37, "address", 2, 33},
        {"configure-jce", 39, "enable-clear-key-extraction-in-software", 0, 35},
        {"my-configure-jce", 39, "enable-clear-key-extraction-in-software", 0, 35},
        {"configure-jce2", 37, "address", 0, 33},
        {"configure-ksp", 39, "address", 0, 35},
        {"configure-openssl-provider", 41, "address", 0, 37},
        {"configure-dyn", 37, "address", 0, 33},
        {"configure", 37, "address", 0, 33},
        {"cli", 37, "address", 0, 33},
    };
    for (const auto& c : cases) {
        auto def = build_command(c.name);
        EXPECT_EQ(def.options.size(), c.options) << c.name;
        // The PKCS #11 and JCE sets put an option of their own before the common ones; the other
        // sets still begin with "address".
        EXPECT_EQ(def.options.front().id, c.first) << c.name;
        EXPECT_EQ(def.subcommands.size(), c.subcommands) << c.name;
        EXPECT_EQ(def.required_unless_any.size(), c.exemptions) << c.name;
    }
    EXPECT_EQ(build_command("configure-openssl-provider").options.back().id,
              "disable-standalone-mode-for-tls");
}

TEST(ParseCommandLine, ValuesAndRelations) {
    auto def = build_command("configure-pkcs11");
    // Puts the program name in front, because the parser expects it as the first argument.
    auto parse = [&def](std::vector<std::string> args) {
        args.insert(args.begin(), "configure-pkcs11");
        return parse_command_line(def, args);
    };
    // "-a" takes words until the next option, giving two addresses from two words, whereas the
    // mapping gets its two items from one word split at the comma.
    auto ok = parse({"-a", "10.0.0.1", "10.0.0.2", "--aes-key-wrap-mapping",
                     "CKM_AES_KEY_WRAP=NO_PADDING,CKM_AES_KEY_WRAP_PAD=ZERO_PADDING"});
    ASSERT_TRUE(ok.result) << ok.err;
    EXPECT_EQ(get_addresses(*ok.result), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(ok.result->values("aes-key-wrap-mapping")->size(), 2u);

    // A configuration path alone is refused in the next list, yet it is enough for
    // "remove-cluster" and becomes valid at the top level beside a real setting. Zero retries are
    // accepted, unlike a zero timeout.
    for (auto args : std::vector<std::vector<std::string>>{{"--log-level", "info"},
                                                           {"-p", "F", "--hsm-ca-cert", "x"},
                                                           {"--cluster-id", "cluster-abc", "--region", "r"},
                                                           {"remove-cluster", "-p", "F"},
                                                           {"add-cluster", "-a", "h"},
                                                           {"--initial-connection-max-retries", "0"}})
        EXPECT_TRUE(parse(args).result) << args[0] << ": " << parse(args).err;
    // These fail because an option lacks its companion, nothing is left to configure, "-p" comes
    // twice or stands before the subcommand, or the mapping has three items.
    for (auto args :
         std::vector<std::vector<std::string>>{{"--region", "r"},
                                               {"--endpoint", "e"},
                                               {"-p", "F"},
                                               {"--proxies", "x"},
                                               {"--server-client-cert-file", "c"},
                                               {"--client-key-hsm-tls-file", "k"},
                                               {"-p", "F", "add-cluster", "--cluster-id", "cluster-abc"},
                                               {"--aes-key-wrap-mapping", "a,b,c"},
                                               {"-p", "F", "-p", "G", "--log-level", "info"}}) {
        auto r = parse(args);
        EXPECT_FALSE(r.result) << args[0];
        EXPECT_EQ(r.exit_code, 2) << args[0];
    }
    // The key-wrap mapping splits at every ',', empty items included, and counts items, not words.
    struct Split {
        // One or two items in total are allowed. "A,,B" makes three (A, empty, B), and so do the
        // words "A" and "," (A, empty, empty), while a single empty word is one empty item and
        // passes.
        std::vector<std::string> words;
        std::vector<std::string> items;  // empty: refused with exit status 2
    } splits[] = {
        {{"A=B,"}, {"A=B", ""}},          {{",A=B"}, {"", "A=B"}}, {{","}, {"", ""}},  {{""}, {""}},
        {{"A=B", "C=D"}, {"A=B", "C=D"}}, {{"A,,B"}, {}},          {{"A,B", "C"}, {}}, {{"A", ","}, {}},
    };
    for (const auto& c : splits) {
        std::vector<std::string> args{"--aes-key-wrap-mapping"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        auto r = parse(args);
        if (c.items.empty()) {
            EXPECT_FALSE(r.result) << c.words[0];
            EXPECT_EQ(r.exit_code, 2) << c.words[0];
        } else {
            ASSERT_TRUE(r.result) << c.words[0] << ": " << r.err;
            // Only the splitting is checked here. Items such as "" or "A=B" get through, and it is
            // `parse_aes_key_wrap_mapping` that judges their content.
            EXPECT_EQ(*r.result->values("aes-key-wrap-mapping"), c.items) << c.words[0];
        }
    }

    // A switch takes no value, also not one joined by '='.
    for (std::string word : {"--disable-key-availability-check=true", "--enable-key-availability-check=",
                             "--disable-certificate-storage=false", "--enable-ecdh-digest-kdf=1"}) {
        auto r = parse({word});
        EXPECT_FALSE(r.result) << word;
        EXPECT_EQ(r.exit_code, 2) << word;
        // The message has to name the switch as typed up to the '=', for example
        // "--enable-ecdh-digest-kdf" for the last word.
        EXPECT_NE(r.err.find(word.substr(0, word.find('='))), std::string::npos) << r.err;
    }
    // A value option still takes its value after '='.
    EXPECT_EQ(get_optional_value(*parse({"--log-file=/a=b"}).result, "log-file"), "/a=b");

    auto sub = parse({"remove-cluster", "-p", "F"});
    ASSERT_TRUE(sub.result);
    EXPECT_EQ(sub.result->subcommand, "remove-cluster");
    // The path was given after the subcommand, and the same getter finds it there.
    EXPECT_EQ(get_config_path(*sub.result), "F");
    // The answer is given in terms of the first name: the enabling switch yields false, meaning
    // not disabled.
    EXPECT_EQ(get_switch_pair(*parse({"--enable-key-availability-check"}).result,
                              "disable-key-availability-check", "enable-key-availability-check"),
              false);
}

}  // namespace
}  // namespace configure
