// The option tables of every executable name.
#include "configure/command_line.hpp"

namespace configure {
namespace {

// Base builder for the options that are typed by a long name. The id doubles as that name, so
// "region" is typed as --region and looked up as "region". Value count and check keep the
// OptionDef defaults unless the caller changes them afterwards, and an empty value_name makes
// define() leave the type name unset.
OptionDef value(std::string id, std::string value_name, bool shown, std::string help) {
    OptionDef o;
    // This copy has to come before id is moved from; with the two lines swapped, the long name
    // would be read from a moved-from string.
    o.long_name = id;
    o.id = std::move(id);
    o.value_name = std::move(value_name);
    o.shown = shown;
    o.help = std::move(help);
    return o;
}

// An option whose value must come from a fixed list. value_check() uses the list twice: as the
// accepted set, compared exactly and therefore case-sensitively, and as help text, where {"term",
// "file"} appears as {term,file}.
OptionDef choice(std::string id, std::string value_name, std::vector<std::string> possible,
                 std::string help) {
    OptionDef o = value(std::move(id), std::move(value_name), true, std::move(help));
    o.check = ValueCheck::PossibleValues;
    o.possible_values = std::move(possible);
    return o;
}

// An option that takes no value. The conflicts are ids without dashes, and each must exist in the
// same command, because define() looks it up with at(), which throws for an unknown id. Naming the
// opponent on one side is enough, since CLI11 records an exclusion on both options; several
// enable/disable pairs below rely on this.
OptionDef flag(std::string id, bool shown, std::string help, std::vector<std::string> conflicts = {}) {
    OptionDef o = value(std::move(id), "", shown, std::move(help));
    o.values = ValueCount::Switch;
    o.conflicts = std::move(conflicts);
    return o;
}

// Adds a one-way dependency: giving o without other is an error, while other alone stays valid.
// Two options that must come together therefore have to require each other. Taking and returning
// the option by value lets a call wrap another builder directly.
OptionDef with_requires(OptionDef o, std::string other) {
    o.requires_.push_back(std::move(other));
    return o;
}

// There is no long name here, so the option is typed as -a and error messages call it -a, while
// "address" is just the lookup key. One occurrence takes several addresses, as in "-a A B"; a
// second -a is refused after parsing.
OptionDef address_option(bool shown) {
    OptionDef o;
    o.id = "address";
    o.short_name = 'a';
    o.value_name = "HSM ENI IP";
    o.values = ValueCount::OneOrMore;
    o.check = ValueCheck::HsmAddress;
    o.shown = shown;
    o.help = "The address of the HSM instance";
    return o;
}

// Also short-name only: -p on the command line, "path" when get_config_path() reads it.
OptionDef path_option() {
    OptionDef o;
    o.id = "path";
    o.short_name = 'p';
    o.value_name = "<CONFIG FILE PATH>";
    o.shown = false;
    o.help = "Sets path to the config file";
    return o;
}

// Conflicts are left to the caller because they depend on the command: remove-cluster has no
// address option, and naming one there would make define() throw.
OptionDef cluster_id_option(std::string help) {
    OptionDef o = value("cluster-id", "CLUSTER ID", true, std::move(help));
    o.check = ValueCheck::ClusterId;
    return o;
}

// Forms an all-or-nothing pair with proxies_option(), as each requires the other. A command that
// includes one must include both, or define() cannot resolve the missing partner.
OptionDef proxy_type_option() {
    return with_requires(
        value("proxy-type", "PROXY TYPE", false,
              "The proxy type to map the HSM ENI hostnames to proxy hostnames. The possible values are "
              "passthrough, loose and strict."),
        "proxies");
}

// Several mappings may follow a single --proxies. Their syntax is not checked during the command
// line parse but later, when get_proxies() is called.
OptionDef proxies_option(std::string help) {
    OptionDef o = with_requires(
        value("proxies", "Hsm Hostnames/IPs mapping to Proxy Hostnames/IPs", false, std::move(help)),
        "proxy-type");
    o.values = ValueCount::OneOrMore;
    return o;
}

// Shared by the top-level table and add-cluster, so a change of wording here reaches both.
const char* const kServerCertHelp = "The client certificate used for TLS client-server mutual authentication";
const char* const kServerKeyHelp = "The client private key used for TLS client-server mutual authentication";
const char* const kHsmCertHelp = "The client certificate used for TLS client-hsm mutual authentication";
const char* const kHsmKeyHelp = "The client private key used for TLS client-hsm mutual authentication";
const char* const kClusterIdHelp = "The id of the cluster containing the HSM instance(s)";

// The part of the table that does not depend on the executable name. build_command() puts
// tool-specific options before or after it, and that order is also the order in which define()
// registers them and parse_command_line() looks for repeats.
std::vector<OptionDef> common_options() {
    std::vector<OptionDef> o;
    o.push_back(address_option(true));
    o.push_back(proxy_type_option());
    o.push_back(
        proxies_option("The mapping of HSM Hostnames/IP Addresses to the proxy Hostnames/IP Addresses."));
    // Certificate and key require each other, so giving one file without its partner ends the
    // parse with an error.
    o.push_back(
        with_requires(value("server-client-cert-file", "CLIENT CERTIFICATE FILE", false, kServerCertHelp),
                      "server-client-key-file"));
    o.push_back(with_requires(value("server-client-key-file", "CLIENT KEY FILE", false, kServerKeyHelp),
                              "server-client-cert-file"));
    OptionDef cluster_id = cluster_id_option(kClusterIdHelp);
    // Refuses --cluster-id together with -a. The address option above lists no conflict itself;
    // the exclusion still works in both directions.
    cluster_id.conflicts = {"address"};
    o.push_back(cluster_id);
    o.push_back(flag("disable-key-availability-check", true, "Disables key availability check during key use",
                     {"enable-key-availability-check"}));
    o.push_back(flag("enable-key-availability-check", true, "Enables key availability check during key use"));
    o.push_back(flag("disable-key-availability-check-at-creation", false,
                     "Disables key availability check during key creation",
                     {"enable-key-availability-check-at-creation"}));
    o.push_back(flag("enable-key-availability-check-at-creation", false,
                     "Enables key availability check during key creation"));
    o.push_back(flag("disable-3des-key-reuse", false,
                     "Disables triple Des key reuse even after the key usage limit.",
                     {"enable-3des-key-reuse"}));
    o.push_back(
        flag("enable-3des-key-reuse", false, "Enables triple Des key reuse even after the key usage limit."));
    o.push_back(flag("disable-validate-key-at-init", true,
                     "Disables parameter validation during initialization of crypto operations",
                     {"enable-validate-key-at-init"}));
    o.push_back(flag("enable-validate-key-at-init", true,
                     "Enables parameter validation during initialization of crypto operations"));
    o.push_back(flag("use-static-object-handle", false, "Use static object handle for all operations",
                     {"not-use-static-object-handle"}));
    OptionDef timeout = value("client-execution-timeout-in-seconds", "", false,
                              "Set default timeout for client side execution of an operation in seconds");
    // parse_timeout() only accepts or refuses the text during the parse. The result keeps the
    // string as typed, so whoever reads it has to convert it again.
    timeout.check = ValueCheck::Timeout;
    o.push_back(timeout);
    o.push_back(flag("not-use-static-object-handle", false, "Do not use static object handle"));
    o.push_back(value("endpoint", "ENDPOINT", true, "Specify the Orv Keyvora API Endpoint"));
    o.push_back(path_option());
    o.push_back(value("region", "REGION", true, "The region of the cluster"));
    o.push_back(value("hsm-ca-cert", "HSM CA CERTIFICATE FILE", true, "The HSM CA certificate file"));
    o.push_back(choice("log-type", "LOG TYPE", {"term", "file"}, "The log type"));
    o.push_back(value("log-file", "LOG FILE", true, "The log file"));
    o.push_back(
        choice("log-level", "LOG LEVEL", {"error", "warn", "info", "debug", "trace"}, "The logging level"));
    o.push_back(
        choice("log-rotation", "LOG ROTATION", {"never", "hourly", "daily"}, "The log rotation interval"));
    o.push_back(flag("disable-ecdh-without-kdf", false, "Disables ECDH without key derivation function",
                     {"enable-ecdh-without-kdf"}));
    o.push_back(flag("enable-ecdh-without-kdf", false, "Enables ECDH without key derivation function"));
    o.push_back(flag("disable-basic-constraints-validation", false,
                     "Disables basic constraints validation for client certificate",
                     {"enable-basic-constraints-validation"}));
    o.push_back(flag("enable-basic-constraints-validation", false,
                     "Enables basic constraints validation for client certificate"));
    o.push_back(choice("default-retry-mode", "RETRY MODE", {"off", "standard"},
                       "The default method of retry to use for certain non-terminal failures"));
    // A second certificate and key pair, for the connection to the HSM. It is independent of the
    // server-client pair: either pair can be given without the other.
    o.push_back(with_requires(
        value("client-cert-hsm-tls-file", "CLIENT CERTIFICATE HSM TLS FILE", true, kHsmCertHelp),
        "client-key-hsm-tls-file"));
    o.push_back(with_requires(value("client-key-hsm-tls-file", "CLIENT KEY HSM TLS FILE", true, kHsmKeyHelp),
                              "client-cert-hsm-tls-file"));
    o.push_back(flag("disable-validate-cluster-connection-at-init", false,
                     "Do not check cluster connections on application start up",
                     {"enable-validate-cluster-connection-at-init"}));
    o.push_back(flag("enable-validate-cluster-connection-at-init", false,
                     "Check cluster connections on application start up"));
    OptionDef retries = value("initial-connection-max-retries", "", false,
                              "Maximum number of retries during initial connection to HSMs");
    // Like the timeout, this is checked as a number but handed on as text.
    retries.check = ValueCheck::U32;
    o.push_back(retries);
    // Here both sides name each other. That has the same effect as naming the opponent once,
    // because repeating an exclusion is harmless.
    o.push_back(flag("enable-ecdsa-with-weak-hash-function", false,
                     "Enables the use of weak hash functions for ECDSA",
                     {"disable-ecdsa-with-weak-hash-function"}));
    o.push_back(flag("disable-ecdsa-with-weak-hash-function", false,
                     "Disables the use of weak hash functions for ECDSA",
                     {"enable-ecdsa-with-weak-hash-function"}));
    return o;
}

// The extra options of the PKCS #11 tool, which build_command() places ahead of the common ones.
std::vector<OptionDef> pkcs11_options() {
    OptionDef mapping =
        value("aes-key-wrap-mapping", "", false,
              "Enables mapping of CKM_AES_KEY_WRAP and CKM_AES_KEY_WRAP_PAD. Possible values are "
              "NO_PADDING, ZERO_PADDING, or PKCS5_PADDING. Usage: --aes-key-wrap-mapping "
              "CKM_AES_KEY_WRAP=NO_PADDING");
    // Accepts one or two items, either as separate words or joined by a comma.
    // "CKM_AES_KEY_WRAP=NO_PADDING,CKM_AES_KEY_WRAP_PAD=ZERO_PADDING" is one word but two items.
    // Their content is examined later, by get_key_wrap_mapping().
    mapping.values = ValueCount::OneOrTwoCommaSplit;
    return {
        flag("disable-certificate-storage", true, "Disables Certificate Storage",
             {"enable-certificate-storage"}),
        flag("enable-certificate-storage", true, "Enables Certificate Storage"),
        mapping,
        flag("disable-ecdh-digest-kdf", false, "Disables ECDH with digest key derivation function",
             {"enable-ecdh-digest-kdf"}),
        flag("enable-ecdh-digest-kdf", false, "Enables ECDH with digest key derivation function"),
    };
}

// A switch pair has three states: first given, second given, or neither. get_switch_pair() turns
// them into true, false and no value, so leaving both out is different from typing the disabling
// one.
std::vector<OptionDef> jce_options() {
    return {
        flag("enable-clear-key-extraction-in-software", false,
             "Allows secret keys to be extracted into software.",
             {"disable-clear-key-extraction-in-software"}),
        flag("disable-clear-key-extraction-in-software", false,
             "Prevents secret keys from being extracted into software.",
             {"enable-clear-key-extraction-in-software"}),
    };
}

std::vector<OptionDef> ksp_options() {
    return {
        flag("enable-sdk3-compatibility-mode", true, "Enables key file usage for KSP",
             {"disable-sdk3-compatibility-mode"}),
        flag("disable-sdk3-compatibility-mode", true, "Disables key file usage for KSP"),
    };
}

// Two independent pairs: the exclusions hold within a pair, so a switch for software keys can be
// combined with one for standalone mode.
std::vector<OptionDef> openssl_provider_options() {
    return {
        flag("enable-ephemeral-software-keys-for-tls", false, "Enables ephemeral software keys for TLS",
             {"disable-ephemeral-software-keys-for-tls"}),
        flag("disable-ephemeral-software-keys-for-tls", false, "Disables ephemeral software keys for TLS",
             {"enable-ephemeral-software-keys-for-tls"}),
        flag("enable-standalone-mode-for-tls", false, "Enables standalone mode for TLS",
             {"disable-standalone-mode-for-tls"}),
        flag("disable-standalone-mode-for-tls", false, "Disables standalone mode for TLS",
             {"enable-standalone-mode-for-tls"}),
    };
}

// The subcommand has its own table and its own required-option rule; nothing is inherited from the
// top level. An option meant for both places, such as hsm-ca-cert, has to be added in both.
CommandDef add_cluster_command() {
    CommandDef c;
    c.name = "add-cluster";
    c.about = "Adds a new cluster to the configuration";
    OptionDef cluster_id = cluster_id_option(kClusterIdHelp);
    // Together with required_option and required_unless_any below, this conflict means exactly one
    // of --cluster-id and -a is accepted: both together are excluded, and neither fails the
    // required check.
    cluster_id.conflicts = {"address"};
    c.options.push_back(cluster_id);
    OptionDef address = address_option(false);
    address.conflicts = {"cluster-id"};
    c.options.push_back(address);
    c.options.push_back(proxy_type_option());
    c.options.push_back(
        proxies_option("The mapping of HSM Hostnames/IPs addresses to the proxy Hostnames/IPs addresses."));
    // Region and endpoint are tied to the cluster id here, unlike at the top level. Since the
    // cluster id excludes -a, neither of them can be combined with addresses.
    c.options.push_back(
        with_requires(value("region", "REGION", true, "The region of the cluster"), "cluster-id"));
    c.options.push_back(with_requires(
        value("endpoint", "ENDPOINT", true, "Specify the Orv Keyvora API Endpoint"), "cluster-id"));
    c.options.push_back(value("hsm-ca-cert", "HSM CA CERTIFICATE FILE", true, "The HSM CA certificate file"));
    c.options.push_back(
        with_requires(value("server-client-cert-file", "CLIENT CERTIFICATE FILE", false, kServerCertHelp),
                      "server-client-key-file"));
    c.options.push_back(
        with_requires(value("server-client-key-file", "CLIENT KEY FILE", false, kServerKeyHelp),
                      "server-client-cert-file"));
    c.options.push_back(path_option());
    c.options.push_back(with_requires(
        value("client-cert-hsm-tls-file", "CLIENT CERTIFICATE HSM TLS FILE", true, kHsmCertHelp),
        "client-key-hsm-tls-file"));
    c.options.push_back(
        with_requires(value("client-key-hsm-tls-file", "CLIENT KEY HSM TLS FILE", true, kHsmKeyHelp),
                      "client-cert-hsm-tls-file"));
    // When neither is given, the error message names this option, as "--cluster-id <CLUSTER ID>".
    // The id must be present in options, because the message is built from its definition.
    c.required_option = "cluster-id";
    c.required_unless_any = {"address"};
    return c;
}

CommandDef remove_cluster_command() {
    CommandDef c;
    c.name = "remove-cluster";
    c.about = "Removes all cluster entries with the given cluster id from the configuration";
    c.options.push_back(cluster_id_option("The id of the cluster to remove from the configuration"));
    c.options.push_back(path_option());
    return c;
}

}  // namespace

// Searches by id, not by what the user types: "address" is found although it is typed as -a. The
// pointer refers into options, so adding to that vector may invalidate it. An unknown id gives
// nullptr.
const OptionDef* CommandDef::find(std::string_view id) const {
    for (const auto& o : options)
        if (o.id == id) return &o;
    return nullptr;
}

// Assembles the table for one executable. A name that matches none of the suffixes below still
// gets a working command, made of the common options without subcommands.
CommandDef build_command(std::string_view exe_name) {
    CommandDef c;
    c.name = std::string(exe_name);
    c.about = "Populates the Keyvora Client config file with HSM IP address";
    // Matching the end of the name lets a leading directory through, so
    // "/opt/bin/configure-pkcs11" counts as the PKCS #11 tool. No suffix here is the ending of
    // another, so at most one of the five flags is true.
    const bool pkcs11 = exe_name.ends_with("configure-pkcs11");
    const bool cli = exe_name.ends_with("configure-cli");
    const bool jce = exe_name.ends_with("configure-jce");
    const bool ksp = exe_name.ends_with("configure-ksp");
    const bool openssl_provider = exe_name.ends_with("configure-openssl-provider");

    auto append = [&c](std::vector<OptionDef> more) {
        for (auto& o : more) c.options.push_back(std::move(o));
    };
    if (pkcs11) append(pkcs11_options());
    if (jce) append(jce_options());
    append(common_options());
    if (ksp) append(ksp_options());
    if (openssl_provider) append(openssl_provider_options());

    // A top-level run must give addresses, a cluster id or some other setting: -p, --region and
    // --endpoint alone change nothing.
    c.required_option = "address";
    // Has to run after the last append(), since it collects the exemptions from the finished
    // table; an option added later would not satisfy the rule. With "--log-type file" alone the
    // run is accepted, while "--region x" alone fails and asks for "-a <HSM ENI IP>".
    for (const auto& o : c.options)
        if (o.id != "address" && o.id != "path" && o.id != "region" && o.id != "endpoint")
            c.required_unless_any.push_back(o.id);

    // Subcommands are added for these two tools alone. For the others, the word "add-cluster" is
    // not a command.
    if (pkcs11 || cli) {
        c.subcommands.push_back(add_cluster_command());
        c.subcommands.push_back(remove_cluster_command());
    }
    return c;
}

}  // namespace configure
