// The operation's request serializer and response deserializer, found by the orchestrator in the
// configuration bag through their shared handles.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "orv_kestro_runtime_api/client/common.hpp"
#include "orv_kestro_runtime_api/client/interceptors/context.hpp"
#include "orv_kestro_runtime_api/client/orchestrator_error.hpp"
#include "orv_kestro_runtime_api/http/request.hpp"
#include "orv_kestro_runtime_api/http/response.hpp"
#include "orv_kestro_types/config_bag.hpp"
#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/type_erasure.hpp"

namespace orv_kestro_runtime_api::client::ser_de {

using interceptors::context::Input;
using interceptors::context::OutputOrError;

class SerializeRequest {
public:
    virtual ~SerializeRequest() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// Turns the (taken) operation input into the request.
    virtual std::expected<::orv_kestro_runtime_api::http::Request, BoxError> serialize_input(
        Input input, ConfigBag& cfg) const = 0;
};

/// A bag value. Prints SharedRequestSerializer(<inner>).
class SharedRequestSerializer final : public SerializeRequest {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;

    explicit SharedRequestSerializer(std::shared_ptr<const SerializeRequest> inner)
        : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, SerializeRequest> &&
        (!std::same_as<T, SharedRequestSerializer>)explicit SharedRequestSerializer(T serializer)
        : inner_(std::make_shared<const T>(std::move(serializer))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedRequestSerializer").field(*inner_).finish();
    }
    std::expected<::orv_kestro_runtime_api::http::Request, BoxError> serialize_input(
        Input input, ConfigBag& cfg) const override {
        return inner_->serialize_input(std::move(input), cfg);
    }

private:
    std::shared_ptr<const SerializeRequest> inner_;
};

class DeserializeResponse {
public:
    virtual ~DeserializeResponse() = default;
    virtual void debug_fmt(orv_kestro_types::debug::Formatter& f) const = 0;
    /// A result read from the streaming response, or nothing: the body must first be read in full
    /// and handed to `deserialize_nonstreaming`. Nothing unless overridden.
    virtual std::optional<OutputOrError> deserialize_streaming(
        ::orv_kestro_runtime_api::http::Response&) const {
        return std::nullopt;
    }
    /// The result from a response whose body is in memory.
    virtual OutputOrError deserialize_nonstreaming(
        const ::orv_kestro_runtime_api::http::Response& response) const = 0;
};

/// A bag value. Prints SharedResponseDeserializer(<inner>).
class SharedResponseDeserializer final : public DeserializeResponse {
public:
    using Storer = orv_kestro_types::config_bag::StoreReplace;

    explicit SharedResponseDeserializer(std::shared_ptr<const DeserializeResponse> inner)
        : inner_(std::move(inner)) {}
    template <class T>
    requires std::derived_from<T, DeserializeResponse> &&
        (!std::same_as<T, SharedResponseDeserializer>)explicit SharedResponseDeserializer(T deserializer)
        : inner_(std::make_shared<const T>(std::move(deserializer))) {}

    void debug_fmt(orv_kestro_types::debug::Formatter& f) const override {
        f.debug_tuple("SharedResponseDeserializer").field(*inner_).finish();
    }
    std::optional<OutputOrError> deserialize_streaming(
        ::orv_kestro_runtime_api::http::Response& response) const override {
        return inner_->deserialize_streaming(response);
    }
    OutputOrError deserialize_nonstreaming(
        const ::orv_kestro_runtime_api::http::Response& response) const override {
        return inner_->deserialize_nonstreaming(response);
    }

private:
    std::shared_ptr<const DeserializeResponse> inner_;
};

}  // namespace orv_kestro_runtime_api::client::ser_de
