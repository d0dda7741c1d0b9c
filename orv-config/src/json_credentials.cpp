/*
 * Turns a JSON credentials response into either refreshed credentials or the failure that the
 * response itself reports. read_document_members() walks the top-level object and shows each
 * member to a visitor; parse_json_credentials() is such a visitor's owner, collecting the known
 * strings into slots and judging them once the whole document has been read. Strings written
 * without escapes stay views into the input text, so that text must outlive the results. Malformed
 * JSON, missing fields and bad values come back as JsonCredentialsError.
 */
#include "orv_config/json_credentials.hpp"

#include <array>
#include <memory>

#include "orv_kestro_json/deserialize.hpp"
#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_config::json_credentials {

namespace dj = orv_kestro_json::deserialize;
using orv_kestro_types::BoxError;

namespace {

constexpr std::string_view kNotAnObject = "expected a JSON document starting with `{`";
constexpr std::string_view kTrailingTokens = "found more JSON tokens after completing parsing";

BoxError boxed(dj::DeserializeError e) { return std::make_unique<dj::DeserializeError>(std::move(e)); }

/// The tokenizer with one token of look-ahead, able to tell whether it has any byte left to read.
class Lookahead {
public:
    explicit Lookahead(std::string_view text) : iter_(text), size_(text.size()) {}
    // Hands out the stored token first, so a peek() never loses or reorders one.
    dj::TokenResult next() {
        if (!peeked_) return iter_.next();
        dj::TokenResult r = std::move(*peeked_);
        peeked_.reset();
        return r;
    }
    // The reference points into peeked_ and is valid only until the next call of next(), which
    // empties it.
    const dj::TokenResult& peek() {
        if (!peeked_) peeked_.emplace(iter_.next());
        return *peeked_;
    }
    // A stored token counts as something left, even with the tokenizer already at the end of the
    // text.
    bool no_byte_left() const noexcept { return !peeked_ && iter_.index() == size_; }

private:
    dj::JsonTokenIterator iter_;
    std::size_t size_;
    std::optional<dj::TokenResult> peeked_;
};

}  // namespace

JsonCredentialsError JsonCredentialsError::json_error(BoxError cause) {
    return JsonCredentialsError(Kind::JsonError, {}, {}, std::move(cause));
}

JsonCredentialsError JsonCredentialsError::missing_field(std::string_view field) {
    return JsonCredentialsError(Kind::MissingField, field, {}, nullptr);
}

JsonCredentialsError JsonCredentialsError::invalid_field(std::string_view field, BoxError err) {
    return JsonCredentialsError(Kind::InvalidField, field, {}, std::move(err));
}

JsonCredentialsError JsonCredentialsError::other(std::string text) {
    return JsonCredentialsError(Kind::Other, {}, std::move(text), nullptr);
}

// Only JsonError and InvalidField read cause_, so their factories need a non-null cause; the other
// two pass nullptr.
std::string JsonCredentialsError::display() const {
    switch (kind_) {
        case Kind::JsonError:
            return "invalid JSON in response: " + cause_->display();
        case Kind::MissingField:
            return "Expected field `" + std::string(field_) + "` in response but it was missing";
        case Kind::InvalidField:
            return "Invalid field in response: `" + std::string(field_) + "`. " + cause_->display();
        case Kind::Other:
            break;
    }
    return text_;
}

std::string JsonCredentialsError::debug() const {
    namespace debug = orv_kestro_types::debug;
    switch (kind_) {
        case Kind::JsonError:
            return "JsonError(" + cause_->debug() + ")";
        case Kind::MissingField:
            return "MissingField(" + debug::quoted(field_) + ")";
        case Kind::InvalidField:
            return "InvalidField { field: " + debug::quoted(field_) + ", err: " + cause_->debug() + " }";
        case Kind::Other:
            break;
    }
    return "Other(" + debug::quoted(text_) + ")";
}

// Folds ASCII letters only and compares other bytes exactly: "SECRETACCESSKEY" matches
// "SecretAccessKey", while "Secret_Access_Key" fails on its length. The length test also keeps
// name[i] in range.
bool key_matches(std::string_view key, std::string_view name) noexcept {
    if (key.size() != name.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(key[i]) != lower(name[i])) return false;
    }
    return true;
}

// Borrows from the document when the string has no escapes and owns a decoded copy otherwise.
// parse_json_credentials() relies on that difference when it tests the success code.
std::expected<DocText, JsonCredentialsError> string_value(const dj::JsonToken& value) {
    auto text = value.text.to_unescaped();
    if (!text)
        return std::unexpected(JsonCredentialsError::json_error(
            boxed(dj::DeserializeError::unescape_failed(std::move(text).error()))));
    if (text->is_borrowed()) return DocText::borrowed(text->view());
    return DocText::owned(std::move(*text).into_owned());
}

