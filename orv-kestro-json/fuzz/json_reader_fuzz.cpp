// Feeds arbitrary bytes to the token reader, unescapes every string and skips values: nothing may
// crash, read out of bounds or loop, and after an error the reader must stay exhausted.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "orv_kestro_json/deserialize.hpp"

using namespace orv_kestro_json::deserialize;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    JsonTokenIterator it(input);
    for (std::size_t steps = 0; steps <= size + 1; ++steps) {
        TokenResult r = it.next();
        if (!r) {
            (void)r.error().display();
            if (auto after = it.next(); !after || after->has_value()) __builtin_trap();
            break;
        }
        if (!r->has_value()) break;
        const JsonToken& t = **r;
        if (t.offset.value >= size) __builtin_trap();
        if (t.kind == JsonToken::Kind::ValueString || t.kind == JsonToken::Kind::ObjectKey) {
            auto text = t.text.to_unescaped();
            if (!text) (void)text.error().display();
        }
        (void)expect_number_or_null(TokenResult(t));
    }
    JsonTokenIterator skipper(input);
    (void)json_skip_value(skipper);
    return 0;
}
