// Endpoint: a resolved service endpoint (url, headers to add, properties for the auth schemes).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "orv_kestro_types/document.hpp"

namespace orv_kestro_types::endpoint {

class EndpointBuilder;

class Endpoint {
public:
    using Headers = std::unordered_map<std::string, std::vector<std::string>>;
    using Properties = std::unordered_map<std::string, Document>;

    /// The default endpoint: no url, no headers, no properties.
    Endpoint() = default;
    static EndpointBuilder builder();

    /// Never empty in a built endpoint.
    const std::string& url() const noexcept { return url_; }
    const Headers& headers() const noexcept { return headers_; }
    const Properties& properties() const noexcept { return properties_; }

    /// `Endpoint { url: "...", headers: {...}, properties: {...} }`.
    void debug_fmt(debug::Formatter& f) const;
    std::string debug() const { return debug::to_string(*this); }

    friend bool operator==(const Endpoint&, const Endpoint&) = default;

private:
    friend class EndpointBuilder;
    std::string url_;
    Headers headers_;
    Properties properties_;
};

class EndpointBuilder {
public:
    EndpointBuilder& url(std::string url) &;
    EndpointBuilder&& url(std::string url) && { return std::move(this->url(std::move(url))); }
    /// Appends one value to the header's list.
    EndpointBuilder& header(std::string name, std::string value) &;
    EndpointBuilder&& header(std::string name, std::string value) && {
        return std::move(this->header(std::move(name), std::move(value)));
    }
    EndpointBuilder& property(std::string name, Document value) &;
    EndpointBuilder&& property(std::string name, Document value) && {
        return std::move(this->property(std::move(name), std::move(value)));
    }
    /// An unset url is a programming error: every resolver sets it ("URL was unset"). An empty
    /// one is not: it may come from configuration, and applying it to a request fails there.
    Endpoint build() &&;

private:
    Endpoint endpoint_;
    bool url_set_ = false;
};

}  // namespace orv_kestro_types::endpoint

namespace orv_kestro_types {
using endpoint::Endpoint;
using endpoint::EndpointBuilder;
}  // namespace orv_kestro_types
