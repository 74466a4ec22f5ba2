#include "epos/document_limits.h"

#include <string>

#include "base/errors.h"

namespace quorvel::epos {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Every byte of a non-ASCII character counts as a name character: a superset
// of what the parser takes as a name, so a name never ends earlier here.
bool is_name_start(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '_' || u == ':' || u >= 0x80;
}
bool is_name_char(char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    void run() {
        for (std::size_t at = text_.find('<'); at != std::string_view::npos; at = text_.find('<', at)) {
            ++at;
            if (at < text_.size() && is_name_start(text_[at])) {
                if (++elements_ > MAX_ELEMENTS)
                    throw XmlError("Document holds more than " + std::to_string(MAX_ELEMENTS) + " elements");
                at = start_tag(at);
            } else if (text_.substr(at).starts_with("!ATTLIST")) {
                at = attribute_list(at + 8);
            } else if (text_.substr(at).starts_with("!ENTITY")) {
                at = skip_blanks(at + 7);
                if (at < text_.size() && text_[at] == '%')
                    throw XmlError("Parameter entities are not accepted");
            }
        }
    }

private:
    std::size_t skip_blanks(std::size_t at) const {
        while (at < text_.size() && is_blank(text_[at])) ++at;
        return at;
    }
    std::size_t skip_name(std::size_t at) const {
        while (at < text_.size() && is_name_char(text_[at])) ++at;
        return at;
    }
    // Past the quoted value opened at `at`; at a '<' inside it, which ends
    // the value for the parser too and opens markup of its own.
    std::size_t skip_quoted(std::size_t at) const {
        const char quote = text_[at];
        for (++at; at < text_.size(); ++at) {
            if (text_[at] == quote) return at + 1;
            if (text_[at] == '<') return at;
        }
        return at;
    }

    // From the element's name to where the parser stops taking attributes:
    // (S Name S? '=' S? quoted-value)*, as the parser walks a start tag.
    std::size_t start_tag(std::size_t at) {
        std::size_t attributes = 0;
        at = skip_name(at);
        for (;;) {
            const std::size_t name = skip_blanks(at);
            if (name == at || name >= text_.size() || !is_name_start(text_[name])) return name;
            const std::string_view attribute = text_.substr(name, skip_name(name) - name);
            at = skip_blanks(name + attribute.size());
            if (at >= text_.size() || text_[at] != '=') return at;
            at = skip_blanks(at + 1);
            if (at >= text_.size() || (text_[at] != '"' && text_[at] != '\'')) return at;
            if (++attributes > MAX_ATTRIBUTES)
                throw XmlError("An element carries more than " + std::to_string(MAX_ATTRIBUTES) + " attributes");
            if (++attributes_ > MAX_DOCUMENT_ATTRIBUTES)
                throw XmlError("Document holds more than " + std::to_string(MAX_DOCUMENT_ATTRIBUTES) +
                               " attributes");
            if (attribute.starts_with("xmlns") && (attribute.size() == 5 || attribute[5] == ':') &&
                ++namespaces_ > MAX_NAMESPACE_DECLARATIONS)
                throw XmlError("Document declares more than " + std::to_string(MAX_NAMESPACE_DECLARATIONS) +
                               " namespaces");
            at = skip_quoted(at);
            if (at < text_.size() && text_[at] == '<') return at;
        }
    }

    // Every quoted value of an attribute-list declaration may be a default
    // that the parser adds to each element of that name.
    std::size_t attribute_list(std::size_t at) {
        while (at < text_.size() && text_[at] != '>' && text_[at] != '<') {
            if (text_[at] != '"' && text_[at] != '\'') {
                ++at;
                continue;
            }
            if (++defaults_ > MAX_ATTRIBUTES)
                throw XmlError("The document declares more than " + std::to_string(MAX_ATTRIBUTES) +
                               " attribute defaults");
            at = skip_quoted(at);
        }
        return at;
    }

    std::string_view text_;
    std::size_t elements_ = 0;
    std::size_t attributes_ = 0;
    std::size_t namespaces_ = 0;
    std::size_t defaults_ = 0;
};

}  // namespace

void check_document_limits(std::string_view text) { Scanner(text).run(); }

}  // namespace quorvel::epos
