// The guarded parse refuses what could expand or fetch, and never reaches
// the network or a local file for it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agent/net/text_helpers.h"
#include "agent/net/xml_input.h"
#include "testing/http_server.h"
#include "testing/temp_root.h"

namespace vesk::agent::net {
namespace {

class XmlInputTest : public vesk::testing::RootedTest {};

std::uint32_t parse(const std::string& text, XmlDocPtr* keep = nullptr) {
    XmlDocPtr doc;
    std::uint32_t rc = parse_xml(text.data(), text.size(), doc);
    EXPECT_EQ(rc == 0, doc != nullptr);
    if (keep) *keep = std::move(doc);
    return rc;
}

TEST_F(XmlInputTest, RefusedInputs) {
    const auto secret = root_.path() / "secret.txt";
    std::ofstream(secret) << "TOPSECRET";
    vesk::testing::HttpServer server;
    ASSERT_GT(server.port(), 0);
    server.route("/x.dtd", {200, "", "<!ENTITY e 'FETCHED'>"});
    std::string laughs = "<?xml version='1.0'?><!DOCTYPE l [<!ENTITY l0 'lol'>";
    for (int i = 1; i < 10; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " '" + std::string() + [&] {
            std::string s;
            for (int k = 0; k < 10; ++k) s += "&l" + std::to_string(i - 1) + ";";
            return s;
        }() + "'>";
    laughs += "]><l>&l9;</l>";
    std::string deep;
    for (int i = 0; i < kMaxXmlDepth + 1; ++i) deep += "<a>";
    for (int i = 0; i < kMaxXmlDepth + 1; ++i) deep += "</a>";
    const struct {
        const char* what;
        std::string text;
        std::uint32_t code;
    } cases[] = {
        {"billion laughs", laughs, kXmlDoctype},
        {"external entity", "<!DOCTYPE r [<!ENTITY x SYSTEM 'file://" + secret.string() + "'>]><r>&x;</r>", kXmlDoctype},
        {"external DTD", "<!DOCTYPE r SYSTEM '" + server.url("/x.dtd") + "'><r>&e;</r>", kXmlDoctype},
        {"bare DOCTYPE", "<!DOCTYPE r><r/>", kXmlDoctype},
        {"undeclared entity", "<r>&x;</r>", kXmlMalformed},
        {"not XML", "HTTP/1.1 200", kXmlMalformed},
        {"empty", "", kXmlMalformed},
        {"truncated", "<r><a>", kXmlMalformed},
        {"too deep", deep, kXmlTooDeep},
        {"too large", std::string(kMaxXmlInput + 1, ' '), kXmlTooLarge},
    };
    for (const auto& c : cases) {
        XmlDocPtr doc;
        EXPECT_EQ(parse(c.text, &doc), c.code) << c.what;
    }
    EXPECT_EQ(server.hits("/x.dtd"), 0);
}

TEST_F(XmlInputTest, AcceptedInputs) {
    std::string deep;
    for (int i = 0; i < kMaxXmlDepth; ++i) deep += "<a>";
    for (int i = 0; i < kMaxXmlDepth; ++i) deep += "</a>";
    const struct {
        const char* what;
        std::string text;
        const char* child;
        const char* value;
    } cases[] = {
        {"declaration", "<?xml version='1.0' encoding='UTF-8'?><response><status>OK</status></response>", "status", "OK"},
        {"predefined entities", "<r><v>a&amp;b&#65;</v></r>", "v", "a&bA"},
        {"CDATA", "<r><v><![CDATA[<x>]]></v></r>", "v", "<x>"},
        {"at the depth bound", deep, "a", ""},
    };
    for (const auto& c : cases) {
        XmlDocPtr doc;
        ASSERT_EQ(parse(c.text, &doc), 0u) << c.what;
        EXPECT_EQ(XmlGetChildText(xmlDocGetRootElement(doc.get()), c.child), c.value) << c.what;
    }
}

} // namespace
} // namespace vesk::agent::net
