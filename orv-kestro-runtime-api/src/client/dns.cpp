/*
 * Builds the debug text of a DNS resolution error, printing "None" without a source.
 */
#include "orv_kestro_runtime_api/client/dns.hpp"

namespace orv_kestro_runtime_api::client::dns {

std::string ResolveDnsError::debug() const {
    return "ResolveDnsError { source: " + (source_ ? source_->debug() : std::string("None")) + " }";
}

}  // namespace orv_kestro_runtime_api::client::dns
