// The DescribeClusters success reader: a streaming pull reader over the JSON tokens, one rule per
// member kind. The token reader bounds nesting, so skipping hostile values never recurses.
#include "orv_sdk_keyvorav2/operation/describe_clusters.hpp"

#include "orv_kestro_json/deserialize.hpp"
#include "orv_sdk_keyvorav2/client_template/json_errors.hpp"
#include "orv_types/request_id.hpp"

namespace orv_sdk_keyvorav2::operation::describe_clusters {
namespace {

namespace de = orv_kestro_json::deserialize;
using de::DeserializeError;
using Kind = de::JsonToken::Kind;
// Result of one reader. A JSON null is a success holding an empty optional, kept apart from an
// error. No reader here recovers from an error, so the first one ends the whole parse.
template <class T>
using Read = std::expected<T, DeserializeError>;
using Done = std::expected<void, DeserializeError>;

DeserializeError custom(std::string message) { return DeserializeError::custom(std::move(message)); }

Read<std::string> unescape(const de::EscapedStr& text) {
    auto out = text.to_unescaped();
    if (!out) return std::unexpected(DeserializeError::unescape_failed(std::move(out.error())));
    // Copies the characters, so the result does not depend on the token or the body buffer, which
    // the parsed records may outlive.
    return std::string(out->view());
}

// Unwraps two layers: the expected tells failure from success, and the optional inside tells null
// from text. `"a"` gives "a", `null` gives an empty optional, and a number is an error.
Read<std::optional<std::string>> read_text(de::PeekableTokens& tokens) {
    auto v = de::expect_string_or_null(tokens.next());
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::optional<std::string>();
    auto text = unescape(**v);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

template <class Enum>
Read<std::optional<Enum>> read_enum(de::PeekableTokens& tokens) {
    auto text = read_text(tokens);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!*text) return std::optional<Enum>();
    // The local string ends with this call, which is fine because from_str copies what it keeps.
    // Text the client does not know becomes Unknown and never fails the parse.
    return std::optional<Enum>(Enum::from_str(**text));
}

Read<std::optional<orv_kestro_types::DateTime>> read_timestamp(de::PeekableTokens& tokens) {
    // Both timestamp members of a cluster come through here and so share the epoch-seconds format.
    return de::expect_timestamp_or_null(tokens.next(), orv_kestro_types::TimestampFormat::EpochSeconds);
}

// Stores a member read: the read's value (absent for null) replaces the slot.
template <class T, class Reader>
Done assign(std::optional<T>& slot, Reader&& reader) {
    auto v = reader();
    if (!v) return std::unexpected(std::move(v.error()));
    // Reached only on success, so an error leaves the slot as it was. For a repeated member the
    // last one wins, even a null: "VpcId":"a" followed by "VpcId":null leaves the slot empty.
    slot = std::move(*v);
    return {};
}

// Opens an object shape: false for null.
Read<bool> open_shape(de::PeekableTokens& tokens) {
    auto t = tokens.next();
    if (!t) return std::unexpected(std::move(t.error()));
    // An empty *t means the input has ended, so it is tested before the token is looked at. After
    // a true result the start token is already consumed, and the caller has to read on through the
    // matching end of the object.
    if (*t && (**t).kind == Kind::ValueNull) return false;
    if (!*t || (**t).kind != Kind::StartObject)
        return std::unexpected(custom("expected start object or null"));
    return true;
}

// The members of an open object, each handed to `member(name)`.
template <class Member>
Done object_members(de::PeekableTokens& tokens, Member&& member) {
    // The callback must consume exactly one value per call, by reading or by skipping it. If it
    // took none or too many, the next token would not be a key and the loop would fail.
    for (;;) {
        auto t = tokens.next();
        if (!t) return std::unexpected(std::move(t.error()));
        if (*t && (**t).kind == Kind::EndObject) return {};
        // Catches both input that ends inside the object and a token of the wrong kind; the
        // optional token is passed whole so that the message can cover either case.
        if (!*t || (**t).kind != Kind::ObjectKey)
            return std::unexpected(custom(client_template::found_token_text(*t)));
        // Names are unescaped before they are compared, so a key spelled with a JSON escape still
        // matches. The view given to the callback is valid during that call only, and a callback
        // that keeps the name must copy it.
        auto name = (**t).text.to_unescaped();
        if (!name) return std::unexpected(DeserializeError::unescape_failed(std::move(name.error())));
        if (auto r = member(name->view()); !r) return r;
    }
}

// Consumes the complete value, nested or not, of a member the caller does not know, so a reply
// with extra members still parses.
Done skip(de::PeekableTokens& tokens) { return de::json_skip_value(tokens); }

template <class Shape, class Member>
Read<std::optional<Shape>> read_shape(de::PeekableTokens& tokens, Member&& member) {
    // A null gives an empty optional, while `{}` gives a present, default-built Shape. The shape
    // is moved out only after its closing brace was read, so a half-filled one is never returned.
    auto open = open_shape(tokens);
    if (!open) return std::unexpected(std::move(open.error()));
    if (!*open) return std::optional<Shape>();
    Shape shape;
    // Binds the shape as the callback's first argument, because object_members passes only the
    // name.
    if (auto r = object_members(tokens, [&](std::string_view name) { return member(shape, name); }); !r)
        return std::unexpected(std::move(r.error()));
    return std::optional<Shape>(std::move(shape));
}

template <class T, class Element>
Read<std::optional<std::vector<T>>> read_list(de::PeekableTokens& tokens, Element&& element) {
    auto t = tokens.next();
    if (!t) return std::unexpected(std::move(t.error()));
    if (*t && (**t).kind == Kind::ValueNull) return std::optional<std::vector<T>>();
    if (!*t || (**t).kind != Kind::StartArray) return std::unexpected(custom("expected start array or null"));
    std::vector<T> list;
    for (;;) {
        // Peeks rather than takes, since any token but the end of the array is the first token of
        // the next element, which `element` must read itself. A token error or the end of input
        // also falls through to `element`, whose own read reports it.
        const auto& next = tokens.peek();
        if (next && *next && (**next).kind == Kind::EndArray) {
            // Takes the end token just peeked, so there is nothing new in the result to check.
            tokens.next();
            return std::optional<std::vector<T>>(std::move(list));
        }
        auto item = element(tokens);
        if (!item) return std::unexpected(std::move(item.error()));
        // A null element is dropped rather than kept as a gap: `[null, {}]` read as clusters gives
        // a list of one.
        if (*item) list.push_back(std::move(**item));
    }
}

// Also the pattern for the larger shapes below: a small helper ties a string slot to the token
// stream, each known name returns after reading its value, and the final skip handles the rest.
Read<std::optional<types::Certificates>> parse_certificates(de::PeekableTokens& tokens) {
    return read_shape<types::Certificates>(tokens,
                                           [&](types::Certificates& c, std::string_view name) -> Done {
                                               auto text = [&](std::optional<std::string>& slot) {
                                                   return assign(slot, [&] { return read_text(tokens); });
                                               };
                                               if (name == "ClusterCsr") return text(c.cluster_csr);
                                               if (name == "HsmCertificate") return text(c.hsm_certificate);
                                               if (name == "OrvHardwareCertificate")
                                                   return text(c.orv_hardware_certificate);
                                               if (name == "ManufacturerHardwareCertificate")
                                                   return text(c.manufacturer_hardware_certificate);
                                               if (name == "ClusterCertificate")
                                                   return text(c.cluster_certificate);
                                               return skip(tokens);
                                           });
}

Read<std::optional<types::BackupRetentionPolicy>> parse_backup_retention_policy(de::PeekableTokens& tokens) {
    return read_shape<types::BackupRetentionPolicy>(
        tokens, [&](types::BackupRetentionPolicy& p, std::string_view name) -> Done {
            // The two members are stored independently, so their order in the JSON does not
            // matter, and Value is still read when the type turns out to be Unknown.
            if (name == "Type")
                return assign(p.type, [&] { return read_enum<types::BackupRetentionType>(tokens); });
            if (name == "Value") return assign(p.value, [&] { return read_text(tokens); });
            return skip(tokens);
        });
}

Read<std::optional<types::Tag>> parse_tag(de::PeekableTokens& tokens) {
    // Fills a builder because completeness is known only at the closing brace. `{"Key":"a"}` gets
    // through read_shape with an empty value slot, and it is left to build() to judge that.
    auto builder =
        read_shape<types::TagBuilder>(tokens, [&](types::TagBuilder& b, std::string_view name) -> Done {
            if (name == "Key") return assign(b.key, [&] { return read_text(tokens); });
            if (name == "Value") return assign(b.value, [&] { return read_text(tokens); });
            return skip(tokens);
        });
    if (!builder) return std::unexpected(std::move(builder.error()));
    // A null tag is not an error: it returns empty, and read_list then leaves it out of the list.
    if (!*builder) return std::optional<types::Tag>();
    auto tag = std::move(**builder).build();
    if (!tag) {
        // One failed tag fails the whole reply, since read_list, assign and parse_cluster each
        // pass the error up. The build error is kept as the source under the general message.
        return std::unexpected(DeserializeError::custom_source(
            "Response was invalid", std::make_unique<types::BuildError>(tag.error())));
    }
    return std::optional<types::Tag>(std::move(*tag));
}

Read<std::optional<types::Hsm>> parse_hsm(de::PeekableTokens& tokens) {
    // Works like parse_tag, through a builder, because hsm_id may not be left empty in the
    // finished record.
    auto builder =
        read_shape<types::HsmBuilder>(tokens, [&](types::HsmBuilder& b, std::string_view name) -> Done {
            auto text = [&](std::optional<std::string>& slot) {
                return assign(slot, [&] { return read_text(tokens); });
            };
            if (name == "AvailabilityZone") return text(b.availability_zone);
            if (name == "ClusterId") return text(b.cluster_id);
            if (name == "SubnetId") return text(b.subnet_id);
            if (name == "EniId") return text(b.eni_id);
            if (name == "EniIp") return text(b.eni_ip);
            // Names are matched exactly, capital V included; another spelling would go to skip and
            // leave eni_ipv6 empty.
            if (name == "EniIpV6") return text(b.eni_ipv6);
            // A null here leaves the slot empty, so build() sees the same state as for a missing
            // HsmId.
            if (name == "HsmId") return text(b.hsm_id);
            if (name == "HsmType") return text(b.hsm_type);
            if (name == "StateMessage") return text(b.state_message);
            if (name == "State") return assign(b.state, [&] { return read_enum<types::HsmState>(tokens); });
            return skip(tokens);
        });
    if (!builder) return std::unexpected(std::move(builder.error()));
    if (!*builder) return std::optional<types::Hsm>();
    auto hsm = std::move(**builder).build();
    if (!hsm) {
        return std::unexpected(DeserializeError::custom_source(
            "Response was invalid", std::make_unique<types::BuildError>(hsm.error())));
    }
    return std::optional<types::Hsm>(std::move(*hsm));
}

Read<std::optional<std::unordered_map<std::string, std::string>>> parse_subnet_mapping(
    de::PeekableTokens& tokens) {
    using Map = std::unordered_map<std::string, std::string>;
    auto open = open_shape(tokens);
    if (!open) return std::unexpected(std::move(open.error()));
    if (!*open) return std::optional<Map>();
    Map map;
    // Calls object_members directly instead of read_shape because the keys are data and not known
    // member names: each one is copied into the map and none is skipped.
    auto r = object_members(tokens, [&](std::string_view name) -> Done {
        auto value = read_text(tokens);
        if (!value) return std::unexpected(std::move(value.error()));
        // A null value adds nothing and also leaves an earlier entry alone: {"a":"x","a":null}
        // keeps "x". This differs from assign, where a later null clears the slot. For repeated
        // keys with text, the last text wins.
        if (*value) map.insert_or_assign(std::string(name), std::move(**value));
        return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<Map>(std::move(map));
}

Read<std::optional<types::Cluster>> parse_cluster(de::PeekableTokens& tokens) {
    // The tests compare whole names, so their order does not matter: "State" cannot catch
    // "StateMessage". A new member needs a field in types::Cluster and a line here, or its value
    // is skipped without notice.
    return read_shape<types::Cluster>(tokens, [&](types::Cluster& c, std::string_view name) -> Done {
        auto text = [&](std::optional<std::string>& slot) {
            return assign(slot, [&] { return read_text(tokens); });
        };
        if (name == "BackupPolicy")
            return assign(c.backup_policy, [&] { return read_enum<types::BackupPolicy>(tokens); });
        if (name == "BackupRetentionPolicy")
            return assign(c.backup_retention_policy, [&] { return parse_backup_retention_policy(tokens); });
        if (name == "ClusterId") return text(c.cluster_id);
        if (name == "CreateTimestamp")
            return assign(c.create_timestamp, [&] { return read_timestamp(tokens); });
        // parse_hsm has the signature read_list expects of an element reader: it takes the token
        // stream and returns an optional, empty for null.
        if (name == "Hsms") return assign(c.hsms, [&] { return read_list<types::Hsm>(tokens, parse_hsm); });
        if (name == "HsmType") return text(c.hsm_type);
        if (name == "HsmTypeRollbackExpiration")
            return assign(c.hsm_type_rollback_expiration, [&] { return read_timestamp(tokens); });
        if (name == "PreCoPassword") return text(c.pre_co_password);
        if (name == "SecurityGroup") return text(c.security_group);
        if (name == "SourceBackupId") return text(c.source_backup_id);
        if (name == "State") return assign(c.state, [&] { return read_enum<types::ClusterState>(tokens); });
        if (name == "StateMessage") return text(c.state_message);
        if (name == "SubnetMapping")
            return assign(c.subnet_mapping, [&] { return parse_subnet_mapping(tokens); });
        if (name == "VpcId") return text(c.vpc_id);
        if (name == "NetworkType")
            return assign(c.network_type, [&] { return read_enum<types::NetworkType>(tokens); });
        if (name == "Certificates") return assign(c.certificates, [&] { return parse_certificates(tokens); });
        if (name == "TagList")
            return assign(c.tag_list, [&] { return read_list<types::Tag>(tokens, parse_tag); });
        if (name == "Mode") return assign(c.mode, [&] { return read_enum<types::ClusterMode>(tokens); });
        return skip(tokens);
    });
}

Read<types::DescribeClustersOutput> read_output(std::string_view body) {
    // An empty body is read as an empty object, which gives an output with no members set instead
    // of an end-of-input error.
    if (body.empty()) body = "{}";
    de::PeekableTokens tokens(body);
    // The outermost value must be an object; null is accepted for nested shapes only, through
    // open_shape.
    if (auto r = de::expect_start_object(tokens.next()); !r) return std::unexpected(std::move(r.error()));
    types::DescribeClustersOutput out;
    auto r = object_members(tokens, [&](std::string_view name) -> Done {
        if (name == "Clusters")
            return assign(out.clusters, [&] { return read_list<types::Cluster>(tokens, parse_cluster); });
        if (name == "NextToken") return assign(out.next_token, [&] { return read_text(tokens); });
        return skip(tokens);
    });
    if (!r) return std::unexpected(std::move(r.error()));
    // Success here means a good read that yields no token, the end of input. A second value, as in
    // `{} {}`, fails, and so does a token error after the object, with the same message.
    if (auto after = tokens.next(); !after || *after)
        return std::unexpected(custom("found more JSON tokens after completing parsing"));
    return out;
}

}  // namespace

std::expected<types::DescribeClustersOutput, DescribeClustersError> parse_describe_clusters_output(
    std::string_view body, const orv_kestro_runtime_api::http::Headers& headers) {
    auto out = read_output(body);
    // A body that cannot be read becomes an unhandled DescribeClustersError that owns the
    // DeserializeError, so callers deal with one error type.
    if (!out)
        return std::unexpected(
            DescribeClustersError::unhandled(std::make_unique<DeserializeError>(std::move(out.error()))));
    // Runs only after the body was read, so a parse failure returns above without a request id
    // being looked up here. A missing header leaves _request_id empty.
    if (auto id = orv_types::request_id::request_id_from_headers(headers))
        out->_request_id = std::string(*id);
    // The explicit move avoids copying the cluster list, because *out is a part of a local and not
    // a local variable itself.
    return std::move(*out);
}

}  // namespace orv_sdk_keyvorav2::operation::describe_clusters
