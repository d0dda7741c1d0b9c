#include "configure/main_flow.hpp"

#include <exception>
#include <expected>
#include <new>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "configure/apply.hpp"
#include "configure/command_line.hpp"
#include "configure/config_io.hpp"
#include "configure/exe_name.hpp"
#include "configure/validators.hpp"
#include "orv_kestro_types/error.hpp"

namespace configure {
namespace {

using namespace keyvora_api_utils;
using provider_config::ClusterRetryMode;
using provider_config::LogInterval;
using provider_config::LogLevel;

constexpr int kExitUnknownSubcommand = 1;
constexpr int kExitApplyOrWrite = 65;
constexpr int kExitRead = 66;

constexpr std::string_view kJceWarning =
    "WARNING: You have configured a JCE option on an SDK that does not appear to be JCE. This configuration "
    "option "
    "will only affect the JCE SDK. This flag may be removed in subsequent releases of non-JCE "
    "configurators.\n";

template <class T>
std::optional<T> choice(const ParseResult& parsed, std::string_view id,
                        std::initializer_list<std::pair<std::string_view, T>> names) {
    auto text = get_optional_value(parsed, id);
    if (!text) return std::nullopt;
    for (const auto& [name, value] : names)
        if (*text == name) return value;
    return std::nullopt;
}

struct LookupOutcome {
    std::optional<std::vector<std::string>> addresses;
    std::string message;  // when addresses is empty
};

boost::asio::awaitable<LookupOutcome> look_up(ClusterService& service, const std::string& cluster_id,
                                              const std::optional<std::string>& region_arg,
                                              const std::optional<std::string>& endpoint, std::ostream& err) {
    auto fail = [](const LookupError& e) { return LookupOutcome{std::nullopt, e.display()}; };
    std::string region;
    if (region_arg) {
        region = *region_arg;
    } else {
        auto found = co_await service.default_region();
        region = found ? *found : std::string(kDefaultRegion);
    }
    if (auto invalid = co_await service.load_shared_config()) co_return LookupOutcome{std::nullopt, *invalid};
    if (endpoint && !is_valid_endpoint_uri(*endpoint))
        co_return fail(LookupError::api(ApiError(ApiError::Kind::InvalidEndpointUri, *endpoint)));
    auto client = service.make_client(region, endpoint);

    Filters filters = cluster_id_filter(cluster_id);
    auto result = co_await client->describe_clusters(filters, kCallTimeoutSecs);
    if (!result && result.error().kind() == LookupError::Kind::CommonApiError) {
        auto kind = result.error().api_error()->kind();
        if (kind == ApiError::Kind::InternalError || kind == ApiError::Kind::ResponseError) {
            err << "DescribeClusters call failed with error: " << result.error().debug()
                << ". Retrying the call.\n";
            result = co_await client->describe_clusters(std::move(filters), kCallTimeoutSecs);
        }
    }
    if (!result) co_return fail(result.error());
    if (!result->clusters)
        co_return fail(LookupError::api(
            ApiError(ApiError::Kind::DescribeClustersFailure, "Invalid DescribeClusters response.")));
    auto cluster = select_single_cluster(std::move(*result->clusters), region, cluster_id);
    if (!cluster) co_return fail(cluster.error());
    auto addresses = active_hsm_addresses(std::move(*cluster));
    if (!addresses) co_return fail(addresses.error());
    co_return LookupOutcome{std::move(*addresses), {}};
}

// A step of the run: what it gives, or the exit code that ends the run (its message printed).
template <class T>
using Step = std::expected<T, int>;

void print_line(std::ostream& err, const std::string& message) { err << message << '\n'; }

// The command that the parser's subcommand names: an edit without one.
Step<CommandKind> choose_command(const ParseResult& parsed, std::ostream& err) {
    if (!parsed.subcommand) return CommandKind::Edit;
    if (*parsed.subcommand == "add-cluster") return CommandKind::AddCluster;
    if (*parsed.subcommand == "remove-cluster") return CommandKind::RemoveCluster;
    err << "Subcommand '" << *parsed.subcommand << "' not recognized\n";
    return std::unexpected(kExitUnknownSubcommand);
}

// The configuration file, read. A file that the write will rewrite in place stays open under its
// exclusive lock from here through the write, the lookup included (another run on the file waits
// at most 3 s for it); the write goes through it only while the path still names it.
Step<ReadConfig> read_file(const std::string& config_path, const RunContext& context) {
    auto read = read_config(config_path, context.exe_name, context.write_faults);
    if (read) return std::move(*read);
    print_line(*context.err, read.error().display());
    // The exclusive lock of a file rewritten in place, still held elsewhere at the limit, fails the
    // run as it fails the write.
    const auto& inner = read.error().inner();
    const bool locked = read.error().kind() == ConfigFileError::Kind::Config && inner &&
                        inner->kind() == ConfigError::Kind::WriteFailed;
    return std::unexpected(locked ? kExitApplyOrWrite : kExitRead);
}

// The HSM addresses of the edit: those of the cluster that the cluster id names, looked up (but
// for a removal), else the -a values.
boost::asio::awaitable<Step<std::optional<std::vector<std::string>>>> find_addresses(
    const RunContext& context, const ParseResult& parsed, CommandKind kind,
    const std::optional<std::string>& cluster_id, const std::optional<std::string>& region,
    const std::optional<std::string>& endpoint) {
    if (!cluster_id || kind == CommandKind::RemoveCluster) co_return get_addresses(parsed);
    if (!context.cluster_service || !context.cluster_service->available()) {
        print_line(*context.err, std::string(kLookupUnavailable));
        co_return std::unexpected(kExitUsage);
    }
    // Memory that runs out anywhere in the lookup fails it; whatever ends it, what the loaded
    // configuration keeps (credential clients with their idle connections) is dropped.
    struct Release {
        ClusterService& service;
        ~Release() { service.release(); }
    } release{*context.cluster_service};
    LookupOutcome found;
    try {
        found = co_await look_up(*context.cluster_service, *cluster_id, region, endpoint, *context.err);
    } catch (const std::bad_alloc&) {
        found =
            LookupOutcome{std::nullopt, LookupError::api(ApiError(ApiError::Kind::OutOfMemory)).display()};
    }
    if (!found.addresses) {
        print_line(*context.err, found.message);
        co_return std::unexpected(kExitUsage);
    }
    co_return std::move(found.addresses);
}

// The rest of the edit request from the options, in the order of the command line's table; a
// value that does not parse ends the run where it is met.
Step<void> read_options(const ParseResult& parsed, const RunContext& context, ApplyArgs& args) {
    std::ostream& err = *context.err;
    auto pair = [&parsed](std::string_view first, std::string_view second) {
        return get_switch_pair(parsed, first, second);
    };
    args.hsm_ca_cert = get_optional_value(parsed, "hsm-ca-cert");
    args.server_client_cert_file = get_optional_value(parsed, "server-client-cert-file");
    args.server_client_key_file = get_optional_value(parsed, "server-client-key-file");
    args.disable_basic_constraints_validation =
        pair("disable-basic-constraints-validation", "enable-basic-constraints-validation");
    args.client_cert_hsm_tls_file = get_optional_value(parsed, "client-cert-hsm-tls-file");
    args.client_key_hsm_tls_file = get_optional_value(parsed, "client-key-hsm-tls-file");
    args.enable_sdk3_compatibility_mode =
        pair("enable-sdk3-compatibility-mode", "disable-sdk3-compatibility-mode");
    args.disable_key_availability_check =
        pair("disable-key-availability-check", "enable-key-availability-check");
    args.disable_key_availability_check_at_creation =
        pair("disable-key-availability-check-at-creation", "enable-key-availability-check-at-creation");
    args.disable_3des_key_reuse = pair("disable-3des-key-reuse", "enable-3des-key-reuse");
    args.disable_validate_key_at_init = pair("disable-validate-key-at-init", "enable-validate-key-at-init");
    args.not_use_static_object_handle = pair("not-use-static-object-handle", "use-static-object-handle");
    if (auto timeout = get_optional_value(parsed, "client-execution-timeout-in-seconds")) {
        auto seconds = parse_timeout(*timeout);
        if (!seconds) {
            print_line(err, ArgumentError().display());
            return std::unexpected(kExitUsage);
        }
        args.client_execution_timeout_in_seconds = *seconds;
    }
    args.disable_ecdh_without_kdf = pair("disable-ecdh-without-kdf", "enable-ecdh-without-kdf");
    args.enable_ecdh_digest_kdf = pair("enable-ecdh-digest-kdf", "disable-ecdh-digest-kdf");
    args.log_type = choice<LogType>(parsed, "log-type", {{"term", LogType::Term}, {"file", LogType::File}});
    args.log_file = get_optional_value(parsed, "log-file");
    args.log_level = choice<LogLevel>(parsed, "log-level",
                                      {{"error", LogLevel::Error},
                                       {"warn", LogLevel::Warn},
                                       {"info", LogLevel::Info},
                                       {"debug", LogLevel::Debug},
                                       {"trace", LogLevel::Trace}});
    args.log_rotation = choice<LogInterval>(
        parsed, "log-rotation",
        {{"never", LogInterval::Never}, {"hourly", LogInterval::Hourly}, {"daily", LogInterval::Daily}});
    args.default_retry_mode =
        choice<ClusterRetryMode>(parsed, "default-retry-mode",
                                 {{"off", ClusterRetryMode::Off}, {"standard", ClusterRetryMode::Standard}});
    args.disable_certificate_storage = pair("disable-certificate-storage", "enable-certificate-storage");
    args.enable_validate_cluster_connection_at_init =
        pair("enable-validate-cluster-connection-at-init", "disable-validate-cluster-connection-at-init");
    args.disable_ecdsa_with_weak_hash_function =
        pair("disable-ecdsa-with-weak-hash-function", "enable-ecdsa-with-weak-hash-function");
    auto mapping = get_key_wrap_mapping(parsed);
    if (!mapping) {
        print_line(err, mapping.error().display());
        return std::unexpected(kExitUsage);
    }
    args.aes_key_wrap_mapping = std::move(*mapping);
    args.disable_clear_key_extraction_in_software =
        pair("disable-clear-key-extraction-in-software", "enable-clear-key-extraction-in-software");
    if (args.disable_clear_key_extraction_in_software && context.exe_name != "configure-jce")
        err << kJceWarning;
    args.enable_ephemeral_software_keys_for_tls =
        pair("enable-ephemeral-software-keys-for-tls", "disable-ephemeral-software-keys-for-tls");
    args.enable_standalone_mode_for_tls =
        pair("enable-standalone-mode-for-tls", "disable-standalone-mode-for-tls");
    if (auto retries = get_optional_value(parsed, "initial-connection-max-retries")) {
        auto number = parse_u32(*retries);
        if (!number) {
            print_line(err, ArgumentError().display());
            return std::unexpected(kExitUsage);
        }
        args.initial_connection_max_retries = *number;
    }
    return {};
}

// The steps of a run, in order: the command line, the file read, the addresses, the options, the
// edit, the write. `failing` is kept at the exit code that a failure of the step under way gives,
// for a lack of memory that ends the step by std::bad_alloc.
boost::asio::awaitable<int> run_steps(RunContext context, int& failing) {
    std::ostream& err = *context.err;
    auto print = [&err](const std::string& message) { print_line(err, message); };

    const CommandDef command = build_command(context.exe_name);
    ParseOutcome parse = parse_command_line(command, context.args);
    if (!parse.result) {
        *context.out << parse.out;
        err << parse.err;
        co_return parse.exit_code;
    }
    const ParseResult& parsed = *parse.result;
    const auto chosen = choose_command(parsed, err);
    if (!chosen) co_return chosen.error();
    const CommandKind kind = *chosen;

    const std::string config_path = get_config_path(parsed);
    auto proxy_type = get_proxy_type(parsed);
    auto proxies = get_proxies(parsed);
    if (!proxies) {
        print(proxies.error().display());
        co_return kExitUsage;
    }

    failing = kExitRead;
    auto read = read_file(config_path, context);
    if (!read) co_return read.error();
    provider_config::KeyvoraConfig& config = read->config;

    failing = kExitUsage;
    auto cluster_id = get_optional_value(parsed, "cluster-id");
    auto region = get_optional_value(parsed, "region");
    auto endpoint = get_optional_value(parsed, "endpoint");
    ApplyArgs args;
    auto addresses = co_await find_addresses(context, parsed, kind, cluster_id, region, endpoint);
    if (!addresses) co_return addresses.error();
    args.hsm_addresses = std::move(*addresses);
    if (auto options = read_options(parsed, context, args); !options) co_return options.error();
    args.cluster_id = std::move(cluster_id);
    args.proxy_type = std::move(proxy_type);
    args.proxies = std::move(*proxies);

    failing = kExitApplyOrWrite;
    auto applied = apply_command(config, kind, std::move(args), ApplyContext{context.exe_name, config_path});
    if (!applied) {
        if (const auto* e = std::get_if<ConfigError>(&applied.error())) {
            print(e->display());
            co_return kExitApplyOrWrite;
        }
        co_return kExitUsage;  // a proxy type without entries: no message
    }

    if (auto written = write_config(config_path, config, context.write_faults, &read->file); !written) {
        print(written.error().display());
        co_return kExitApplyOrWrite;
    }
    co_return 0;
}

// The main flow: its exit code goes to `code` as it ends, however it ends (a lack of memory
// printed here, once), before the spawn hands it on: what the spawn then needs may be refused too.
boost::asio::awaitable<void> run_main_flow(RunContext context, std::optional<int>& code) {
    std::ostream& err = *context.err;
    int failing = kExitUsage;
    try {
        auto steps = run_steps(std::move(context), failing);
        code = co_await std::move(steps);
    } catch (const std::bad_alloc&) {
        err << kOutOfMemory << '\n';
        code = failing;
    }
}

// Runs the handlers that are due, and those they make due, up to a bound (a chain that never ends
// is cut short); one that throws is dropped.
void settle(boost::asio::io_context& io) {
    constexpr std::size_t kLimit = 100000;
    io.restart();
    for (std::size_t ran = 0; ran < kLimit; ++ran) {
        try {
            if (io.poll_one() == 0) return;
        } catch (...) {}
    }
}

}  // namespace

int run_tool(RunContext context) {
    std::optional<boost::asio::io_context> io;
    try {
        io.emplace(1);  // one thread runs every task
    } catch (const std::bad_alloc&) {
        orv_kestro_types::fatal("Failed building the Runtime: std::bad_alloc");  // nothing to hold
    } catch (const std::exception& e) {
        orv_kestro_types::fatal(std::string("Failed building the Runtime: ") + e.what());
    }
    ClusterService* const service = context.cluster_service;
    std::ostream& err = *context.err;
    // Whatever ends the main flow ends the run: what the lookup left on the event loop (an idle
    // pooled connection watched until its peer closes it) is dropped, not waited for.
    const auto end_run = [&io, service] {
        if (service != nullptr) service->release();
        io->stop();
    };
    std::optional<int> code;
    std::exception_ptr failure;
    bool ended = false;  // the main flow's outcome was handed on
    try {
        // The main flow is spawned from the running loop, where the spawn starts it at once: a spawn
        // that cannot get the memory to start it throws from there, with nothing of it left queued
        // (a task dropped from the queue unstarted would need memory to be unwound). Posted through
        // the type-erased executor, whose function block the loop keeps once it has run it: the
        // spawn's first dispatch, no larger, takes that block again instead of asking for one.
        boost::asio::post(boost::asio::any_io_executor(io->get_executor()), [&] {
            boost::asio::co_spawn(*io, run_main_flow(std::move(context), code), [&](std::exception_ptr e) {
                failure = e;
                ended = true;
                end_run();
            });
        });
        io->run();
    } catch (...) {
        // A handler of the lookup's work that threw out of the event loop ends the run as a failed
        // lookup does; the main flow is destroyed where it waits. After the main flow's end, what
        // the spawn needed to hand its outcome on was refused: the outcome stands as it was given.
        if (!failure) failure = std::current_exception();
        end_run();
    }
    // Once the main flow is over (nothing of it can resume), what it let go of ends on the loop
    // before the loop is torn down: an HTTP/2 session that nothing holds closes, a pooled
    // connection's watch ends. Only the handlers already due run, none waits. What a loop destroys
    // still waiting is unwound through a handler it posts from a destructor, where memory that
    // runs out ends the process.
    if (ended || code) settle(*io);
    io.reset();
    if (code) return *code;
    if (!failure) {
        err << "The run stopped with its main flow unfinished.\n";  // no work left, no outcome
    } else {
        try {
            std::rethrow_exception(failure);
        } catch (const std::bad_alloc&) {
            err << kOutOfMemory << '\n';
        } catch (const std::exception& e) {
            err << e.what() << '\n';
        } catch (...) {
            err << "The run failed.\n";
        }
    }
    return kExitUsage;
}

}  // namespace configure
