// The strict, schema-driven reader of the configuration file. The JSON tokens come from
// nlohmann/json's SAX parser (iterative, so nesting costs no stack); each open record, list or map
// is a frame on an explicit stack that knows its own keys. Unknown members are skipped without being
// stored, repeated record keys and missing required fields refuse the document, and nesting deeper
// than kMaxDepth is an ordinary read error.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "configure/config_io.hpp"

namespace configure {
namespace {

using namespace provider_config;

constexpr std::size_t kMaxDepth = 128;

class Frame;

// Receives one JSON value. Every type the slot does not override is a wrong type.
class Slot {
public:
    virtual ~Slot() = default;
    virtual bool null() { return false; }
    virtual bool boolean(bool) { return false; }
    virtual bool unsigned_number(std::uint64_t) { return false; }
    virtual bool other_number(const std::string&) { return false; }  // negative or with fraction/exponent
    virtual bool string(std::string&) { return false; }
    virtual std::unique_ptr<Frame> object() { return nullptr; }
    virtual std::unique_ptr<Frame> array() { return nullptr; }
};

// An open object or array.
class Frame {
public:
    explicit Frame(bool is_array) : is_array_(is_array) {}
    virtual ~Frame() = default;
    bool is_array() const noexcept { return is_array_; }
    /// Object frames: the slot for the member's value; null refuses the document.
    virtual Slot* key(std::string&) { return nullptr; }
    /// Array frames: the slot for the next element.
    virtual Slot* element() { return nullptr; }
    /// The closing bracket: checks that complete the container.
    virtual bool end() { return true; }

private:
    bool is_array_;
};

// Accepts and forgets any value: members the model does not have.
class SkipSlot final : public Slot {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool unsigned_number(std::uint64_t) override { return true; }
    bool other_number(const std::string&) override { return true; }
    bool string(std::string&) override { return true; }
    std::unique_ptr<Frame> object() override;
    std::unique_ptr<Frame> array() override;
};

SkipSlot g_skip;

class SkipFrame final : public Frame {
public:
    using Frame::Frame;
    Slot* key(std::string&) override { return &g_skip; }
    Slot* element() override { return &g_skip; }
};

std::unique_ptr<Frame> SkipSlot::object() { return std::make_unique<SkipFrame>(false); }
std::unique_ptr<Frame> SkipSlot::array() { return std::make_unique<SkipFrame>(true); }

// ---- scalar slots ----

class StringSlot final : public Slot {
public:
    explicit StringSlot(std::string& target) : target_(target) {}
    bool string(std::string& s) override {
        target_ = std::move(s);
        return true;
    }

private:
    std::string& target_;
};

class BoolSlot final : public Slot {
public:
    explicit BoolSlot(bool& target) : target_(target) {}
    bool boolean(bool b) override {
        target_ = b;
        return true;
    }

private:
    bool& target_;
};

template <class T>
class UnsignedSlot final : public Slot {
public:
    explicit UnsignedSlot(T& target) : target_(target) {}
    bool unsigned_number(std::uint64_t v) override {
        if (v > std::numeric_limits<T>::max()) return false;
        target_ = static_cast<T>(v);
        return true;
    }

private:
    T& target_;
};

template <class E, std::optional<E> (*FromName)(std::string_view) noexcept>
class EnumSlot final : public Slot {
public:
    explicit EnumSlot(E& target) : target_(target) {}
    bool string(std::string& s) override {
        auto value = FromName(s);
        if (!value) return false;
        target_ = *value;
        return true;
    }

private:
    E& target_;
};

// ---- slot factory by target type ----

template <class R>
std::unique_ptr<Slot> make_record_slot(R& target);
template <class T>
std::unique_ptr<Slot> make_slot(std::vector<T>& target);
template <class T>
std::unique_ptr<Slot> make_slot(std::optional<T>& target);
std::unique_ptr<Slot> make_slot(TextMap& target);

inline std::unique_ptr<Slot> make_slot(std::string& t) { return std::make_unique<StringSlot>(t); }
inline std::unique_ptr<Slot> make_slot(bool& t) { return std::make_unique<BoolSlot>(t); }
inline std::unique_ptr<Slot> make_slot(std::uint16_t& t) {
    return std::make_unique<UnsignedSlot<std::uint16_t>>(t);
}
inline std::unique_ptr<Slot> make_slot(std::uint32_t& t) {
    return std::make_unique<UnsignedSlot<std::uint32_t>>(t);
}
inline std::unique_ptr<Slot> make_slot(std::uint64_t& t) {
    return std::make_unique<UnsignedSlot<std::uint64_t>>(t);
}
inline std::unique_ptr<Slot> make_slot(ProxyType& t) {
    return std::make_unique<EnumSlot<ProxyType, &proxy_type_from_name>>(t);
}
inline std::unique_ptr<Slot> make_slot(ClusterRetryMode& t) {
    return std::make_unique<EnumSlot<ClusterRetryMode, &retry_mode_from_name>>(t);
}
template <class R>
requires std::is_class_v<R> std::unique_ptr<Slot> make_slot(R& t) { return make_record_slot(t); }

// null makes the field absent; any other value fills it.
template <class T>
class OptionalSlot final : public Slot {
public:
    explicit OptionalSlot(std::optional<T>& target) : target_(target) {}
    bool null() override {
        target_.reset();
        return true;
    }
    bool boolean(bool b) override { return inner().boolean(b); }
    bool unsigned_number(std::uint64_t v) override { return inner().unsigned_number(v); }
    bool other_number(const std::string& t) override { return inner().other_number(t); }
    bool string(std::string& s) override { return inner().string(s); }
    std::unique_ptr<Frame> object() override { return inner().object(); }
    std::unique_ptr<Frame> array() override { return inner().array(); }

private:
    Slot& inner() {
        target_.emplace();
        inner_ = make_slot(*target_);
        return *inner_;
    }
    std::optional<T>& target_;
    std::unique_ptr<Slot> inner_;
};

template <class T>
std::unique_ptr<Slot> make_slot(std::optional<T>& target) {
    return std::make_unique<OptionalSlot<T>>(target);
}

template <class T>
class ListFrame final : public Frame {
public:
    explicit ListFrame(std::vector<T>& target) : Frame(true), target_(target) {}
    Slot* element() override {
        target_.emplace_back();
        slot_ = make_slot(target_.back());
        return slot_.get();
    }

private:
    std::vector<T>& target_;
    std::unique_ptr<Slot> slot_;
};

template <class T>
class ListSlot final : public Slot {
public:
    explicit ListSlot(std::vector<T>& target) : target_(target) {}
    std::unique_ptr<Frame> array() override {
        target_.clear();
        return std::make_unique<ListFrame<T>>(target_);
    }

private:
    std::vector<T>& target_;
};

template <class T>
std::unique_ptr<Slot> make_slot(std::vector<T>& target) {
    return std::make_unique<ListSlot<T>>(target);
}

// A text map: a repeated key keeps the later value.
class MapFrame final : public Frame {
public:
    explicit MapFrame(TextMap& target) : Frame(false), target_(target) {}
    Slot* key(std::string& k) override {
        slot_ = std::make_unique<StringSlot>(target_[k]);
        return slot_.get();
    }

private:
    TextMap& target_;
    std::unique_ptr<Slot> slot_;
};

class MapSlot final : public Slot {
public:
    explicit MapSlot(TextMap& target) : target_(target) {}
    std::unique_ptr<Frame> object() override {
        target_.clear();
        return std::make_unique<MapFrame>(target_);
    }

private:
    TextMap& target_;
};

std::unique_ptr<Slot> make_slot(TextMap& target) { return std::make_unique<MapSlot>(target); }

// ---- records ----

template <class R>
struct FieldSpec {
    std::string_view key;
    bool required;
    std::unique_ptr<Slot> (*make)(R&);
};

#define ORV_FIELD(R, key, member, required)                                               \
    FieldSpec<R> {                                                                        \
        key, required, +[](R& r) -> std::unique_ptr<Slot> { return make_slot(r.member); } \
    }

template <class R>
struct Schema;

template <>
struct Schema<HsmDetails> {
    static constexpr auto fields = std::to_array({
        ORV_FIELD(HsmDetails, "hostname", hostname, true),
        ORV_FIELD(HsmDetails, "port", port, true),
        ORV_FIELD(HsmDetails, "enable", enable, true),
    });
};
template <>
struct Schema<ProxyEntry> {
    static constexpr auto fields = std::to_array({
        ORV_FIELD(ProxyEntry, "hsm_hostname", hsm_hostname, true),
        ORV_FIELD(ProxyEntry, "proxy_hostname", proxy_hostname, true),
    });
};
template <>
struct Schema<ProxyHostnames> {
    static constexpr auto fields = std::to_array({
        ORV_FIELD(ProxyHostnames, "proxy_type", proxy_type, true),
        ORV_FIELD(ProxyHostnames, "proxy_map", proxy_map, true),
    });
};
template <>
struct Schema<OldNetworkData> {
    static constexpr auto fields = std::to_array({
        ORV_FIELD(OldNetworkData, "translation_type", translation_type, true),
        ORV_FIELD(OldNetworkData, "address_map", address_map, true),
    });
};
template <>
struct Schema<RetryDetails> {
    static constexpr auto fields = std::to_array({ORV_FIELD(RetryDetails, "mode", mode, true)});
};
template <>
struct Schema<Retries> {
    static constexpr auto fields = std::to_array({ORV_FIELD(Retries, "default", default_retry, false)});
};
template <>
struct Schema<GlobalOptions> {
    static constexpr auto fields = std::to_array({ORV_FIELD(
        GlobalOptions, "validate_cluster_connection_at_init", validate_cluster_connection_at_init, false)});
};
template <>
struct Schema<Options> {
    static constexpr auto fields = std::to_array({
        ORV_FIELD(Options, "cluster_info_file", cluster_info_file, false),
        ORV_FIELD(Options, "disable_key_availability_check", disable_key_availability_check, false),
        ORV_FIELD(Options, "validate_key_at_init", validate_key_at_init, false),
        ORV_FIELD(Options, "use_static_object_handle", use_static_object_handle, false),
        ORV_FIELD(Options, "client_execution_timeout_in_seconds", client_execution_timeout_in_seconds, false),
        ORV_FIELD(Options, "check_key_availability_at_creation", check_key_availability_at_creation, false),
        ORV_FIELD(Options, "triple_des_key_reuse", triple_des_key_reuse, false),
        ORV_FIELD(Options, "ecdh_without_kdf", ecdh_without_kdf, false),
        ORV_FIELD(Options, "clear_key_extraction", clear_key_extraction, false),
        ORV_FIELD(Options, "certificate_storage", certificate_storage, false),
        ORV_FIELD(Options, "sdk3_compatibility_mode", sdk3_compatibility_mode, false),
        ORV_FIELD(Options, "disable_basic_constraints_validation", disable_basic_constraints_validation,
                  false),
        ORV_FIELD(Options, "enable_ecdsa_with_weak_hash", enable_ecdsa_with_weak_hash, false),
        ORV_FIELD(Options, "ecdh_digest_kdf", ecdh_digest_kdf, false),
        ORV_FIELD(Options, "pkcs_aes_key_wrap_mapping", pkcs_aes_key_wrap_mapping, false),
        ORV_FIELD(Options, "ephemeral_software_keys_for_tls", ephemeral_software_keys_for_tls, false),
        ORV_FIELD(Options, "standalone_mode_for_tls", standalone_mode_for_tls, false),
        ORV_FIELD(Options, "initial_connection_max_retries", initial_connection_max_retries, false),
    });
};
template <>
struct Schema<ClusterDetails> {
    static constexpr auto fields = std::to_array({
        ORV_FIELD(ClusterDetails, "client_cert_path", client_cert_path, false),
        ORV_FIELD(ClusterDetails, "ca_cert_path", ca_cert_path, false),
        ORV_FIELD(ClusterDetails, "client_key_path", client_key_path, false),
        ORV_FIELD(ClusterDetails, "client_cert_hsm_tls_path", client_cert_hsm_tls_path, false),
        ORV_FIELD(ClusterDetails, "client_key_hsm_tls_path", client_key_hsm_tls_path, false),
        ORV_FIELD(ClusterDetails, "hsm_ca_file", hsm_ca_file, true),
        ORV_FIELD(ClusterDetails, "cluster_id", cluster_id, false),
        ORV_FIELD(ClusterDetails, "servers", servers, true),
        ORV_FIELD(ClusterDetails, "options", options, false),
        ORV_FIELD(ClusterDetails, "retries", retries, false),
        ORV_FIELD(ClusterDetails, "network_data", network_data, false),
        ORV_FIELD(ClusterDetails, "proxy_hostnames", proxy_hostnames, false),
    });
};
template <>
struct Schema<KeyvoraCluster> {
    static constexpr auto fields = std::to_array({
        ORV_FIELD(KeyvoraCluster, "type", type, true),
        ORV_FIELD(KeyvoraCluster, "cluster", cluster, true),
    });
};

std::unique_ptr<Slot> make_logging_slot(std::optional<LogDetails>& target);

template <>
struct Schema<KeyvoraConfig> {
    static constexpr auto fields = std::to_array({
        ORV_FIELD(KeyvoraConfig, "clusters", clusters, true),
        ORV_FIELD(KeyvoraConfig, "options", options, false),
        FieldSpec<KeyvoraConfig>{
            "logging", false,
            +[](KeyvoraConfig& c) -> std::unique_ptr<Slot> { return make_logging_slot(c.logging); }},
    });
};

#undef ORV_FIELD

template <class R>
class RecordFrame final : public Frame {
public:
    explicit RecordFrame(R& target) : Frame(false), target_(target) {}
    Slot* key(std::string& k) override {
        const auto& fields = Schema<R>::fields;
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].key != k) continue;
            if (seen_ & (1u << i)) return nullptr;  // a record key given twice
            seen_ |= 1u << i;
            slot_ = fields[i].make(target_);
            return slot_.get();
        }
        return &g_skip;
    }
    bool end() override {
        const auto& fields = Schema<R>::fields;
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !(seen_ & (1u << i))) return false;
        return true;
    }

