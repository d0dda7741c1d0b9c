// Arbitrary bytes through the tokenizer and the reader: walks every element, reads texts and
// unescapes attribute values. Nothing may crash, overflow the stack or loop.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "orv_kestro_xml/decode.hpp"

using namespace orv_kestro_xml;

namespace {

void walk(decode::ScopedDecoder& scope, int depth) {
    if (depth > 64) return;
    for (int i = 0; i < 1000; ++i) {
        auto child = scope.next_tag();
        if (!child || !*child) return;
        (void)(*child)->start_el().matches("a:b");
        if (i % 2 == 0) {
            (void)(*child)->read_text();
        } else {
            walk(**child, depth + 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    tokenizer::Tokenizer t(input);
    for (std::size_t steps = 0; steps <= size + 1; ++steps) {
        auto r = t.next();
        if (!r) {
            (void)r.error().display();
            break;
        }
        if (!r->has_value()) break;
        if ((*r)->kind == tokenizer::Token::Kind::Text) (void)decode::unescape((*r)->text);
    }
    auto doc = decode::XmlDocument::from_bytes(input);
    if (!doc) return 0;
    auto root = doc->root_element();
    if (root) walk(*root, 0);
    return 0;
}
