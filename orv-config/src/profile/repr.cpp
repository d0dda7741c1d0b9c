/*
 * Reduces the profile sections to a flat plan: one base of credentials and the ordered roles to
 * assume from it. `resolve_profile_chain` follows `source_profile` links from the selected profile
 * and collects a role at each hop until a profile supplies the base. `base_provider_from_profile`
 * decides what kind of base that is, with `sso_base` and `static_credentials_from_profile`
 * checking their own settings. No provider is called and no command is run here. Failures are
 * returned as ProfileFileError, whose user and debug texts are also made here, and their kind
 * matters: the caller treats two of them as an absence of credentials.
 */
#include "orv_config/profile/credentials/repr.hpp"

#include "orv_kestro_types/tracing.hpp"

namespace orv_config::profile::credentials {

namespace debug = orv_kestro_types::debug;

namespace {

// Joins several lambdas into one visitor by inheriting their call operators. `std::visit` needs a
// match for each alternative, so a new error or base kind without a lambda does not compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
// Lets `Overload{...}` deduce the closure types, which cannot be written out.
template <class... F>
Overload(F...) -> Overload<F...>;

// Puts the separator only between names; an empty list gives "[]".
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) out += ", ";
        out += debug::quoted(names[i]);
    }
    return out + "]";
}

}  // namespace

// The text meant for users. `std::visit` requires the same return type from each lambda, which is
// why plain literals are wrapped in std::string.
std::string ProfileFileError::display() const {
    using E = ProfileFileError;
    return std::visit(
        Overload{
            [](const E::InvalidProfile& v) {
                return "invalid profile: " + orv_kestro_types::display_chain(v.error);
            },
            [](const E::NoProfilesDefined&) { return std::string("No profiles were defined"); },
            [](const E::ProfileDidNotContainCredentials& v) {
                return "profile `" + v.profile + "` did not contain credential information";
            },
            [](const E::CredentialLoop& v) {
                // For a profile `a` that sources `b`, which sources `a` again, the list holds a
                // and b and `next` is a.
                return "profile formed an infinite loop. first we loaded " + quoted_list(v.profiles) +
                       ", then attempted to reload " + v.next;
            },
            [](const E::MissingCredentialSource& v) {
                return "missing credential source in `" + v.profile + "`: " + v.message;
            },
            [](const E::InvalidCredentialSource& v) {
                return "invalid credential source in `" + v.profile + "`: " + v.message;
            },
            [](const E::MissingProfile& v) {
                return "profile `" + v.profile + "` was not defined: " + v.message;
            },
            [](const E::UnknownProvider& v) {
                return "profile referenced `" + v.name + "` provider but that provider is not supported";
            },
            [](const E::FeatureNotEnabled& v) {
                // The message is optional; without one the text stops after the feature name and
                // the full stop.
                return "this behavior requires the following build features to be enabled: " + v.feature +
                       ". " + v.message.value_or("");
            },
            [](const E::MissingSsoSession& v) {
                return "sso-session named `" + v.sso_session + "` (referenced by profile `" + v.profile +
                       "`) was not found";
            },
            [](const E::InvalidSsoConfig& v) {
                return "profile `" + v.profile + "` has invalid SSO config: " + v.message;
            },
            [](const E::TokenProviderConfig&) {
                // Raised when the chain is built, not while the profile is resolved: a profile
                // with SSO settings but no account and role passes the checks in `sso_base`.
                return std::string(
                    "selected profile will resolve an access token instead of credentials since it doesn't "
                    "have "
                    "`sso_account_id` and `sso_role_name` set. Specify both `sso_account_id` and "
                    "`sso_role_name` "
                    "to let this profile resolve credentials.");
            },
        },
        value_);
}