private:
    R& target_;
    std::uint32_t seen_ = 0;
    std::unique_ptr<Slot> slot_;
};

template <class R>
class RecordSlot final : public Slot {
public:
    explicit RecordSlot(R& target) : target_(target) {}
    std::unique_ptr<Frame> object() override { return std::make_unique<RecordFrame<R>>(target_); }

private:
    R& target_;
};

template <class R>
std::unique_ptr<Slot> make_record_slot(R& target) {
    return std::make_unique<RecordSlot<R>>(target);
}

// ---- the logging member: read whole, then interpreted leniently ----

class CaptureSlot;

class CaptureFrame final : public Frame {
public:
    CaptureFrame(JsonValue& target, bool is_array, std::function<void()> on_end)
        : Frame(is_array), target_(target), on_end_(std::move(on_end)) {}
    Slot* key(std::string& k) override;
    Slot* element() override;
    bool end() override {
        if (on_end_) on_end_();
        return true;
    }

private:
    JsonValue& target_;
    std::function<void()> on_end_;
    std::unique_ptr<Slot> slot_;
};

class CaptureSlot final : public Slot {
public:
    CaptureSlot(JsonValue& target, std::function<void()> on_done)
        : target_(target), on_done_(std::move(on_done)) {}
    bool null() override { return done(JsonValue::Kind::Null); }
    bool boolean(bool b) override {
        target_.boolean = b;
        return done(JsonValue::Kind::Boolean);
    }
    bool unsigned_number(std::uint64_t v) override {
        target_.text = std::to_string(v);
        return done(JsonValue::Kind::Number);
    }
    bool other_number(const std::string& t) override {
        target_.text = t;
        return done(JsonValue::Kind::Number);
    }
    bool string(std::string& s) override {
        target_.text = std::move(s);
        return done(JsonValue::Kind::String);
    }
    std::unique_ptr<Frame> object() override {
        target_.kind = JsonValue::Kind::Object;
        return std::make_unique<CaptureFrame>(target_, false, on_done_);
    }
    std::unique_ptr<Frame> array() override {
        target_.kind = JsonValue::Kind::Array;
        return std::make_unique<CaptureFrame>(target_, true, on_done_);
    }

private:
    bool done(JsonValue::Kind kind) {
        target_.kind = kind;
        if (on_done_) on_done_();
        return true;
    }
    JsonValue& target_;
    std::function<void()> on_done_;
};

