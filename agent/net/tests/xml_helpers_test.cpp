// The text helpers, the child lookup of the server replies, and the WinHTTP
// messages as the scripted dialog host sees them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "agent/net/text_helpers.h"
#include "agent/net/winhttp_errors.h"
#include "agent/net/xml_input.h"
#include "platform/ui/script/scripted_host.h"

namespace vesk::agent::net {
namespace {

TEST(XmlHelpersTest, UrlDecodeCases) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"a%41+b", "aA b"},
        {"%7e%7E", "~~"},
        {"100%", "100%"},       // escape at the very end
        {"x%4", "x%4"},         // one digit left
        {"%zz%4g", "%zz%4g"},   // not hex
        {"%%41", "%A"},
        {"", ""},
        {std::string("%00", 3), std::string(1, '\0')},
    };
    for (const auto& c : cases) {
        // A copy of exactly the input's bytes, so that ASan sees a read past it.
        std::string_view in(c.in);
        auto* owned = new char[in.size() ? in.size() : 1];
        std::copy(in.begin(), in.end(), owned);
        EXPECT_EQ(UrlDecode(std::string_view(owned, in.size())), c.out) << c.in;
        delete[] owned;
    }
}

TEST(XmlHelpersTest, WidenNarrowRoundTrip) {
    const std::u16string wide = KvappWidenString("\xC3\xA5");
    ASSERT_EQ(wide.size(), 2u);
    EXPECT_EQ(wide[0], 0xFFC3);
    EXPECT_EQ(wide[1], 0xFFA5);
    EXPECT_EQ(NarrowWString(wide), "\xC3\xA5");
    std::string all;
    for (int b = 0; b < 256; ++b) all.push_back(char(b));
    EXPECT_EQ(NarrowWString(KvappWidenString(all)), all);
    EXPECT_EQ(KvappWidenString("Az"), u"Az");
}

TEST(XmlHelpersTest, BytesToHexString) {
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(BytesToHexString(bytes, 4), "000FA5FF");
    EXPECT_EQ(BytesToHexString(bytes, 0), "");
}

TEST(XmlHelpersTest, Base64DecodeToBuffer) {
    Buffer in, out;
    const std::string text = "SGVs\r\nbG8=";
    ASSERT_EQ(in.assign(text.data(), text.size()), 0u);
    ASSERT_EQ(Base64DecodeToBuffer(in, out), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data), std::size_t(out.size)), "Hello");
    Buffer empty;
    ASSERT_EQ(Base64DecodeToBuffer(empty, out), 0u);
    EXPECT_EQ(out.size, 0u);
}

TEST(XmlHelpersTest, ChildLookup) {
    const struct {
        const char* doc;
        const char* name;
        const char* text;
    } cases[] = {
        {"<r><a>1</a><a>2</a></r>", "a", "1"},                     // first match
        {"<r><b><a>deep</a></b></r>", "a", ""},                    // children only
        {"<r><a>x<i>y</i>z</a></r>", "a", "xyz"},                  // all text below
        {"<r xmlns='urn:x'><a>1</a></r>", "a", ""},                // default namespace
        {"<r xmlns:p='urn:x'><p:a>1</p:a><a>2</a></r>", "a", "2"}, // prefixed one skipped
        {"<r><A>1</A></r>", "a", ""},                              // case counts
        {"<any><a/></any>", "a", ""},                              // no content
        {"<r><a>&lt;&amp;</a></r>", "a", "<&"},
    };
    for (const auto& c : cases) {
        XmlDocPtr doc;
        ASSERT_EQ(parse_xml(c.doc, std::strlen(c.doc), doc), 0u) << c.doc;
        EXPECT_EQ(XmlGetChildText(xmlDocGetRootElement(doc.get()), c.name), c.text) << c.doc;
    }
    EXPECT_EQ(XmlFindChildElement(nullptr, "a"), nullptr);
    EXPECT_EQ(XmlGetChildText(nullptr, "a"), "");
}

TEST(XmlHelpersTest, ShowWinHttpErrorOnTheHost) {
    ui::ScriptedUiHost host({ui::step::expect_message_box("The server name cannot be resolved!", ui::kIdOk),
                             ui::step::expect_message_box("The certificate of the IDP is untrusted!", 0)});
    ui::set_current_host(&host);
    EXPECT_EQ(ShowWinHttpError(12007), 0u);
    EXPECT_EQ(ShowWinHttpError(12030), 1u);
    EXPECT_EQ(ShowWinHttpError(2), 1u);
    EXPECT_EQ(ShowWinHttpError(kStatusNotOk), 1u);
    EXPECT_EQ(ShowWinHttpError(12045), 0u);
    ui::set_current_host(nullptr);
    EXPECT_EQ(host.verdict(), "");
    ASSERT_GE(host.log().size(), 1u);
    EXPECT_EQ(host.log()[0], "message box \"Kelvaro OOB Error: The server name cannot be resolved!\"");
}

TEST(XmlHelpersTest, ErrorTableHasTheTwentyTwoCodesOnce) {
    EXPECT_EQ(std::size(kWinHttpErrors), 22u);
    for (const auto& row : kWinHttpErrors) EXPECT_EQ(find_winhttp_error(row.code), &row) << row.code;
}

} // namespace
} // namespace vesk::agent::net
