/*
 * Runs whole inputs through the tokenizer and compares the resulting tokens, written in debug
 * form, with an expected list. A helper collects them up to the end or the first error, which
 * becomes the last entry as "Err(...)" with its message and offset. One table of inputs and lists
 * drives it, so a new behaviour usually needs just another row.
 */
#include "orv_kestro_xml/tokenizer.hpp"

#include <gtest/gtest.h>

namespace orv_kestro_xml::tokenizer {
namespace {

// Every token until the end or the first error, in their debug forms.
std::vector<std::string> run(std::string_view xml) {
    std::vector<std::string> out;
    Tokenizer t(xml);
    for (;;) {
        auto r = t.next();
        if (!r) {
            out.push_back("Err(" + r.error().display() + ")");
            // After an error the tokenizer must report a plain end and must not repeat the error
            // or go on; each failing row checks this too.
            auto after = t.next();
            EXPECT_TRUE(after.has_value() && !after->has_value());
            break;
        }
        // An empty optional is the normal end and adds no entry, so an empty input gives an empty
        // list.
        if (!r->has_value()) break;
        out.push_back(orv_kestro_types::debug::to_string(**r));
    }
    return out;
}

struct Case {
    std::string_view xml;
    std::vector<std::string> tokens;
};

TEST(Tokenizer, TokensAndErrors) {
    // The first row passes through all the token kinds, with spaces around '=' and both quote
    // styles. The others mostly end in an error. Offsets count bytes from 0: in <a/><b/> the
    // second root starts at 4. Tokens completed before an error stay in the list, so <a x="1 still
    // shows its ElementStart, then fails at 7, the input's length.
    const Case cases[] = {
        {"<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e \"x\">]><!--c--><r a='1' p:b = "
         "\"2\">t<![CDATA[<x>]]><?pi d?></r>",
         {"Declaration { text: \"version=\\\"1.0\\\"\" }", "Doctype { text: \" r [<!ENTITY e \\\"x\\\">]\" }",
          "Comment { text: \"c\" }", "ElementStart { prefix: \"\", local: \"r\" }",
          "Attribute { prefix: \"\", local: \"a\", value: \"1\" }",
          "Attribute { prefix: \"p\", local: \"b\", value: \"2\" }", "ElementEnd { end: Open }",
          "Text { text: \"t\" }", "Cdata { text: \"<x>\" }",
          "ProcessingInstruction { target: \"pi\", content: \"d\" }",
          "ElementEnd { end: Close(\"\", \"r\") }"}},
        {"<a/>\n", {"ElementStart { prefix: \"\", local: \"a\" }", "ElementEnd { end: Empty }"}},
        {"", {}},
        {"<a>",
         {"ElementStart { prefix: \"\", local: \"a\" }", "ElementEnd { end: Open }",
          "Err(unexpected end of stream at offset 3)"}},
        {"<a x=\"1",
         {"ElementStart { prefix: \"\", local: \"a\" }", "Err(unexpected end of stream at offset 7)"}},
        {"<a></b>",
         {"ElementStart { prefix: \"\", local: \"a\" }", "ElementEnd { end: Open }",
          "Err(end tag does not match the open element at offset 3)"}},
        {"<a/><b/>",
         {"ElementStart { prefix: \"\", local: \"a\" }", "ElementEnd { end: Empty }",
          "Err(a document has only one root element at offset 4)"}},
        {"<a/>x",
         {"ElementStart { prefix: \"\", local: \"a\" }", "ElementEnd { end: Empty }",
          "Err(unexpected text after the root element at offset 4)"}},
        {"x<a/>", {"Err(unexpected text before the root element at offset 0)"}},
        {"<a x=\"1\"y=\"2\"/>",
         {"ElementStart { prefix: \"\", local: \"a\" }",
          "Attribute { prefix: \"\", local: \"x\", value: \"1\" }",
          "Err(expected whitespace, '>' or '/>' in a start tag at offset 8)"}},
        {"<a x=\"<\"/>",
         {"ElementStart { prefix: \"\", local: \"a\" }",
          "Err('<' is not allowed in an attribute value at offset 6)"}},
        {"<1a/>", {"Err(invalid element name at offset 1)"}},
        {"<a><!-- open",
         {"ElementStart { prefix: \"\", local: \"a\" }", "ElementEnd { end: Open }",
          "Err(unexpected end of stream at offset 12)"}},
        {"<a/><?xml version=\"1.0\"?>",
         {"ElementStart { prefix: \"\", local: \"a\" }", "ElementEnd { end: Empty }",
          "Err(an XML declaration is allowed only at the start at offset 4)"}},
        {"<a>x]]>y</a>",
         {"ElementStart { prefix: \"\", local: \"a\" }", "ElementEnd { end: Open }",
          "Err(']]>' is not allowed in text at offset 4)"}},
    };
    // The input is printed on a mismatch because the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(run(c.xml), c.tokens) << c.xml;
}

}  // namespace
}  // namespace orv_kestro_xml::tokenizer