Slot* CaptureFrame::key(std::string& k) {
    target_.members.push_back(JsonMember{std::move(k), JsonValue{}});
    slot_ = std::make_unique<CaptureSlot>(target_.members.back().value, nullptr);
    return slot_.get();
}

Slot* CaptureFrame::element() {
    target_.items.emplace_back();
    slot_ = std::make_unique<CaptureSlot>(target_.items.back(), nullptr);
    return slot_.get();
}

class LoggingSlot final : public Slot {
public:
    explicit LoggingSlot(std::optional<LogDetails>& target)
        : target_(target), capture_(value_, [this] { target_ = read_log_details(value_); }) {}
    bool null() override { return capture_.null(); }
    bool boolean(bool b) override { return capture_.boolean(b); }
    bool unsigned_number(std::uint64_t v) override { return capture_.unsigned_number(v); }
    bool other_number(const std::string& t) override { return capture_.other_number(t); }
    bool string(std::string& s) override { return capture_.string(s); }
    std::unique_ptr<Frame> object() override { return capture_.object(); }
    std::unique_ptr<Frame> array() override { return capture_.array(); }

private:
    std::optional<LogDetails>& target_;
    JsonValue value_;
    CaptureSlot capture_;
};

std::unique_ptr<Slot> make_logging_slot(std::optional<LogDetails>& target) {
    return std::make_unique<LoggingSlot>(target);
}

