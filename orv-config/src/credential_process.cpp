/*
 * Gets credentials by running a shell command and reading the JSON document it prints on standard
 * output. A coroutine runs the command, checks the exit status and the encoding of the output,
 * hands the output to the parser and then wipes the buffer. The parser gathers the members it
 * knows into slots and judges them after the whole document is read, so their order there does not
 * matter. A failure to run, decode or parse becomes a provider error, and the log lines show the
 * command with its arguments redacted.
 */
#include "orv_config/credential_process.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include "orv_kestro_json/deserialize.hpp"
#include "orv_kestro_types/date_time.hpp"
#include "orv_kestro_types/tracing.hpp"
#include "orv_kestro_types/utf8.hpp"
#include "process/child.hpp"
#include "text_util.hpp"

namespace orv_config::credential_process {

namespace asio = boost::asio;
namespace dj = orv_kestro_json::deserialize;
using json_credentials::DocText;
using json_credentials::JsonCredentialsError;
using orv_credential_types::Credentials;
using orv_credential_types::CredentialsError;
using orv_credential_types::CredentialsResult;
using orv_kestro_types::tracing::field;

namespace {

constexpr std::string_view kProcessTarget = "orv_config::credential_process";
constexpr std::string_view kRedacted = "** arguments redacted **";

// With an error length, the bytes at the index can't form a character: "ab" and then a lone 0xFF
// gives "invalid utf-8 sequence of 1 bytes from index 2". Without one, the text stops in the
// middle of a character.
std::string utf8_error_text(const orv_kestro_types::Utf8Error& e) {
    if (e.error_len)
        return "invalid utf-8 sequence of " + std::to_string(*e.error_len) + " bytes from index " +
               std::to_string(e.valid_up_to);
    return "incomplete utf-8 byte sequence from index " + std::to_string(e.valid_up_to);
}

// Two things can fail: the text may not be an RFC 3339 time, or the instant may not convert to the
// system clock's type. Both are reported against "Expiration", with the cause kept inside.
std::expected<std::chrono::system_clock::time_point, JsonCredentialsError> parse_expiration(
    std::string_view text) {
    auto instant =
        orv_kestro_types::DateTime::from_str(text, orv_kestro_types::TimestampFormat::Rfc3339WithOffset);
    if (!instant)
        return std::unexpected(JsonCredentialsError::invalid_field(
            "Expiration",
            std::make_unique<orv_kestro_types::date_time::DateTimeParseError>(std::move(instant).error())));
    auto time = instant->to_system_time();
    if (!time)
        return std::unexpected(JsonCredentialsError::invalid_field(
            "Expiration",
            std::make_unique<orv_kestro_types::date_time::ConversionError>(std::move(time).error())));
    return *time;
}

// The parameters are taken by value so that the coroutine frame owns them; the future may outlive
// the provider that made it.
asio::awaitable<CredentialsResult> run(CommandWithSensitiveArgs command,
                                       std::optional<std::string> account_id) {
    ORV_DEBUG(kProcessTarget, "loading credentials from external process",
              field("command", command.display()));
    auto finished = co_await process::run_shell_command(command.unredacted());
    if (!finished)
        co_return std::unexpected(CredentialsError::provider_error(
            "Error retrieving credentials from external process: " + finished.error().message()));
    ORV_TRACE(kProcessTarget, "executed command", field("command", command.display()),
              field("status", finished->status.display()));
    // The status is judged before the output, so a document printed by a command that then fails
    // is not used.
    if (!finished->status.success()) {
        const std::string_view err = finished->err;
        co_return std::unexpected(CredentialsError::provider_error(
            "Error retrieving credentials: external process exited with code " + finished->status.display() +
            ". Stderr: " +
            (orv_kestro_types::is_utf8(err) ? std::string(err) : "could not decode stderr as UTF-8")));
    }
    // `check_utf8` gives a value when the bytes are bad and nothing when they are good, so the
    // branch is the failure case.
    if (auto bad = orv_kestro_types::check_utf8(finished->out))
        co_return std::unexpected(CredentialsError::provider_error(
            "Error retrieving credentials from external process: could not decode output as UTF-8: " +
            utf8_error_text(*bad)));
    auto credentials = CredentialProcessProvider::parse_output(finished->out, account_id);
    // The output may hold the secret key: wipe it now that it has been read.
    orv_kestro_types::secure_wipe(finished->out.data(), finished->out.size());
    // The result is looked at after the wipe, so the wipe also covers output that did not parse.
    // The result must therefore not point into the output buffer.
    if (!credentials)
        co_return std::unexpected(CredentialsError::provider_error(
            "Error retrieving credentials from external process, could not parse response: " +
            credentials.error().display()));
    // Marks where the credentials came from. `parse_output` does not add this mark itself.
    credentials->credential_features_mut().push_back(
        orv_credential_types::CredentialFeature::CredentialsProcess);
    co_return std::move(*credentials);
}

}  // namespace

// Keeps the text before the first whitespace: `getcreds --user x` becomes `getcreds ** arguments
// redacted **`, and a bare `getcreds` is shown whole. The '=' test must come before the early
// return for a command without whitespace, or a lone `TOKEN=x` would be shown.
std::string CommandWithSensitiveArgs::display() const {
    const std::size_t space = text_util::find_unicode_space(command_);
    const std::string_view first = std::string_view(command_).substr(0, space);
    // `TOKEN=x getcreds` sets a variable for the program: the assignment is as secret as an argument.
    if (first.find('=') != std::string_view::npos) return std::string(kRedacted);
    if (space == std::string::npos) return command_;
    return std::string(first) + " " + std::string(kRedacted);
}

// Built on `display()` so that the debug form gets the same redaction.
void CommandWithSensitiveArgs::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.write_str(orv_kestro_types::debug::quoted(display()));
}

