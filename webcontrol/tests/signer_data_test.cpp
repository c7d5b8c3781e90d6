// The document of the signing control on this machine and its codecs:
// reference resolution, encodings, url-encoding and base64 against
// Python's, file documents and the extension of a saved copy.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/command.h"
#include "testing/temp_root.h"
#include "webcontrol/pennarist.h"
#include "webcontrol/tests/signer_test_util.h"
#include "webcontrol/url.h"

using namespace vesk;
using namespace vesk::webcontrol;
using namespace vesk::webcontrol::testing;
using vesk::testing::run_command;
using vesk::testing::shell_quote;

namespace {

// Adds nothing to its base; the file-document test takes its folder from the inherited root_. The
// controls are built inside the tests and helpers with new_signer(), so no property or document
// buffer carries over from one test to the next.
class SignerData : public vesk::testing::RootedTest {};

// Resolves through the control itself, so the answer depends on the page the control sits on at
// the time of the call. A nonzero return is reported here, yet the text is still handed back for
// the caller's own comparison.
std::string resolved(const Ref<CSignerCtl>& c, const std::string& reference) {
    ax::Bstr out;
    EXPECT_EQ(c->MakeAbsoluteUrl(ax::Bstr(u16(reference)), &out), 0u);
    return u8(out);
}

TEST_F(SignerData, RelativeUrlsResolveAsRfc3986SectionFiveSays) {
    auto c = new_signer();
    // The base path is /b/c/d;p with the query q. A path reference drops the last segment, so "g"
    // joins /b/c/ and "../g" first climbs to /b/. "?y" keeps d;p and replaces only the query, and
    // "#s" keeps both.
    auto site = place_on_page(c, "http://a/b/c/d;p?q");
    // Section 5.4.1 and 5.4.2.
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"}, {"g", "http://a/b/c/g"}, {"./g", "http://a/b/c/g"}, {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"}, {"//g", "http://g"}, {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"}, {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"}, {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"}, {".", "http://a/b/c/"}, {"./", "http://a/b/c/"}, {"..", "http://a/b/"},
        {"../", "http://a/b/"}, {"../g", "http://a/b/g"}, {"../..", "http://a/"}, {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
        {"/../g", "http://a/g"}, {"g.", "http://a/b/c/g."}, {".g", "http://a/b/c/.g"}, {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"}, {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"}, {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"}, {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"}, {"http:g", "http:g"},
    };
    // Surplus ".." segments stop at the root, so "../../../g" gives the same as "../../g". Dots
    // after "?" or "#" are plain text and stay. "http:g" has a scheme of its own and is therefore
    // not joined to the page, although the schemes agree.
    for (const auto& [reference, target] : cases) EXPECT_EQ(resolved(c, reference), target) << reference;

    // A query on a page with a query replaces it.
    site->browser()->set_location(u"https://host/dir/page.html?x=1");
    // The same control follows the new location, so the base must be taken afresh and not kept
    // from the time it was placed. The old query x=1 goes together with page.html.
    EXPECT_EQ(resolved(c, "doc.txt"), "https://host/dir/doc.txt");
    EXPECT_EQ(resolved(c, "/files/doc.txt"), "https://host/files/doc.txt");
    EXPECT_EQ(resolved(c, "?y=2"), "https://host/dir/page.html?y=2");
    // Without a page a relative URL stays as it is.
    auto local = new_signer();
    EXPECT_EQ(resolved(local, "doc.txt"), "doc.txt");
    // An absolute URL needs no page, but its dot segments are still removed: /a/../b becomes /b.
    EXPECT_EQ(resolved(local, "https://h/a/../b"), "https://h/b");
}

TEST_F(SignerData, OriginsAreNormalised) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://Sign.Example", "https://sign.example"}, {"https://sign.example/", "https://sign.example"},
        {"https://sign.example:443", "https://sign.example"}, {"HTTP://127.0.0.1:80/", "http://127.0.0.1"},
        {"https://[::1]:8443", "https://[::1]:8443"}, {"http://localhost:8080", "http://localhost:8080"},
        {"https://sign.example/path", ""}, {"https://user@sign.example", ""}, {"ftp://sign.example", ""},
        {"https://sign.example:99999", ""}, {"sign.example", ""}, {"https://", ""},
    };
    // A refused origin comes back as no value, which value_or turns into the "" of the table.
    // Scheme and host are lowered, a default port (443 for https, 80 for http) is dropped and 8443
    // is kept. A lone trailing slash passes, while a longer path, a user name, another scheme or a
    // port above 65535 is refused.
    for (const auto& [text, origin] : cases) EXPECT_EQ(normalise_origin(text).value_or(""), origin) << text;
    EXPECT_TRUE(origin_is_loopback("http://127.1.2.3:8080"));
    EXPECT_TRUE(origin_is_loopback("https://[::1]"));
    EXPECT_TRUE(origin_is_loopback("http://localhost"));
    EXPECT_FALSE(origin_is_loopback("http://128.0.0.1"));
    // This is a DNS name that merely begins like the address and may resolve to any machine, so a
    // comparison by prefix would be wrong.
    EXPECT_FALSE(origin_is_loopback("http://127.0.0.1.example"));
}