// ---- the SAX handler driving the frames ----

class Reader {
public:
    explicit Reader(KeyvoraConfig& config) : root_(config) {}

    bool null() {
        return with_slot([](Slot& s) { return s.null(); });
    }
    bool boolean(bool b) {
        return with_slot([b](Slot& s) { return s.boolean(b); });
    }
    bool number_integer(std::int64_t v) {
        if (v == 0) return number_unsigned(0);  // "-0"
        std::string text = std::to_string(v);
        return with_slot([&text](Slot& s) { return s.other_number(text); });
    }
    bool number_unsigned(std::uint64_t v) {
        return with_slot([v](Slot& s) { return s.unsigned_number(v); });
    }
    bool number_float(double, const std::string& text) {
        return with_slot([&text](Slot& s) { return s.other_number(text); });
    }
    bool string(std::string& s) {
        return with_slot([&s](Slot& slot) { return slot.string(s); });
    }
    bool binary(nlohmann::json::binary_t&) { return false; }
    bool start_object(std::size_t) {
        return open([](Slot& s) { return s.object(); });
    }
    bool start_array(std::size_t) {
        return open([](Slot& s) { return s.array(); });
    }
    bool key(std::string& k) {
        pending_ = frames_.back()->key(k);
        return pending_ != nullptr;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    Slot* next_slot() {
        if (frames_.empty()) {
            if (root_used_) return nullptr;
            root_used_ = true;
            return &root_;
        }
        if (frames_.back()->is_array()) return frames_.back()->element();
        Slot* slot = pending_;
        pending_ = nullptr;
        return slot;
    }
    template <class F>
    bool with_slot(F f) {
        Slot* slot = next_slot();
        return slot && f(*slot);
    }
    template <class F>
    bool open(F f) {
        if (frames_.size() >= kMaxDepth) return false;
        Slot* slot = next_slot();
        if (!slot) return false;
        auto frame = f(*slot);
        if (!frame) return false;
        frames_.push_back(std::move(frame));
        return true;
    }
    bool close() {
        bool ok = frames_.back()->end();
        frames_.pop_back();
        return ok;
    }

    RecordSlot<KeyvoraConfig> root_;
    bool root_used_ = false;
    std::vector<std::unique_ptr<Frame>> frames_;
    Slot* pending_ = nullptr;
};

template <class Input>
bool parse_into(Input&& input, KeyvoraConfig& config) {
    Reader reader(config);
    try {
        return nlohmann::json::sax_parse(std::forward<Input>(input), &reader,
                                         nlohmann::json::input_format_t::json,
                                         /*strict=*/true, /*ignore_comments=*/false);
    } catch (...) {
        return false;
    }
}

// A byte-order mark is not JSON whitespace; the JSON library would skip it, so it is refused here.
// No JSON text can begin with its first byte.
constexpr unsigned char kBomFirstByte = 0xEF;

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

}  // namespace

