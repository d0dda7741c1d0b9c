/*
 * Builds an Endpoint step by step inside its builder, which hands the finished object over by
 * move, and prints one as debug text.
 */
#include "orv_kestro_types/endpoint.hpp"

namespace orv_kestro_types::endpoint {

EndpointBuilder Endpoint::builder() { return {}; }

void Endpoint::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("Endpoint")
        .field("url", url_)
        .field("headers", headers_)
        .field("properties", properties_)
        .finish();
}

EndpointBuilder& EndpointBuilder::url(std::string url) & {
    endpoint_.url_ = std::move(url);
    url_set_ = true;
    return *this;
}

EndpointBuilder& EndpointBuilder::header(std::string name, std::string value) & {
    // Repeating a header name adds another value, whereas repeating a property name replaces the
    // earlier value.
    endpoint_.headers_[std::move(name)].push_back(std::move(value));
    return *this;
}

EndpointBuilder& EndpointBuilder::property(std::string name, Document value) & {
    endpoint_.properties_.insert_or_assign(std::move(name), std::move(value));
    return *this;
}

Endpoint EndpointBuilder::build() && {
    // The flag records that url() was called, so an empty URL still counts as set; without the
    // call the process aborts.
    if (!url_set_) fatal("URL was unset");
    return std::move(endpoint_);
}

}  // namespace orv_kestro_types::endpoint
