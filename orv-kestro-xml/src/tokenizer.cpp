/*
 * Splits XML text into tokens on demand, checking well-formedness as it goes. A caller repeats
 * next(), which runs one step(); the state there decides whether markup, attributes or text may
 * come next, and moves from prolog through start tags and content to the end. The stack of open
 * element names is shared by the tag methods: a start tag pushes, "/>" or a matching end tag pops,
 * and emptying it ends the root. Names and text are views into the input, with entities left
 * undecoded, so the input must outlive the tokens.
 */
#include "orv_kestro_xml/tokenizer.hpp"

namespace orv_kestro_xml::tokenizer {
namespace {

using Result = std::expected<std::optional<Token>, TokenizerError>;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes from 0x80 up are accepted as they are, so non-ASCII UTF-8 names pass without being
// decoded. The cast is needed because plain char may be signed, which would make those bytes
// negative. The colon is left out so that name() can split at it.
bool is_name_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// The table is indexed by the enum's numeric value, so its order must follow Token::Kind; a new
// kind needs an entry at the same position.
std::string_view kind_name(Token::Kind kind) {
    static constexpr std::string_view kNames[] = {"Declaration",  "ProcessingInstruction",
                                                  "Comment",      "Doctype",
                                                  "ElementStart", "Attribute",
                                                  "ElementEnd",   "Text",
                                                  "Cdata"};
    return kNames[static_cast<int>(kind)];
}

}  // namespace

// The output is compared literally by tests and also ends up in decoder error messages, so a
// change of field names or order is visible outside.
void Token::debug_fmt(orv_kestro_types::debug::Formatter& f) const {
    auto record = f.debug_struct(kind_name(kind));
    switch (kind) {
        case Kind::ElementStart:
            record.field("prefix", prefix).field("local", local);
            break;
        case Kind::Attribute:
            record.field("prefix", prefix).field("local", local).field("value", text);
            break;
        case Kind::ElementEnd:
            // Only a written end tag has a name to show; the other two endings belong to the start
            // tag and print as a bare word.
            if (end == ElementEndKind::Close) {
                record.field_with(
                    "end", [&](auto& g) { g.debug_tuple("Close").field(prefix).field(local).finish(); });
            } else {
                record.field("end",
                             orv_kestro_types::debug::Raw{end == ElementEndKind::Open ? "Open" : "Empty"});
            }
            break;
        case Kind::ProcessingInstruction:
            record.field("target", local).field("content", text);
            break;
        default:
            record.field("text", text);
    }
    record.finish();
}

std::string TokenizerError::display() const { return message_ + " at offset " + std::to_string(offset_); }

std::string TokenizerError::debug() const {
    return "TokenizerError { message: " + orv_kestro_types::debug::quoted(message_) +
           ", offset: " + std::to_string(offset_) + " }";
}

// Reports at the current position, so the offset is right only if the caller has not yet moved
// past the offending byte.
std::unexpected<TokenizerError> Tokenizer::fail(std::string message) const {
    return fail_at(std::move(message), pos_);
}

std::unexpected<TokenizerError> Tokenizer::fail_at(std::string message, std::size_t at) const {
    return std::unexpected(TokenizerError(std::move(message), at));
}

// The first error or end of input latches Done, so an error is reported once and later calls
// return an empty optional instead of resuming in the middle of broken markup.
Result Tokenizer::next() {
    if (state_ == State::Done) return std::nullopt;
    Result r = step();
    if (!r || !r->has_value()) state_ = State::Done;
    return r;
}

bool Tokenizer::skip_space() {
    const std::size_t start = pos_;
    while (pos_ < input_.size() && is_space(input_[pos_])) ++pos_;
    return pos_ != start;
}

// Returns the text before the terminator and moves past it. If it is missing, the position stays
// put, which is why callers give the input's size as the error offset.
std::optional<std::string_view> Tokenizer::until(std::string_view terminator) {
    const std::size_t end = input_.find(terminator, pos_);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = input_.substr(pos_, end - pos_);
    pos_ = end + terminator.size();
    return text;
}

// Reads "b" or "p:b"; the latter gives prefix "p" and local "b". On failure the position is at the
// byte that could not start a name, and the outputs may already be partly written, so callers must
// not use them.
bool Tokenizer::name(std::string_view& prefix, std::string_view& local) {
    auto one = [&](std::string_view& out) {
        const std::size_t start = pos_;
        if (pos_ >= input_.size() || !is_name_start(input_[pos_])) return false;
        while (pos_ < input_.size() && is_name_char(input_[pos_])) ++pos_;
        out = input_.substr(start, pos_ - start);
        return true;
    };
    prefix = {};
    if (!one(local)) return false;
    if (pos_ < input_.size() && input_[pos_] == ':') {
        ++pos_;
        // Saves the first part before the second call overwrites local.
        prefix = local;
        if (!one(local)) return false;
    }
    return true;
}

Result Tokenizer::step() {
    switch (state_) {
        case State::Prolog:
        case State::AfterRoot: {
            skip_space();
            // A clean end, even when no root was seen: an empty document gives no tokens and no
            // error, and it is left to the caller to miss the root.
            if (pos_ == input_.size()) return std::nullopt;
            if (input_[pos_] != '<') {
                return fail(state_ == State::Prolog ? "unexpected text before the root element"
                                                    : "unexpected text after the root element");
            }
            return markup(true);
        }
        case State::Attributes: {
            // Remembered because whitespace is required before an attribute but optional before
            // '>' and "/>". Both endings are therefore tested first, and <a x="1"y="2"/> fails at
            // offset 8, where y begins.
            const bool spaced = skip_space();
            if (pos_ == input_.size()) return fail("unexpected end of stream");
            if (starts_with("/>")) {
                pos_ += 2;
                // An empty element gets no end tag, so the name pushed by element_start() is
                // dropped here.
                open_.pop_back();
                state_ = open_.empty() ? State::AfterRoot : State::Elements;
                return Token{Token::Kind::ElementEnd, {}, {}, {}, ElementEndKind::Empty};
            }
            if (input_[pos_] == '>') {
                ++pos_;
                state_ = State::Elements;
                return Token{Token::Kind::ElementEnd, {}, {}, {}, ElementEndKind::Open};
            }
            if (!spaced) return fail("expected whitespace, '>' or '/>' in a start tag");
            return attribute();
        }
        case State::Elements: {
            // In this state at least one element is still open, so running out of input is an
            // error and not an end.
            if (pos_ == input_.size()) return fail("unexpected end of stream");
            if (input_[pos_] == '<') return markup(false);
            const std::size_t start = pos_;
            const std::size_t end = input_.find('<', pos_);
            // Text without a following '<' runs to the end of the input; it is still returned, and
            // the next step reports the unexpected end.
            pos_ = end == std::string_view::npos ? input_.size() : end;
            const std::string_view text = input_.substr(start, pos_ - start);
            if (const auto bad = text.find("]]>"); bad != std::string_view::npos) {
                // In <a>x]]>y</a> the text starts at 3 and the match is 1 byte in, giving offset
                // 4.
                return fail_at("']]>' is not allowed in text", start + bad);
            }
            return Token{Token::Kind::Text, {}, {}, text};
        }
        case State::Done:
            break;
    }
    return std::nullopt;
}

// Expects the position to be at '<'. The special openings are tried first and whatever is left is
// taken for a start tag, so an unknown "<!" form fails as an invalid element name.
Result Tokenizer::markup(bool outside_root) {
    const std::size_t start = pos_;
    if (starts_with("<?")) {
        pos_ += 2;
        std::string_view prefix, target;
        // A colon in the target is refused, which shows as a non-empty prefix.
        if (!name(prefix, target) || !prefix.empty()) return fail("invalid processing instruction name");
        const auto body = until("?>");
        if (!body) return fail_at("unexpected end of stream", input_.size());
        std::string_view content = *body;
        while (!content.empty() && is_space(content.front())) content.remove_prefix(1);
        const bool is_declaration = target == "xml";
        // Start must be exactly 0: even one blank line before the declaration makes it an error.
        if (is_declaration && start != 0)
            return fail_at("an XML declaration is allowed only at the start", start);
        return Token{is_declaration ? Token::Kind::Declaration : Token::Kind::ProcessingInstruction,
                     {},
                     target,
                     content};
    }
    if (starts_with("<!--")) {
        pos_ += 4;
        const auto body = until("-->");
        if (!body) return fail_at("unexpected end of stream", input_.size());
        return Token{Token::Kind::Comment, {}, {}, *body};
    }
    if (starts_with("<![CDATA[")) {
        if (outside_root) return fail("CDATA is allowed only inside an element");
        pos_ += 9;
        const auto body = until("]]>");
        if (!body) return fail_at("unexpected end of stream", input_.size());
        return Token{Token::Kind::Cdata, {}, {}, *body};
    }
    if (starts_with("<!DOCTYPE")) {
        if (state_ != State::Prolog) return fail("a document type is allowed only before the root element");
        pos_ += 9;
        // The body runs to the '>' that is outside an internal subset in brackets.
        const std::size_t body_start = pos_;
        // In <!DOCTYPE r [<!ENTITY e "x">]> the first '>' is met at depth 1 and skipped; the
        // bracket then closes, and the last '>' at depth 0 ends the body.
        int brackets = 0;
        while (pos_ < input_.size() && (input_[pos_] != '>' || brackets > 0)) {
            if (input_[pos_] == '[') ++brackets;
            if (input_[pos_] == ']') --brackets;
            ++pos_;
        }
        if (pos_ == input_.size()) return fail_at("unexpected end of stream", input_.size());
        const std::string_view body = input_.substr(body_start, pos_ - body_start);
        ++pos_;
        return Token{Token::Kind::Doctype, {}, {}, body};
    }
    if (starts_with("</")) {
        if (outside_root) return fail("unexpected end tag");
        auto t = element_close();
        if (!t) return std::unexpected(std::move(t).error());
        return *t;
    }
    // Comments and processing instructions have returned by now, so they remain allowed after the
    // root while a second element is not.
    if (state_ == State::AfterRoot) return fail("a document has only one root element");
    auto t = element_start();
    if (!t) return std::unexpected(std::move(t).error());
    return *t;
}

std::expected<Token, TokenizerError> Tokenizer::element_start() {
    const std::size_t start = pos_;
    ++pos_;  // '<'
    Token t{Token::Kind::ElementStart};
    if (!name(t.prefix, t.local)) return fail("invalid element name");
    // Checked before the push, so kMaxDepth elements may be open and the next one is refused, at
    // the offset of its '<'. This bounds the stack whatever the input.
    if (open_.size() >= kMaxDepth) {
        return fail_at("elements are nested deeper than " + std::to_string(kMaxDepth) + " levels", start);
    }
    open_.emplace_back(t.prefix, t.local);
    state_ = State::Attributes;
    return t;
}

// Needs a non-empty stack for back(). That holds because it is reached only from the Elements
// state, which is left as soon as the last element closes.
std::expected<Token, TokenizerError> Tokenizer::element_close() {
    const std::size_t start = pos_;
    pos_ += 2;  // "</"
    Token t{Token::Kind::ElementEnd};
    t.end = ElementEndKind::Close;
    if (!name(t.prefix, t.local)) return fail("invalid element name");
    skip_space();
    if (pos_ == input_.size()) return fail("unexpected end of stream");
    if (input_[pos_] != '>') return fail("expected '>'");
    ++pos_;
    // Prefix and local name are compared as written, without resolving namespaces. The error
    // points at the "</", not at the position after the tag.
    if (open_.back() != std::pair(t.prefix, t.local))
        return fail_at("end tag does not match the open element", start);
    open_.pop_back();
    if (open_.empty()) state_ = State::AfterRoot;
    return t;
}

std::expected<Token, TokenizerError> Tokenizer::attribute() {
    Token t{Token::Kind::Attribute};
    if (!name(t.prefix, t.local)) return fail("invalid attribute name");
    skip_space();
    if (pos_ == input_.size()) return fail("unexpected end of stream");
    if (input_[pos_] != '=') return fail("expected '='");
    ++pos_;
    skip_space();
    if (pos_ == input_.size()) return fail("unexpected end of stream");
    const char quote = input_[pos_];
    if (quote != '"' && quote != '\'') return fail("expected a quote");
    ++pos_;
    const std::size_t value_start = pos_;
    // Looks for the same quote character that opened the value, so the other kind may appear
    // inside.
    const std::size_t end = input_.find(quote, pos_);
    if (end == std::string_view::npos) return fail_at("unexpected end of stream", input_.size());
    t.text = input_.substr(value_start, end - value_start);
    if (const auto lt = t.text.find('<'); lt != std::string_view::npos) {
        return fail_at("'<' is not allowed in an attribute value", value_start + lt);
    }
    pos_ = end + 1;
    return t;
}

}  // namespace orv_kestro_xml::tokenizer
