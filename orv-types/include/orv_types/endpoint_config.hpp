// Endpoint settings as they are stored in a client's configuration bag.
#pragma once

#include "orv_kestro_types/config_bag.hpp"

#include <string>

namespace orv_types::endpoint_config {

/// Whether FIPS endpoints are used.
struct UseFips {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    bool value = false;
    friend bool operator==(const UseFips&, const UseFips&) = default;
    template <class Formatter>
    void debug_fmt(Formatter& f) const {
        f.debug_tuple("UseFips").field(value).finish();
    }
};

/// Whether dual-stack endpoints are used.
struct UseDualStack {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    bool value = false;
    friend bool operator==(const UseDualStack&, const UseDualStack&) = default;
    template <class Formatter>
    void debug_fmt(Formatter& f) const {
        f.debug_tuple("UseDualStack").field(value).finish();
    }
};

/// An endpoint URL that overrides endpoint resolution, stored unchecked.
struct EndpointUrl {
    using Storer = orv_kestro_types::config_bag::StoreReplace;
    std::string value;
    friend bool operator==(const EndpointUrl&, const EndpointUrl&) = default;
    template <class Formatter>
    void debug_fmt(Formatter& f) const {
        f.debug_tuple("EndpointUrl").field(value).finish();
    }
};

}  // namespace orv_types::endpoint_config