// ---- Encodings

std::vector<std::uint8_t> encoded(const std::string& encoding, const std::u16string& text, std::uint32_t* error) {
    auto c = new_signer();
    EXPECT_EQ(put(c, "CharacterEncoding", encoding), ax::S_OK);
    // The text goes in as UTF-16 and bypasses put(), which takes a narrow string: the lone
    // surrogate of one case has no valid UTF-8 form to pass through it.
    EXPECT_EQ(ax::put_property(dispatch(c), u"DataToBeSigned", ax::Bstr(text)), ax::S_OK);
    // A marker, set last before the call: if {0xEE} comes back, encoding left the buffer alone.
    c->data() = {0xEE};
    *error = 0;
    // EncodeToBeSigned reports failure by throwing. The code is passed out through error, which
    // stays 0 when nothing is thrown, and the buffer is returned either way so that the caller can
    // check both.
    try {
        c->EncodeToBeSigned();
    } catch (const SignerError& e) {
        *error = e.code;
    }
    return c->data();
}

TEST_F(SignerData, EncodingsTurnTextIntoTheDocumentsBytes) {
    struct Case {
        const char* encoding;
        std::u16string text;
        std::vector<std::uint8_t> bytes; // {0xEE}: unchanged
        // 0 on success, 13 when the encoding cannot express the text, 87 when the encoding's name
        // is not accepted, the empty name included. Both failures must leave the marker in place,
        // whereas an empty text succeeds and empties the buffer.
        std::uint32_t error;
    };
    // Nine characters of three UTF-8 bytes each, so 27 bytes are expected. They come from the u8
    // helper, which makes this case a comparison of the control's encoder with that helper.
    const std::u16string chinese = u"\u6211\u4eec\u7b7e\u7f72\u8fd9\u4efd\u6587\u4ef6\u3002";
    const std::string chinese_text = u8(chinese);
    const std::vector<std::uint8_t> chinese_utf8(chinese_text.begin(), chinese_text.end());
    const Case cases[] = {
        {"iso-8859-1", u"ABC", {0x41, 0x42, 0x43}, 0},
        {"ISO-8859-1", u"\u00e9\u00ff", {0xE9, 0xFF}, 0},
        {"iso-8859-1", u"price \u20ac", {0xEE}, 13},
        {"utf-8", u"\u00e9", {0xC3, 0xA9}, 0},
        {"UTF-8", chinese, chinese_utf8, 0},
        {"utf-8", u"", {}, 0},
        {"utf-8", std::u16string(1, char16_t(0xD800)), {0xEE}, 13},
        {"windows-1252", u"ABC", {0xEE}, 87},
        {"", u"ABC", {0xEE}, 87},
    };
    for (const Case& k : cases) {
        std::uint32_t error = 0;
        EXPECT_EQ(encoded(k.encoding, k.text, &error), k.bytes) << k.encoding;
        EXPECT_EQ(error, k.error) << k.encoding;
    }
}

