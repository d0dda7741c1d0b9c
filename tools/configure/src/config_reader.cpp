// The strict, schema-driven reader of the configuration file. A small JSON tokenizer (iterative,
// so nesting costs no stack) takes its bytes from a text in memory (the text reader) or from the
// open file through a buffer of 8192 bytes (the stream reader), under one set of rules, and feeds
// the values to an explicit stack of frames; each open record, list or map knows its own keys.
// Every value is checked as its bytes go by, and only what a slot keeps is held: a string's text up
// to the length its slot looks at (a text field, a map's keys and values, a logging path that starts
// with '/', whole; a record's key or an enumeration's name, a logging section's kind, level,
// interval or other path, a few bytes, and of a logging field given again, none; a member the model
// does not have, none), and a number's value only while it fits in 64 bits. Unknown members
// are thus skipped without being stored, whatever their value: numbers are never converted to
// floating point (so 1e999 is just a number) and a string whose escapes leave a UTF-16 surrogate
// unpaired is still a string, which only the model's own fields refuse. Repeated record keys and
// missing required fields refuse the document, and nesting deeper than kMaxDepth is an ordinary
// read error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "configure/config_io.hpp"

namespace configure {
namespace {

using namespace provider_config;

constexpr std::size_t kMaxDepth = 128;
/// A text kept whole.
constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();

/// How much of a string's text a slot keeps: at most `limit` bytes (a longer text is cut there, the
/// rest still checked). With `one_leading_zero`, a run of zeros at the start of the text, after a
/// '+' or not, is kept as one zero: a number written with leading zeros keeps its value and its
/// sign within a few bytes. With `whole_if_rooted`, a text whose first character is '/' is kept
/// whole: a path that may be kept, while one that is not is refused by that first character.
struct TextKeep {
    std::size_t limit = 0;
    bool one_leading_zero = false;
    bool whole_if_rooted = false;
};

class Frame;

// Receives one JSON value. Every type the slot does not override is a wrong type.
class Slot {
public:
    virtual ~Slot() = default;
    virtual bool null() { return false; }
    virtual bool boolean(bool) { return false; }
    virtual bool unsigned_number(std::uint64_t) { return false; }
    /// Any other number: negative, with a fraction or exponent, or beyond 64 bits.
    virtual bool other_number() { return false; }
    /// What of a string's text the slot keeps, the text that reaches `string`. A slot that refuses
    /// strings keeps none.
    virtual TextKeep text_keep() { return {}; }
    virtual bool string(std::string&) { return false; }
    /// A string that is well-formed JSON but holds no text (an unpaired surrogate escape).
    virtual bool textless_string() { return false; }
    virtual std::unique_ptr<Frame> object() { return nullptr; }
    virtual std::unique_ptr<Frame> array() { return nullptr; }
};

// An open object or array.
class Frame {
public:
    explicit Frame(bool is_array) : is_array_(is_array) {}
    virtual ~Frame() = default;
    bool is_array() const noexcept { return is_array_; }
    /// Object frames: how many bytes of a key's text `key` is given, as `TextKeep::limit`.
    virtual std::size_t key_limit() { return 0; }
    /// Object frames: the slot for the member's value; null refuses the document. `is_text` is
    /// false for a key with an unpaired surrogate escape, which no field of the model has.
    virtual Slot* key(std::string&, bool /*is_text*/) { return nullptr; }
    /// Array frames: the slot for the next element.
    virtual Slot* element() { return nullptr; }
    /// The closing bracket: checks that complete the container.
    virtual bool end() { return true; }

private:
    bool is_array_;
};

// Accepts and forgets any value, keeping none of it: members the model does not have.
class SkipSlot final : public Slot {
public:
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool unsigned_number(std::uint64_t) override { return true; }
    bool other_number() override { return true; }
    bool string(std::string&) override { return true; }
    bool textless_string() override { return true; }
    std::unique_ptr<Frame> object() override;
    std::unique_ptr<Frame> array() override;
};

SkipSlot g_skip;

class SkipFrame final : public Frame {
public:
    using Frame::Frame;
    Slot* key(std::string&, bool) override { return &g_skip; }
    Slot* element() override { return &g_skip; }
};

std::unique_ptr<Frame> SkipSlot::object() { return std::make_unique<SkipFrame>(false); }
std::unique_ptr<Frame> SkipSlot::array() { return std::make_unique<SkipFrame>(true); }

// ---- scalar slots ----

class StringSlot final : public Slot {
public:
    explicit StringSlot(std::string& target) : target_(target) {}
    TextKeep text_keep() override { return {kWhole}; }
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

// Longer than any name of an enumeration of the model: a text cut there is no name.
constexpr std::size_t kNameLimit = 64;

template <class E, std::optional<E> (*FromName)(std::string_view) noexcept>
class EnumSlot final : public Slot {
public:
    explicit EnumSlot(E& target) : target_(target) {}
    TextKeep text_keep() override { return {kNameLimit}; }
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
    bool other_number() override { return inner().other_number(); }
    TextKeep text_keep() override { return inner().text_keep(); }
    bool string(std::string& s) override { return inner().string(s); }
    bool textless_string() override { return inner().textless_string(); }
    std::unique_ptr<Frame> object() override { return inner().object(); }
    std::unique_ptr<Frame> array() override { return inner().array(); }

private:
    // The field, set, and the slot of its value (made once: a string asks for its limit first).
    Slot& inner() {
        if (!inner_) {
            target_.emplace();
            inner_ = make_slot(*target_);
        }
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
    std::size_t key_limit() override { return kWhole; }
    Slot* key(std::string& k, bool is_text) override {
        if (!is_text) return nullptr;  // a map key is text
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
constexpr std::size_t longest_key() {
    std::size_t longest = 0;
    for (const auto& field : Schema<R>::fields) longest = std::max(longest, field.key.size());
    return longest;
}

template <class R>
class RecordFrame final : public Frame {
public:
    explicit RecordFrame(R& target) : Frame(false), target_(target) {}
    // A key cut one byte past the longest field's is no field's.
    std::size_t key_limit() override { return longest_key<R>() + 1; }
    Slot* key(std::string& k, bool is_text) override {
        if (!is_text) return &g_skip;  // no field has such a key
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

// ---- the logging member: gathered, then interpreted leniently ----

// The section is gathered as a `JsonValue` for `read_log_details`, which reads the kind of the value
// and, in an object, the members named as the section's fields: the kind of each and the text of a
// string. Of each field the first member is kept, and of any later one only that there was one; a
// name (of the kind, the level, the interval) as far as one goes: every text longer than a name or
// a level number is none, also when cut. A path is kept whole when it starts with '/' (any other is
// refused by that character, and kept as far as a name goes) unless the section's first kind, read
// before it, has no path. Every other member, the items of an array and what a container inside a
// field holds are checked and skipped as unknown members are. So a section holds a few bytes and
// its path, whatever it repeats.
constexpr std::array<std::string_view, 4> kLoggingFields{"log_type", "log_file", "log_level", "log_interval"};
constexpr std::size_t kTypeField = 0, kFileField = 1, kLevelField = 2;

// A member of the section named as one of its fields, keeping so much of a string's text.
class LoggingFieldSlot final : public Slot {
public:
    LoggingFieldSlot(JsonValue& target, TextKeep keep) : target_(target), keep_(keep) {}
    bool null() override { return is(JsonValue::Kind::Null); }
    bool boolean(bool b) override {
        target_.boolean = b;
        return is(JsonValue::Kind::Boolean);
    }
    bool unsigned_number(std::uint64_t) override { return is(JsonValue::Kind::Number); }
    bool other_number() override { return is(JsonValue::Kind::Number); }
    TextKeep text_keep() override { return keep_; }
    bool string(std::string& s) override {
        target_.text = std::move(s);
        return is(JsonValue::Kind::String);
    }
    bool textless_string() override { return is(JsonValue::Kind::UnpairedSurrogate); }
    std::unique_ptr<Frame> object() override {
        is(JsonValue::Kind::Object);
        return std::make_unique<SkipFrame>(false);
    }
    std::unique_ptr<Frame> array() override {
        is(JsonValue::Kind::Array);
        return std::make_unique<SkipFrame>(true);
    }

private:
    bool is(JsonValue::Kind kind) {
        target_.kind = kind;
        return true;
    }
    JsonValue& target_;
    TextKeep keep_;
};

// The section's object; its end hands what was gathered to the section reader. The value handed
// over holds each field's first member, and after it a null member of the same name where the
// field was given again: the section reader refuses a field given twice, whatever its values.
class LoggingFrame final : public Frame {
public:
    LoggingFrame(JsonValue& value, std::function<void()> on_end)
        : Frame(false), value_(value), on_end_(std::move(on_end)) {}
    // A key cut one byte past the longest field name, or one without text, is no field's.
    std::size_t key_limit() override {
        std::size_t longest = 0;
        for (const auto name : kLoggingFields) longest = std::max(longest, name.size());
        return longest + 1;
    }
    Slot* key(std::string& k, bool is_text) override {
        if (!is_text) return &g_skip;
        const auto name = std::ranges::find(kLoggingFields, k);
        if (name == kLoggingFields.end()) return &g_skip;
        const auto i = static_cast<std::size_t>(name - kLoggingFields.begin());
        if (i == kFileField && kind() == Kind::Other) return &g_skip;  // a section without a path
        Field& field = fields_[i];
        if (field.given) {
            field.again = true;
            return &g_skip;
        }
        field.given = true;
        TextKeep keep{kNameLimit};
        if (i == kLevelField) keep.one_leading_zero = true;  // "0003" is a level
        if (i == kFileField) keep.whole_if_rooted = true;
        slot_.emplace(field.value, keep);
        return &*slot_;
    }
    bool end() override {
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            Field& field = fields_[i];
            if (field.given)
                value_.members.push_back(JsonMember{std::string(kLoggingFields[i]), std::move(field.value)});
            if (field.again)
                value_.members.push_back(JsonMember{std::string(kLoggingFields[i]), JsonValue{}});
        }
        on_end_();
        return true;
    }

private:
    enum class Kind { NoneYet, File, Other };
    struct Field {
        bool given = false;
        bool again = false;
        JsonValue value;  // the first member's
    };
    // The verdict of the first "log_type": a section of that kind has a path, one of any other
    // (a terminal section, or none) has none.
    Kind kind() const noexcept {
        const Field& type = fields_[kTypeField];
        if (!type.given) return Kind::NoneYet;
        return type.value.kind == JsonValue::Kind::String && type.value.text == "file" ? Kind::File
                                                                                       : Kind::Other;
    }

    JsonValue& value_;
    std::function<void()> on_end_;
    std::array<Field, kLoggingFields.size()> fields_;
    std::optional<LoggingFieldSlot> slot_;
};

// The value of the `logging` key. Anything but an object is no logging section.
class LoggingSlot final : public Slot {
public:
    explicit LoggingSlot(std::optional<LogDetails>& target) : target_(target) {}
    bool null() override { return done(JsonValue::Kind::Null); }
    bool boolean(bool) override { return done(JsonValue::Kind::Boolean); }
    bool unsigned_number(std::uint64_t) override { return done(JsonValue::Kind::Number); }
    bool other_number() override { return done(JsonValue::Kind::Number); }
    bool string(std::string&) override { return done(JsonValue::Kind::String); }
    bool textless_string() override { return done(JsonValue::Kind::UnpairedSurrogate); }
    std::unique_ptr<Frame> object() override {
        value_.kind = JsonValue::Kind::Object;
        return std::make_unique<LoggingFrame>(value_, [this] { target_ = read_log_details(value_); });
    }
    std::unique_ptr<Frame> array() override {
        done(JsonValue::Kind::Array);
        return std::make_unique<SkipFrame>(true);
    }

private:
    bool done(JsonValue::Kind kind) {
        value_.kind = kind;
        target_ = read_log_details(value_);
        return true;
    }
    std::optional<LogDetails>& target_;
    JsonValue value_;
};

std::unique_ptr<Slot> make_logging_slot(std::optional<LogDetails>& target) {
    return std::make_unique<LoggingSlot>(target);
}

// ---- the frames driven by the tokens ----

class Reader {
public:
    explicit Reader(KeyvoraConfig& config) : root_(config) {}

    /// The slot for the value that starts next (before any of its bytes is taken, so that the
    /// tokenizer keeps only what the slot looks at); null refuses the document.
    Slot* value() {
        if (frames_.empty()) {
            if (root_used_) return nullptr;
            root_used_ = true;
            return &root_;
        }
        if (frames_.back()->is_array()) return frames_.back()->element();
        return std::exchange(pending_, nullptr);
    }
    /// The container that `slot` takes opens.
    bool open(Slot& slot, bool is_array) {
        if (frames_.size() >= kMaxDepth) return false;
        auto frame = is_array ? slot.array() : slot.object();
        if (!frame) return false;
        frames_.push_back(std::move(frame));
        return true;
    }
    /// How much of the next key of the open object to keep.
    std::size_t key_limit() { return frames_.back()->key_limit(); }
    bool key(std::string& k, bool is_text) {
        pending_ = frames_.back()->key(k, is_text);
        return pending_ != nullptr;
    }
    bool close() {
        bool ok = frames_.back()->end();
        frames_.pop_back();
        return ok;
    }

private:
    RecordSlot<KeyvoraConfig> root_;
    bool root_used_ = false;
    std::vector<std::unique_ptr<Frame>> frames_;
    Slot* pending_ = nullptr;
};

// ---- the bytes under the tokenizer ----

constexpr std::size_t kBufferSize = 8192;

// Where the tokenizer's bytes come from: a text held in memory (all of it at once), or a file open
// for reading, read front to back through one buffer of kBufferSize bytes that is filled again once
// the tokenizer has consumed it. The tokenizer reads [p, end) directly and asks for more only at
// `end`; no token needs bytes that were consumed. Once the file has ended, or a read has failed,
// it is not read again.
class ByteSource {
public:
    explicit ByteSource(std::string_view text) noexcept
        : p(text.data()), end(text.data() + text.size()), done_(true) {}
    ByteSource(int fd, std::array<char, kBufferSize>& buffer) noexcept
        : p(buffer.data()), end(buffer.data()), fd_(fd), buffer_(buffer.data()) {}

    /// At `end`: reads the next piece of the file. False at the end of the input and on a read error.
    /// (Kept out of line: the tokenizer's loops inline their test of `end` and stay small.)
    [[gnu::noinline]] bool refill() {
        if (done_) return false;
        p = end = buffer_;
        const ssize_t n = read_some(buffer_, kBufferSize);
        if (n <= 0) return false;
        end = buffer_ + n;
        return true;
    }
    /// Byte `i` from `p` on, or -1 where the input ends before it. Only the few bytes of an escape
    /// are looked ahead at: the bytes not yet consumed move to the front of the buffer, and the
    /// file is read on behind them.
    int at(std::size_t i) {
        if (static_cast<std::size_t>(end - p) > i) return static_cast<unsigned char>(p[i]);
        return look_ahead(i);
    }
    /// A read of the file failed: the input is cut short.
    bool failed() const noexcept { return failed_; }

    const char* p;
    const char* end;

private:
    // `at` past `end` (kept out of line, as `refill` is).
    [[gnu::noinline]] int look_ahead(std::size_t i) {
        while (static_cast<std::size_t>(end - p) <= i) {
            if (done_) return -1;
            const auto kept = static_cast<std::size_t>(end - p);
            std::memmove(buffer_, p, kept);
            p = buffer_;
            end = buffer_ + kept;
            const ssize_t n = read_some(buffer_ + kept, kBufferSize - kept);
            if (n <= 0) return -1;
            end += n;
        }
        return static_cast<unsigned char>(p[i]);
    }
    // What one read of the file gives: 0 at its end, -1 on an error.
    ssize_t read_some(char* into, std::size_t room) {
        ssize_t n;
        do {
            n = ::read(fd_, into, room);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            done_ = true;
            failed_ = n < 0;
        }
        return n;
    }

    int fd_ = -1;
    char* buffer_ = nullptr;
    bool done_ = false;
    bool failed_ = false;
};

// ---- the tokenizer: JSON text as RFC 8259 has it, nothing more ----

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD, in place of an unpaired surrogate

// Code point `cp` as UTF-8 into `out`; its length.
std::size_t encode_utf8(std::uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (cp >> 18));
    out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (cp & 0x3F));
    return 4;
}

// How many of the `n` bytes at `from` are '0' before any other, looked at eight at a time.
std::size_t leading_zeros(const char* from, std::size_t n) noexcept {
    constexpr std::uint64_t kEightZeros = 0x3030303030303030u;
    std::size_t i = 0;
    for (std::uint64_t word; n - i >= 8; i += 8) {
        std::memcpy(&word, from + i, 8);
        if (word != kEightZeros) break;
    }
    while (i != n && from[i] == '0') ++i;
    return i;
}

// Appends to `out` what `how` keeps of the `n` bytes at `from`.
void keep(std::string& out, const char* from, std::size_t n, const TextKeep& how) {
    if (n == 0) return;
    std::size_t limit = how.limit;
    if (how.whole_if_rooted && (out.empty() ? *from : out.front()) == '/') limit = kWhole;
    if (how.one_leading_zero) {
        // While the text is no more than a '+' and a zero, further zeros add nothing: a run of them
        // is passed over at once. Past a few bytes the text is no longer at its start.
        while (n != 0 && (out.empty() || out == "+" || out == "0" || out == "+0")) {
            if (*from == '0' && !out.empty() && out.back() == '0') {
                const std::size_t zeros = leading_zeros(from, n);
                from += zeros;
                n -= zeros;
            } else {
                out.push_back(*from++);
                --n;
            }
        }
    }
    if (out.size() < limit) out.append(from, std::min(n, limit - out.size()));
}

constexpr bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
// A byte that a string holds as it is (the rest end a run of them: its closing quote, an escape,
// or a control character, which fails).
constexpr bool is_raw(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

// UTF-8 checked piece by piece as a string's raw bytes come in. A character that a piece cuts is
// checked as far as it goes and finished in the next: `need_` continuation bytes are still due,
// the next of them within [lo_, hi_] (the ranges exclude overlong forms, surrogates and code
// points past U+10FFFF).
class Utf8Check {
public:
    /// False at the first byte that cannot continue the text.
    bool feed(const char* from, const char* to) noexcept {
        const auto* p = reinterpret_cast<const unsigned char*>(from);
        const auto* const end = reinterpret_cast<const unsigned char*>(to);
        if (!carry(p, end)) return false;
        while (p != end) {
            const unsigned char c = *p;
            if (c < 0x80) {
                // ASCII, then eight bytes at a time while they are.
                for (++p; end - p >= 8; p += 8) {
                    std::uint64_t word;
                    std::memcpy(&word, p, 8);
                    if ((word & 0x8080808080808080u) != 0) break;
                }
                continue;
            }
            unsigned length;
            unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
            if (c >= 0xC2 && c <= 0xDF)
                length = 2;
            else if (c == 0xE0)
                length = 3, lo = 0xA0;
            else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
                length = 3;
            else if (c == 0xED)
                length = 3, hi = 0x9F;
            else if (c == 0xF0)
                length = 4, lo = 0x90;
            else if (c >= 0xF1 && c <= 0xF3)
                length = 4;
            else if (c == 0xF4)
                length = 4, hi = 0x8F;
            else
                return false;
            if (static_cast<std::size_t>(end - p) < length) {  // cut by the end of the piece
                ++p;
                need_ = length - 1;
                lo_ = lo;
                hi_ = hi;
                return carry(p, end);
            }
            if (p[1] < lo || p[1] > hi) return false;
            for (unsigned k = 2; k < length; ++k)
                if (p[k] < 0x80 || p[k] > 0xBF) return false;
            p += length;
        }
        return true;
    }
    /// No character is left cut.
    bool complete() const noexcept { return need_ == 0; }

private:
    // The continuation bytes still due, as far as the piece goes.
    bool carry(const unsigned char*& p, const unsigned char* end) noexcept {
        for (; need_ != 0 && p != end; ++p, --need_) {
            if (*p < lo_ || *p > hi_) return false;
            lo_ = 0x80;
            hi_ = 0xBF;
        }
        return true;
    }

    unsigned need_ = 0;
    unsigned char lo_ = 0x80;
    unsigned char hi_ = 0xBF;
};

// Consumes the bytes of its source in order and stops at the first that cannot continue the text.
// A value's bytes are checked as they go by; of a string only what its slot keeps is held, of a
// number only its value while that fits.
class Tokenizer {
public:
    explicit Tokenizer(ByteSource& in) : in_(in) {}

    /// Feeds the whole text to the reader; false on the first fault of either.
    bool run(Reader& reader) {
        enum class Next { Value, Key, AfterValue } next = Next::Value;
        std::vector<char> closers;  // the bracket that closes each open container
        std::string text;
        bool is_text = true;
        for (;;) {
            skip_whitespace();
            if (next == Next::AfterValue) {
                if (closers.empty()) return !more() && !in_.failed();
                if (!more()) return false;
                const char c = *in_.p++;
                if (c == ',') {
                    next = closers.back() == '}' ? Next::Key : Next::Value;
                    continue;
                }
                if (c != closers.back() || !reader.close()) return false;
                closers.pop_back();
                continue;
            }
            if (!more()) return false;
            if (next == Next::Key) {
                if (*in_.p != '"' || !string(text, is_text, {reader.key_limit()})) return false;
                skip_whitespace();
                if (!more() || *in_.p != ':') return false;
                ++in_.p;
                if (!reader.key(text, is_text)) return false;
                next = Next::Value;
                continue;
            }
            const char c = *in_.p;
            next = Next::AfterValue;
            Slot* const slot = reader.value();
            if (!slot) return false;
            if (c == '{' || c == '[') {
                ++in_.p;
                if (!reader.open(*slot, c == '[')) return false;
                const char closer = c == '{' ? '}' : ']';
                skip_whitespace();
                if (more() && *in_.p == closer) {
                    ++in_.p;
                    if (!reader.close()) return false;
                } else {
                    closers.push_back(closer);
                    next = c == '{' ? Next::Key : Next::Value;
                }
            } else if (c == '"') {
                if (!string(text, is_text, slot->text_keep()) ||
                    !(is_text ? slot->string(text) : slot->textless_string()))
                    return false;
            } else if (c == 't') {
                if (!literal("true") || !slot->boolean(true)) return false;
            } else if (c == 'f') {
                if (!literal("false") || !slot->boolean(false)) return false;
            } else if (c == 'n') {
                if (!literal("null") || !slot->null()) return false;
            } else {
                std::uint64_t value = 0;
                bool plain = false;
                if (!number(value, plain) || !(plain ? slot->unsigned_number(value) : slot->other_number()))
                    return false;
            }
        }
    }

private:
    // A byte is there to look at (reading on when the buffer is used up).
    bool more() { return in_.p != in_.end || in_.refill(); }
    // Moves past the bytes that `keep` accepts, reading on as the buffer is used up; `take` is
    // given each run of them within the buffer, [from, to).
    template <class Keep, class Take>
    void scan(Keep keep, Take take) {
        do {
            const char* p = in_.p;
            const char* const end = in_.end;
            while (p != end && keep(*p)) ++p;
            take(in_.p, p);
            in_.p = p;
        } while (in_.p == in_.end && in_.refill());
    }
    void skip_whitespace() {
        scan([](char c) { return is_whitespace(c); }, [](const char*, const char*) {});
    }
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(in_.end - in_.p) >= word.size()) {
            if (std::string_view(in_.p, word.size()) != word) return false;
            in_.p += word.size();
            return true;
        }
        for (const char w : word) {
            if (!more() || *in_.p != w) return false;
            ++in_.p;
        }
        return true;
    }
    bool digits() {
        bool any = false;
        scan([](char c) { return is_digit(c); },
             [&any](const char* from, const char* to) { any = any || from != to; });
        return any;
    }
    bool peek(char c) { return more() && *in_.p == c; }
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, checked digit by digit. `plain` tells a
    // decimal integer without sign that fits in 64 bits, and "-0": their `value`. The digits of
    // the integer part are gathered only while they fit.
    bool number(std::uint64_t& value, bool& plain) {
        const bool negative = peek('-');
        if (negative) ++in_.p;
        bool fits = true;
        value = 0;
        if (peek('0')) {
            ++in_.p;
        } else if (!more() || *in_.p < '1' || *in_.p > '9') {
            return false;
        } else {
            scan([](char c) { return is_digit(c); },
                 [&value, &fits](const char* from, const char* to) {
                     for (; fits && from != to; ++from) {
                         const auto digit = static_cast<std::uint64_t>(*from - '0');
                         fits = value <= (std::numeric_limits<std::uint64_t>::max() - digit) / 10;
                         if (fits) value = value * 10 + digit;
                     }
                 });
        }
        plain = fits && (!negative || value == 0);
        if (peek('.')) {
            ++in_.p;
            plain = false;
            if (!digits()) return false;
        }
        if (peek('e') || peek('E')) {
            ++in_.p;
            plain = false;
            if (peek('+') || peek('-')) ++in_.p;
            if (!digits()) return false;
        }
        return true;
    }
    // The four hexadecimal digits `at` bytes past the current one; looked at one by one, so that the
    // first byte that is no digit ends the look.
    std::optional<std::uint32_t> hex4(std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const int c = in_.at(i);
            std::uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<std::uint32_t>(c - 'A' + 10);
            else
                return std::nullopt;
            v = v * 16 + d;
        }
        return v;
    }
    // At the opening quote. Raw bytes must be UTF-8 and no control character, checked piece by
    // piece as the buffer holds them, so that the first byte that cannot continue the text ends
    // the look; an escape naming an unpaired surrogate stands as U+FFFD and clears `is_text`. Of
    // the text, what `how` keeps is kept in `out`.
    bool string(std::string& out, bool& is_text, const TextKeep& how) {
        out.clear();
        is_text = true;
        ++in_.p;
        Utf8Check utf8;
        for (;;) {
            for (;;) {
                const char* p = in_.p;
                const char* const end = in_.end;
                while (p != end && is_raw(*p)) ++p;
                if (!utf8.feed(in_.p, p)) return false;
                keep(out, in_.p, static_cast<std::size_t>(p - in_.p), how);
                in_.p = p;
                if (p != end || !in_.refill()) break;
            }
            if (!utf8.complete() || in_.p == in_.end) return false;
            const char c = *in_.p++;
            if (c == '"') return true;
            if (c != '\\') return false;  // a control character
            if (!more()) return false;
            char one;
            switch (*in_.p++) {
                case '"':
                    one = '"';
                    break;
                case '\\':
                    one = '\\';
                    break;
                case '/':
                    one = '/';
                    break;
                case 'b':
                    one = '\b';
                    break;
                case 'f':
                    one = '\f';
                    break;
                case 'n':
                    one = '\n';
                    break;
                case 'r':
                    one = '\r';
                    break;
                case 't':
                    one = '\t';
                    break;
                case 'u': {
                    auto unit = hex4(0);
                    if (!unit) return false;
                    in_.p += 4;
                    char bytes[4];
                    if (*unit >= 0xD800 && *unit <= 0xDBFF && in_.at(0) == '\\' && in_.at(1) == 'u') {
                        auto low = hex4(2);
                        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                            in_.p += 6;
                            keep(out, bytes,
                                 encode_utf8(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00), bytes),
                                 how);
                            continue;
                        }
                    }
                    if (*unit >= 0xD800 && *unit <= 0xDFFF) {
                        is_text = false;
                        keep(out, kReplacement.data(), kReplacement.size(), how);
                    } else {
                        keep(out, bytes, encode_utf8(*unit, bytes), how);
                    }
                    continue;
                }
                default:
                    return false;
            }
            keep(out, &one, 1, how);
        }
    }

