// The count of a document's markup before parsing, and the document's
// characters in UTF-8 that the count reads.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/errors.h"
#include "epos/document_limits.h"
#include "epos/xml_text.h"
#include "support/epos_fixtures.h"

namespace quorvel::epos {
namespace {

using testing::epos_document;

std::string attributes(std::size_t count, const std::string& value = "") {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"" + value + "\"";
    return out;
}

// `count` namespace declarations spread over elements of 50 attributes.
std::string namespaces(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i % 50 == 0) out += i == 0 ? "<t" : "/><t";
        out += " xmlns:p" + std::to_string(i) + "=\"u:" + std::to_string(i) + "\"";
    }
    return out + "/>";
}

std::string repeat(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// A long receipt: hundreds of lines, dozens of pictures, the markup a point
// of sale may add (declaration, comments, CDATA with markup-like text).
std::string long_receipt() {
    std::string body = "<!-- receipt 0001 --><text type=\"order\" align=\"center\">Order 0001</text>";
    for (int i = 0; i < 600; ++i)
        body += "<text align=\"left\">Article " + std::to_string(i) + " &amp; more    9.99</text>";
    for (int i = 0; i < 40; ++i) body += "<image width=\"8\" height=\"1\" align=\"center\">/w==</image>";
    body += "<text><![CDATA[Qty<5 <b>bold</b>\n" + repeat("=", 48) + "\n" + repeat("=", 48) + "\n]]></text>";
    body += "<feed line=\"3\"/><cut type=\"feed\"/>";
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + epos_document(body);
}

// The envelope's three elements around `body`.
constexpr std::size_t ENVELOPE_ELEMENTS = 3;

std::string outcome(const std::string& doc) {
    try {
        check_document_limits(doc);
        return "passes";
    } catch (const XmlError& e) {
        return e.what();
    }
}

TEST(DocumentLimits, RealDocumentsPassAndEachLimitPlusOneIsRefused) {
    const std::string too_many_attributes = "An element carries more than 64 attributes";
    const std::string too_many_elements = "Document holds more than 50000 elements";
    const std::string too_many_defaults = "The document declares more than 64 attribute defaults";
    const struct {
        const char* name;
        std::string doc;
        std::string expected;
    } cases[] = {
        {"a long receipt", long_receipt(), "passes"},
        {"64 attributes", epos_document("<text" + attributes(64) + "/>"), "passes"},
        {"65 attributes", epos_document("<text" + attributes(65) + "/>"), too_many_attributes},
        {"65 attributes, the first tag of the document", "<s" + attributes(65) + "/>", too_many_attributes},
        {"50,000 elements", epos_document(repeat("<a/>", MAX_ELEMENTS - ENVELOPE_ELEMENTS)), "passes"},
        {"50,001 elements", epos_document(repeat("<a/>", MAX_ELEMENTS - ENVELOPE_ELEMENTS + 1)), too_many_elements},
        // The envelope declares two namespaces, its own and ePOS-Print's.
        {"100,000 attributes", epos_document(repeat("<t" + attributes(64) + "/>", 1562) + "<t" + attributes(30) + "/>"),
         "passes"},
        {"100,001 attributes", epos_document(repeat("<t" + attributes(64) + "/>", 1562) + "<t" + attributes(31) + "/>"),
         "Document holds more than 100000 attributes"},
        {"256 namespaces", epos_document(namespaces(254)), "passes"},
        {"257 namespaces", epos_document(namespaces(255)), "Document declares more than 256 namespaces"},
        // Quoted values: '>' and '=' inside do not end or add anything.
        {"'>' inside values", epos_document("<text" + attributes(65, ">") + "/>"), too_many_attributes},
        {"'=' inside one value", epos_document("<text a=\"" + repeat("x=", 100) + "\" b='\"=\"'/>"), "passes"},
        // A '<' inside a value ends it for the parser too, and opens a tag.
        {"tag after '<' inside a value", epos_document("<text a=\"<text" + attributes(65) + "/>\"/>"),
         too_many_attributes},
        {"comment opener inside a value", epos_document("<t a=\"<!--\"/><text" + attributes(65) + "/><t b=\"-->\"/>"),
         too_many_attributes},
        // Comments, CDATA and processing instructions hide nothing.
        {"after a comment", epos_document("<!-- x --><text" + attributes(65) + "/>"), too_many_attributes},
        {"inside a comment", epos_document("<!-- <text" + attributes(65) + "/> -->"), too_many_attributes},
        {"inside CDATA", epos_document("<text><![CDATA[<t" + attributes(65) + ">]]></text>"), too_many_attributes},
        {"inside an unfinished XML declaration",
         "<?xml version=\"1.0\" x><s" + attributes(65) + "/>?>" + epos_document(""), too_many_attributes},
        {"inside a DTD literal", "<!DOCTYPE s [<!ENTITY e \"<t" + attributes(65) + "/>\">]><s/>",
         too_many_attributes},
        // Text that looks like markup but that the parser never takes as attributes.
        {"separator lines after '<'", epos_document("<text><![CDATA[a<b " + repeat("= ", 200) + "]]></text>"),
         "passes"},
        {"names without values", epos_document("<!-- <a" + repeat(" b", 200) + "> -->"), "passes"},
        {"a value without quotes ends the tag", "<s a=b" + attributes(100) + "/>", "passes"},
        // Declared defaults apply to every element of that name.
        {"64 declared defaults", "<!DOCTYPE s [<!ATTLIST s" + repeat(" a CDATA \"1\"", 64) + ">]><s/>", "passes"},
        {"65 declared defaults", "<!DOCTYPE s [<!ATTLIST s" + repeat(" a CDATA \"1\"", 33) + "><!ATTLIST t" +
                                     repeat(" a CDATA '1'", 32) + ">]><s/>",
         too_many_defaults},
        {"a parameter entity", "<!DOCTYPE s [<!ENTITY % p \"<!ATTLIST s a CDATA '1'>\"> %p;]><s/>",
         "Parameter entities are not accepted"},
        {"a parameter entity without a blank", "<!DOCTYPE s [<!ENTITY%p \"x\">]><s/>",
         "Parameter entities are not accepted"},
        {"a general entity", "<!DOCTYPE s [<!ENTITY shop \"Caf&#233;\">]><s>&shop;</s>", "passes"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.doc), c.expected) << c.name;
}

TEST(XmlText, TheCountReadsCharactersNotBytes) {
    // In UTF-16 every '<' is followed or preceded by a NUL byte: read as
    // bytes, no tag would open. With a byte-order mark, or without one but
    // with the XML declaration that shows the order.
    const std::string doc =
        "<?xml version=\"1.0\"?>" + epos_document("<text" + attributes(65) + "/>");
    std::string utf16le = "\xFF\xFE", utf16be = "\xFE\xFF", bare_le;
    for (char c : doc) {
        utf16le += {c, '\0'};
        utf16be += {'\0', c};
        bare_le += {c, '\0'};
    }
    EXPECT_NO_THROW(check_document_limits(utf16le));
    for (const std::string& body : {utf16le, utf16be, bare_le}) {
        const XmlText text = xml_text(body);
        EXPECT_EQ(text.text(), doc);
        EXPECT_THROW(check_document_limits(text.text()), XmlError);
    }
}

// The text stays right in a copy and after a move, whether it is the body
// itself or a converted copy short enough to live inside the value: the slot
// the value came from is then filled with another document.
TEST(XmlText, CopiesAndMovesKeepTheirText) {
    const std::string other = std::string("\xFF\xFE<\0o\0/\0>\0", 10);
    const struct {
        const char* name;
        std::string body;
        std::string text;
    } cases[] = {
        {"UTF-8, the body itself", "<s>Caf\xC3\xA9</s>", "<s>Caf\xC3\xA9</s>"},
        {"short UTF-16", std::string("\xFF\xFE<\0s\0/\0>\0", 10), "<s/>"},
        {"long Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s>" + std::string(100, '\xE9') + "</s>",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s>" + [] {
             std::string e;
             for (int i = 0; i < 100; ++i) e += "\xC3\xA9";
             return e;
         }() + "</s>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<XmlText> slot(xml_text(c.body));
        const XmlText copied = *slot;
        XmlText assigned = xml_text(other);
        assigned = *slot;
        const XmlText moved = std::move(*slot);
        slot.emplace(xml_text(other));
        EXPECT_EQ(copied.text(), c.text);
        EXPECT_EQ(assigned.text(), c.text);
        EXPECT_EQ(moved.text(), c.text);

        XmlText move_assigned = xml_text(other);
        slot.emplace(xml_text(c.body));
        move_assigned = std::move(*slot);
        slot.emplace(xml_text(other));
        EXPECT_EQ(move_assigned.text(), c.text);
        EXPECT_EQ(slot->text(), "<o/>");
    }
}

TEST(XmlText, EncodingsAsTheDeclarationSays) {
    const struct {
        const char* name;
        std::string body;
        std::string text;  // "!" + message: refused
    } cases[] = {
        {"UTF-8 as it is", "<s>Caf\xC3\xA9</s>", "<s>Caf\xC3\xA9</s>"},
        {"declared UTF-8", "<?xml version='1.0' encoding='utf-8'?><s/>", "<?xml version='1.0' encoding='utf-8'?><s/>"},
        {"Latin-1 after the declaration",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s>Caf\xE9</s>",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s>Caf\xC3\xA9</s>"},
        {"UTF-16 with a mark", std::string("\xFF\xFE<\0s\0/\0>\0", 10), "<s/>"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-nothing\"?><s/>", "!Unsupported encoding x-nothing"},
        {"UTF-16 label on UTF-8", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><s/>",
         "!Document labelled UTF-16 but has UTF-8 content"},
        {"bytes not valid in the encoding", "<?xml version=\"1.0\" encoding=\"ASCII\"?><s>\xE9</s>",
         "!input conversion failed due to input error"},
    };
    for (const auto& c : cases) {
        std::string got;
        try {
            got = std::string(xml_text(c.body).text());
        } catch (const XmlError& e) {
            got = std::string("!") + e.what();
        }
        EXPECT_EQ(got, c.text) << c.name;
    }
}

}  // namespace
}  // namespace quorvel::epos