TEST_F(SignerData, DecodingRoundTripsEveryByteAndEveryCharacter) {
    auto c = new_signer();
    // CharacterEncoding has not been set yet, so this part runs under the control's default. The
    // buffer begins with byte 0 and must come back whole: here a zero byte does not end the text,
    // as it does under utf-8 further down.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[std::size_t(i)] = std::uint8_t(i);
    c->data() = all;
    c->DecodeToBeSigned();
    c->EncodeToBeSigned();
    EXPECT_EQ(c->data(), all);

    ASSERT_EQ(put(c, "CharacterEncoding", "utf-8"), ax::S_OK);
    // Characters of one, two, three and four UTF-8 bytes, 14 in all. The last one, U+1F600,
    // becomes the surrogate pair D83D DE00 in the property and has to be joined again when
    // encoding.
    const std::string text = "\xC3\xA9t\xC3\xA9 \xE6\x88\x91 \xF0\x9F\x98\x80";
    c->data().assign(text.begin(), text.end());
    c->DecodeToBeSigned();
    EXPECT_EQ(get(c, "DataToBeSigned"), text);
    c->EncodeToBeSigned();
    EXPECT_EQ(std::string(c->data().begin(), c->data().end()), text);
    // Up to the first zero byte; invalid UTF-8 gives an empty text.
    c->data() = {'a', 0, 'b'};
    c->DecodeToBeSigned();
    EXPECT_EQ(get(c, "DataToBeSigned"), "a");
    // The first byte of a two-byte sequence with nothing after it. Decoding does not throw here,
    // unlike for an unknown encoding.
    c->data() = {0xC3};
    c->DecodeToBeSigned();
    EXPECT_EQ(get(c, "DataToBeSigned"), "");
    // Setting the property accepts the unknown name; the refusal comes only when the encoding is
    // used.
    ASSERT_EQ(put(c, "CharacterEncoding", "koi8-r"), ax::S_OK);
    try {
        c->DecodeToBeSigned();
        ADD_FAILURE() << "no error";
    } catch (const SignerError& e) {
        EXPECT_EQ(e.code, 87u);
    }
}

// ---- Codecs against Python

std::string hex(const std::vector<std::uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        // High half first, as bytes.fromhex reads it: 0xC3 gives "c3".
        s.push_back(d[x >> 4]);
        s.push_back(d[x & 15]);
    }
    return s;
}

