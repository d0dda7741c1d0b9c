/*
 * Checks the decoding layer from the outside: unescaping of entities, opening a document and its
 * root, walking children through nested scopes, and the errors for broken input. Most tests build
 * a document from text, take its root element and pull children with next_tag() or text with
 * read_text(). A child scope is ended, by reset() or by leaving the loop body, before its parent
 * moves on. Error wording and byte offsets are compared literally, so they count as part of the
 * behaviour.
 */
#include "orv_kestro_xml/decode.hpp"

#include <gtest/gtest.h>

namespace orv_kestro_xml::decode {
namespace {

struct UnescapeCase {
    std::string_view text;
    std::string_view result;  // the text, or the error display
    bool ok;
};

TEST(Unescape, EntitiesAndReferences) {
    // The failing rows mark the limits. An upper-case X does not select hex, so "X41" is tried as
    // decimal. 55296 is the surrogate 0xD800, and 1114112 is 0x110000, one past the last code
    // point. 4294967296 is 2^32, too large for 32 bits, so it fails as a number and not as a
    // character. In "a&b&c;" the second '&' comes before any ';', so the first pattern counts as
    // unterminated.
    const UnescapeCase cases[] = {
        {"a&lt;b&gt;c&amp;d", "a<b>c&d", true},
        {"&quot;&apos;", "\"'", true},
        {"&#65;&#x42;&#+67;", "ABC", true},
        {"x&#x1F600;y", "x\xf0\x9f\x98\x80y", true},
        {"plain", "plain", true},
        {"&#X41;", "invalid XML escape: expected numeric escape in base 10; got: X41", false},
        {"&#xD800;", "invalid XML escape: invalid char code: 55296", false},
        {"&#1114112;", "invalid XML escape: invalid char code: 1114112", false},
        {"&#4294967296;", "invalid XML escape: expected numeric escape in base 10; got: 4294967296", false},
        {"&#;", "invalid XML escape: expected numeric escape in base 10; got: ", false},
        {"&#x+;", "invalid XML escape: expected numeric escape in base 16; got: +", false},
        {"&foo;", "invalid XML escape: foo", false},
        {"&;", "invalid XML escape: ", false},
        {"&LT;", "invalid XML escape: LT", false},
        {"a&b", "invalid XML escape: unterminated pattern", false},
        {"a&b&c;", "invalid XML escape: unterminated pattern", false},
    };
    for (const auto& c : cases) {
        auto r = unescape(c.text);
        if (c.ok) {
            ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
            EXPECT_EQ(r->view(), c.result);
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error().display(), c.result) << c.text;
        }
    }
    // Text with nothing to replace must be handed back as a view of the input, without a copy.
    EXPECT_TRUE(unescape("no entities").value().is_borrowed());
}

TEST(XmlDocument, RootElementAndBody) {
    // The byte 0xFF cannot occur in UTF-8. The message stays general and the cause is reached
    // through source().
    EXPECT_EQ(XmlDocument::from_bytes("\xff<a/>").error().display(), "error parsing XML");
    EXPECT_NE(XmlDocument::from_bytes("\xff<a/>").error().source(), nullptr);
    // Building the document succeeds for these texts; the missing root appears only when it is
    // asked for.
    for (std::string_view empty : {"", "<?xml version=\"1.0\"?>\n<!-- only a comment -->\n"}) {
        auto doc = XmlDocument::from_text(empty);
        EXPECT_EQ(doc.root_element().error().display(), "error parsing XML: no root element") << empty;
    }
    // A leading byte order mark is skipped, and attribute values arrive already unescaped.
    auto bom = XmlDocument::from_bytes("\xEF\xBB\xBF<r x=\"1 &amp; 2\"/>");
    ASSERT_TRUE(bom.has_value());
    auto root = bom->root_element();
    ASSERT_TRUE(root.has_value());
    EXPECT_TRUE(root->start_el().closed);
    EXPECT_EQ(root->start_el().attr("x"), "1 & 2");
}

TEST(ScopedDecoder, WalksDirectChildrenInOrder) {
    auto doc = XmlDocument::from_text("<a><b>1</b><c><d/></c><b>2</b></a>");
    auto root = doc.root_element();
    ASSERT_TRUE(root.has_value());
    std::vector<std::string> seen;
    for (;;) {
        auto child = root->next_tag();
        ASSERT_TRUE(child.has_value()) << child.error().display();
        if (!*child) break;
        seen.emplace_back((*child)->start_el().name.local);
        EXPECT_EQ((*child)->start_el().depth, 1u);
        if ((*child)->start_el().matches("b")) {
            // The size tells the two b elements apart: it is 1 at the first and 3 at the second,
            // since c was counted between them.
            EXPECT_EQ((*child)->read_text()->view(), seen.size() == 1 ? "1" : "2");
        }
        // c is dropped unread: finishing it consumes d
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"b", "c", "b"}));
    // Asking again after the last child must keep giving an empty result, not an error.
    auto after = root->next_tag();
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->has_value());
}