// Calls visit once for each top-level member, in document order and with duplicates included. A
// nested object or array is shown by its opening token alone, then skipped. An error from the
// visitor stops the walk and is returned unchanged.
std::expected<void, JsonCredentialsError> read_document_members(std::string_view text,
                                                                const MemberVisitor& visit) {
    Lookahead tokens(text);
    {
        dj::TokenResult first = tokens.next();
        if (!first) return std::unexpected(JsonCredentialsError::json_error(boxed(std::move(first).error())));
        if (!first->has_value() || (*first)->kind != dj::JsonToken::Kind::StartObject)
            return std::unexpected(
                JsonCredentialsError::json_error(orv_kestro_types::box_message(std::string(kNotAnObject))));
    }
    for (;;) {
        // The tokenizer reports a document cut short inside the object as an error; when it had no
        // byte left to look at, the reader sees the plain end of input.
        const bool nothing_left = tokens.no_byte_left();
        dj::TokenResult next = tokens.next();
        if (!next) {
            // nothing_left has to be taken before next(), which moves the tokenizer on. With the
            // text `{` and the index at 1 after the brace, 1 equals size_, so the error becomes
            // "found: None" instead of a JsonError.
            if (nothing_left)
                return std::unexpected(JsonCredentialsError::other("expected object key, found: None"));
            return std::unexpected(JsonCredentialsError::json_error(boxed(std::move(next).error())));
        }
        if (!next->has_value())
            return std::unexpected(JsonCredentialsError::other("expected object key, found: None"));
        const dj::JsonToken& token = **next;
        if (token.kind == dj::JsonToken::Kind::EndObject) break;
        if (token.kind != dj::JsonToken::Kind::ObjectKey)
            return std::unexpected(
                JsonCredentialsError::other("expected object key, found: Some(" + token.debug() + ")"));

        const dj::EscapedStr key = token.text;
        // Peeking leaves the value in place for json_skip_value(), which has to start at the
        // value's first token. If the peek holds an error or the end of input, the visitor is
        // passed over and the skip deals with it.
        const dj::TokenResult& value = tokens.peek();
        if (value && value->has_value()) {
            auto unescaped = key.to_unescaped();
            if (!unescaped)
                return std::unexpected(JsonCredentialsError::json_error(
                    boxed(dj::DeserializeError::unescape_failed(std::move(unescaped).error()))));
            if (auto r = visit(unescaped->view(), **value); !r) return r;
        }
        // This consumes the peeked token, so the reference `value` must not be used from here on.
        if (auto skipped = dj::json_skip_value(tokens); !skipped)
            return std::unexpected(JsonCredentialsError::json_error(boxed(std::move(skipped).error())));
    }
    // A tokenizer error after the closing brace is reported the same way as an extra token: both
    // mean that the object was not the end of the text.
    dj::TokenResult after = tokens.next();
    if (!after || after->has_value())
        return std::unexpected(JsonCredentialsError::other(std::string(kTrailingTokens)));
    return {};
}

// An empty object `{}` passes the reader, has no code to fail on, and ends as a missing
// "AccessKeyId".
std::expected<CredentialsDocument, JsonCredentialsError> parse_json_credentials(std::string_view text) {
    enum Slot : std::size_t {
        Code,
        Message,
        AccessKeyId,
        SecretAccessKey,
        Token,
        Expiration,
        AccountId,
        kSlots
    };
    struct Row {
        std::string_view name;
        Slot slot;
    };
    static constexpr std::array<Row, 9> kRows{{
        {"Code", Code},
        {"Message", Message},
        {"AccessKeyId", AccessKeyId},
        {"SecretAccessKey", SecretAccessKey},
        {"Token", Token},
        {"SessionToken", Token},
        {"Expiration", Expiration},
        {"ExpiresAt", Expiration},
        {"AccountId", AccountId},
    }};
    std::array<std::optional<DocText>, kSlots> slots;

    auto read = read_document_members(
        text,
        [&](std::string_view key, const dj::JsonToken& value) -> std::expected<void, JsonCredentialsError> {
            // Values that are not strings count as absent: `"Expiration": null` ends as a missing
            // field, and a numeric "Code" does not make the document a failure.
            if (value.kind != dj::JsonToken::Kind::ValueString) return {};
            for (const Row& row : kRows) {
                if (!key_matches(key, row.name)) continue;
                auto v = string_value(value);
                if (!v) return std::unexpected(std::move(v).error());
                // The last string wins, also across aliases: "Token" followed by "SessionToken"
                // leaves the latter's value in the shared slot.
                slots[row.slot].reset();
                slots[row.slot].emplace(std::move(*v));
                break;
            }
            return {};
        });
    if (!read) return std::unexpected(std::move(read).error());

    // Only a code written without escapes can be the success code.
    if (auto& code = slots[Code]; code && !(code->is_borrowed() && code->view() == "Success")) {
        // The code is judged before the required fields, so a failure response without keys is
        // reported as Failure and not as a missing field. A document without any code goes on as a
        // success, whereas "success" in lower case is a failure because this comparison is exact.
        DocText message = slots[Message] ? std::move(*slots[Message]) : DocText::borrowed("no message");
        return Failure{std::move(*code), std::move(message)};
    }
    static constexpr std::array<std::pair<Slot, std::string_view>, 4> kRequired{{
        {AccessKeyId, "AccessKeyId"},
        {SecretAccessKey, "SecretAccessKey"},
        {Token, "Token"},
        {Expiration, "Expiration"},
    }};
    // The table's order decides which field is named when several are missing. An empty string
    // counts as present, and AccountId is left out because it is optional.
    for (const auto& [slot, name] : kRequired)
        if (!slots[slot]) return std::unexpected(JsonCredentialsError::missing_field(name));

    auto instant = orv_kestro_types::DateTime::from_str(slots[Expiration]->view(),
                                                        orv_kestro_types::TimestampFormat::Rfc3339);
    if (!instant)
        return std::unexpected(JsonCredentialsError::invalid_field(
            "Expiration",
            std::make_unique<orv_kestro_types::date_time::DateTimeParseError>(std::move(instant).error())));
    auto expiration = instant->to_system_time();
    // A timestamp can parse correctly and still lie outside the range of the system clock type,
    // hence a second check after the parse.
    if (!expiration)
        return std::unexpected(
            JsonCredentialsError::other("credential expiration time cannot be represented by a SystemTime"));

    return Refreshed{std::move(*slots[AccessKeyId]), std::move(*slots[SecretAccessKey]),
                     std::move(*slots[Token]), *expiration, std::move(slots[AccountId])};
}

}  // namespace orv_config::json_credentials
