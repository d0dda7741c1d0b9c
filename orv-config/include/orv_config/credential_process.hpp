// The external credential process. Its command line is kept as sensitive text: shown, it reveals
// only the program. The provider that runs it is not part of this build yet: it answers that it is
// not available.
#pragma once

#include <optional>
#include <string>

#include "orv_credential_types/credentials.hpp"
#include "orv_kestro_types/debug.hpp"

namespace orv_config::credential_process {

class CommandWithSensitiveArgs {
public:
    explicit CommandWithSensitiveArgs(std::string command) : command_(std::move(command)) {}

    /// The whole command line, for running it.
    const std::string& unredacted() const noexcept { return command_; }
    /// The text before the first white space and " ** arguments redacted **", or the whole text
    /// when it holds no white space.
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

    /// CredentialsNotLoaded: "the credential process provider is not available in this build".
    orv_credential_types::ProvideCredentialsFuture provide_credentials() const override;
    /// CredentialProcessProvider { command: "prog ** arguments redacted **", account_id: .. }
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_struct("CredentialProcessProvider")
            .field("command", command_)
            .field("account_id", account_id_)
            .finish();
    }

private:
    CredentialProcessProvider(CommandWithSensitiveArgs command, std::optional<std::string> account_id)
        : command_(std::move(command)), account_id_(std::move(account_id)) {}
    CommandWithSensitiveArgs command_;
    std::optional<std::string> account_id_;
};

}  // namespace orv_config::credential_process
