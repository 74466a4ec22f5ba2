// ePOS-Print documents to ESC/POS bytes: the pure rendering core, and one
// delivery through parse_and_print_epos to a fake printer.
#include <gtest/gtest.h>

#include "epos/epos_print.h"
#include "base/errors.h"
#include "support/captured_stdout.h"
#include "support/epos_fixtures.h"
#include "support/fake_printer.h"

namespace quorvel::epos {
namespace {

using capabilities::Json;
using testing::base64;
using testing::from_hex;
using testing::printer_80mm;
using testing::profile_with;
using testing::to_hex;

constexpr const char* PLAIN = testing::PLAIN_STYLE_HEX;
const std::string LEFT = std::string(PLAIN) + " 1B 61 00 1D 42 00";
const std::string CENTER = std::string(PLAIN) + " 1B 61 01 1D 42 00";
const std::string RIGHT = std::string(PLAIN) + " 1B 61 02 1D 42 00";
constexpr const char* CUT = testing::CUT_HEX;

// `body` inside epos-print inside a SOAP envelope, as the point of sale sends it.
std::string envelope(const std::string& body) {
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">" +
           body + "</epos-print></s:Body></s:Envelope>";
}

std::string render(const std::string& xml, std::int64_t width = 512) {
    return to_hex(render_epos(xml, width, printer_80mm()));
}

std::string hex(const std::string& spaced) { return to_hex(from_hex(spaced)); }

std::string error_of(const std::string& xml) {
    try {
        render_epos(xml, 512, printer_80mm());
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The job's bytes in hex, or the error's text.
std::string error_or_hex(const std::string& xml) {
    try {
        return to_hex(render_epos(xml, 512, printer_80mm()));
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(RenderEpos, TheReceiptExampleGives124Bytes) {
    const std::string xml = envelope(
        "<text align=\"right\">Total 9.99</text><text type=\"order\">Order 0001</text>"
        "<feed line=\"2\"/><cut type=\"feed\"/>");
    const std::string out = render_epos(xml, 512, printer_80mm());
    EXPECT_EQ(out.size(), 124u);
    EXPECT_EQ(to_hex(out), hex(CENTER + " 1B 74 00 4F 72 64 65 72 20 30 30 30 31 0A " + LEFT + " " + RIGHT +
                               " 54 6F 74 61 6C 20 39 2E 39 39 0A 0A 0A " + CUT));
}

TEST(RenderEpos, ElementsInDocumentOrder) {
    const struct {
        const char* body;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"<pulse/><barcode>1</barcode>", ""},
        {"<text type=\"order\">Order 1</text>",
         CENTER + " 1B 74 00 4F 72 64 65 72 20 31 0A " + LEFT},
        // The header comes first wherever it stands; a second one never prints.
        {"<text>A</text><text type=\"order\">H</text><text type=\"order\">X</text>",
         CENTER + " 1B 74 00 48 0A " + LEFT + " " + LEFT + " 41 0A"},
        {"<text type=\"Order\">A</text>", LEFT + " 1B 74 00 41 0A"},
        {"<text align=\"center\"/>", CENTER + " 1B 74 00 0A"},
        {"<text>a<b>B</b>c</text>", LEFT + " 1B 74 00 61 0A"},
        {"<text>  a&#10;b&amp;  </text>", LEFT + " 1B 74 00 20 20 61 0A 62 26 20 20 0A"},
        {"<text><![CDATA[<x>]]></text>", LEFT + " 1B 74 00 3C 78 3E 0A"},
        {"<text>a<!-- note -->b</text>", LEFT + " 1B 74 00 61 0A"},
        {"<feed/>", "0A"},
        {"<feed line=\"3\"/><feed line=\" 3 \"/>", "0A 0A 0A 0A 0A 0A"},
        {"<feed line=\"0\"/><feed line=\"-3\"/><feed line=\"x\"/><feed line=\"\"/><feed line=\"2.5\"/>",
         "0A 0A 0A 0A 0A"},
        {"<cut/><cut type=\"no_feed\" foo=\"1\"/>", std::string(CUT) + " " + CUT},
        {"<x:text xmlns:x=\"urn:other\">N</x:text><text xmlns=\"\">M</text>",
         LEFT + " 1B 74 00 4E 0A " + LEFT + " 4D 0A"},
        // One code-page selection per document, also across a picture.
        {"<text>a</text><image width=\"8\" height=\"1\">gA==</image><text>b</text>",
         LEFT + " 1B 74 00 61 0A 1D 76 30 00 40 00 01 00 " + to_hex(std::string(31, '\0')) + " 08 " +
             to_hex(std::string(32, '\0')) + " " + LEFT + " 62 0A"},
    };
    for (const auto& c : cases) {
        std::string expected = c.bytes;
        EXPECT_EQ(render(envelope(c.body)), hex(expected)) << c.body;
    }
}

TEST(RenderEpos, RasterImagesAreCentredOnThePrintWidth) {
    // 384 x 2, every byte 0xAA, on 512: 8 blank bytes each side.
    const std::string raster(96, '\xAA');
    const std::string xml = envelope("<image width=\"384\" height=\"2\" align=\"center\">" + base64(raster) +
                                     "</image><cut type=\"feed\"/>");
    const std::string row = "00 00 00 00 00 00 00 00 " + to_hex(std::string(48, '\xAA')) + " 00 00 00 00 00 00 00 00";
    EXPECT_EQ(render(xml), hex("1D 76 30 00 40 00 02 00 " + row + " " + row + " " + CUT));

    // A picture as wide as the media or wider than the print width stays as it is.
    const std::string wide = envelope("<image width=\"576\" height=\"1\">" + base64(std::string(72, '\xFF')) +
                                      "</image>");
    EXPECT_EQ(render(wide), hex("1D 76 30 00 48 00 01 00 " + to_hex(std::string(72, '\xFF'))));
    // A print width below zero widens nothing.
    const std::string narrow = envelope("<image width=\"8\" height=\"1\">/w==</image>");
    EXPECT_EQ(render(narrow, -1), hex("1D 76 30 00 01 00 01 00 FF"));
    EXPECT_EQ(render(narrow, 16), hex("1D 76 30 00 02 00 01 00 0F F0"));
}

TEST(RenderEpos, PicturesThatCannotPrintAreSkippedWithALine) {
    const struct {
        std::string image;
        std::string line;
    } cases[] = {
        {"<image>not base64 at all!</image>", "⚠️ Skipping image: Incorrect padding\n"},
        {"<image>" + base64("random bytes") + "</image>",
         "⚠️ Skipping image: Could not decode image: unknown format or invalid base64\n"},
        {"<image width=\"8\" height=\"1\">QUJDR</image>",
         "⚠️ Skipping image: Invalid base64-encoded string: number of data characters (5) cannot be 1 more "
         "than a multiple of 4\n"},
        {"<image/>", "⚠️ Skipping image: Could not decode image: unknown format or invalid base64\n"},
        {"<image width=\"600\" height=\"1\">" + base64(std::string(75, '\0')) + "</image>",
         "⚠️ Skipping image: Image width is too large (600 > 576)\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStdout();
        const std::string out = render(envelope("<text>a</text>" + c.image + "<cut/>"));
        EXPECT_EQ(testing::captured_stdout(), c.line);
        EXPECT_EQ(out, hex(LEFT + " 1B 74 00 61 0A " + CUT)) << c.image;
    }
    // With a media width below the print width, every picture is too wide.
    const auto small = profile_with(Json::parse(R"({"fonts": {"0": {}}, "media": {"width": {"pixels": 384}}})"));
    ::testing::internal::CaptureStdout();
    const std::string out = render_epos(envelope("<image width=\"8\" height=\"1\">/w==</image>"), 512, small);
    EXPECT_EQ(testing::captured_stdout(), "⚠️ Skipping image: Image width is too large (512 > 384)\n");
    EXPECT_EQ(out, "");
}

TEST(RenderEpos, JobErrors) {
    const std::string no_epos = "No <epos-print> element found";
    const struct {
        std::string xml;
        std::string error;  // empty: any error text
    } cases[] = {
        {"", ""},
        {"<s:Envelope", ""},
        {"not xml", ""},
        {"<epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\"><text>a</text></epos-print>",
         no_epos},
        {"<a><epos-print><text>a</text></epos-print></a>", no_epos},
        {"<a><epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-printer\"/></a>", no_epos},
        {envelope("<text align=\"Center\">a</text>"), "'Center'"},
        {envelope("<text align=\"\">a</text>"), "''"},
        {envelope("<text type=\"order\" align=\"justify\">a</text><text align=\"justify\">b</text>"), "'justify'"},
        {envelope("<image width=\"abc\">gA==</image>"), ""},
        {envelope("<image width=\"8\" height=\"1.0\">gA==</image>"), ""},
    };
    for (const auto& c : cases) {
        const std::string error = error_of(c.xml);
        EXPECT_NE(error, "(no error)") << c.xml;
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.xml;
        }
    }
    EXPECT_THROW(render_epos("", 512, printer_80mm()), XmlError);
    // The profile's own errors end the job when text is rendered.
    const auto no_fonts = profile_with(Json::parse("{}"));
    try {
        render_epos(envelope("<text>a</text>"), 512, no_fonts);
        ADD_FAILURE();
    } catch (const KeyError& e) {
        EXPECT_STREQ(e.what(), "'fonts'");
    }
    // ...while a picture needs nothing of it.
    EXPECT_EQ(to_hex(render_epos(envelope("<image width=\"8\" height=\"1\">/w==</image>"), -1, no_fonts)),
              hex("1D 76 30 00 01 00 01 00 FF"));
}

TEST(RenderEpos, DocumentStructureAndEncodings) {
    const std::string ns = "xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\"";
    // Any root will do, and only the first epos-print counts.
    EXPECT_EQ(render("<root><epos-print " + ns + "><feed/></epos-print><epos-print " + ns +
                     "><cut/></epos-print></root>"),
              "0A");
    EXPECT_EQ(render("<a><b><c/></b><e:epos-print xmlns:e=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
                     "<e:feed line=\"2\"/></e:epos-print></a>"),
              "0A 0A");
    // The declared encoding is honoured: é in Latin-1 is one byte E9.
    EXPECT_EQ(render("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + envelope("<text>Caf\xE9</text>")),
              hex(LEFT + " 1B 74 00 43 61 66 82 0A"));
    // UTF-16 with a byte-order mark.
    const std::string text = envelope("<text>\xE9</text>");
    std::string utf16 = "\xFF\xFE";
    for (char c : text) utf16 += {c, '\0'};
    EXPECT_EQ(render(utf16), hex(LEFT + " 1B 74 00 82 0A"));
}

TEST(RenderEpos, NothingIsFetchedAndEntitiesStayBounded) {
    // External entities and DTDs are never loaded, from the disk or the network.
    const std::string xxe =
        "<!DOCTYPE s [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
        "<s><epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
        "<text>[&x;]</text></epos-print></s>";
    const std::string out = render_epos(xxe, 512, printer_80mm());
    EXPECT_EQ(out.find("root:"), std::string::npos);
    EXPECT_EQ(to_hex(out), hex(LEFT + " 1B 74 00 5B 5D 0A"));

    // Entities declared inside the document are expanded like character references.
    const std::string internal =
        "<!DOCTYPE s [<!ENTITY shop \"Caf&#233;\">]>"
        "<s><epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">"
        "<text>[&shop;]</text></epos-print></s>";
    EXPECT_EQ(to_hex(render_epos(internal, 512, printer_80mm())),
              hex(LEFT + " 1B 74 00 5B 43 61 66 82 5D 0A"));

    const std::string remote_dtd =
        "<!DOCTYPE s SYSTEM \"http://127.0.0.1:1/evil.dtd\">" + envelope("<feed/>");
    EXPECT_EQ(render(remote_dtd), "0A");

    // A billion laughs: refused by the parser's limits or left unexpanded.
    std::string laughs = "<!DOCTYPE s [<!ENTITY a0 \"lol\">";
    for (int i = 1; i <= 10; ++i) {
        laughs += "<!ENTITY a" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) laughs += "&a" + std::to_string(i - 1) + ";";
        laughs += "\">";
    }
    laughs += "]>" + envelope("<text>&a10;</text>");
    try {
        EXPECT_LT(render_epos(laughs, 512, printer_80mm()).size(), 100u);
    } catch (const XmlError&) {
    }
}

TEST(RenderEpos, AJobTooLargeToHoldFails) {
    EXPECT_THROW(render_epos(envelope("<feed line=\"1000000000\"/>"), 512, printer_80mm()), ValueError);
    EXPECT_THROW(render_epos(envelope("<text>a</text><feed line=\"67108864\"/>"), 512, printer_80mm()),
                 ValueError);
    EXPECT_EQ(render_epos(envelope("<feed line=\"67108864\"/>"), 512, printer_80mm()).size(), 67108864u);
    // Every element counts, text and the cut as much as feeds and pictures.
    EXPECT_THROW(render_epos(envelope("<feed line=\"67108800\"/><text>" + std::string(100, 'x') + "</text>"), 512,
                             printer_80mm()),
                 ValueError);
    EXPECT_THROW(render_epos(envelope("<feed line=\"67108858\"/><cut/>"), 512, printer_80mm()), ValueError);
    EXPECT_EQ(render_epos(envelope("<feed line=\"67108857\"/><cut/>"), 512, printer_80mm()).size(), 67108864u);
}

TEST(RenderEpos, MarkupIsBoundedBeforeAndWhileParsing) {
    const std::string doctype = "<!DOCTYPE s [<!ENTITY e \"<text>E</text>\"><!ENTITY c \"&#60;text/>\">"
                                "<!ENTITY n \"&e;\"><!ENTITY t \"tx\">]>";
    const std::string start = "<s><epos-print xmlns=\"http://www.epson-pos.com/schemas/2011/03/epos-print\">";
    const std::string end = "</epos-print></s>";
    std::string refs256, refs257;
    for (int i = 0; i < 256; ++i) refs256 += "&t;";
    const struct {
        const char* name;
        std::string xml;
        std::string outcome;  // bytes in hex, or the error
    } cases[] = {
        // Entities that expand to markup would copy elements past the count.
        {"markup entity", doctype + start + "&e;" + end, "Entity 'e' expands to markup"},
        {"markup from a character reference", doctype + start + "&c;" + end, "Entity 'c' expands to markup"},
        {"markup one entity further", doctype + start + "&n;" + end, "Entity 'e' expands to markup"},
        {"declared, not used", doctype + start + "<text>&t;</text>" + end, hex(LEFT + " 1B 74 00 74 78 0A")},
        {"256 references", doctype + start + "<feed/>" + refs256 + end, "0A"},
        {"257 references", doctype + start + refs256 + "&t;" + end,
         "Entity references expand to more than 256 references or 1048576 bytes"},
        {"more than 1 MiB of replacement",
         "<!DOCTYPE s [<!ENTITY t \"" + std::string(600'000, 'x') + "\">]>" + start + "<text>&t;&t;</text>" + end,
         "Entity references expand to more than 256 references or 1048576 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_or_hex(c.xml), c.outcome) << c.name;

    // The count reads the characters, whatever the encoding.
    std::string attrs;
    for (int i = 0; i < 65; ++i) attrs += " a" + std::to_string(i) + "='1'";
    std::string utf16 = "\xFF\xFE";
    for (char c : envelope("<text" + attrs + "/>")) utf16 += {c, '\0'};
    EXPECT_EQ(error_of(utf16), "An element carries more than 64 attributes");
}

TEST(ParseAndPrintEpos, SendsTheRenderedJobToThePrinter) {
    capabilities::load_from(QUORVEL_SOURCE_DIR "/resources");
    testing::FakePrinter printer;
    parse_and_print_epos(printer.address(), envelope("<text>Hi</text><cut/>"), "127.0.0.1");
    EXPECT_EQ(to_hex(printer.wait_for_job().value_or("(none)")), hex(LEFT + " 1B 74 00 48 69 0A " + CUT));

    // An empty document still connects and sends nothing.
    parse_and_print_epos(printer.address(), envelope(""), "127.0.0.1");
    EXPECT_EQ(printer.wait_for_job().value_or("(none)"), "");

    // A job that fails while rendering opens no connection.
    EXPECT_THROW(parse_and_print_epos(printer.address(), envelope("<text align=\"Center\">a</text>"), "127.0.0.1"), Error);
    EXPECT_EQ(printer.connections(), 2u);
}

}  // namespace
}  // namespace quorvel::epos
