// Looking through an error's chain of causes.
#pragma once

#include "orv_kestro_types/error.hpp"

namespace orv_kestro_http_client::client::error {

/// The first error of type T in the chain that starts at `e` (itself included), or null.
template <class T>
const T* find_in_chain(const orv_kestro_types::Error* e) {
    for (; e != nullptr; e = e->source()) {
        if (const T* found = e->downcast<T>()) return found;
    }
    return nullptr;
}

}  // namespace orv_kestro_http_client::client::error
