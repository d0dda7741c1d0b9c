// Lookup of service-specific settings: a service client asks the shared configuration's loader for a
// setting of its own (environment variable, profile key, service id) and gets the text or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orv_kestro_types/debug.hpp"

namespace orv_types::service_config {

/// The three names under which a service-specific setting is looked up.
struct ServiceSettingKey {
    std::string_view service_id;
    std::string_view profile_key;
    std::string_view env;
};

class ServiceSettingLoader {
public:
    virtual ~ServiceSettingLoader() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// The value of the setting, or nothing when it is found nowhere.
    virtual std::optional<std::string> load_config(const ServiceSettingKey& key) const = 0;
};

}  // namespace orv_types::service_config
