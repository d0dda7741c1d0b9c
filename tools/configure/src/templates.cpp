// The built-in configuration of each client kind, used in place of a missing file.
#include "configure/config_io.hpp"

namespace configure {
namespace {

// Unlike the other texts, this one ends in a line feed after the closing brace. The placeholder
// host stays in the written file when an edit sets no addresses; it could not be given as an
// address, because parse_hsm_address rejects '%' and '_'.
constexpr const char* kPkcs11 = R"json({
    "clusters" : [{
        "type": "hsm1",
        "cluster":{
            "hsm_ca_file": "/opt/keyvora/etc/customerCA.crt",
            "servers":[
                {
                    "hostname": "%%HSM_IP_ADDRESS%%",
                    "port": 2223,
                    "enable": true
                }
            ]
        }
    }],
    "logging": {
        "log_type": "file",
        "log_file": "/opt/keyvora/run/keyvora-pkcs11.log",
        "log_level": "info",
        "log_interval": "daily"
    }
}
)json";

// Differs from the PKCS #11 text only in the log file path and the missing final line feed, so a
// change to the shared server or CA defaults has to be made in each text.
constexpr const char* kCli = R"json({
    "clusters" : [{
        "type": "hsm1",
        "cluster":{
            "hsm_ca_file": "/opt/keyvora/etc/customerCA.crt",
            "servers":[
                {
                    "hostname": "%%HSM_IP_ADDRESS%%",
                    "port": 2223,
                    "enable": true
                }
            ]
        }
    }],
    "logging": {
        "log_type": "file",
        "log_file": "/opt/keyvora/run/keyvora-cli.log",
        "log_level": "info",
        "log_interval": "daily"
    }
})json";

// Adds validate_key_at_init, set to false, to the cluster; the PKCS #11 and CLI texts have no
// options member there.
constexpr const char* kJce = R"json({
    "clusters" : [{
        "type": "hsm1",
        "cluster":{
            "hsm_ca_file": "/opt/keyvora/etc/customerCA.crt",
            "servers":[
                {
                    "hostname": "%%HSM_IP_ADDRESS%%",
                    "port": 2223,
                    "enable": true
                }
            ],
            "options": {
                "validate_key_at_init": false
            }
        }
    }],
    "logging": {
        "log_type": "file",
        "log_file": "/opt/keyvora/run/keyvora-jce.log",
        "log_level": "info",
        "log_interval": "daily"
    }
})json";

// Logs to the terminal, so there is no log_file or log_interval: build_log_details rejects either
// one together with the terminal type.
constexpr const char* kOpensslProvider = R"json({
    "clusters" : [{
        "type": "hsm1",
        "cluster":{
            "hsm_ca_file": "/opt/keyvora/etc/customerCA.crt",
            "servers":[
                {
                    "hostname": "%%HSM_IP_ADDRESS%%",
                    "port": 2223,
                    "enable": true
                }
            ],
            "options": {
                "validate_key_at_init": false
            }
        }
    }],
    "logging": {
        "log_type": "term",
        "log_level": "error"
    }
})json";

// The dynamic engine text is the OpenSSL provider text with a final line feed.

}  // namespace

// The name is searched, not compared, so a directory or prefix in front does not matter:
// "my-configure-jce" gets the JCE text.
std::string default_config_template(std::string exe_name) {
    // Tested in this order; the first contained text wins, and every other name gets PKCS #11's.
    if (exe_name.find("configure-dyn") != std::string::npos) return std::string(kOpensslProvider) + "\n";
    if (exe_name.find("configure-openssl-provider") != std::string::npos) return kOpensslProvider;
    if (exe_name.find("configure-jce") != std::string::npos) return kJce;
    if (exe_name.find("configure-cli") != std::string::npos) return kCli;
    // Reached by configure-ksp and plain configure, among others; an unknown name is not an error.
    return kPkcs11;
}

}  // namespace configure
