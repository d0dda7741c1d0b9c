// The external credential process: a profile's command, run through the shell on every call, whose
// standard output is a version-1 JSON credentials document. Its command line is kept as sensitive
// text: shown, it reveals only the program.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orv_config/json_credentials.hpp"
#include "orv_credential_types/credentials.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_config::credential_process {

class CommandWithSensitiveArgs {
public:
    explicit CommandWithSensitiveArgs(std::string command) : command_(std::move(command)) {}

    /// The whole command line, for running it.
    const std::string& unredacted() const noexcept { return command_; }
    /// The text before the first white space and " ** arguments redacted **", or the whole text
    /// when it holds no white space. A first word holding "=" (a variable assignment, which may
    /// carry a secret) is itself redacted: "** arguments redacted **".
    std::string display() const;
    /// The display text, quoted.
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;

private:
    std::string command_;
};

class CredentialProcessProvider final : public orv_credential_types::ProvideCredentials {
public:
    class Builder {
    public:
        Builder command(CommandWithSensitiveArgs command) && {
            command_ = std::move(command);
            return std::move(*this);
        }
        Builder account_id(std::optional<std::string> account_id) && {
            account_id_ = std::move(account_id);
            return std::move(*this);
        }
        /// Ends the process with "should be set" when no command was given.
        CredentialProcessProvider build() &&;

    private:
        std::optional<CommandWithSensitiveArgs> command_;
        std::optional<std::string> account_id_;
    };

    /// Runs the command (`/bin/sh -c`) and reads its output. Every failure is a ProviderError; the
    /// provider sets no time-out, and a cancelled call still ends and reaps the child.
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// CredentialProcessProvider { command: "prog ** arguments redacted **", profile_account_id: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("CredentialProcessProvider")
            .field("command", command_)
            .field("profile_account_id", account_id_)
            .finish();
    }

    /// The process output as credentials named "CredentialProcess": "Version" 1 is required, then
    /// "AccessKeyId" and "SecretAccessKey"; "SessionToken" and "Expiration" (RFC 3339, "Z" or a
    /// numeric offset) are optional; a document "AccountId" wins over the profile's.
    static std::expected<orv_credential_types::Credentials, json_credentials::JsonCredentialsError>
    parse_output(std::string_view output, const std::optional<std::string>& profile_account_id);

private:
    CredentialProcessProvider(CommandWithSensitiveArgs command, std::optional<std::string> account_id)
        : command_(std::move(command)), account_id_(std::move(account_id)) {}
    CommandWithSensitiveArgs command_;
    std::optional<std::string> account_id_;
};

}  // namespace orv_config::credential_process
