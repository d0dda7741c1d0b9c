// The XML reader: a document over the tokenizer, walked element by element through scoped decoders
// that consume the rest of their element when finished or dropped, so that readers skipping unknown
// children stay in step. Malformed or truncated input surfaces as an error, never as missing elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orv_kestro_types/cow.hpp"
#include "orv_kestro_types/error.hpp"
#include "orv_kestro_xml/tokenizer.hpp"

namespace orv_kestro_xml::decode {

using orv_kestro_types::Cow;
using tokenizer::Token;
using tokenizer::TokenizerError;
using Depth = std::size_t;

class XmlDecodeError final : public orv_kestro_types::ErrorBase<XmlDecodeError> {
public:
    enum class Kind : std::uint8_t { InvalidXml, InvalidEscape, Custom, Unhandled };

    static XmlDecodeError invalid_xml(TokenizerError error);
    static XmlDecodeError invalid_escape(std::string esc);
    static XmlDecodeError custom(std::string message);
    static XmlDecodeError unhandled(orv_kestro_types::BoxError error);

    Kind kind() const noexcept { return kind_; }
    /// The escape of `InvalidEscape`, the message of `Custom`.
    const std::string& text() const noexcept { return text_; }
    std::string display() const override;
    std::string debug() const override;
    const orv_kestro_types::Error* source() const noexcept override { return source_.get(); }

private:
    XmlDecodeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    orv_kestro_types::BoxError source_;
};

/// Resolves the five named entities and decimal and hexadecimal character references.
std::expected<Cow, XmlDecodeError> unescape(std::string_view text);

struct Name {
    std::string_view prefix;  // empty when there is none
    std::string_view local;
    friend bool operator==(const Name&, const Name&) = default;
};

struct Attr {
    Name name;
    Cow value;  // unescaped
};

/// A complete start tag: name, unescaped attributes, whether it was empty ("/>"), and its depth.
struct StartEl {
    Name name;
    std::vector<Attr> attributes;
    bool closed = false;
    Depth depth = 0;

    /// "p:n" matches prefix p and local name n; "n" matches local name n under any prefix.
    bool matches(std::string_view pattern) const noexcept;
    /// The unescaped value of the first attribute with that local name (any prefix), or nothing.
    std::optional<std::string_view> attr(std::string_view local) const noexcept;
};

struct DepthToken {
    Token token;
    Depth depth;
};

/// One step: a token with its depth, nothing at the end, or an error.
using TokenResult = std::expected<std::optional<DepthToken>, XmlDecodeError>;

class ScopedDecoder;

class XmlDocument {
public:
    /// The bytes must be UTF-8 (else `Unhandled`); a leading byte-order mark is skipped.
    static std::expected<XmlDocument, XmlDecodeError> from_bytes(std::string_view bytes);
    static XmlDocument from_text(std::string_view text);

    XmlDocument(XmlDocument&&) = default;
    XmlDocument& operator=(XmlDocument&&) = default;

    /// The next token and its depth. A tokenizer error is returned once as `InvalidXml`; then the
    /// document yields nothing.
    TokenResult next_token();
    /// The next complete start element anywhere after the current position.
    std::expected<std::optional<StartEl>, XmlDecodeError> next_start_element();
    /// The first start element of the document; `Custom` "no root element" when there is none.
    std::expected<ScopedDecoder, XmlDecodeError> root_element();

    /// The error that stopped the tokenizer, if any: reported again by every reader that meets the
    /// end of a document that ended in an error.
    const std::optional<TokenizerError>& failure() const noexcept { return failure_; }

private:
    explicit XmlDocument(std::string_view text) : tokenizer_(text) {}
    tokenizer::Tokenizer tokenizer_;
    Depth depth_ = 0;
    std::optional<TokenizerError> failure_;
};

/// One element being read. Finishing it (or dropping it) consumes the rest of the element.
class ScopedDecoder {
public:
    ScopedDecoder(XmlDocument& doc, StartEl start) : doc_(&doc), start_(std::move(start)) {}
    ScopedDecoder(ScopedDecoder&& other) noexcept
        : doc_(std::exchange(other.doc_, nullptr)),
          start_(std::move(other.start_)),
          terminated_(other.terminated_) {}
    ScopedDecoder& operator=(ScopedDecoder&&) = delete;
    ~ScopedDecoder() { finish(); }

    const StartEl& start_el() const noexcept { return start_; }
    /// The next token inside this element; nothing once its end tag is reached.
    TokenResult next_token();
    /// The next child element as its own scope, or nothing at the end of this element. Finish or
    /// drop each child before asking again to walk the direct children in order.
    std::expected<std::optional<ScopedDecoder>, XmlDecodeError> next_tag();
    /// The first text of this element, unescaped; empty when it has none. A child element first is an error.
    std::expected<Cow, XmlDecodeError> read_text();
    /// Consumes the rest of the element.
    void finish();

private:
    XmlDocument* doc_;
    StartEl start_;
    bool terminated_ = false;
};

}  // namespace orv_kestro_xml::decode
