/*
 * Turns the tokenizer's flat token stream into start elements, nested scopes and unescaped text.
 * The document adds a depth to each token, a ScopedDecoder reads the same stream but stops at its
 * own end tag, and assemble_start collects a start tag from either of them. All scopes of a
 * document share its one position and depth counter, so reading through a child also advances its
 * parent. A tokenizer error is handed out once and remembered in the document, which lets later
 * readers tell a broken input from a finished element.
 */
#include "orv_kestro_xml/decode.hpp"

#include <memory>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/utf8.hpp"
#include "orv_kestro_types/utf8_encode.hpp"

namespace orv_kestro_xml::decode {
namespace {

using tokenizer::ElementEndKind;

// The UTF-8 error of a body that is not text, as a cause.
class NotUtf8Error final : public orv_kestro_types::ErrorBase<NotUtf8Error> {
public:
    explicit NotUtf8Error(orv_kestro_types::Utf8Error e) : e_(e) {}
    std::string display() const override {
        // A bad sequence of 2 bytes after 2 good ones reads "invalid utf-8 sequence of 2 bytes
        // from index 2".
        return "invalid utf-8 sequence of " +
               (e_.error_len ? std::to_string(*e_.error_len) + " bytes" : "incomplete") + " from index " +
               std::to_string(e_.valid_up_to);
    }
    std::string debug() const override { return e_.debug(); }

private:
    orv_kestro_types::Utf8Error e_;
};

// A character reference's digits: an optional "+", then digits of the base, at most 32 bits.
std::optional<std::uint32_t> parse_reference(std::string_view digits, unsigned base) {
    // Just one plus is dropped: "+65" gives 65, while "+" and "++65" give nothing.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (d >= base) return std::nullopt;
        value = value * base + d;
        // Checking after each digit keeps the 64-bit value from overflowing, however long the
        // reference is.
        if (value > 0xFFFFFFFFULL) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Reads tokens from `next` until a complete start tag; errors and a failed document are reported.
template <class Next>
std::expected<std::optional<StartEl>, XmlDecodeError> assemble_start(Next&& next, const XmlDocument& doc) {
    // The caller's next sets the reach of the search: the document's own next_token runs to the
    // end of the input, a scope's stops at the end of its element.
    StartEl out;
    bool started = false;
    for (;;) {
        TokenResult r = next();
        if (!r) return std::unexpected(std::move(r).error());
        if (!r->has_value()) {
            // The stream also ends after a tokenizer error that was already returned, so the
            // remembered error is raised again here; otherwise a broken document would look like
            // one with no more elements.
            if (doc.failure()) return std::unexpected(XmlDecodeError::invalid_xml(*doc.failure()));
            return std::nullopt;
        }
        const auto& [token, depth] = **r;
        switch (token.kind) {
            case Token::Kind::ElementStart:
                // The depth stored here is the one the matching end tag will carry, which is how a
                // scope later recognises its end.
                out = StartEl{Name{token.prefix, token.local}, {}, false, depth};
                started = true;
                break;
            case Token::Kind::Attribute: {
                auto value = unescape(token.text);
                if (!value) return std::unexpected(std::move(value).error());
                out.attributes.push_back(Attr{Name{token.prefix, token.local}, *std::move(value)});
                break;
            }
            case Token::Kind::ElementEnd:
                // End tags of elements being left are passed over: after the start of b in
                // "<a><b></b><c>", the next search meets "</b>" first and goes on to c.
                if (!started || token.end == ElementEndKind::Close) break;
                // An element written as "<b/>" has no separate end tag to wait for, so the flag
                // tells its scope that there is nothing left to read.
                out.closed = token.end == ElementEndKind::Empty;
                return out;
            default:
                break;
        }
    }
}

}  // namespace

// ---- XmlDecodeError

XmlDecodeError XmlDecodeError::invalid_xml(TokenizerError error) {
    XmlDecodeError e(Kind::InvalidXml, {});
    e.source_ = std::make_unique<TokenizerError>(std::move(error));
    return e;
}

XmlDecodeError XmlDecodeError::invalid_escape(std::string esc) {
    return XmlDecodeError(Kind::InvalidEscape, std::move(esc));
}

XmlDecodeError XmlDecodeError::custom(std::string message) {
    return XmlDecodeError(Kind::Custom, std::move(message));
}

XmlDecodeError XmlDecodeError::unhandled(orv_kestro_types::BoxError error) {
    // debug() dereferences source_ for this kind, so the error passed in must not be null.
    XmlDecodeError e(Kind::Unhandled, {});
    e.source_ = std::move(error);
    return e;
}

std::string XmlDecodeError::display() const {
    switch (kind_) {
        case Kind::InvalidXml:
            return "XML parse error";
        case Kind::InvalidEscape:
            return "invalid XML escape: " + text_;
        case Kind::Custom:
            return "error parsing XML: " + text_;
        case Kind::Unhandled:
            return "error parsing XML";
    }
    return {};
}

std::string XmlDecodeError::debug() const {
    using orv_kestro_types::debug::quoted;
    switch (kind_) {
        case Kind::InvalidXml:
            return "XmlDecodeError { kind: InvalidXml(" + source_->debug() + ") }";
        case Kind::InvalidEscape:
            return "XmlDecodeError { kind: InvalidEscape { esc: " + quoted(text_) + " } }";
        case Kind::Custom:
            return "XmlDecodeError { kind: Custom(" + quoted(text_) + ") }";
        case Kind::Unhandled:
            return "XmlDecodeError { kind: Unhandled(" + source_->debug() + ") }";
    }
    return {};
}

// ---- unescape

std::expected<Cow, XmlDecodeError> unescape(std::string_view s) {
    std::size_t amp = s.find('&');
    // Without an ampersand nothing is copied, and the result is valid only as long as the caller's
    // text.
    if (amp == std::string_view::npos) return Cow::borrowed(s);
    std::string out(s.substr(0, amp));
    while (amp != std::string_view::npos) {
        const std::size_t semi = s.find(';', amp);
        const std::size_t next_amp = s.find('&', amp + 1);
        // A second ampersand before the next semicolon means the first reference was never closed:
        // in "&lt &gt;" the semicolon at 7 belongs to the ampersand at 4, so the text is refused.
        if (semi == std::string_view::npos || (next_amp != std::string_view::npos && next_amp < semi)) {
            return std::unexpected(XmlDecodeError::invalid_escape("unterminated pattern"));
        }
        const std::string_view entity = s.substr(amp + 1, semi - amp - 1);
        if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "amp")
            out += '&';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        else if (entity.starts_with('#')) {
            // Only a lowercase x selects hexadecimal; "#X41" is read as decimal and refused at the
            // X.
            const bool hex = entity.starts_with("#x");
            const unsigned base = hex ? 16 : 10;
            const std::string_view digits = entity.substr(hex ? 2 : 1);
            const auto value = parse_reference(digits, base);
            if (!value) {
                return std::unexpected(XmlDecodeError::invalid_escape("expected numeric escape in base " +
                                                                      std::to_string(base) +
                                                                      "; got: " + std::string(digits)));
            }
            // Surrogates and values above 0x10FFFF have no UTF-8 form, so they must be stopped
            // before append_utf8.
            if ((*value >= 0xD800 && *value <= 0xDFFF) || *value > 0x10FFFF) {
                return std::unexpected(
                    XmlDecodeError::invalid_escape("invalid char code: " + std::to_string(*value)));
            }
            orv_kestro_types::append_utf8(out, *value);
        } else {
            return std::unexpected(XmlDecodeError::invalid_escape(std::string(entity)));
        }
        // Copies the plain text up to the next reference or the end. In "a&lt;b&gt;" the first
        // round has semi 4 and next_amp 6 and copies "b"; the second has semi 9 and size 10 and
        // copies nothing, giving "a<b>".
        const std::size_t text_end = next_amp == std::string_view::npos ? s.size() : next_amp;
        out.append(s.substr(semi + 1, text_end - semi - 1));
        amp = next_amp;
    }
    return Cow::owned(std::move(out));
}

// ---- StartEl

bool StartEl::matches(std::string_view pattern) const noexcept {
    // A pattern with a colon compares the prefix even when it is empty, so ":n" matches only an
    // unprefixed n.
    if (const auto colon = pattern.find(':'); colon != std::string_view::npos) {
        return pattern.substr(0, colon) == name.prefix && pattern.substr(colon + 1) == name.local;
    }
    return pattern == name.local;
}

std::optional<std::string_view> StartEl::attr(std::string_view local) const noexcept {
    for (const auto& a : attributes) {
        // The view refers to this element's attribute value, so it must not outlive the StartEl or
        // the document text.
        if (a.name.local == local) return a.value.view();
    }
    return std::nullopt;
}

// ---- XmlDocument

std::expected<XmlDocument, XmlDecodeError> XmlDocument::from_bytes(std::string_view bytes) {
    // Validation happens only here; from_text relies on its caller for it.
    if (auto bad = orv_kestro_types::check_utf8(bytes)) {
        return std::unexpected(XmlDecodeError::unhandled(std::make_unique<NotUtf8Error>(*bad)));
    }
    return from_text(bytes);
}

XmlDocument XmlDocument::from_text(std::string_view text) {
    // The tokenizer starts after the mark, so its positions count from there. It keeps a view of
    // the text, which must outlive the document.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return XmlDocument(text);
}

TokenResult XmlDocument::next_token() {
    auto r = tokenizer_.next();
    if (!r) {
        // The error is copied before the next line moves it out.
        failure_ = r.error();
        return std::unexpected(XmlDecodeError::invalid_xml(std::move(r).error()));
    }
    if (!r->has_value()) return std::nullopt;
    const Token& token = **r;
    // Counting up after a start and down before an end gives both tags of an element the same
    // depth: "<a><b></b></a>" yields 0, 1, 1, 0.
    if (token.kind == Token::Kind::ElementStart) return DepthToken{token, depth_++};
    // Depth is unsigned, so this relies on the tokenizer refusing an end tag that has no open
    // element.
    if (token.kind == Token::Kind::ElementEnd && token.end != ElementEndKind::Open)
        return DepthToken{token, --depth_};
    return DepthToken{token, depth_};
}

std::expected<std::optional<StartEl>, XmlDecodeError> XmlDocument::next_start_element() {
    return assemble_start([this] { return next_token(); }, *this);
}

std::expected<ScopedDecoder, XmlDecodeError> XmlDocument::root_element() {
    auto start = next_start_element();
    if (!start) return std::unexpected(std::move(start).error());
    if (!*start) return std::unexpected(XmlDecodeError::custom("no root element"));
    // The scope keeps a pointer to this document, which must therefore stay in place and alive
    // until the scope is gone.
    return ScopedDecoder(*this, **std::move(start));
}

// ---- ScopedDecoder

TokenResult ScopedDecoder::next_token() {
    // Covers a moved-from scope, an empty element and one whose end was already reached. Reading
    // on would take tokens that belong to the parent.
    if (doc_ == nullptr || start_.closed || terminated_) return std::nullopt;
    TokenResult r = doc_->next_token();
    if (r && r->has_value()) {
        const auto& [token, depth] = **r;
        // The name alone is not enough: in "<a><a></a></a>" the first end tag has depth 1 and the
        // second 0, so the outer scope stops only at the second. The end tag is consumed, not
        // returned.
        if (token.kind == Token::Kind::ElementEnd && token.end == ElementEndKind::Close &&
            depth == start_.depth && token.prefix == start_.name.prefix && token.local == start_.name.local) {
            terminated_ = true;
            return std::nullopt;
        }
    }
    return r;
}

std::expected<std::optional<ScopedDecoder>, XmlDecodeError> ScopedDecoder::next_tag() {
    if (doc_ == nullptr) return std::nullopt;
    // This finds the next start tag from the shared position, so calling it while a child is still
    // unread returns an element inside that child.
    auto start = assemble_start([this] { return next_token(); }, *doc_);
    if (!start) return std::unexpected(std::move(start).error());
    if (!*start) return std::nullopt;
    return std::optional<ScopedDecoder>(std::in_place, *doc_, **std::move(start));
}

std::expected<Cow, XmlDecodeError> ScopedDecoder::read_text() {
    for (;;) {
        TokenResult r = next_token();
        if (!r) return std::unexpected(std::move(r).error());
        if (!r->has_value()) {
            // An ended stream is an error only if this element was still open; a failure met
            // further on must not affect an element that was already read to its end.
            if (doc_ != nullptr && !terminated_ && !start_.closed && doc_->failure()) {
                return std::unexpected(XmlDecodeError::invalid_xml(*doc_->failure()));
            }
            return Cow::borrowed({});
        }
        const Token& token = (*r)->token;
        // Returns at the first text token and leaves the rest of the element for finish() to
        // consume.
        if (token.kind == Token::Kind::Text) return unescape(token.text);
        if (token.kind == Token::Kind::ElementStart) {
            return std::unexpected(XmlDecodeError::custom("looking for a data element, found: " +
                                                          orv_kestro_types::debug::to_string(token)));
        }
    }
}

void ScopedDecoder::finish() {
    // A moved-from scope must not read here, or its destructor would eat the tokens of the scope
    // that took over.
    if (doc_ == nullptr) return;
    if (start_.closed) {
        terminated_ = true;
        return;
    }
    // Errors end the walk: the tokenizer yields nothing after one, and the document remembers it.
    while (!terminated_) {
        TokenResult r = next_token();
        if (!r || !r->has_value()) break;
    }
    // Also set after an early stop, so that the later call from the destructor does nothing.
    terminated_ = true;
}

}  // namespace orv_kestro_xml::decode