// The command is required and its absence is fatal; the account id may be left out.
CredentialProcessProvider CredentialProcessProvider::Builder::build() && {
    if (!command_) orv_kestro_types::fatal("should be set");
    return CredentialProcessProvider(std::move(*command_), std::move(account_id_));
}

// Passes copies of both members, so the provider stays usable and a later call runs the command
// again.
orv_credential_types::ProvideCredentialsFuture CredentialProcessProvider::provide_credentials() const {
    return orv_credential_types::ProvideCredentialsFuture::later(run(command_, account_id_));
}

std::expected<Credentials, JsonCredentialsError> CredentialProcessProvider::parse_output(
    std::string_view output, const std::optional<std::string>& profile_account_id) {
    // `kSlots` comes last so that its value, 5, is the number of slots and sizes both arrays. A
    // new slot goes before it and needs its own row in `kRows`.
    enum Slot : std::size_t { AccessKeyId, SecretAccessKey, SessionToken, Expiration, AccountId, kSlots };
    static constexpr std::array<std::pair<std::string_view, Slot>, kSlots> kRows{{
        {"AccessKeyId", AccessKeyId},
        {"SecretAccessKey", SecretAccessKey},
        {"SessionToken", SessionToken},
        {"Expiration", Expiration},
        {"AccountId", AccountId},
    }};
    std::array<std::optional<DocText>, kSlots> slots;
    // The profile's account id goes in first, so an "AccountId" string in the document replaces
    // it. The slot borrows the caller's string, which must live until this call returns.
    if (profile_account_id) slots[AccountId].emplace(DocText::borrowed(*profile_account_id));
    std::optional<std::int32_t> version;

    auto read = json_credentials::read_document_members(
        output,
        [&](std::string_view key, const dj::JsonToken& value) -> std::expected<void, JsonCredentialsError> {
            if (json_credentials::key_matches(key, "Version")) {
                // A version that is not a number is skipped as if absent: `"Version": "1"` ends in
                // the missing-field error below.
                if (value.kind != dj::JsonToken::Kind::ValueNumber) return {};
                auto v = value.number.try_into<std::int32_t>();
                if (!v)
                    return std::unexpected(JsonCredentialsError::invalid_field(
                        "Version",
                        std::make_unique<orv_kestro_types::number::TryFromNumberError>(v.error())));
                version = *v;
                return {};
            }
            // Other kinds of value are passed over, so `"SessionToken": null` counts as no token.
            if (value.kind != dj::JsonToken::Kind::ValueString) return {};
            for (const auto& [name, slot] : kRows) {
                if (!json_credentials::key_matches(key, name)) continue;
                auto text = json_credentials::string_value(value);
                if (!text) return std::unexpected(std::move(text).error());
                // A repeated key replaces the value read before it, so the last one wins.
                slots[slot].reset();
                slots[slot].emplace(std::move(*text));
                break;
            }
            return {};
        });
    if (!read) return std::unexpected(std::move(read).error());

    // The version is checked before the keys: a document with version 2 and no "AccessKeyId" is
    // reported as an unknown version, not as a missing field.
    if (!version) return std::unexpected(JsonCredentialsError::missing_field("Version"));
    if (*version != 1)
        return std::unexpected(JsonCredentialsError::invalid_field(
            "version", orv_kestro_types::box_message("unknown version number: " + std::to_string(*version))));
    if (!slots[AccessKeyId]) return std::unexpected(JsonCredentialsError::missing_field("AccessKeyId"));
    if (!slots[SecretAccessKey])
        return std::unexpected(JsonCredentialsError::missing_field("SecretAccessKey"));

    auto builder = Credentials::builder()
                       .access_key_id(slots[AccessKeyId]->view())
                       .secret_access_key(slots[SecretAccessKey]->view())
                       .provider_name("CredentialProcess");
    if (slots[SessionToken]) builder.set_session_token(slots[SessionToken]->view());
    if (slots[Expiration]) {
        // An expiry that can't be read fails the whole parse; falling back to none would make the
        // credentials look as if they did not expire.
        auto expiry = parse_expiration(slots[Expiration]->view());
        if (!expiry) return std::unexpected(std::move(expiry).error());
        builder.set_expiry(*expiry);
    } else {
        ORV_DEBUG(
            kProcessTarget,
            "no expiration provided for credentials provider credentials. these credentials will never be "
            "refreshed.");
    }
    if (slots[AccountId]) builder.set_account_id(std::string(slots[AccountId]->view()));
    return std::move(builder).build();
}

}  // namespace orv_config::credential_process