TEST(ScopedDecoder, ReadText) {
    // A CDATA section adds nothing to the text here, so its row expects an empty string, while a
    // comment before the text is skipped.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"<b>x&amp;y</b>", "x&y"},   {"<b></b>", ""}, {"<b><![CDATA[x]]></b>", ""},
        {"<b><!-- c -->t</b>", "t"}, {"<b/>", ""},
    };
    for (const auto& [xml, text] : cases) {
        auto doc = XmlDocument::from_text(xml);
        auto root = doc.root_element();
        ASSERT_TRUE(root.has_value()) << xml;
        auto got = root->read_text();
        ASSERT_TRUE(got.has_value()) << xml << ": " << got.error().display();
        EXPECT_EQ(got->view(), text) << xml;
    }
    // A child element where text is wanted is an error, and the message carries the debug form of
    // the token that was found.
    auto doc = XmlDocument::from_text("<b><i/></b>");
    auto root = doc.root_element();
    auto bad = root->read_text();
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().display().starts_with("error parsing XML: looking for a data element, found: "));
    EXPECT_EQ(
        bad.error().display(),
        "error parsing XML: looking for a data element, found: ElementStart { prefix: \"\", local: \"i\" }");
    auto entity = XmlDocument::from_text("<b>a&bogus;</b>");
    EXPECT_EQ(entity.root_element()->read_text().error().display(), "invalid XML escape: bogus");
}

TEST(ScopedDecoder, EmptyElementScope) {
    auto doc = XmlDocument::from_text("<r><e/><f>v</f></r>");
    auto root = doc.root_element();
    auto e = root->next_tag();
    ASSERT_TRUE(e.has_value() && e->has_value());
    EXPECT_TRUE((*e)->start_el().closed);
    // An empty element has no children and empty text, and asking for them must not consume the
    // sibling f.
    auto inner = (*e)->next_tag();
    ASSERT_TRUE(inner.has_value());
    EXPECT_FALSE(inner->has_value());
    EXPECT_EQ((*e)->read_text()->view(), "");
    e->reset();
    auto f = root->next_tag();
    ASSERT_TRUE(f.has_value() && f->has_value());
    EXPECT_EQ((*f)->read_text()->view(), "v");
}

TEST(StartEl, PrefixMatching) {
    auto doc = XmlDocument::from_text("<q:Name xmlns:q=\"urn:x\"/>");
    auto root = doc.root_element();
    ASSERT_TRUE(root.has_value());
    // A pattern without a prefix compares the local name alone; with one, both parts must agree.
    EXPECT_TRUE(root->start_el().matches("Name"));
    EXPECT_TRUE(root->start_el().matches("q:Name"));
    EXPECT_FALSE(root->start_el().matches("r:Name"));
    EXPECT_FALSE(root->start_el().matches("Other"));
    EXPECT_EQ(root->start_el().attributes.at(0).name, (Name{"xmlns", "q"}));
}

