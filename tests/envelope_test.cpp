// The ePOS response envelope, byte for byte in both layouts, and its escaping.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include "service/envelope.h"
#include "support/epos_fixtures.h"

namespace quorvel {
namespace {

using testing::INDENTED_SUCCESS_ENVELOPE;
using testing::SUCCESS_ENVELOPE;

TEST(Envelope, OneLineSuccessIsFixedAndIgnoresTheMessage) {
    EXPECT_EQ(envelope(true), std::string(SUCCESS_ENVELOPE));
    EXPECT_EQ(envelope(true).size(), 167u);
    EXPECT_EQ(envelope(true, "anything <at> all"), std::string(SUCCESS_ENVELOPE));
}

TEST(Envelope, OneLineFailureCarriesTheEscapedMessage) {
    EXPECT_EQ(envelope(false),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
              "<response success=\"false\" code=\"500\" message=\"\"/></s:Body></s:Envelope>");
    EXPECT_EQ(envelope(false).size(), 181u);
    EXPECT_EQ(envelope(false, "").size(), 181u);
    EXPECT_EQ(envelope(false, "timed out"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
              "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
              "<response success=\"false\" code=\"500\" message=\"timed out\"/></s:Body></s:Envelope>");
}

TEST(Envelope, IndentedLayoutIsSixLinesWithoutFinalLineBreak) {
    EXPECT_EQ(indented_envelope(true), std::string(INDENTED_SUCCESS_ENVELOPE));
    EXPECT_EQ(indented_envelope(true).size(), 256u);
    EXPECT_EQ(indented_envelope(false, "No <epos-print> element found"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "                <s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
              "                <s:Body>\n"
              "                    <response success=\"false\" code=\"500\" "
              "message=\"No &lt;epos-print&gt; element found\"/>\n"
              "                </s:Body>\n"
              "                </s:Envelope>");
    EXPECT_EQ(indented_envelope(false).size(), 270u);
}

TEST(Envelope, EscapingReplacesEachCharacterOnce) {
    struct Case {
        std::string text, escaped;
    } cases[] = {
        {"a & b", "a &amp; b"},
        {"&amp;", "&amp;amp;"},
        {"<epos-print>", "&lt;epos-print&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;"},
        {"it's\nfine\ttoo", "it's\nfine\ttoo"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(escape_attribute(c.text), c.escaped) << c.text;
}

// The point-of-sale client parses the answer as XML: what it reads back must
// be the error text itself.
TEST(Envelope, FailureEnvelopeParsesBackToTheErrorText) {
    const std::string message = "Opening and ending tag mismatch: <a> & \"b\" > caf\xC3\xA9\nline 2";
    for (const std::string& doc : {envelope(false, message), indented_envelope(false, message)}) {
        std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> tree(
            xmlReadMemory(doc.data(), static_cast<int>(doc.size()), nullptr, nullptr, XML_PARSE_NONET),
            xmlFreeDoc);
        ASSERT_TRUE(tree) << doc;
        xmlNode* root = xmlDocGetRootElement(tree.get());
        ASSERT_STREQ(reinterpret_cast<const char*>(root->ns->href),
                     "http://schemas.xmlsoap.org/soap/envelope/");
        xmlNode* body = xmlFirstElementChild(root);
        xmlNode* response = xmlFirstElementChild(body);
        ASSERT_STREQ(reinterpret_cast<const char*>(response->name), "response");
        EXPECT_EQ(response->ns, nullptr);
        std::unique_ptr<xmlChar, decltype(xmlFree)> value(
            xmlGetProp(response, reinterpret_cast<const xmlChar*>("message")), xmlFree);
        ASSERT_TRUE(value);
        // The parser normalises a line break inside an attribute to a blank.
        std::string expected = message;
        expected[expected.find('\n')] = ' ';
        EXPECT_EQ(reinterpret_cast<const char*>(value.get()), expected);
        std::unique_ptr<xmlChar, decltype(xmlFree)> success(
            xmlGetProp(response, reinterpret_cast<const xmlChar*>("success")), xmlFree);
        EXPECT_STREQ(reinterpret_cast<const char*>(success.get()), "false");
    }
}

}  // namespace
}  // namespace quorvel
