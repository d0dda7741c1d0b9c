// Rendering the configuration as pretty JSON and writing it through the shared file writer
// (`orv_types/file_write.hpp`), whose outcomes become the tool's errors here.
#include <cerrno>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "configure/config_io.hpp"
#include "orv_types/file_write.hpp"

namespace configure {
namespace {

using namespace provider_config;
using Json = nlohmann::ordered_json;

// The tree is built in place, under its root (`Tree`), and frees itself without asking for memory,
// so that memory that runs out part way through fails the rendering instead of ending the process.
// A container the library destroys with members in it moves them to a list of its own first (which
// takes memory), and an object whose list of members grows copies the members it had (a copy that
// runs out of memory part way destroys what it copied, with theirs). So every object is made with
// room for all its members (`object_with_room`), and the root empties itself from the leaves up.
constexpr std::size_t kRoom = 32;  // more than any object of the file has

Json& object_with_room(Json& j, std::size_t members = kRoom) {
    j = Json::object();
    j.get_ref<Json::object_t&>().reserve(members);
    return j;
}

void empty_from_leaves(Json& j) noexcept {
    if (j.is_object()) {
        auto& members = j.get_ref<Json::object_t&>();
        for (auto& member : members) empty_from_leaves(member.second);
        members.clear();
    } else if (j.is_array()) {
        auto& elements = j.get_ref<Json::array_t&>();
        for (auto& element : elements) empty_from_leaves(element);
        elements.clear();
    }
}

struct Tree {
    Json root;
    Tree() { object_with_room(root); }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;
    ~Tree() { empty_from_leaves(root); }
};

template <class T>
void put(Json& j, const char* key, const std::optional<T>& value) {
    if (value) j[key] = *value;
}

// `into`, made an object, gets the map's members.
void put_text_map(const TextMap& map, Json& into) {
    object_with_room(into, map.size());
    for (const auto& [k, v] : map) into[k] = v;  // sorted by key: the same bytes on every run
}

void put_options(const Options& o, Json& j) {
    object_with_room(j);
    put(j, "cluster_info_file", o.cluster_info_file);
    put(j, "disable_key_availability_check", o.disable_key_availability_check);
    put(j, "validate_key_at_init", o.validate_key_at_init);
    put(j, "use_static_object_handle", o.use_static_object_handle);
    put(j, "client_execution_timeout_in_seconds", o.client_execution_timeout_in_seconds);
    put(j, "check_key_availability_at_creation", o.check_key_availability_at_creation);
    put(j, "triple_des_key_reuse", o.triple_des_key_reuse);
    put(j, "ecdh_without_kdf", o.ecdh_without_kdf);
    put(j, "clear_key_extraction", o.clear_key_extraction);
    put(j, "certificate_storage", o.certificate_storage);
    put(j, "sdk3_compatibility_mode", o.sdk3_compatibility_mode);
    put(j, "disable_basic_constraints_validation", o.disable_basic_constraints_validation);
    put(j, "enable_ecdsa_with_weak_hash", o.enable_ecdsa_with_weak_hash);
    put(j, "ecdh_digest_kdf", o.ecdh_digest_kdf);
    if (o.pkcs_aes_key_wrap_mapping)
        put_text_map(*o.pkcs_aes_key_wrap_mapping, j["pkcs_aes_key_wrap_mapping"]);
    put(j, "ephemeral_software_keys_for_tls", o.ephemeral_software_keys_for_tls);
    put(j, "standalone_mode_for_tls", o.standalone_mode_for_tls);
    put(j, "initial_connection_max_retries", o.initial_connection_max_retries);
}

void put_cluster(const ClusterDetails& c, Json& j) {
    object_with_room(j);
    put(j, "client_cert_path", c.client_cert_path);
    put(j, "ca_cert_path", c.ca_cert_path);
    put(j, "client_key_path", c.client_key_path);
    put(j, "client_cert_hsm_tls_path", c.client_cert_hsm_tls_path);
    put(j, "client_key_hsm_tls_path", c.client_key_hsm_tls_path);
    j["hsm_ca_file"] = c.hsm_ca_file;
    put(j, "cluster_id", c.cluster_id);
    Json& servers = j["servers"] = Json::array();
    for (const auto& s : c.servers) {
        Json& server = object_with_room(servers.emplace_back());
        server["hostname"] = s.hostname;
        server["port"] = s.port;
        server["enable"] = s.enable;
    }
    if (c.options) put_options(*c.options, j["options"]);
    if (c.retries) {
        Json& retries = object_with_room(j["retries"]);
        if (c.retries->default_retry) {
            Json& details = object_with_room(retries["default"]);
            details["mode"] = retry_mode_name(c.retries->default_retry->mode);
        } else {
            retries["default"] = nullptr;  // the one absent value that is written out
        }
    }
    if (c.network_data) {
        Json& data = object_with_room(j["network_data"]);
        data["translation_type"] = c.network_data->translation_type;
        put_text_map(c.network_data->address_map, data["address_map"]);
    }
    if (c.proxy_hostnames) {
        Json& proxies = object_with_room(j["proxy_hostnames"]);
        proxies["proxy_type"] = proxy_type_name(c.proxy_hostnames->proxy_type);
        Json& map = proxies["proxy_map"] = Json::array();
        for (const auto& e : c.proxy_hostnames->proxy_map) {
            Json& entry = object_with_room(map.emplace_back());
            entry["hsm_hostname"] = e.hsm_hostname;
            entry["proxy_hostname"] = e.proxy_hostname;
        }
    }
}

std::expected<void, ConfigFileError> fail_with(int err, const std::string& path) {
    if (err == ENOENT) return std::unexpected(ConfigFileError::not_found(path));
    if (err == EACCES || err == EPERM) return std::unexpected(ConfigFileError::access(path));
    return std::unexpected(ConfigFileError::config(ConfigError(ConfigError::Kind::WriteFailed, path)));
}

// The tool's outcome of the shared writer's: a name that led elsewhere before the first byte is
// `ReplacedDuringRun`, after the last `ReplacedDuringWrite`; a name that cannot be looked up at a
// check is the access error, as at the start of a write; a temporary file that could not be
// removed after a failure is `TemporaryLeft`, which names it; anything that is not a regular file,
// or an old text too big to hold, is `WriteFailed`.
std::expected<void, ConfigFileError> outcome_of(const orv_types::fs::file_write::Result& result,
                                                const std::string& path) {
    using orv_types::fs::file_write::Outcome;
    const auto config_error = [&](ConfigError::Kind kind) {
        return std::unexpected(ConfigFileError::config(ConfigError(kind, path)));
    };
    switch (result.outcome) {
        case Outcome::Done:
            return {};
        case Outcome::Failed:
            return fail_with(result.error, path);
        case Outcome::NameUnknown:
            return std::unexpected(ConfigFileError::access(path));
        case Outcome::Replaced:
            return config_error(ConfigError::Kind::ReplacedDuringRun);
        case Outcome::ReplacedDuringWrite:
            return config_error(ConfigError::Kind::ReplacedDuringWrite);
        case Outcome::TemporaryLeft:
            return std::unexpected(ConfigFileError::config(
                ConfigError(ConfigError::Kind::TemporaryLeft, path, result.temporary)));
        case Outcome::NotRegular:
        case Outcome::OldTooBig:
            break;
    }
    return config_error(ConfigError::Kind::WriteFailed);
}

}  // namespace

bool write_config_pretty(const KeyvoraConfig& config, std::string& out) {
    try {
        Tree tree;
        Json& clusters = tree.root["clusters"] = Json::array();
        for (const auto& block : config.clusters) {
            Json& b = object_with_room(clusters.emplace_back());
            b["type"] = block.type;
            put_cluster(block.cluster, b["cluster"]);
        }
        if (config.options) {
            Json& options = object_with_room(tree.root["options"]);
            put(options, "validate_cluster_connection_at_init",
                config.options->validate_cluster_connection_at_init);
        }
        if (config.logging) write_log_details(*config.logging, tree.root["logging"]);
        out = tree.root.dump(2);
        return true;
    } catch (...) {
        return false;  // invalid UTF-8 in a text, or out of memory
    }
}

std::expected<void, ConfigFileError> write_config(const std::string& path, const KeyvoraConfig& config,
                                                  const WriteFaults* faults, orv_types::fs::Fd* held) {
    std::string text;
    if (!write_config_pretty(config, text))
        return std::unexpected(
            ConfigFileError::config(ConfigError(ConfigError::Kind::ConvertToString, path)));
    namespace file_write = orv_types::fs::file_write;
    // The read took the file for this write. Another file renamed over the name since, or the name
    // removed, would leave the edit where the name does not lead: nothing is written then.
    if (held && *held) {
        const auto written = file_write::rewrite_open_file(held->get(), text, path, faults);
        const int closed = held->close();
        if (!written) return outcome_of(written, path);
        if (closed != 0) return fail_with(closed, path);
        return {};
    }
    return outcome_of(file_write::write_file(path, text, file_write::Policy::KeepModeAndOwner, faults), path);
}

}  // namespace configure
