// A small pull tokenizer for XML replies: it checks well-formedness (matching end tags, one root
// element, complete input, bounded nesting) and hands out tokens that borrow the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv_kestro_types/debug.hpp"
#include "orv_kestro_types/error.hpp"

namespace orv_kestro_xml::tokenizer {

/// Elements may nest this deep; deeper input is an error.
inline constexpr std::size_t kMaxDepth = 256;

enum class ElementEndKind : std::uint8_t { Open, Close, Empty };

struct Token {
    enum class Kind : std::uint8_t {
        Declaration,            // <?xml ... ?>
        ProcessingInstruction,  // <?target ... ?>
        Comment,                // <!-- text -->
        Doctype,                // <!DOCTYPE ...>
        ElementStart,           // <prefix:local
        Attribute,              // prefix:local="raw value"
        ElementEnd,             // >, </prefix:local> or />
        Text,                   // raw character data, entities not resolved
        Cdata,                  // <![CDATA[ text ]]>
    };
    Kind kind;
    std::string_view prefix;  // ElementStart, Attribute, ElementEnd Close
    std::string_view local;   // ElementStart, Attribute, ElementEnd Close; target of a processing instruction
    std::string_view text;    // Attribute value, Text, Cdata, Comment, instruction or doctype body
    ElementEndKind end = ElementEndKind::Open;

    /// `ElementStart { prefix: "", local: "a" }`, `Text { text: "x" }`, ...
    void debug_fmt(orv_kestro_types::debug::Formatter& f) const;
    friend bool operator==(const Token&, const Token&) = default;
};

class TokenizerError final : public orv_kestro_types::ErrorBase<TokenizerError> {
public:
    TokenizerError(std::string message, std::size_t offset) : message_(std::move(message)), offset_(offset) {}
    const std::string& message() const noexcept { return message_; }
    std::size_t offset() const noexcept { return offset_; }
    /// "{message} at offset {offset}".
    std::string display() const override;
    std::string debug() const override;

private:
    std::string message_;
    std::size_t offset_;
};

class Tokenizer {
public:
    explicit Tokenizer(std::string_view input) : input_(input) {}

    /// The next token, nothing at the end of a complete document, or an error; after an error the
    /// tokenizer yields nothing.
    std::expected<std::optional<Token>, TokenizerError> next();
    std::size_t position() const noexcept { return pos_; }

private:
    enum class State : std::uint8_t { Prolog, Attributes, Elements, AfterRoot, Done };

    std::expected<std::optional<Token>, TokenizerError> step();
    std::expected<std::optional<Token>, TokenizerError> markup(bool in_prolog);
    std::expected<Token, TokenizerError> attribute();
    std::expected<Token, TokenizerError> element_start();
    std::expected<Token, TokenizerError> element_close();
    bool name(std::string_view& prefix, std::string_view& local);
    bool skip_space();
    bool starts_with(std::string_view s) const noexcept { return input_.substr(pos_).starts_with(s); }
    std::unexpected<TokenizerError> fail(std::string message) const;
    std::unexpected<TokenizerError> fail_at(std::string message, std::size_t at) const;
    /// The text up to `terminator`, which is consumed; or nothing when the input ends first.
    std::optional<std::string_view> until(std::string_view terminator);

    std::string_view input_;
    std::size_t pos_ = 0;
    State state_ = State::Prolog;
    std::vector<std::pair<std::string_view, std::string_view>> open_;  // names of the open elements
};

}  // namespace orv_kestro_xml::tokenizer