// The structural form, with variant and field names. The formatter writes into `out`, so `out`
// must be declared before it and is complete only after the visit.
std::string ProfileFileError::debug() const {
    using E = ProfileFileError;
    std::string out;
    debug::Formatter f(out);
    // Shared by the four errors that consist of exactly a profile and a message.
    auto profile_message = [&](std::string_view name, const std::string& profile,
                               const std::string& message) {
        f.debug_struct(name).field("profile", profile).field("message", message).finish();
    };
    std::visit(
        Overload{
            [&](const E::InvalidProfile& v) { f.debug_tuple("InvalidProfile").field(v.error).finish(); },
            [&](const E::NoProfilesDefined&) { f.write_str("NoProfilesDefined"); },
            [&](const E::ProfileDidNotContainCredentials& v) {
                f.debug_struct("ProfileDidNotContainCredentials").field("profile", v.profile).finish();
            },
            [&](const E::CredentialLoop& v) {
                f.debug_struct("CredentialLoop").field("profiles", v.profiles).field("next", v.next).finish();
            },
            [&](const E::MissingCredentialSource& v) {
                profile_message("MissingCredentialSource", v.profile, v.message);
            },
            [&](const E::InvalidCredentialSource& v) {
                profile_message("InvalidCredentialSource", v.profile, v.message);
            },
            [&](const E::MissingProfile& v) { profile_message("MissingProfile", v.profile, v.message); },
            [&](const E::UnknownProvider& v) {
                f.debug_struct("UnknownProvider").field("name", v.name).finish();
            },
            [&](const E::FeatureNotEnabled& v) {
                f.debug_struct("FeatureNotEnabled")
                    .field("feature", v.feature)
                    .field("message", v.message)
                    .finish();
            },
            [&](const E::MissingSsoSession& v) {
                f.debug_struct("MissingSsoSession")
                    .field("profile", v.profile)
                    .field("sso_session", v.sso_session)
                    .finish();
            },
            [&](const E::InvalidSsoConfig& v) { profile_message("InvalidSsoConfig", v.profile, v.message); },
            [&](const E::TokenProviderConfig&) { f.write_str("TokenProviderConfig"); },
        },
        value_);
    return out;
}

