/*
 * Writes a Document as debug text by visiting its variant and wrapping the held value in a tuple
 * named after its kind.
 */
#include "orv_kestro_types/document.hpp"

namespace orv_kestro_types::document {

void Document::debug_fmt(debug::Formatter& f) const {
    std::visit(
        [&f](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Object>) {
                f.debug_tuple("Object").field(v).finish();
            } else if constexpr (std::is_same_v<T, Array>) {
                f.debug_tuple("Array").field(v).finish();
            } else if constexpr (std::is_same_v<T, Number>) {
                f.debug_tuple("Number").field(v).finish();
            } else if constexpr (std::is_same_v<T, std::string>) {
                f.debug_tuple("String").field(v).finish();
            } else if constexpr (std::is_same_v<T, bool>) {
                f.debug_tuple("Bool").field(v).finish();
            } else {
                // Catches whatever alternative is not matched above, so a new one added to the
                // variant would print as Null until it gets its own branch.
                f.write_str("Null");
            }
        },
        value_);
}

}  // namespace orv_kestro_types::document
