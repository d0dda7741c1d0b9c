// Providers whose real implementations are not part of this build: each answers not loaded.
#include "orv_config/credential_process.hpp"
#include "orv_config/imds/credentials.hpp"
#include "orv_config/tarsk.hpp"
#include "text_util.hpp"

namespace orv_config {

using orv_credential_types::CredentialsError;
using orv_credential_types::ProvideCredentialsFuture;

namespace {

// Puts the failure in a future that is already complete, so a caller gets not_loaded without
// anything being read, run or sent.
ProvideCredentialsFuture unavailable(std::string_view what) {
    return ProvideCredentialsFuture::ready(
        std::unexpected(CredentialsError::not_loaded(std::string(what) + " is not available in this build")));
}

}  // namespace

namespace credential_process {

// Cuts at the first white space of any Unicode kind, without regard to quotes: "get-creds --key
// abc" shows as "get-creds ** arguments redacted **". A command without white space has no
// arguments to hide and is shown whole.
std::string CommandWithSensitiveArgs::display() const {
    const std::size_t space = text_util::find_unicode_space(command_);
    if (space == std::string::npos) return command_;
    return command_.substr(0, space) + " ** arguments redacted **";
}

// Goes through display(), so debug output leaves out the arguments as well.
void CommandWithSensitiveArgs::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    f.write_str(orv_kestro_types::debug::quoted(display()));
}

// Moves the command and account id out, so a builder serves for one build. A command must have
// been set.
CredentialProcessProvider CredentialProcessProvider::Builder::build() && {
    if (!command_) orv_kestro_types::fatal("should be set");
    return CredentialProcessProvider(std::move(*command_), std::move(account_id_));
}

ProvideCredentialsFuture CredentialProcessProvider::provide_credentials() const {
    return unavailable("the credential process provider");
}

}  // namespace credential_process

ProvideCredentialsFuture imds::credentials::ImdsCredentialsProvider::provide_credentials() const {
    return unavailable("the instance-metadata credentials provider");
}

ProvideCredentialsFuture tarsk::TarskCredentialsProvider::provide_credentials() const {
    return unavailable("the container credentials provider");
}

}  // namespace orv_config
