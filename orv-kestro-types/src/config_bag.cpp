#include "orv_kestro_types/config_bag.hpp"

namespace orv_kestro_types::config_bag {

void Layer::debug_fmt(debug::Formatter& f) const {
    f.debug_struct("Layer")
        .field("name", name_)
        .field_with("items",
                    [&](debug::Formatter& g) {
                        auto list = g.debug_list();
                        for (const auto& [id, box] : items_) list.entry(box);
                        list.finish();
                    })
        .finish();
}

Layer CloneableLayer::copy_layer() const {
    Layer copy(layer_.name());
    for (const auto& [id, box] : layer_.items_) {
        auto clone = box.try_clone();
        if (!clone) fatal("only cloneable types can be inserted");
        copy.items_.emplace(id, std::move(*clone));
    }
    return copy;
}

}  // namespace orv_kestro_types::config_bag