    ByteSource& in_;
};

// Both readers: one value and nothing after it but whitespace. A failed allocation (a text field
// too long to hold) fails the read like any other fault.
bool parse_into(ByteSource& source, KeyvoraConfig& config) {
    try {
        Reader reader(config);
        return Tokenizer(source).run(reader);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// The stream reader: the file open at `fd`, from its current offset to its end, through one buffer;
// false also on a read error (a directory, for one).
bool read_stream(int fd, KeyvoraConfig& config) {
    std::array<char, kBufferSize> buffer;
    ByteSource source(fd, buffer);
    return parse_into(source, config);
}

}  // namespace

// The text reader. A byte-order mark is not JSON whitespace, and no JSON text begins with one: it
// is refused as any other stray byte.
std::expected<KeyvoraConfig, std::monostate> read_config_text(std::string_view text) {
    KeyvoraConfig config;
    ByteSource source(text);
    if (!parse_into(source, config)) return std::unexpected(std::monostate{});
    return config;
}

std::expected<ReadConfig, ConfigFileError> read_config(const std::string& path, const std::string& exe_name,
                                                       const WriteFaults* faults) {
    namespace file_write = orv_types::fs::file_write;
    using orv_types::fs::Fd;
    for (int attempt = 1;; ++attempt) {
        Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) {
            int err = errno;
            if (err == ENOENT) {
                auto config = read_config_text(default_config_template(exe_name));
                if (!config) return std::unexpected(ConfigFileError::config(ConfigError::read_shape()));
                return ReadConfig{std::move(*config), {}};
            }
            if (err == EACCES || err == EPERM) return std::unexpected(ConfigFileError::access(path));
            return std::unexpected(ConfigFileError::parse_json());
        }
        bool held = false;  // kept open, under the exclusive lock, for the in-place write
        if (struct stat st{}; ::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Another file renamed over the name since the open, or the name removed: the name is
            // opened again, and what it leads to now read (as often as `kNameAttempts`; then the
            // file opened is read, and the write finds the name replaced).
            auto writable = file_write::open_for_in_place_write(path, file.get(), faults);
            if (!writable && attempt < file_write::kNameAttempts) continue;
            if (writable && *writable) {
                file = std::move(*writable);
                held = true;
            }
            // A file rewritten in place is read and written only under its exclusive lock. A file
            // that is replaced is read without its shared lock once the wait is over: an in-place
            // write holds the exclusive lock for milliseconds, so a hold past the limit is another
            // run's lookup under way (its write then finds the file replaced) or someone else's
            // lock, which anyone who may read the file can take.
            using orv_types::fs::in_place::LockMode;
            if (file_write::take_lock(file.get(), held ? LockMode::Exclusive : LockMode::Shared, faults) !=
                    0 &&
                held)
                return std::unexpected(
                    ConfigFileError::config(ConfigError(ConfigError::Kind::WriteFailed, path)));
            // The name renamed over or removed while the lock was waited for: the same.
            if (held && attempt < file_write::kNameAttempts) {
                const auto now = file_write::resolve_target(path);
                if (now && (!now->existing || !file_write::is_file(file.get(), *now->existing))) continue;
            }
        }
        KeyvoraConfig config;
        const bool read = read_stream(file.get(), config);
        if (!held) file.close();
        if (!read) return std::unexpected(ConfigFileError::content(ConfigError::read_shape()));
        return ReadConfig{std::move(config), std::move(file)};
    }
}

}  // namespace configure