namespace repr {

namespace {

using E = ProfileFileError;

// Copies the value into a string of its own, so that it can be moved into a base that outlives the
// sections. Only presence is tested; an empty value is not filtered out here.
std::optional<std::string> get(const Profile& profile, std::string_view key) {
    if (auto v = profile.get(key)) return std::string(*v);
    return std::nullopt;
}

// Checks the SSO settings of a profile that has at least one of them. There are two forms: start
// URL and region written in the profile itself, or taken from the session section it names. The
// values come in by copy because the session form fills in two of them.
std::expected<ChainBase, ProfileFileError> sso_base(const EnvConfigSections& sections, const Profile& profile,
                                                    std::optional<std::string> account_id,
                                                    std::optional<std::string> region,
                                                    std::optional<std::string> role_name,
                                                    std::optional<std::string> start_url,
                                                    std::optional<std::string> session) {
    const std::string& name = profile.name();
    if (session) {
        // With a session name, start URL and region may not also stand in the profile, which
        // leaves no question of which value wins. When both are there, `sso_start_url` is the one
        // reported.
        for (const auto* key : {"sso_start_url", "sso_region"}) {
            if ((std::string_view(key) == "sso_start_url" && start_url) ||
                (std::string_view(key) == "sso_region" && region)) {
                return std::unexpected(E(E::InvalidSsoConfig{
                    name,
                    "`" + std::string(key) +
                        "` can only be specified in the [sso-session] config when a session name is given"}));
            }
        }
        const auto* section = sections.get_sso_session(*session);
        if (section == nullptr) return std::unexpected(E(E::MissingSsoSession{name, *session}));
        // Both values are still empty at this point because of the check above. If the section
        // lacks one it stays empty, and the common checks below report it as missing.
        if (auto v = section->get("sso_start_url")) start_url = std::string(*v);
        if (auto v = section->get("sso_region")) region = std::string(*v);
    }
    // Account and role must be given together or not at all. Neither is accepted here: such a
    // profile describes a token, and `build_provider_chain` refuses it later with
    // TokenProviderConfig.
    if (account_id && !role_name) {
        return std::unexpected(E(
            E::InvalidSsoConfig{name, "if `sso_account_id` is set, then `sso_role_name` must also be set"}));
    }
    if (role_name && !account_id) {
        return std::unexpected(E(
            E::InvalidSsoConfig{name, "if `sso_role_name` is set, then `sso_account_id` must also be set"}));
    }
    // Needed in both forms. If both are missing, the region is reported.
    if (!region) return std::unexpected(E(E::InvalidSsoConfig{name, "`sso_region` was missing"}));
    if (!start_url) return std::unexpected(E(E::InvalidSsoConfig{name, "`sso_start_url` was missing"}));
    return ChainBase(base::Sso{std::move(session), std::move(*region), std::move(*start_url),
                               std::move(account_id), std::move(role_name)});
}

}  // namespace

// This text reaches the log through the events of `build_provider_chain`, so whatever is added to
// a branch here is logged too.
void ChainBase::debug_fmt(debug::Formatter& f) const {
    std::visit(
        Overload{
            [&](const base::NamedSource& v) { f.debug_tuple("NamedSource").field(v.name).finish(); },
            [&](const base::AccessKey& v) { f.debug_tuple("AccessKey").field(v.credentials).finish(); },
            [&](const base::WebIdentityTokenRole& v) {
                f.debug_struct("WebIdentityTokenRole")
                    .field("role_arn", v.role_arn)
                    .field("web_identity_token_file", v.web_identity_token_file)
                    .field("session_name", v.session_name)
                    .finish();
            },
            [&](const base::Sso& v) {
                f.debug_struct("Sso")
                    .field("sso_session_name", v.sso_session_name)
                    .field("sso_region", v.sso_region)
                    .field("sso_start_url", v.sso_start_url)
                    .field("sso_account_id", v.sso_account_id)
                    .field("sso_role_name", v.sso_role_name)
                    .finish();
            },
            [&](const base::CredentialProcess& v) {
                // Printed through its CommandWithSensitiveArgs type and not as a plain string, so
                // that type decides how much of the command shows.
                f.debug_struct("CredentialProcess")
                    .field("command_with_sensitive_args", v.command_with_sensitive_args)
                    .field("account_id", v.account_id)
                    .finish();
            },
            [&](const base::LoginSession& v) {
                f.debug_struct("LoginSession").field("login_session_arn", v.login_session_arn).finish();
            },
        },
        value_);
}

// Tells three cases apart: no key material at all, an incomplete set, and a usable pair with an
// optional session token. The first has its own error kind because callers may take it as "nothing
// configured", while an incomplete set is a mistake in the profile.
std::expected<orv_credential_types::Credentials, ProfileFileError> static_credentials_from_profile(
    const Profile& profile) {
    const auto access_key_id = profile.get("orv_access_key_id");
    const auto secret = profile.get("orv_secret_access_key");
    const auto session_token = profile.get("orv_session_token");
    // The account id does not count: a profile with only `orv_account_id` still has no
    // credentials. A lone session token does count, and then fails below for the missing access
    // key id.
    if (!access_key_id && !secret && !session_token)
        return std::unexpected(E(E::ProfileDidNotContainCredentials{profile.name()}));
    if (!access_key_id)
        return std::unexpected(
            E(E::InvalidCredentialSource{profile.name(), "profile missing orv_access_key_id"}));
    if (!secret)
        return std::unexpected(
            E(E::InvalidCredentialSource{profile.name(), "profile missing orv_secret_access_key"}));
    auto builder = orv_credential_types::Credentials::builder()
                       .access_key_id(*access_key_id)
                       .secret_access_key(*secret)
                       .provider_name("ProfileFile");
    // Passed on as it is, present or not, since long-lived keys have no session token.
    builder.set_session_token(session_token);
    if (auto account = profile.get("orv_account_id")) builder.set_account_id(std::string(*account));
    return std::move(builder).build();
}

// The first matching form wins, in this order: named source, web identity token, SSO, login
// session, command, static keys. A form that matches but is incomplete is an error and does not
// fall through to the next one, so moving a check changes which credentials a mixed profile gets.
std::expected<ChainBase, ProfileFileError> base_provider_from_profile(const EnvConfigSections& sections,
                                                                      const Profile& profile) {
    if (auto source = get(profile, "credential_source"))
        return ChainBase(base::NamedSource{std::move(*source)});
    // Only the web identity form uses the role here. For other forms it is ignored, because
    // `resolve_profile_chain` has already recorded it as a step of the chain.
    auto role_arn = get(profile, "role_arn");
    auto token_file = get(profile, "web_identity_token_file");
    if (token_file) {
        if (!role_arn) {
            return std::unexpected(E(E::InvalidCredentialSource{
                profile.name(), "`web_identity_token_file` was specified but `role_arn` was missing"}));
        }
        return ChainBase(base::WebIdentityTokenRole{std::move(*role_arn), std::move(*token_file),
                                                    get(profile, "role_session_name")});
    }
    auto account_id = get(profile, "sso_account_id");
    auto region = get(profile, "sso_region");
    auto role_name = get(profile, "sso_role_name");
    auto start_url = get(profile, "sso_start_url");
    auto session = get(profile, "sso_session");
    // A single SSO key commits the profile to SSO. With only `sso_region` set, the result is the
    // error that `sso_start_url` was missing, even if static keys stand beside it.
    if (account_id || region || role_name || start_url || session) {
        return sso_base(sections, profile, std::move(account_id), std::move(region), std::move(role_name),
                        std::move(start_url), std::move(session));
    }
    if (auto arn = get(profile, "login_session")) return ChainBase(base::LoginSession{std::move(*arn)});
    // Checked before the static keys, so a profile with both runs the command. The account id of
    // the profile is kept with it.
    if (auto command = get(profile, "credential_process")) {
        return ChainBase(
            base::CredentialProcess{credential_process::CommandWithSensitiveArgs(std::move(*command)),
                                    get(profile, "orv_account_id")});
    }
    // The last form. When nothing else matched and no keys are set either, its
    // ProfileDidNotContainCredentials is the answer for the whole profile.
    auto credentials = static_credentials_from_profile(profile);
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    return ChainBase(base::AccessKey{std::move(*credentials)});
}

// Walks from the selected profile towards the base. Say `a` has role Ra and source `b`, `b` has
// role Rb and source `c`, and `c` has static keys: the walk visits a, b, c, collects Ra then Rb,
// and returns the keys of `c` with the roles as Rb, Ra. Each pass either returns or moves to
// another profile, and the loop check stops it at a repeated name.
std::expected<ProfileChain, ProfileFileError> resolve_profile_chain(const EnvConfigSections& sections) {
    if (sections.profiles().empty()) return std::unexpected(E(E::NoProfilesDefined{}));
    // A missing "default" counts as no configuration even when other profiles exist. A missing
    // profile of another name gets past this and ends as MissingProfile, which the caller reports
    // as invalid configuration.
    if (sections.selected_profile() == "default" && sections.get_profile("default") == nullptr) {
        ORV_DEBUG("orv_config::profile::credentials::repr", "No default profile defined");
        return std::unexpected(E(E::NoProfilesDefined{}));
    }
    std::string current = sections.selected_profile();
    // Names in the order loaded. It serves the loop check and the error texts, and its size tells
    // the selected profile (1) from a source profile (2 or more).
    std::vector<std::string> visited;
    // In order of discovery, which is the reverse of the order in which the roles are assumed.
    std::vector<RoleArn> roles;
    auto finish = [&](ChainBase base) -> std::expected<ProfileChain, ProfileFileError> {
        // Turned round so that the role nearest the base comes first, as its credentials are
        // needed for the next one.
        return ProfileChain{std::move(base), std::vector<RoleArn>(roles.rbegin(), roles.rend())};
    };
    for (;;) {
        const Profile* profile = sections.get_profile(current);
        if (profile == nullptr) {
            // The current name is not yet in `visited`, so the last entry is the profile that
            // pointed here. On the first pass the list is empty.
            std::string referrer = visited.empty() ? std::string("the root profile") : visited.back();
            return std::unexpected(E(E::MissingProfile{
                current, "could not find source profile " + current + " referenced from " + referrer}));
        }
        // Must come before the push below, or each profile would match itself. A role that names
        // its own profile as source is handled further down and does not come back here.
        for (const auto& seen : visited)
            if (seen == current) return std::unexpected(E(E::CredentialLoop{visited, current}));
        visited.push_back(current);

        // In a source profile a complete set of static keys ends the walk, even if that profile
        // also has a role of its own. The selected profile is left out, since its role would
        // otherwise be skipped whenever keys stand beside it. An error here is dropped on purpose
        // of the order: the profile then goes through the other forms below.
        if (visited.size() >= 2) {
            if (auto credentials = static_credentials_from_profile(*profile))
                return finish(ChainBase(base::AccessKey{std::move(*credentials)}));
        }

        auto role_arn = get(*profile, "role_arn");
        // A role with a token file is not a step on top of other credentials but a base in itself,
        // so it skips this block and is handled by `base_provider_from_profile`.
        if (role_arn && !profile->get("web_identity_token_file")) {
            auto session_name = get(*profile, "role_session_name");
            auto external_id = get(*profile, "external_id");
            auto source_profile = get(*profile, "source_profile");
            const bool has_credential_source = profile->get("credential_source").has_value();
            // A role needs exactly one origin for its credentials; both and neither are refused,
            // here and in the next check.
            if (source_profile && has_credential_source) {
                return std::unexpected(
                    E(E::InvalidCredentialSource{current,
                                                 "profile contained both source_profile and "
                                                 "credential_source. Only one or the other can be "
                                                 "defined"}));
            }
            if (!source_profile && !has_credential_source) {
                return std::unexpected(
                    E(E::InvalidCredentialSource{current,
                                                 "profile must contain `source_profile` or "
                                                 "`credential_source` but neither were defined"}));
            }
            // Recorded before the base is looked for, so that `finish` includes it on each of the
            // ways out below.
            roles.push_back(RoleArn{std::move(*role_arn), std::move(external_id), std::move(session_name)});
            if (has_credential_source) {
                // `credential_source` is the first form tested there, so this gives a NamedSource
                // whatever else the profile contains.
                auto base = base_provider_from_profile(sections, *profile);
                if (!base) return std::unexpected(std::move(base.error()));
                return finish(std::move(*base));
            }
            // Compared before `current` changes; another pass with the same name would be reported
            // as a loop.
            if (*source_profile == current) {
                // A role whose source is its own profile takes its base from the same profile. When
                // that profile has no credentials at all, the role cannot be assumed: that is a
                // configuration error, not an absence of credentials.
                auto base = base_provider_from_profile(sections, *profile);
                if (!base) {
                    // The kind has to change, because `chain_outcome` would turn the original one
                    // into a null chain. Other errors already count as configuration errors and
                    // pass through unchanged.
                    if (base.error().as<E::ProfileDidNotContainCredentials>() != nullptr) {
                        return std::unexpected(E(E::InvalidCredentialSource{
                            current, "could not load source profile: " + base.error().display()}));
                    }
                    return std::unexpected(std::move(base.error()));
                }
                return finish(std::move(*base));
            }
            // The next pass checks that this profile exists and has not been visited.
            current = std::move(*source_profile);
            continue;
        }

        // Reached by a profile without a role, or with a role and a token file; either way it is
        // the end of the walk.
        auto base = base_provider_from_profile(sections, *profile);
        if (!base) {
            // For the selected profile the error keeps its kind, so that missing credentials can
            // still count as an absence. For a source profile they cannot, since a role depends on
            // them: the error becomes InvalidCredentialSource and its original kind survives only
            // in the text.
            if (visited.size() == 1) return std::unexpected(std::move(base.error()));
            return std::unexpected(E(E::InvalidCredentialSource{
                current, "could not load source profile: " + base.error().display()}));
        }
        return finish(std::move(*base));
    }
}

}  // namespace repr

}  // namespace orv_config::profile::credentials