std::expected<KeyvoraConfig, std::monostate> read_config_text(std::string_view text) {
    if (!text.empty() && static_cast<unsigned char>(text.front()) == kBomFirstByte)
        return std::unexpected(std::monostate{});
    KeyvoraConfig config;
    if (!parse_into(text, config)) return std::unexpected(std::monostate{});
    return config;
}

std::expected<KeyvoraConfig, ConfigFileError> read_config(const std::string& path,
                                                          const std::string& exe_name) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT) {
            auto config = read_config_text(default_config_template(exe_name));
            if (!config) return std::unexpected(ConfigFileError::config(ConfigError::read_shape()));
            return std::move(*config);
        }
        if (err == EACCES || err == EPERM) return std::unexpected(ConfigFileError::access(path));
        return std::unexpected(ConfigFileError::parse_json());
    }
    std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        return std::unexpected(ConfigFileError::parse_json());
    }
    std::setvbuf(file.get(), nullptr, _IOFBF, 8192);

    auto shape_error = [] { return std::unexpected(ConfigFileError::content(ConfigError::read_shape())); };
    int first = std::fgetc(file.get());
    if (first == EOF || first == kBomFirstByte) return shape_error();
    std::ungetc(first, file.get());

    KeyvoraConfig config;
    if (!parse_into(file.get(), config) || std::ferror(file.get())) return shape_error();
    return config;
}

}  // namespace configure
