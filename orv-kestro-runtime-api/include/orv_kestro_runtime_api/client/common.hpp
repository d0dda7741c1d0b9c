// Names every runtime interface uses, and forward declarations that let the interface headers
// include each other's handles without cycles.
#pragma once

#include <expected>

#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_types::endpoint {
class Endpoint;
}
namespace orv_kestro_types::document {
class Document;
}

namespace orv_kestro_runtime_api::http {
class Request;
class Response;
}  // namespace orv_kestro_runtime_api::http

namespace orv_kestro_runtime_api::client {

using orv_kestro_types::BoxError;
using orv_kestro_types::config_bag::ConfigBag;
/// Success, or an owned error object.
using Fallible = std::expected<void, BoxError>;

namespace runtime_components {
class RuntimeComponents;
class RuntimeComponentsBuilder;
}  // namespace runtime_components
namespace identity {
class Identity;
}
namespace result {
class ConnectorError;
}
namespace interceptors::context {
class OrchestratorContext;
class BeforeSerializationView;
class BeforeSerializationViewMut;
class BeforeTransmitView;
class BeforeTransmitViewMut;
class BeforeDeserializationView;
class BeforeDeserializationViewMut;
class AfterDeserializationView;
class CompletionView;
class CompletionViewMut;
}  // namespace interceptors::context

}  // namespace orv_kestro_runtime_api::client
