#include "epos/xml_text.h"

#include <libxml/encoding.h>
#include <libxml/globals.h>
#include <libxml/tree.h>
#include <libxml/xmlstring.h>

#include <cctype>
#include <memory>
#include <optional>
#include <utility>

#include "base/errors.h"

namespace quorvel::epos {

namespace {

struct HandlerClose {
    void operator()(xmlCharEncodingHandler* handler) const { xmlCharEncCloseFunc(handler); }
};
using Handler = std::unique_ptr<xmlCharEncodingHandler, HandlerClose>;

struct BufferFree {
    void operator()(xmlBuffer* buffer) const { xmlBufferFree(buffer); }
};
using Buffer = std::unique_ptr<xmlBuffer, BufferFree>;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_named(const std::string& name, const char* a, const char* b) {
    const auto* n = reinterpret_cast<const xmlChar*>(name.c_str());
    return xmlStrcasecmp(n, reinterpret_cast<const xmlChar*>(a)) == 0 ||
           xmlStrcasecmp(n, reinterpret_cast<const xmlChar*>(b)) == 0;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

// At `at`, optional blanks, `=`, optional blanks and an opening quote: the
// position of the quote, or nullopt.
std::optional<std::size_t> value_quote(std::string_view text, std::size_t at) {
    at = skip_blanks(text, at);
    if (at >= text.size() || text[at] != '=') return std::nullopt;
    at = skip_blanks(text, at + 1);
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return std::nullopt;
    return at;
}

struct Declared {
    std::string name;
    std::size_t end = 0;  // just past the closing quote of the name
};

// The encoding named by the XML declaration at the start of `text` (read as
// ASCII, after a UTF-8 byte-order mark).
std::optional<Declared> declared_encoding(std::string_view text) {
    std::size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    if (!text.substr(at).starts_with("<?xml") || at + 5 >= text.size() || !is_blank(text[at + 5]))
        return std::nullopt;
    at = skip_blanks(text, at + 5);
    if (text.substr(at).starts_with("version")) {
        const auto quote = value_quote(text, at + 7);
        if (!quote) return std::nullopt;
        const auto close = text.find(text[*quote], *quote + 1);
        if (close == std::string_view::npos) return std::nullopt;
        at = skip_blanks(text, close + 1);
    }
    if (!text.substr(at).starts_with("encoding")) return std::nullopt;
    const auto quote = value_quote(text, at + 8);
    if (!quote) return std::nullopt;
    std::size_t end = *quote + 1;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '.' ||
                                 text[end] == '_' || text[end] == '-'))
        ++end;
    if (end >= text.size() || text[end] != text[*quote] || end == *quote + 1) return std::nullopt;
    return Declared{std::string(text.substr(*quote + 1, end - *quote - 1)), end + 1};
}

void ignore_error(void*, const char*, ...) {}

// Conversion errors would otherwise go to standard error as generic messages.
class QuietConversion {
public:
    QuietConversion() : saved_(xmlGenericError), context_(xmlGenericErrorContext) {
        xmlSetGenericErrorFunc(nullptr, ignore_error);
    }
    ~QuietConversion() { xmlSetGenericErrorFunc(context_, saved_); }
    QuietConversion(const QuietConversion&) = delete;
    QuietConversion& operator=(const QuietConversion&) = delete;

private:
    xmlGenericErrorFunc saved_;
    void* context_;
};

std::string to_utf8(std::string_view bytes, xmlCharEncodingHandler* handler) {
    const QuietConversion quiet;
    const Buffer in(xmlBufferCreateSize(bytes.size() + 1));
    const Buffer out(xmlBufferCreateSize(bytes.size() * 2 + 64));
    if (!in || !out || xmlBufferAdd(in.get(), reinterpret_cast<const xmlChar*>(bytes.data()),
                                    static_cast<int>(bytes.size())) != 0)
        throw std::bad_alloc();
    while (xmlBufferLength(in.get()) > 0) {
        const int before = xmlBufferLength(in.get());
        const int written = xmlCharEncInFunc(handler, out.get(), in.get());
        if (written < 0 || (written == 0 && xmlBufferLength(in.get()) == before))
            throw XmlError("input conversion failed due to input error");
    }
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(out.get())),
                       static_cast<std::size_t>(xmlBufferLength(out.get())));
}

}  // namespace

XmlText xml_text(std::string_view body) {
    std::string converted;
    const xmlCharEncoding detected =
        body.size() >= 4 ? xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(body.data()), 4)
                         : XML_CHAR_ENCODING_NONE;
    if (detected == XML_CHAR_ENCODING_NONE || detected == XML_CHAR_ENCODING_UTF8) {
        const auto declared = declared_encoding(body);
        if (!declared || is_named(declared->name, "UTF-8", "UTF8")) return XmlText(body);
        if (is_named(declared->name, "UTF-16", "UTF16"))
            throw XmlError("Document labelled UTF-16 but has UTF-8 content");
        const Handler handler(xmlFindCharEncodingHandler(declared->name.c_str()));
        if (!handler) throw XmlError("Unsupported encoding " + declared->name);
        // The declaration itself is read as ASCII; the named encoding applies after it.
        converted.assign(body.substr(0, declared->end));
        converted += to_utf8(body.substr(declared->end), handler.get());
    } else {
        const Handler handler(xmlGetCharEncodingHandler(detected));
        if (!handler) throw XmlError("Unsupported encoding");
        converted = to_utf8(body, handler.get());
        if (converted.starts_with("\xEF\xBB\xBF")) converted.erase(0, 3);
        const auto declared = declared_encoding(converted);
        if (declared && !is_named(declared->name, "UTF-8", "UTF8") && !is_named(declared->name, "UTF-16", "UTF16")) {
            const Handler named(xmlFindCharEncodingHandler(declared->name.c_str()));
            if (!named || xmlStrcasecmp(reinterpret_cast<const xmlChar*>(named->name),
                                        reinterpret_cast<const xmlChar*>(handler->name)) != 0)
                throw XmlError("Document labelled " + declared->name + " but encoded as " + handler->name);
        }
    }
    // A NUL among the first bytes could make the parser take the text for UTF-16 again.
    if (converted.substr(0, 4).find('\0') != std::string::npos) throw XmlError("Char 0x0 out of allowed range");
    return XmlText(body, std::move(converted));
}

}  // namespace quorvel::epos