// A literal passed here ends at its first zero byte, so inputs that hold zeros have to be built as
// vectors.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Python's answers for each input (hex on the command line), one line per
// input: quote_plus with the control's kept set ("~" is not kept by the
// control, so it is written as Python writes every other escaped byte),
// then b64encode.
std::vector<std::string> python_answers(const std::vector<std::vector<std::uint8_t>>& inputs) {
    std::string cmd = "python3 -c " + shell_quote(
        "import sys, base64, urllib.parse\n"
        "for h in sys.argv[1:]:\n"
        "    b = bytes.fromhex(h[1:])\n"
        "    q = urllib.parse.quote_plus(b, safe=\"!$'()*,\").replace('~', '%7E')\n"
        "    print(q + ' ' + base64.b64encode(b).decode())\n");
    // The "x" keeps an empty input as an argument of its own, and the script cuts it off with
    // h[1:]. Without it the shell would drop the empty one and every later answer would move up by
    // one. Hex digits need no quoting.
    for (const auto& in : inputs) cmd += " x" + hex(in);
    int status = -1;
    std::string out = run_command(cmd, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t nl = out.find('\n', at);
        // A last line without a newline is still taken; at then passes the end and the loop stops.
        if (nl == std::string::npos) nl = out.size();
        lines.push_back(out.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

TEST_F(SignerData, UrlEncodeAndBase64AgreeWithPython) {
    std::vector<std::vector<std::uint8_t>> inputs = {
        bytes_of("a b&c"), bytes_of("/"), bytes_of("///"), bytes_of(""), bytes_of("abc"), bytes_of("ab"),
        bytes_of("a"), bytes_of("!$'()*,-._~ +=?#%"), bytes_of("\xC3\xA9\xE2\x82\xAC"), bytes_of("MIIB+/=="),
    };
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[std::size_t(i)] = std::uint8_t(i);
    inputs.push_back(all);
    const auto answers = python_answers(inputs);
    // Answers are matched to inputs by index alone, so a missing line must end the test before the
    // loop.
    ASSERT_EQ(answers.size(), inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string url;
        const std::size_t length = Pennarist::UrlEncode(inputs[i], url);
        EXPECT_EQ(length, url.size());
        const std::string b64 = u8(Pennarist::ToBase64Bstr(inputs[i]));
        // One space parts the two halves and cannot occur inside them, since url-encoding writes a
        // space as "+". "a b&c" gives "a+b%26c YSBiJmM=", and the empty input gives just the
        // space.
        EXPECT_EQ(url + " " + b64, answers[i]) << hex(inputs[i]);
        std::vector<std::uint8_t> back;
        ASSERT_TRUE(Pennarist::FromBase64Bstr(u16(b64), back));
        EXPECT_EQ(back, inputs[i]);
    }
    std::string slash;
    // The slash is not in the kept set, so it becomes "%2F": three characters.
    EXPECT_EQ(Pennarist::UrlEncode(bytes_of("/"), slash), 3u);
}

// Python's strict decoder (binascii's strict mode) on each text: "1" when
// it accepts it, "0" when not, one line each.
std::vector<std::string> python_accepts(const std::vector<std::string>& texts) {
    // A refusal is caught and printed as 0, so the exit status stays 0 for refused texts. A Python
    // whose a2b_base64 lacks strict_mode would also land in the except branch and answer 0
    // throughout, which shows up as failures of the valid cases.
    std::string cmd = "python3 -c " + shell_quote(
        "import sys, binascii\n"
        "for t in sys.argv[1:]:\n"
        "    try:\n"
        "        binascii.a2b_base64(t[1:], strict_mode=True); print(1)\n"
        "    except Exception:\n"
        "        print(0)\n");
    // These texts may hold characters the shell would interpret, such as "!", hence the quoting.
    // The "x" again keeps the empty text as an argument.
    for (const auto& t : texts) cmd += " " + shell_quote("x" + t);
    int status = -1;
    std::string out = run_command(cmd, &status);
    EXPECT_EQ(status, 0) << out;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < out.size();) {
        std::size_t nl = out.find('\n', at);
        // Without a further newline the count is larger than what remains, and substr stops at the
        // end of the output.
        lines.push_back(out.substr(at, nl - at));
        at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return lines;
}

TEST_F(SignerData, Base64DecodingRefusesWhatPythonsStrictDecoderRefuses) {
    struct Case {
        const char* text;
        // What FromBase64Bstr must answer. Python is expected to accept a text when either this or
        // stricter is set.
        bool valid;
        bool stricter; // we refuse what Python lets pass: padding after a whole group, pad bits set
    };
    const Case cases[] = {
        {"YWJj", true, false},      {"YW Jj\r\n", true, false}, {"\tYWJj ", true, false}, {"YQ==", true, false},
        {"YWI=", true, false},      {"", true, false},           {"YWJ", false, false},   {"YQ", false, false},
        {"Y", false, false},        {"YWJj!", false, false},     {"YW-j", false, false},  {"YQ==YQ==", false, false},
        {"=YWJ", false, false},     {"YQ=a", false, false},      {"Y===", false, false},  {"YWJj=", false, true},
        {"YWJj====", false, true},  {"YR==", false, true},
    };
    // Only Python gets the stripped texts: its strict mode refuses white space, which the control
    // skips. "YW Jj\r\n" goes to Python as "YWJj" but to the control unchanged.
    std::vector<std::string> stripped;
    for (const Case& k : cases) {
        std::string t;
        for (char ch : std::string(k.text))
            if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') t.push_back(ch);
        stripped.push_back(t);
    }
    const auto python = python_accepts(stripped);
    ASSERT_EQ(python.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        // Starts non-empty, so that a refusal is seen to clear the output and not merely to leave
        // it unwritten.
        std::vector<std::uint8_t> out = {1};
        EXPECT_EQ(Pennarist::FromBase64Bstr(u16(k.text), out), k.valid) << k.text;
        if (!k.valid) {
            EXPECT_TRUE(out.empty()) << k.text;
        }
        // For example "YR==": R is 17, binary 010001, and its low four bits belong to no byte.
        // They are not zero, so the control refuses the text while Python answers "1".
        EXPECT_EQ(python[i], (k.valid || k.stricter) ? "1" : "0") << k.text;
    }
    std::vector<std::uint8_t> out;
    // A default-constructed Bstr counts as an empty text: success with no bytes.
    EXPECT_TRUE(Pennarist::FromBase64Bstr(ax::Bstr(), out));
    EXPECT_TRUE(out.empty());
}

// ---- File documents of local callers

TEST_F(SignerData, LocalCallersReadFileDocumentsUpTo16MiB) {
    const auto dir = root_.path();
    const auto doc = dir / "doc.txt";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // control reads it.
    std::ofstream(doc) << "file body";
    auto c = new_signer();
    // The path is absolute, so the URL has three slashes and an empty host, which means this
    // machine. "localhost" below means the same.
    ASSERT_EQ(put(c, "DataURL", "file://" + doc.string()), ax::S_OK);
    ASSERT_EQ(c->GetData(), 0u);
    EXPECT_EQ(std::string(c->data().begin(), c->data().end()), "file body");

    ASSERT_EQ(put(c, "DataURL", "file://localhost" + doc.string()), ax::S_OK);
    ASSERT_EQ(c->GetData(), 0u);

    const auto big = dir / "big.bin";
    {
        // The inner block closes the stream, and so flushes it, before the control opens the file.
        // 17 blocks of 1 MiB put it one over the limit.
        std::ofstream f(big, std::ios::binary);
        std::string mib(1024 * 1024, 'x');
        for (int i = 0; i < 17; ++i) f << mib;
    }
    ASSERT_EQ(put(c, "DataURL", "file://" + big.string()), ax::S_OK);
    EXPECT_EQ(c->GetData(), 223u);
    EXPECT_EQ(std::string(c->data().begin(), c->data().end()), "file body") << "data kept";
    // Endless files are cut at the same bound.
    ASSERT_EQ(put(c, "DataURL", "file:///dev/zero"), ax::S_OK);
    EXPECT_EQ(c->GetData(), 223u);

    ASSERT_EQ(put(c, "DataURL", "file://" + (dir / "missing").string()), ax::S_OK);
    EXPECT_EQ(c->GetData(), 2u) << "ENOENT";
    ASSERT_EQ(put(c, "DataURL", "file://otherhost/etc/hostname"), ax::S_OK);
    EXPECT_EQ(c->GetData(), 22u) << "EINVAL: files of other hosts";
    // This control sits on no page, so there is nothing to resolve a relative URL against.
    ASSERT_EQ(put(c, "DataURL", "relative.txt"), ax::S_OK);
    EXPECT_EQ(c->GetData(), 12005u);
    ASSERT_EQ(put(c, "DataURL", "gopher://h/x"), ax::S_OK);
    EXPECT_EQ(c->GetData(), 12006u);
    // With the URL cleared there is nothing to fetch, and the text just set does not make GetData
    // succeed.
    ASSERT_EQ(put(c, "DataToBeSigned", "text"), ax::S_OK); // clears DataURL
    EXPECT_EQ(c->GetData(), 87u);
}

TEST_F(SignerData, SavedCopyGetsAnExtensionFromTheTypeOrTheNames) {
    struct Case {
        const char* mime;
        const char* url;
        const char* file;
        const char* extension; // "" when none
        std::uint32_t rc;
    };
    const Case cases[] = {
        {"application/pdf", "", "", ".pdf", 0},
        {"Application/PDF; name=x", "", "", ".pdf", 0},
        {"text/plain", "x.pdf", "", ".txt", 0},
        {"", "", "report.doc", ".doc", 0},
        {"", "https://h/a.v2/doc?x=1.5", "report.doc", ".doc", 0},
        {"", "https://h/dir/doc.xml?x=1", "", ".xml", 0},
        {"text/x-unknown", "", "", ".txt", 0},
        {"application/x-unknown", "", "", "", 2},
        {"", "", "", "", 2},
    };
    for (const Case& k : cases) {
        auto c = new_signer();
        ASSERT_EQ(put(c, "MimeType", k.mime), ax::S_OK);
        ASSERT_EQ(put(c, "DataURL", k.url), ax::S_OK);
        ASSERT_EQ(put(c, "FileName", k.file), ax::S_OK);
        std::u16string ext;
        EXPECT_EQ(c->GetFileExtension(ext), k.rc) << k.mime << " " << k.url << " " << k.file;
        EXPECT_EQ(u8(ext), k.extension) << k.mime << " " << k.url << " " << k.file;
    }
    std::u16string type;
    // The opposite lookup ignores case too, and 2 is again the answer when nothing is found.
    ASSERT_EQ(Pennarist::ExtensionToMime(u".PDF", type), 0u);
    EXPECT_EQ(u8(type), "application/pdf");
    EXPECT_EQ(Pennarist::ExtensionToMime(u"exe", type), 2u);
}

} // namespace