// Malformed and truncated documents are errors wherever a reader meets them, never missing elements.
TEST(XmlDocument, BrokenInputIsAnErrorNotMissingElements) {
    // The input is 38 bytes long and stops inside Id, so the end is reported at offset 38.
    const std::string_view truncated = "<Response><Result><Arn>arn:x</Arn><Id>";
    {
        auto doc = XmlDocument::from_text(truncated);
        auto root = doc.root_element();
        ASSERT_TRUE(root.has_value());
        auto result = root->next_tag();
        ASSERT_TRUE(result.has_value() && result->has_value());
        auto arn = (*result)->next_tag();
        ASSERT_TRUE(arn.has_value() && arn->has_value());
        EXPECT_EQ((*arn)->read_text()->view(), "arn:x");
        arn->reset();
        auto id = (*result)->next_tag();
        ASSERT_TRUE(id.has_value() && id->has_value());
        auto id_text = (*id)->read_text();
        ASSERT_FALSE(id_text.has_value());
        EXPECT_EQ(orv_kestro_types::display_chain(id_text.error()),
                  "XML parse error: unexpected end of stream at offset 38");
        id->reset();
        // The parent's walk reports the same failure rather than "no more children".
        auto next = (*result)->next_tag();
        ASSERT_FALSE(next.has_value());
        EXPECT_EQ(next.error().kind(), XmlDecodeError::Kind::InvalidXml);
        result->reset();
        // The failure also reaches the outermost scope, so no level can mistake a cut document for
        // a complete one.
        EXPECT_FALSE(root->next_tag().has_value());
    }
    {
        auto doc = XmlDocument::from_text("<a><b>1</c></a>");
        auto root = doc.root_element();
        auto b = root->next_tag();
        ASSERT_TRUE(b.has_value() && b->has_value());
        // The text before the bad end tag is still delivered; the mismatch appears on the next
        // read. The offset is 7 because <a>, <b> and "1" take 3 + 3 + 1 bytes.
        EXPECT_EQ((*b)->read_text()->view(), "1");
        auto more = (*b)->next_tag();
        ASSERT_FALSE(more.has_value());
        EXPECT_EQ(orv_kestro_types::display_chain(more.error()),
                  "XML parse error: end tag does not match the open element at offset 7");
    }
    {
        auto doc = XmlDocument::from_text("<a x=\"&nope;\"><b/></a>");
        auto root = doc.root_element();
        // Attributes are unescaped while the start element is built, so a bad entity in one fails
        // the element itself.
        ASSERT_FALSE(root.has_value());
        EXPECT_EQ(root.error().display(), "invalid XML escape: nope");
    }
    {
        auto doc = XmlDocument::from_text("<a");
        EXPECT_EQ(doc.root_element().error().kind(), XmlDecodeError::Kind::InvalidXml);
    }
}

TEST(XmlDocument, NestingIsBounded) {
    std::string deep;
    // The "<=" writes one tag more than the limit: 257 tags of 3 bytes, so the refused one starts
    // at 256 * 3 = 768.
    for (std::size_t i = 0; i <= tokenizer::kMaxDepth; ++i) deep += "<a>";
    auto doc = XmlDocument::from_text(deep);
    auto root = doc.root_element();
    ASSERT_TRUE(root.has_value());
    // Walking down the chain of children ends in the depth error, not a crash.
    std::vector<ScopedDecoder> chain;
    // The vector keeps each parent scope alive while its child is in use; dropping one would
    // finish that element.
    chain.push_back(*std::move(root));
    for (;;) {
        auto child = chain.back().next_tag();
        if (!child) {
            EXPECT_EQ(orv_kestro_types::display_chain(child.error()),
                      "XML parse error: elements are nested deeper than 256 levels at offset 768");
            break;
        }
        ASSERT_TRUE(child->has_value());
        chain.push_back(**std::move(child));
    }
    // The root counts as the first level, so the chain holds as many scopes as the limit allows.
    EXPECT_EQ(chain.size(), tokenizer::kMaxDepth);
}

}  // namespace
}  // namespace orv_kestro_xml::decode
