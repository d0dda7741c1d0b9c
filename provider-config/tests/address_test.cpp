/*
 * Pins down which host, host and port, and proxy type texts are accepted, and which error a
 * rejected one yields. Each table holds inputs with the expected outcome and is run by a single
 * loop that prints the input on failure. The rows sit mostly at limits, such as the longest label,
 * the highest port and the exact number of IPv6 groups.
 */
#include "provider_config/address.hpp"

#include <gtest/gtest.h>

namespace provider_config {
namespace {

TEST(HostnameConforms, Rfc1123Rule) {
    const std::string label63(63, 'a');
    // Three labels of 63 with their dots take 192 characters, and 61 more make 253, the longest
    // accepted name. Adding one "b" leaves the last label valid at 62, so that row fails on total
    // length alone.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    struct Case {
        std::string host;
        bool ok;
    } cases[] = {
        {"a", true},     {label63, true},        {label63 + "a", false},
        {name253, true}, {name253 + "b", false}, {"a-b.c", true},
        {"-ab", false},  {"ab-", false},         {"a_b", false},
        {"", false},     {".a", false},          {"a.", false},
        {"a..b", false}, {"10.0.0.1", true},     {"A.B", true},
        {"a:b", false},  {"h\xc3\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hostname_conforms(c.host), c.ok) << c.host;
}

TEST(ValidateHostname, FallsBackToIpv6Text) {
    // The rows with 8 and 9 groups mark the upper limit, and the mixed row shows a dotted tail
    // counting as two. Brackets, a zone suffix and a leading space are refused because the text
    // must be the bare address.
    struct Case {
        std::string host;
        bool ok;
    } cases[] = {
        {"fe80::1", true},
        {"::ffff:10.0.0.1", true},
        {"1:2:3:4:5:6:7:8", true},
        {"::", true},
        {"1:2:3:4:5:6:1.2.3.4", true},
        {"[fe80::1]", false},
        {"fe80::1%eth0", false},
        {"", false},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1::2::3", false},
        {"::ffff:10.0.0.01", false},
        {"12345::1", false},
        {"10.0.0.1", true},
        {" fe80::1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(validate_hostname(c.host).has_value(), c.ok) << c.host;
}

TEST(SplitHostPort, HostAndPortParts) {
    using K = AddressError::Kind;
    // Exactly one of ok and error is set in each row, and the loop chooses its branch by ok.
    struct Case {
        std::string input;
        std::optional<HostPort> ok;
        std::optional<AddressError> error;
    } cases[] = {
        {"proxy", HostPort{"proxy", std::nullopt}, {}},
        {"proxy:8080", HostPort{"proxy", 8080}, {}},
        {":8080", HostPort{std::nullopt, 8080}, {}},
        {"proxy:", HostPort{"proxy", std::nullopt}, {}},
        {":", HostPort{}, {}},
        {"h:0", HostPort{"h", 0}, {}},
        {"h:65535", HostPort{"h", 65535}, {}},
        {"h:+80", HostPort{"h", 80}, {}},
        {"h:65536", {}, AddressError(K::InvalidPort, "65536")},
        {"h:-1", {}, AddressError(K::InvalidPort, "-1")},
        {"h:+", {}, AddressError(K::InvalidPort, "+")},
        {"a:b:c", {}, AddressError(K::NotCorrectlyFormatted, "a:b:c")},
        {"bad_host:x", {}, AddressError(K::InvalidHostname, "bad_host")},
        {"", {}, AddressError(K::NotCorrectlyFormatted, "")},
    };
    for (const auto& c : cases) {
        auto got = split_host_port(c.input);
        if (c.ok) {
            // ASSERT stops the test here, since reading the value of a failed result in the next
            // line would be undefined.
            ASSERT_TRUE(got.has_value()) << c.input;
            EXPECT_EQ(*got, *c.ok) << c.input;
        } else {
            ASSERT_FALSE(got.has_value()) << c.input;
            // Compares the whole error, so both the kind and the quoted text count: "h:65536" must
            // report "65536", not the full input.
            EXPECT_EQ(got.error(), *c.error) << c.input;
        }
    }
    // With an empty input the message keeps its fixed parts, so the colon, the space and the final
    // period stand together.
    EXPECT_EQ(split_host_port("").error().display(), "Address not correctly formatted: .");
    EXPECT_EQ(split_host_port("bad_host:1").error().display(), "Invalid hostname provided: bad_host.");
}

TEST(ParseProxyType, ExactSpellingsOnly) {
    EXPECT_EQ(parse_proxy_type("passthrough"), ProxyType::Passthrough);
    EXPECT_EQ(parse_proxy_type("strict"), ProxyType::Strict);
    EXPECT_EQ(parse_proxy_type("loose"), ProxyType::Loose);
    // Names are neither trimmed nor case folded.
    for (std::string bad : {"Passthrough", " loose", ""})
        EXPECT_FALSE(parse_proxy_type(bad).has_value()) << bad;
    EXPECT_EQ(parse_proxy_type("").error().display(),
              "Invalid proxy type provided: . The valid values are loose, passthrough, strict.");
}

}  // namespace
}  // namespace provider_config
